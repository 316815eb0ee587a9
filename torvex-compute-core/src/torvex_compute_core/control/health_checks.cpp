/*
 * Assembles the list of checks for a health report from what the executor says about its runtime
 * status and its disk guard. The daemon check comes first and is made even when there is no
 * status, because build_health refuses a report without one.
 */
#include "torvex_compute_core/control/health_checks.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "torvex_base/overloaded.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/disk/guard.hpp"

namespace torvex_compute_core::control {

namespace {

constexpr std::size_t kMessageLimit = 256;

HealthCheck make_check(std::int32_t kind, std::int32_t status, std::string code, std::string message) {
    // Only the message is shortened, to at most 256 bytes; the code goes through whole.
    torvex_base::cut_utf8(message, kMessageLimit);
    return HealthCheck{kind, status, std::move(code), std::move(message)};
}

}  // namespace

HealthCheck daemon_check(const std::optional<RuntimeStatus>& status) {
    // No status at all counts as fine, with an empty message.
    if (!status) return make_check(kDaemonCheckKind, 1, "ok", "");
    return std::visit(
        torvex_base::overloaded{
            [](const RuntimeStatus::Ready& r) {
                return make_check(kDaemonCheckKind, 1, "ok", fmt::format("New desks use client {}", r.version));
            },
            [](const RuntimeStatus::Preparing& p) {
                // Preparing and Fallback share status 2; the code tells them apart.
                return make_check(kDaemonCheckKind, 2, "runtime_fill_pending",
                                  fmt::format("Preparing client {}; new desks wait for it", p.version));
            },
            [](const RuntimeStatus::Fallback& f) {
                return make_check(kDaemonCheckKind, 2, "runtime_fill_image_fallback",
                                  fmt::format("Client {} unavailable; new desks use the App's bundled client ({})",
                                              f.version, fallback_cause_text(f.cause)));
            },
        },
        status->value);
}

std::vector<HealthCheck> build_health_checks(const InstanceExecutor& executor) {
    std::vector<HealthCheck> checks;
    checks.reserve(3);
    checks.push_back(daemon_check(executor.runtime_status()));
    checks.push_back(make_check(2, 1, "ok", ""));
    // The pointer is held in a local so that the guard outlives the call that gets it raw.
    auto guard = executor.disk_guard();
    if (auto disk = disk::disk_check(guard.get())) {
        // Built directly, not through make_check, so the disk message is not shortened here.
        checks.push_back(HealthCheck{static_cast<std::int32_t>(disk->component), static_cast<std::int32_t>(disk->status),
                                     std::move(disk->code), std::move(disk->message)});
    }
    return checks;
}

}  // namespace torvex_compute_core::control
