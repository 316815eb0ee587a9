#pragma once
// The one door through which the daemon, the synchronisation and the
// supervisor act on the instances the platform assigns to this machine. The
// container executor, host access and the composite over them all implement
// it. An executor is shared between tasks (held through std::shared_ptr) and
// every operation may be called concurrently; each guards its own state.
//
// Asynchronous operations return awaitables; synchronous ones answer from
// memory (or small record files) and never ask the engine or the platform.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/runtime_contract.hpp"

namespace torvex_compute_core {

template <class T>
using ExecResult = torvex_base::Result<T, ExecutorError>;
template <class T>
using Async = boost::asio::awaitable<T>;

// One capability as reported to the platform ("container_runtime" with the
// engine's version, "isolated_networks" "1", "desktop_capture" with the
// display session kind).
struct CapabilityEntry {
    std::string kind;
    std::string version;
    friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;
};

// Whether a stopped desk's container must be replaced for the hardware and
// network settings it was created with.
struct HardwareDrift {
    struct NoDrift {
        friend bool operator==(const NoDrift&, const NoDrift&) = default;
    };
    struct Recreate {
        std::string reason;
        friend bool operator==(const Recreate&, const Recreate&) = default;
    };
    // A device the container holds has been missing for less than 60 s.
    struct Waiting {
        std::string device;
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    std::variant<NoDrift, Recreate, Waiting> value{NoDrift{}};
    friend bool operator==(const HardwareDrift&, const HardwareDrift&) = default;
};

// What the reconcile of one instance found and did; handed unchanged to
// image_differs and ensure_instance in the same pass. `identity` is the
// workload identity text observed on the existing container.
struct ContainerObservation {
    struct Stopped {
        HardwareDrift drift;
        std::optional<std::string> identity;
        bool state_file_missing = false;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Running {
        std::optional<std::string> identity;
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Unhealthy {
        std::optional<std::string> identity;
        friend bool operator==(const Unhealthy&, const Unhealthy&) = default;
    };
    // The owner's local policy blocks this kind of work.
    struct ExecutionOff {
        friend bool operator==(const ExecutionOff&, const ExecutionOff&) = default;
    };
    // Nobody serves the instance.
    struct Unserved {
        friend bool operator==(const Unserved&, const Unserved&) = default;
    };
    std::variant<Stopped, Absent, Running, Unhealthy, ExecutionOff, Unserved> value{Absent{}};
    friend bool operator==(const ContainerObservation&, const ContainerObservation&) = default;
};

// One network convergence pass: instances whose running container's network
// connect the engine refused (the synchronisation restarts an instance in
// place once that happened on two passes), and instances whose endpoints did
// not converge (a refused one among them).
struct NetworkOutcome {
    std::set<std::string> refused;
    std::set<std::string> unconverged;
    friend bool operator==(const NetworkOutcome&, const NetworkOutcome&) = default;
};

// One item of the change stream: something an executor owns changed.
struct ChangeSignal {
    friend bool operator==(const ChangeSignal&, const ChangeSignal&) = default;
};

// The stream of changes the synchronisation should look at. Taking it starts
// the watching; destroying it ends that.
class ChangeStream {
public:
    virtual ~ChangeStream() = default;
    // The next change; nothing once the stream has ended.
    virtual Async<std::optional<ChangeSignal>> next() = 0;
};

// The engine's image store.
enum class StorageBackend : std::uint8_t { GraphDriver, Snapshotter, UnknownStore };

// The desk client an instance runs and the one it could move to; never both
// absent.
struct ClientVersion {
    std::optional<std::string> version;
    std::optional<std::string> available;
    friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};
// The container executor's observation of one instance for its runtime report.
using InstanceObservation = ClientVersion;

// Why new desks use the bundled client instead of the current one.
enum class FallbackCause : std::uint8_t {
    image_unavailable = 0,
    artifact_unavailable = 1,
    verification_failed = 2,
    platform_unsupported = 3,
    fill_failed = 4,
};
std::string_view fallback_cause_text(FallbackCause cause);

// The desk client that new desks are given.
struct RuntimeStatus {
    struct Ready {
        std::string version;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Preparing {
        std::string version;
        friend bool operator==(const Preparing&, const Preparing&) = default;
    };
    struct Fallback {
        std::string version;
        FallbackCause cause = FallbackCause::fill_failed;
        friend bool operator==(const Fallback&, const Fallback&) = default;
    };
    std::variant<Ready, Preparing, Fallback> value;
    friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

class WorkloadPlatformClient;  // workload_platform.hpp

// The interface. The operations are declared in their fixed order; those
// with a body here are the defaults an implementation may keep.
class InstanceExecutor {
public:
    virtual ~InstanceExecutor() = default;

    // 1. Whether this executor takes instances of that kind (`host_access`:
    // the entry has no workload).
    virtual bool serves(bool host_access) const = 0;
    // 2. What this executor can run now; never fails.
    virtual Async<std::vector<CapabilityEntry>> report_capabilities() = 0;
    // 3. What the workload executors can run now: report_capabilities when
    // this executor serves workload instances, else nothing.
    virtual Async<std::vector<CapabilityEntry>> refresh_capabilities();
    // 4. Looks at the instance's existing container and brings it in line.
    virtual Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry entry) = 0;
    // 5. Whether the instance needs a container for another workload than
    // the one observed (so its start may need the platform).
    virtual bool image_differs(const ContainerObservation& observation, const RuntimeContractEntry& entry) const = 0;
    // 6. The shared start-progress table, when this executor keeps one.
    virtual std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const = 0;
    // 7. Makes the instance run as the entry says. `platform` is given only
    // when image_differs answered true.
    virtual Async<ExecResult<void>> ensure_instance(RuntimeContractEntry entry,
                                                    std::shared_ptr<WorkloadPlatformClient> platform,
                                                    ContainerObservation observation) = 0;
    // 8. Stops whatever runs for the instance; an unknown one is no failure.
    virtual Async<ExecResult<void>> stop_container(std::string instance_id) = 0;
    // 9. The instance's observation for the runtime report, from memory.
    virtual std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry& entry) const = 0;
    // 10. The storage class behind the instance's container.
    virtual Async<std::optional<StorageBackend>> storage_backend(RuntimeContractEntry entry);
    // 11. Networks and endpoints in line with the whole contract; nothing
    // when the pass could not judge them.
    virtual Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry> entries);
    // 12. Restarts the instance's container in place.
    virtual Async<ExecResult<void>> restart_container(std::string instance_id);
    // 13. The instances this executor holds something for.
    virtual Async<ExecResult<std::vector<std::string>>> list_managed_instances() = 0;
    // 14. Drops what this executor keeps for an instance that left the contract.
    virtual Async<ExecResult<void>> remove_agent_volume(std::string instance_id) = 0;
    // 15. The instances that own declared volumes here.
    virtual Async<ExecResult<std::vector<std::string>>> list_declared_volumes();
    // 16. Removes an archived instance's declared volumes; their names.
    virtual Async<ExecResult<std::vector<std::string>>> remove_declared_volumes(std::string instance_id);
    // 17. A fresh stream of changes.
    virtual std::unique_ptr<ChangeStream> container_events() = 0;
    // 18. The machine's current platform access token.
    virtual Async<void> set_access_token(torvex_base::Secret<std::string> token);
    // 19. The platform answered that the organisation is suspended.
    virtual Async<void> on_organization_suspended();
    // 20. The daemon is stopping.
    virtual Async<void> shutdown();
    // 21. The desk client new desks are given.
    virtual std::optional<RuntimeStatus> runtime_status() const = 0;
    // 22. The disk guard, once there is one.
    virtual std::shared_ptr<disk::DiskGuard> disk_guard() const = 0;
    // 23. The disk usage sampler's state, once there is one.
    virtual std::shared_ptr<disk::DiskUsageState> disk_usage() const = 0;
    // 24. The image digest the instance's container runs, for an entry whose
    // workload names none; nothing when it is not known.
    virtual Async<std::optional<std::string>> running_image_digest(RuntimeContractEntry entry);
};

// The flag `serves` is asked with: true exactly when the entry has no workload.
bool is_host_access_entry(const RuntimeContractEntry& entry);

}  // namespace torvex_compute_core
