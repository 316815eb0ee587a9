#pragma once
// One Instance of the platform's runtime contract, as the executors read it.
// The synchronisation reads the contract from the platform
// (runtime/contract.hpp) and fills these fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvex_compute_core {

enum class InstanceKind : std::uint8_t { desk, service };

// Whether the platform wants the Instance's workload running.
enum class DesiredRuntimeState : std::uint8_t { started, stopped };

enum class PortProtocol : std::uint8_t { tcp, udp };

struct HostPort {
    std::uint16_t port = 0;
    PortProtocol protocol = PortProtocol::tcp;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// What the Instance's container runs.
struct WorkloadSpawn {
    std::string oci_reference;
    std::optional<std::string> digest{};
    friend bool operator==(const WorkloadSpawn&, const WorkloadSpawn&) = default;
};

struct RuntimeContractEntry {
    std::string instance_id;
    // On its own network and on no other managed network.
    bool isolated = false;
    // Instances whose own network this container also joins (when they are isolated).
    std::vector<std::string> attach{};
    // The alias the container is known by on the networks it joins.
    std::optional<std::string> slug{};
    InstanceKind kind = InstanceKind::desk;
    // None for an Instance served by host access.
    std::optional<WorkloadSpawn> workload{};
    // Ports a service publishes on the host.
    std::vector<HostPort> host_ports{};
    // Container paths of the Instance's data and agent volumes.
    std::optional<std::string> data_volume{};
    std::optional<std::string> agent_volume{};
    bool hardened = false;
    std::optional<std::string> env_revision{};
    DesiredRuntimeState desired_state = DesiredRuntimeState::started;
    // The workload's port numbers.
    std::vector<std::uint16_t> ports{};
    // The revision of the desired state, and the platform command it carries
    // (acknowledged in the runtime report).
    std::int64_t desired_state_revision = 0;
    std::optional<std::string> command_id{};
    friend bool operator==(const RuntimeContractEntry&, const RuntimeContractEntry&) = default;
};

}  // namespace torvex_compute_core
