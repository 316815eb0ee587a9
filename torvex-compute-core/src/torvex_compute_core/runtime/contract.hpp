#pragma once
// The platform's runtime contract for this Compute: the answer of
// GET "/api/compute/instances", read strictly. Keys come in any order;
// unknown keys are skipped at every level; a repeated key, a missing required
// key, a value of the wrong type or range and an enumeration text outside its
// values make the whole answer unreadable; null only where a key allows it.
// Nothing is checked across entries (duplicate ids pass as they are).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/runtime_contract.hpp"

namespace torvex_compute_core {

// An agent update requested from the console.
struct SoftwareUpdateRequest {
    std::string request_id;
    std::string target_version;
    friend bool operator==(const SoftwareUpdateRequest&, const SoftwareUpdateRequest&) = default;
};

struct RuntimeContract {
    std::uint32_t protocol_version = 0;
    std::optional<std::string> registry_host;
    std::vector<RuntimeContractEntry> instances;
    std::optional<SoftwareUpdateRequest> software_update;
    bool disk_guard = false;
    bool disk_usage = false;
    friend bool operator==(const RuntimeContract&, const RuntimeContract&) = default;
};

// The answer body as one contract (white space around it allowed, nothing
// else); the protocol version is the caller's to test.
torvex_base::Result<RuntimeContract> decode_runtime_contract(std::string_view body);

// The readers of the contract's parts, for records that embed them.
std::string_view instance_kind_text(InstanceKind kind);
std::string_view desired_state_text(DesiredRuntimeState state);
std::string_view port_protocol_text(PortProtocol protocol);

}  // namespace torvex_compute_core
