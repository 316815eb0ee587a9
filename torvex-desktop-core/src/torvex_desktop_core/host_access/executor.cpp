#include "torvex_desktop_core/host_access/executor.hpp"

#include <fmt/format.h>

#include <chrono>

#include "torvex_base/log.hpp"
#include "torvex_desktop_core/capture.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/serving.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace cc = torvex_compute_core;
using cc::Async;
using cc::ContainerObservation;
using cc::ExecResult;
using torvex_compute_core::local_policy::PolicyValue;

namespace {

// Host access owns no containers: its stream of changes never yields and
// never ends.
class NoChanges final : public cc::ChangeStream {
public:
    Async<std::optional<cc::ChangeSignal>> next() override {
        for (;;) co_await rt::sleep(std::chrono::hours(24 * 365));
    }
};

std::string reap_outcome(const rt::JoinHandle<void>::Outcome& outcome) {
    if (!outcome) return "the controller task panicked: " + outcome.error().to_string();
    return "the controller ended on its own";
}

}  // namespace

Async<ContainerObservation> supervise_session_controller(std::shared_ptr<HostAccessState> state,
                                                         std::string instance_id) {
    if (state->policy->borrow()->host_access == PolicyValue::blocked) {
        co_await stop_host_access(state, "remote access to this desktop is turned off", StopKind::ordinary);
        co_return ContainerObservation{ContainerObservation::ExecutionOff{}};
    }
    auto display = co_await capture::retry_with_delay();
    if (!display) {
        co_await stop_host_access(state, fmt::format("the display session is no longer servable: {}", display.error()),
                                  StopKind::forced);
        co_return ContainerObservation{ContainerObservation::Unserved{}};
    }

    auto guard = co_await state->serving.lock();
    auto& serving = state->serving_state;
    auto found = serving.entries.find(instance_id);
    if (found == serving.entries.end()) co_return ContainerObservation{ContainerObservation::Absent{}};
    if (!found->second.task.is_finished()) co_return ContainerObservation{ContainerObservation::Running{}};

    ServingEntry entry = std::move(found->second);
    serving.entries.erase(found);
    const auto outcome = reap_outcome(co_await entry.task.join());
    log::warn(kLogTarget, "reaping a dead session controller", {{"instance", instance_id}, {"outcome", outcome}});
    // The dead controller left its hub's handlers on the link: stopped first,
    // so that they admit nobody meanwhile and do not answer beside the hub of
    // the next start of this instance.
    co_await torvex_server::nats_signaling::stop_signaling_handlers(entry.controller->handlers);
    co_await torvex_server::session_hub::end_orphaned_sessions(*entry.controller->hub, "the session controller stopped");
    if (serving.entries.empty()) co_await stop_shared_services(serving, *state->sessions);
    co_return ContainerObservation{ContainerObservation::Absent{}};
}

Async<std::vector<cc::CapabilityEntry>> HostAccessExecutor::report_capabilities() {
    co_return co_await capture::host_capabilities();
}

Async<ExecResult<ContainerObservation>> HostAccessExecutor::reconcile_containers(cc::RuntimeContractEntry entry) {
    co_return co_await supervise_session_controller(state_, std::move(entry.instance_id));
}

Async<ExecResult<void>> HostAccessExecutor::ensure_instance(cc::RuntimeContractEntry entry,
                                                            std::shared_ptr<cc::WorkloadPlatformClient>,
                                                            ContainerObservation) {
    auto guard = co_await state_->serving.lock();
    auto& serving = state_->serving_state;
    if (serving.entries.count(entry.instance_id) == 1) co_return ExecResult<void>{};
    auto started = co_await run_host_access(state_, serving, entry.instance_id);
    // A failed first start leaves nothing running.
    if (!started && serving.entries.empty()) co_await stop_shared_services(serving, *state_->sessions);
    co_return started;
}

Async<void> HostAccessExecutor::stop_instance_serving(std::string instance_id) {
    auto guard = co_await state_->serving.lock();
    auto& serving = state_->serving_state;
    auto found = serving.entries.find(instance_id);
    if (found == serving.entries.end()) co_return;
    ServingEntry entry = std::move(found->second);
    serving.entries.erase(found);
    co_await stop_serving_entry(instance_id, std::move(entry));
    if (serving.entries.empty()) co_await stop_shared_services(serving, *state_->sessions);
}

Async<ExecResult<void>> HostAccessExecutor::stop_container(std::string instance_id) {
    co_await stop_instance_serving(std::move(instance_id));
    co_return ExecResult<void>{};
}

Async<ExecResult<void>> HostAccessExecutor::remove_agent_volume(std::string instance_id) {
    co_await stop_instance_serving(std::move(instance_id));
    co_return ExecResult<void>{};
}

Async<ExecResult<std::vector<std::string>>> HostAccessExecutor::list_managed_instances() {
    auto guard = co_await state_->serving.lock();
    std::vector<std::string> ids;
    for (const auto& [id, entry] : state_->serving_state.entries) ids.push_back(id);
    co_return ids;
}

std::unique_ptr<cc::ChangeStream> HostAccessExecutor::container_events() { return std::make_unique<NoChanges>(); }

Async<void> HostAccessExecutor::set_access_token(torvex_base::Secret<std::string> token) {
    state_->access_token.send(token);
    state_->events_refused.store(false);
    (void)rt::spawn(state_->executor, description::fetch_machine_description(state_, std::move(token)));
    co_return;
}

Async<void> HostAccessExecutor::on_organization_suspended() {
    co_await stop_host_access(state_, "the organization is suspended", StopKind::forced);
}

Async<void> HostAccessExecutor::shutdown() {
    {
        auto guard = co_await state_->watcher.lock();
        auto watcher = std::move(state_->watcher_task);
        state_->watcher_task.reset();
        if (watcher) co_await cancel_and_join(std::move(*watcher));
    }
    co_await stop_host_access(state_, "the compute daemon stopped", StopKind::ordinary);
}

}  // namespace torvex_desktop_core::host_access
