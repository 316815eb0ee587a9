/*
 * Answers the overridden operations of the executor interface with fixed values, so that a test
 * double derived from it need only replace what its test observes. The asynchronous members are
 * coroutines that finish without waiting for anything, and no member keeps state. Queries come
 * back empty, null or false, and actions report success, except for reconciling containers, which
 * fails.
 */
#pragma once
// The base of the daemon tests' executor doubles: an executor that serves
// nothing, reports nothing and does nothing when asked. A double overrides
// the few members its test looks at.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core::test {

class UnusedExecutor : public InstanceExecutor {
public:
    bool serves(bool) const override { return false; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override { co_return std::vector<CapabilityEntry>{}; }
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry) override {
        // An error rather than an invented observation, so a test that comes to depend on
        // reconciling without overriding it sees the text "unused".
        co_return torvex_base::unexpected(ExecutorError("unused"));
    }
    bool image_differs(const ContainerObservation&, const RuntimeContractEntry&) const override { return false; }
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override { return nullptr; }
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry, std::shared_ptr<WorkloadPlatformClient>,
                                            ContainerObservation) override {
        co_return ExecResult<void>();
    }
    Async<ExecResult<void>> stop_container(std::string) override { co_return ExecResult<void>(); }
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry&) const override {
        return std::nullopt;
    }
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override {
        co_return std::vector<std::string>{};
    }
    Async<ExecResult<void>> remove_agent_volume(std::string) override { co_return ExecResult<void>(); }
    // Null stands for having no stream at all, which is not the same as a stream without events.
    std::unique_ptr<ChangeStream> container_events() override { return nullptr; }
    std::optional<RuntimeStatus> runtime_status() const override { return std::nullopt; }
    std::shared_ptr<disk::DiskGuard> disk_guard() const override { return nullptr; }
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override { return nullptr; }
};

}  // namespace torvex_compute_core::test
