#include "torvex_compute_core/runtime/apply.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/runtime/disk_status.hpp"
#include "torvex_compute_core/workload_platform.hpp"

namespace torvex_compute_core {

namespace log = torvex_base::log;
using Obs = ContainerObservation;

namespace {

bool is_running(const Obs& o) {
    return std::holds_alternative<Obs::Running>(o.value) || std::holds_alternative<Obs::Unhealthy>(o.value);
}

// The container exists: running, unhealthy or stopped.
bool is_observed(const Obs& o) { return is_running(o) || std::holds_alternative<Obs::Stopped>(o.value); }

enum class Action { none, start, stop };

struct Decision {
    Action action = Action::none;
    // The container stopped on its own after this daemon started it.
    bool exited = false;
};

Decision decide(const Obs& o, const RuntimeContractEntry& e, bool differs, bool same_revision) {
    const bool started = e.desired_state == DesiredRuntimeState::started;
    return std::visit(
        torvex_base::overloaded{
            [&](const Obs::Absent&) { return Decision{started ? Action::start : Action::none}; },
            [&](const Obs::Stopped& s) {
                if (!started) return Decision{};
                // A desk that stopped without ever writing its state would only
                // stop again: wait for a new revision rather than loop on it.
                if (same_revision && (!differs || s.state_file_missing)) return Decision{Action::none, true};
                return Decision{Action::start};
            },
            [&](const Obs::Running&) {
                return Decision{started ? (differs ? Action::start : Action::none) : Action::stop};
            },
            [&](const Obs::Unhealthy&) {
                return Decision{started ? (differs ? Action::start : Action::none) : Action::stop};
            },
            [](const Obs::ExecutionOff&) { return Decision{}; },
            [](const Obs::Unserved&) { return Decision{}; },
        },
        o.value);
}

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
                              return e.desired_state == DesiredRuntimeState::stopped ? ObservedRuntimeState::stopped
                                                                                     : ObservedRuntimeState::error;
                          },
                      },
                      o.value);
}

constexpr std::size_t kStartMessageScan = 4096;
constexpr std::string_view kStartFailed = "Container start failed";
constexpr std::string_view kLowDisk = "The machine this Instance runs on is low on disk space; it starts once space is freed";

// The engine's start error in a few words the platform can show: the
// message itself may carry paths and ids of this machine.
std::string start_failure_detail(std::string_view message) {
    std::size_t n = std::min(message.size(), kStartMessageScan);
    while (n > 0 && n < message.size() && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::string text(message.substr(0, n));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKnown{{
        {"nvml error: driver/library version mismatch", "NVML error: driver/library version mismatch"},
        {"port is already allocated", "Host port is already allocated"},
        {"unknown or invalid runtime name", "Container runtime is unavailable"},
        {"error while looking up the specified runtime path", "Container runtime is unavailable"},
    }};
    for (const auto& [needle, detail] : kKnown) {
        if (text.find(needle) != std::string::npos) return std::string(detail);
    }
    return std::string(kStartFailed);
}

std::optional<std::string> volume_refusal_detail(std::string_view message) {
    using docker::VolumeRefusal;
    for (auto r : {VolumeRefusal::PathDropped, VolumeRefusal::NotAdoptable, VolumeRefusal::Missing,
                   VolumeRefusal::RecordUnreadable, VolumeRefusal::TooMany, VolumeRefusal::Nested,
                   VolumeRefusal::NotAbsolute, VolumeRefusal::Root}) {
        if (message == docker::volume_refusal_text(r)) return std::string(message);
    }
    return std::nullopt;
}

struct Classified {
    ErrorReason reason;
    std::optional<std::string> detail;
};

Classified classify_start_failure(const ExecutorError& e, const InstanceExecutor& executor,
                                  const MonotonicClock& monotonic) {
    const ErrorReason kind = e.reason.value_or(ErrorReason::start_failed);
    switch (kind) {
        case ErrorReason::start_failed: return {kind, start_failure_detail(e.message)};
        case ErrorReason::volume_refused: return {kind, volume_refusal_detail(e.message)};
        case ErrorReason::disk_low: {
            // Told as low disk only while the measurement behind it is recent.
            auto guard = executor.disk_guard();
            if (guard && disk::measurement_is_fresh(*guard, monotonic())) return {kind, std::string(kLowDisk)};
            return {ErrorReason::create_refused, std::nullopt};
        }
        default: return {kind, std::nullopt};
    }
}

}  // namespace

boost::asio::awaitable<void> apply_instance(ApplyInputs in, std::vector<RuntimeReport>& reports) {
    for (const auto& entry : in.contract.instances) {
        const std::string& id = entry.instance_id;
        Obs observation{Obs::Unserved{}};
        if (in.executor.serves(is_host_access_entry(entry))) {
            auto seen = co_await in.executor.reconcile_containers(entry);
            if (!seen) {
                log::warn(kSyncLogTarget, "instance observation failed", {{"instance", id}, {"error", seen.error().to_string()}});
                continue;
            }
            observation = std::move(*seen);
        }
        const bool differs = in.executor.image_differs(observation, entry);
        if (is_running(observation)) in.apply_records.insert_or_assign(id, ApplyRecord{entry.desired_state_revision, false});
        auto record = in.apply_records.find(id);
        const bool same_revision = record != in.apply_records.end() && record->second.revision == entry.desired_state_revision;

        std::optional<ErrorReason> reason;
        std::optional<std::string> detail;
        const Decision decision = decide(observation, entry, differs, same_revision);
        if (decision.exited) {
            reason = ErrorReason::exited;
            if (!record->second.warned) {
                record->second.warned = true;
                log::info(kSyncLogTarget, "stopped on its own since this daemon started it; reporting error until the next start",
                          {{"instance", id}});
            }
        }
        if (decision.action == Action::start) {
            std::shared_ptr<WorkloadPlatformClient> platform;
            if (differs) platform = std::make_shared<PlatformWorkloadCalls>(in.client, in.token, entry, in.registry_host);
            auto started = co_await in.executor.ensure_instance(entry, std::move(platform), observation);
            if (started) {
                in.apply_records.insert_or_assign(id, ApplyRecord{entry.desired_state_revision, false});
            } else {
                log::warn(kSyncLogTarget, "instance start failed", {{"instance", id}, {"error", started.error().to_string()}});
                auto classified = classify_start_failure(started.error(), in.executor, in.monotonic);
                reason = classified.reason;
                detail = std::move(classified.detail);
            }
        } else if (decision.action == Action::stop) {
            auto stopped = co_await in.executor.stop_container(id);
            if (!stopped)
                log::warn(kSyncLogTarget, "instance stop failed", {{"instance", id}, {"error", stopped.error().to_string()}});
        }
        if (decision.action != Action::none) {
            if (auto again = co_await in.executor.reconcile_containers(entry)) observation = std::move(*again);
        }

        RuntimeReport report;
        report.instance_id = id;
        report.acknowledged_command_id = entry.command_id;
        report.observed_runtime_state = state_of(observation, entry, reason);
        if (entry.workload && !entry.workload->digest && is_observed(observation))
            report.pinned_digest = co_await in.executor.running_image_digest(entry);
        report.observed_at_unix_ms = stamp_report(in.observed_stamps, id, in.clock);
        if (report.observed_runtime_state == ObservedRuntimeState::error) {
            report.error_reason = reason;
            report.error_detail = std::move(detail);
        }
        report.disk = instance_disk_status(id, in.executor.disk_usage(), in.monotonic());
        if (is_observed(observation)) report.client_version = in.executor.observe_instance(entry);
        reports.push_back(std::move(report));
    }
}

}  // namespace torvex_compute_core
