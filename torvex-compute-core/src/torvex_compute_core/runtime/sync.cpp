/*
 * Runs one pass as a single coroutine whose numbered steps depend on their order. The contract
 * fetched first drives the later steps, and the reports gathered while applying it are corrected
 * for time and network state before they are sent at the end. SyncState carries the stamps, apply
 * records and restart counts into the next pass. It is changed here without a lock, so two passes
 * over the same state must not overlap; the progress loop gets its own copy of the stamps for that
 * reason.
 */
#include "torvex_compute_core/runtime/sync.hpp"

#include <set>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/net/compute_api.hpp"
#include "torvex_compute_core/runtime/sweeps.hpp"
#include "torvex_compute_core/software_update.hpp"

namespace torvex_compute_core {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;

namespace {

// Step 4: the console-requested update. True when the pass must end here
// (an installed update is about to restart the agent).
boost::asio::awaitable<bool> console_update_step(const SyncInputs& in, const RuntimeContract& contract) {
    // The caller has already checked that update is set.
    ConsoleUpdateState& u = *in.update;
    bool installing = false;
    {
        // The installer task is kept outside the pass and may outlast it, so a later pass looks
        // here first and does not start a second install beside a running one.
        std::lock_guard lock(u.installer_mutex);
        installing = u.installer_task && !u.installer_task->is_finished();
    }
    if (!installing && contract.software_update) {
        const auto& request = *contract.software_update;
        const std::string& own = u.release->version;
        if (is_newer_stable_release(request.target_version, own)) {
            // The claim comes before any work: if it fails or is answered with false, nothing is
            // installed. Nothing is recorded either, so the request is considered again on the
            // next pass if the contract still carries it.
            auto granted = co_await claim_software_update(in.client, in.token, request.request_id, "installing");
            if (!granted) {
                log::warn(kSoftwareUpdateTarget, "compute update claim failed",
                          {{"error", machine_identity_error_text(granted.error())}});
            } else if (*granted) {
                log::info(kSoftwareUpdateTarget, "installing a Console-requested update",
                          {{"version", request.target_version}});
                SoftwareUpdateTask task;
                task.request_id = request.request_id;
                task.target_version = request.target_version;
                task.info = *u.release;
                task.restart_pending = u.restart_pending;
                task.options = u.options;
                // Client and token are captured as copies because the install can go on after this
                // pass and its inputs are gone. The coroutine reads them from the closure, which
                // must therefore live until it has finished.
                task.report_failure = [client = in.client, token = in.token](
                                          std::string id, std::string detail) -> boost::asio::awaitable<torvex_base::Status> {
                    auto sent = co_await claim_software_update(client, token, std::move(id), "failed",
                                                               std::move(detail));
                    if (!sent) co_return torvex_base::unexpected(torvex_base::Error(machine_identity_error_text(sent.error())));
                    co_return torvex_base::ok();
                };
                auto ex = co_await boost::asio::this_coro::executor;
                auto handle = rt::spawn(ex, install_software_update(std::move(task)));
                std::lock_guard lock(u.installer_mutex);
                u.installer_task = std::move(handle);
            }
        } else {
            std::lock_guard lock(u.ignored_mutex);
            // The contract can carry the same request on pass after pass; remembering its id keeps
            // the warning to one per request.
            if (u.last_ignored_request != request.request_id) {
                log::warn(kSoftwareUpdateTarget, "ignoring a compute update that is not a newer stable release",
                          {{"version", request.target_version}, {"installed", own}});
                u.last_ignored_request = request.request_id;
            }
        }
    }
    // Evaluated on every call, also without a request, so an install started by an earlier pass
    // can end this one. Without a restart_pending the answer is false.
    co_return u.restart_pending && *u.restart_pending->borrow();
}

template <class Map>
void prune(Map& map, const std::set<std::string, std::less<>>& keep) {
    std::erase_if(map, [&](const auto& kv) { return !keep.contains(kv.first); });
}

}  // namespace

// The inputs are moved into the coroutine, but client, executor and state inside them are
// references that must outlive the pass.
boost::asio::awaitable<void> sync_runtime(SyncInputs in) {
    // 1. Fetch.
    auto fetched = co_await net::compute_api_call<RuntimeContract>(in.client, "GET", "/api/compute/instances", in.token,
                                                                   std::nullopt, decode_runtime_contract,
                                                                   net::VersionCheck("runtime"));
    // Leaving here matters for more than the log: going on without a contract would make every
    // Instance look departed to the pruning and the sweeps.
    if (!fetched) {
        log::warn(kSyncLogTarget, "runtime sync failed", {{"error", machine_identity_error_text(fetched.error())}});
        co_return;
    }
    const RuntimeContract contract = std::move(*fetched);

    // 2, 3. The disk flags.
    const auto now = in.clocks.monotonic();
    // An executor without a disk guard or disk usage returns null and is passed over; the others
    // get the same monotonic reading.
    if (auto guard = in.executor.disk_guard()) guard->arm(contract.disk_guard, now);
    if (auto usage = in.executor.disk_usage()) usage->arm(contract.disk_usage, now);

    // 4. The console-requested update.
    if (in.update && co_await console_update_step(in, contract)) co_return;

    // 5. Forget what was kept for Instances that left.
    std::set<std::string, std::less<>> listed;
    for (const auto& e : contract.instances) listed.insert(e.instance_id);
    // An Instance that returns to the contract later starts afresh, with no earlier stamp, apply
    // record or refusal count.
    prune(in.state.observed_stamps, listed);
    prune(in.state.apply_records, listed);
    prune(in.state.restart_tracker, listed);

    // 6, 7. The sweeps.
    co_await sweep_managed_instances(in.executor, contract);
    co_await sweep_archived_volumes(in.client, in.token, in.executor, contract);

    // 8. Networks before the Instances are applied.
    (void)co_await in.executor.converge_networks(contract.instances);

    // 9. Per-Instance work, with start progress beside it.
    std::vector<RuntimeReport> reports;
    reports.reserve(contract.instances.size());
    auto private_stamps = std::make_shared<PrivateStamps>();
    // Copied after the pruning and before any report is stamped, so the loop continues from the
    // times of earlier passes.
    private_stamps->stamps = in.state.observed_stamps;
    ApplyInputs apply{contract.registry_host, contract,         in.client,        in.token,
                      in.executor,            in.state.observed_stamps, in.state.apply_records, in.clocks.wall};
    if (auto progress = in.executor.progress_handle()) {
        auto work = apply_instance(apply, reports);
        // This loop never returns by itself, so the select ends when the apply work does and the
        // loop is dropped with it. The apply work fills reports through the reference, so the
        // result of the select is not needed.
        auto loop = start_progress_loop(progress, private_stamps, in.client, in.token, in.clocks.wall,
                                        in.progress_period);
        (void)co_await rt::select(std::move(work), std::move(loop));
    } else {
        co_await apply_instance(apply, reports);
    }

    // 10. Report times.
    ObservedStamps sent_progress;
    {
        std::lock_guard lock(private_stamps->mutex);
        sent_progress = std::move(private_stamps->stamps);
    }
    // For an Instance that sent no start progress the copy still holds its time from earlier
    // passes, so its report is raised above that one.
    merge_report_times(reports, sent_progress, in.state.observed_stamps);

    // 11. Network re-check and restart in place.
    const auto recheck_at = in.clocks.monotonic();
    // When converging fails, the whole block is skipped: refusal counts neither grow nor reset,
    // and the reports stay as they are.
    if (auto outcome = co_await in.executor.converge_networks(contract.instances)) {
        for (const auto& e : contract.instances) {
            auto& record = in.state.restart_tracker[e.instance_id];
            if (!outcome->refused.contains(e.instance_id)) {
                record.refused_passes = 0;
                continue;
            }
            record.refused_passes += 1;
            const bool spaced = !record.last_restart || recheck_at - *record.last_restart >= kRestartInPlaceSpacing;
            // Two refused passes in a row lead to a restart. If the last restart was 1800 s ago,
            // the spacing of 3600 s holds it back while the count goes on to 3, 4 and so on, and
            // the first refused pass after the hour restarts at once.
            if (record.refused_passes < 2 || !spaced) continue;
            record.refused_passes = 0;
            // Set before the attempt, so a failed restart also has to wait out the spacing.
            record.last_restart = recheck_at;
            log::info(kSyncLogTarget, "a connect was refused on two passes; restarting the container in place",
                      {{"instance", e.instance_id}});
            auto restarted = co_await in.executor.restart_container(e.instance_id);
            if (!restarted)
                log::warn(kSyncLogTarget, "restart in place failed",
                          {{"instance", e.instance_id}, {"error", restarted.error().to_string()}});
        }
        for (auto& r : reports) {
            // Only Instances that are running or unhealthy are turned into network errors; a
            // stopped one, or one with another error, keeps the state and reason it already has.
            const bool live = r.observed_runtime_state == ObservedRuntimeState::running ||
                              r.error_reason == ErrorReason::unhealthy;
            if (live && outcome->unconverged.contains(r.instance_id)) {
                r.observed_runtime_state = ObservedRuntimeState::error;
                r.error_reason = ErrorReason::network_unconverged;
            }
        }
    }

    // 12. The runtime report.
    auto sent = co_await send_runtime_reports(std::move(reports), in.client, in.token);
    // The reports are not kept for another try. Their times stay recorded in observed_stamps, so
    // the next pass still reports later ones.
    if (!sent) {
        log::warn(kSyncLogTarget, "runtime report failed", {{"error", machine_identity_error_text(sent.error())}});
        co_return;
    }
    // The outcomes are only logged; a stale or rejected report changes nothing in the state.
    for (const auto& result : *sent)
        log::debug(kSyncLogTarget, "runtime report outcome", {{"instance", result.instance_id}, {"outcome", result.outcome}});
}

}  // namespace torvex_compute_core
