#pragma once
// The executor the daemon holds: its members (host access) and, once the
// container engine answers, the container executor, answering as one.
//
// A call that takes a contract entry goes to the first member that serves
// the entry's kind; a call that takes an instance id goes to every member in
// turn (they ignore ids they do not know); listings are concatenated. The
// container executor is built late, by the builder the daemon hands in, on a
// capability query that finds nobody serving workload instances; a build
// that yields nothing is tried again on the next such query.
//
// Members are always consulted in one order: `members` as given, then the
// container executor once it exists.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core {

// Starts one build of the container executor per call; nothing when it
// could not be built this time.
using ContainerBuilder = std::function<Async<std::shared_ptr<InstanceExecutor>>()>;

class CompositeExecutor final : public InstanceExecutor {
public:
    CompositeExecutor(std::vector<std::shared_ptr<InstanceExecutor>> members,
                      std::optional<ContainerBuilder> container_builder);

    bool serves(bool host_access) const override;
    Async<std::vector<CapabilityEntry>> report_capabilities() override;
    Async<std::vector<CapabilityEntry>> refresh_capabilities() override;
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry entry) override;
    bool image_differs(const ContainerObservation& observation, const RuntimeContractEntry& entry) const override;
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override;
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry entry, std::shared_ptr<WorkloadPlatformClient> platform,
                                            ContainerObservation observation) override;
    Async<ExecResult<void>> stop_container(std::string instance_id) override;
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry& entry) const override;
    Async<std::optional<StorageBackend>> storage_backend(RuntimeContractEntry entry) override;
    Async<std::optional<std::string>> running_image_digest(RuntimeContractEntry entry) override;
    Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry> entries) override;
    Async<ExecResult<void>> restart_container(std::string instance_id) override;
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override;
    Async<ExecResult<void>> remove_agent_volume(std::string instance_id) override;
    Async<ExecResult<std::vector<std::string>>> list_declared_volumes() override;
    Async<ExecResult<std::vector<std::string>>> remove_declared_volumes(std::string instance_id) override;
    // The merge of every member's stream and, once it exists, the container
    // executor's: a stream taken before the build picks it up when it comes.
    std::unique_ptr<ChangeStream> container_events() override;
    Async<void> set_access_token(torvex_base::Secret<std::string> token) override;
    Async<void> on_organization_suspended() override;
    Async<void> shutdown() override;
    std::optional<RuntimeStatus> runtime_status() const override;
    std::shared_ptr<disk::DiskGuard> disk_guard() const override;
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override;

private:
    using Member = std::shared_ptr<InstanceExecutor>;

    // Makes sure some member serves workload instances, building the
    // container executor when none does and a builder is there.
    Async<void> ensure_container_member();
    // The members in their order, the container executor last when built.
    std::vector<Member> consulted() const;
    // The first member that serves `host_access` instances, if any.
    Member serving(bool host_access) const;
    Member container_member() const;

    const std::vector<Member> members_;
    const std::optional<ContainerBuilder> builder_;
    torvex_base::rt::WatchSender<Member> container_watch_;
    // One build at a time.
    torvex_base::rt::AsyncMutex build_gate_;
    // Written once, under the lock, by the build that succeeds.
    mutable std::mutex cell_mu_;
    Member container_member_;
};

}  // namespace torvex_compute_core
