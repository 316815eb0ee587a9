/*
 * Brings the instances of a contract to their desired state one after another and appends a report
 * for each one it could observe. For an entry the executor serves, the pass looks at the
 * containers, picks an action from what it saw, carries it out, looks again and reports the
 * outcome. Entries the executor does not serve are reported without a look. A failed start or stop
 * is logged and does not end the pass.
 */
#include "torvex_compute_core/runtime/apply.hpp"

#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/workload_platform.hpp"

namespace torvex_compute_core {

namespace log = torvex_base::log;
using Obs = ContainerObservation;

namespace {

// Unhealthy counts as running because the container is up all the same.
bool is_running(const Obs& o) {
    return std::holds_alternative<Obs::Running>(o.value) || std::holds_alternative<Obs::Unhealthy>(o.value);
}

enum class Action { none, start, stop };

// Start also stands for replacing a running container whose image differs. With started desired, a
// running container gives none if the image matches and start if it differs; with stopped desired
// it gives stop either way. Poor health alone causes no restart.
Action decide(const Obs& o, const RuntimeContractEntry& e, bool differs) {
    const bool started = e.desired_state == DesiredRuntimeState::started;
    return std::visit(torvex_base::overloaded{
                          [&](const Obs::Absent&) { return started ? Action::start : Action::none; },
                          [&](const Obs::Stopped&) { return started ? Action::start : Action::none; },
                          [&](const Obs::Running&) { return started ? (differs ? Action::start : Action::none) : Action::stop; },
                          [&](const Obs::Unhealthy&) { return started ? (differs ? Action::start : Action::none) : Action::stop; },
                          [](const Obs::ExecutionOff&) { return Action::none; },
                          [](const Obs::Unserved&) { return Action::none; },
                      },
                      o.value);
}

// Fills `reason` only while it is empty, so a start failure noted earlier takes precedence over
// unhealthy.
ObservedRuntimeState state_of(const Obs& o, const RuntimeContractEntry& e, std::optional<ErrorReason>& reason) {
    return std::visit(torvex_base::overloaded{
                          [](const Obs::Running&) { return ObservedRuntimeState::running; },
                          [&](const Obs::Unhealthy&) {
                              if (!reason) reason = ErrorReason::unhealthy;
                              return ObservedRuntimeState::error;
                          },
                          [](const Obs::Unserved&) { return ObservedRuntimeState::unavailable; },
                          [](const Obs::ExecutionOff&) { return ObservedRuntimeState::blocked; },
                          [&](const auto&) {
                              // Absent and stopped end up here: the wanted result when the entry
                              // asks for stopped, an error when it asks for started.
                              return e.desired_state == DesiredRuntimeState::stopped ? ObservedRuntimeState::stopped
                                                                                     : ObservedRuntimeState::error;
                          },
                      },
                      o.value);
}

}  // namespace

boost::asio::awaitable<void> apply_instance(ApplyInputs in, std::vector<RuntimeReport>& reports) {
    for (const auto& entry : in.contract.instances) {
        // Stays unserved when the executor does not take this kind of entry, which leads to no
        // action and an unavailable report.
        Obs observation{Obs::Unserved{}};
        if (in.executor.serves(is_host_access_entry(entry))) {
            auto seen = co_await in.executor.reconcile_containers(entry);
            if (!seen) {
                log::warn(kSyncLogTarget, "instance observation failed",
                          {{"instance", entry.instance_id}, {"error", seen.error().to_string()}});
                // An instance that could not be observed gets no report in this pass, and the
                // entries after it still get their turn.
                continue;
            }
            observation = std::move(*seen);
        }
        const bool differs = in.executor.image_differs(observation, entry);
        // Done before any action is chosen, so a container that is already up and needs nothing
        // also gets a record under the current revision.
        if (is_running(observation)) in.apply_records.insert_or_assign(entry.instance_id, ApplyRecord{entry.desired_state_revision, false});

        std::optional<ErrorReason> reason;
        std::optional<std::string> detail;
        const Action action = decide(observation, entry, differs);
        if (action == Action::start) {
            std::shared_ptr<WorkloadPlatformClient> platform;
            // A start with a matching image passes a null client to the executor.
            if (differs)
                platform = std::make_shared<PlatformWorkloadCalls>(in.client, in.token, entry, in.registry_host);
            auto started = co_await in.executor.ensure_instance(entry, std::move(platform), observation);
            if (started) {
                in.apply_records.insert_or_assign(entry.instance_id, ApplyRecord{entry.desired_state_revision, false});
            } else {
                log::warn(kSyncLogTarget, "instance start failed",
                          {{"instance", entry.instance_id}, {"error", started.error().to_string()}});
                // The executor's own reason comes first. It reaches the report only if the state
                // read afterwards is an error: when a replacement fails and the old container is
                // still running, the report says running.
                reason = started.error().reason.value_or(ErrorReason::start_failed);
            }
        } else if (action == Action::stop) {
            auto stopped = co_await in.executor.stop_container(entry.instance_id);
            if (!stopped)
                log::warn(kSyncLogTarget, "instance stop failed",
                          {{"instance", entry.instance_id}, {"error", stopped.error().to_string()}});
        }
        if (action != Action::none) {
            // The first observation is out of date after an action. If this second look fails, the
            // first one stands and is what gets reported.
            if (auto again = co_await in.executor.reconcile_containers(entry)) observation = std::move(*again);
        }

        RuntimeReport report;
        report.instance_id = entry.instance_id;
        report.acknowledged_command_id = entry.command_id;
        // Has to come before the error fields are filled in, as this call may set `reason`.
        report.observed_runtime_state = state_of(observation, entry, reason);
        report.observed_at_unix_ms = stamp_report(in.observed_stamps, entry.instance_id, in.clock);
        if (report.observed_runtime_state == ObservedRuntimeState::error) {
            report.error_reason = reason;
            report.error_detail = detail;
        }
        reports.push_back(std::move(report));
    }
}

}  // namespace torvex_compute_core
