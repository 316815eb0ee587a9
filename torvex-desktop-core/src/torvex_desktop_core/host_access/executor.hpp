#pragma once
// Remote-desktop hosting as one more workload executor: it serves exactly the
// instances without a workload. Ensuring such an instance serves viewer
// sessions for it, stopping or removing it ends that, and listing names the
// served instances. Every copy of the executor shares one host access state.

#include <memory>
#include <string>
#include <vector>

#include "torvex_compute_core/executor.hpp"
#include "torvex_desktop_core/host_access/state.hpp"

namespace torvex_desktop_core::host_access {

// The session supervision behind reconcile_containers: stops all serving when
// the owner blocks host access or no servable display remains, and reaps an
// instance whose session controller has ended on its own. Never fails.
torvex_compute_core::Async<torvex_compute_core::ContainerObservation> supervise_session_controller(
    std::shared_ptr<HostAccessState> state, std::string instance_id);

class HostAccessExecutor final : public torvex_compute_core::InstanceExecutor {
public:
    explicit HostAccessExecutor(std::shared_ptr<HostAccessState> state) : state_(std::move(state)) {}

    const std::shared_ptr<HostAccessState>& state() const { return state_; }

    bool serves(bool host_access) const override { return host_access; }
    torvex_compute_core::Async<std::vector<torvex_compute_core::CapabilityEntry>> report_capabilities() override;
    torvex_compute_core::Async<torvex_compute_core::ExecResult<torvex_compute_core::ContainerObservation>>
    reconcile_containers(torvex_compute_core::RuntimeContractEntry entry) override;
    bool image_differs(const torvex_compute_core::ContainerObservation&,
                       const torvex_compute_core::RuntimeContractEntry&) const override {
        return false;
    }
    std::shared_ptr<torvex_compute_core::docker::runtime::StartProgressTable> progress_handle() const override {
        return nullptr;
    }
    torvex_compute_core::Async<torvex_compute_core::ExecResult<void>> ensure_instance(
        torvex_compute_core::RuntimeContractEntry entry,
        std::shared_ptr<torvex_compute_core::WorkloadPlatformClient> platform,
        torvex_compute_core::ContainerObservation observation) override;
    torvex_compute_core::Async<torvex_compute_core::ExecResult<void>> stop_container(std::string instance_id) override;
    std::optional<torvex_compute_core::InstanceObservation> observe_instance(
        const torvex_compute_core::RuntimeContractEntry&) const override {
        return std::nullopt;
    }
    torvex_compute_core::Async<torvex_compute_core::ExecResult<std::vector<std::string>>> list_managed_instances()
        override;
    torvex_compute_core::Async<torvex_compute_core::ExecResult<void>> remove_agent_volume(
        std::string instance_id) override;
    std::unique_ptr<torvex_compute_core::ChangeStream> container_events() override;
    torvex_compute_core::Async<void> set_access_token(torvex_base::Secret<std::string> token) override;
    torvex_compute_core::Async<void> on_organization_suspended() override;
    torvex_compute_core::Async<void> shutdown() override;
    std::optional<torvex_compute_core::RuntimeStatus> runtime_status() const override { return std::nullopt; }
    std::shared_ptr<torvex_compute_core::disk::DiskGuard> disk_guard() const override { return nullptr; }
    std::shared_ptr<torvex_compute_core::disk::DiskUsageState> disk_usage() const override { return nullptr; }

private:
    // Ends one instance's serving, and the shared services with the last one.
    torvex_compute_core::Async<void> stop_instance_serving(std::string instance_id);

    std::shared_ptr<HostAccessState> state_;
};

}  // namespace torvex_desktop_core::host_access
