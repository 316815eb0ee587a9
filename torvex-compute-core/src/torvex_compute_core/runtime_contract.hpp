#pragma once
// One Instance of the platform's runtime contract, as the container side
// reads it: which networks its container belongs on. The synchronisation that
// reads the contract from the platform fills these fields.

#include <optional>
#include <string>
#include <vector>

namespace torvex_compute_core {

struct RuntimeContractEntry {
    std::string instance_id;
    // On its own network and on no other managed network.
    bool isolated = false;
    // Instances whose own network this container also joins (when they are isolated).
    std::vector<std::string> attach{};
    // The alias the container is known by on the networks it joins.
    std::optional<std::string> slug{};
};

}  // namespace torvex_compute_core
