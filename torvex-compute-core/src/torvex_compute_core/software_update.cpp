/*
 * Runs one requested update to its end: success raises the restart flag, and failure is logged and
 * then reported, with no retry here.
 */
#include "torvex_compute_core/software_update.hpp"

#include "torvex_base/log.hpp"

namespace torvex_compute_core {

namespace log = torvex_base::log;
namespace update = torvex_client_core::update;

// The task is taken by value, so its strings and options live in the coroutine frame across both
// awaits.
boost::asio::awaitable<void> install_software_update(SoftwareUpdateTask task) {
    auto installed = co_await update::update_from_release_catalog(task.info, task.target_version,
                                                                  update::discard_progress, task.options);
    if (installed) {
        log::info(kSoftwareUpdateTarget, "update installed; restarting", {{"version", task.target_version}});
        task.restart_pending->send(true);
        co_return;
    }
    log::warn(kSoftwareUpdateTarget, "compute software update failed", {{"error", installed.error().to_string()}});
    // The log line above has the unlimited error text; only the report is cut to the limit.
    auto reported =
        co_await task.report_failure(task.request_id, installed.error().to_string(kUpdateFailureDetailChars));
    if (!reported) {
        log::warn(kSoftwareUpdateTarget, "compute update failure report failed", {{"error", reported.error().to_string()}});
    }
}

}  // namespace torvex_compute_core
