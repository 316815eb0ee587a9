/*
 * Runs one connection epoch as two coroutines raced against each other: an event loop that keeps
 * the machine in step with the platform, and a beat that publishes presence and health. Both work
 * on the same EpochInputs. The event loop first reports inventory and synchronises, then sleeps
 * until a stop, a credential deadline, a command, an executor change, a tick or a policy change
 * wakes it. The beat has no end of its own, so the event loop's result decides how the epoch ends:
 * stop, new epoch, suspended or an error.
 */
#include "torvex_compute_core/daemon/epoch.hpp"

#include <random>
#include <utility>
#include <variant>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/control/health_checks.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/daemon/deadlines.hpp"

namespace torvex_compute_core::daemon {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using namespace std::chrono_literals;
using torvex_base::Result;
using torvex_base::Secret;
using torvex_base::unexpected;
using M = MachineIdentityError;
using EpochResult = Result<EpochEnd, IdentityError>;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::daemon";

// Which of two equal sources is looked at first; any fair order will do.
bool coin() {
    // One engine for each thread, so draws on different threads share no state and need no lock.
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1u) != 0;
}

// Any value other than allowed counts as disabled.
bool enabled(local_policy::PolicyValue v) { return v == local_policy::PolicyValue::allowed; }

// The (host access, container execution) pair now, or none without a policy.
std::optional<std::pair<bool, bool>> policy_pair(const std::optional<rt::WatchReceiver<local_policy::LocalPolicy>>& policy) {
    if (!policy) return std::nullopt;
    auto now = policy->borrow();
    return std::pair{enabled(now->host_access), enabled(now->container_execution)};
}

// Compares with the last report, not with the previous policy: a report of (true, false) against a
// policy of (true, true) gives true, while a switch flipped and flipped back in between gives
// false. Without a policy the answer is false.
bool policy_moved(const std::optional<rt::WatchReceiver<local_policy::LocalPolicy>>& policy,
                  const InventoryReportOutcome& last) {
    auto now = policy_pair(policy);
    return now && (now->first != last.host_access_enabled || now->second != last.container_execution_enabled);
}

// Fills a place in a select that must not fire, which keeps the positions of the other sources
// unchanged.
rt::SleepOp never() { return rt::sleep_until(rt::Clock::time_point::max()); }

// The executor's change stream read by a pump of its own, so that a select
// that picks another source never takes a signal away with it.
struct ChangeFeed {
    rt::Receiver<ChangeSignal> signals;
    rt::JoinHandle<void> pump;
    // The sending end of a feed that never yields, once the stream ended.
    std::optional<rt::Sender<ChangeSignal>> silent;
    // Ends the pump with the feed, whichever way run() is left, so that it does not read on into
    // the next epoch.
    ~ChangeFeed() { pump.abort(); }
};

// Ends when there is no stream, when the stream ends or when the receiver no longer takes signals.
// The sender goes with it, and run() sees that as an empty receive.
boost::asio::awaitable<void> pump_changes(std::unique_ptr<ChangeStream> stream, rt::Sender<ChangeSignal> to) {
    if (!stream) co_return;
    for (;;) {
        auto signal = co_await stream->next();
        if (!signal) co_return;
        if (!co_await to.send(*signal)) co_return;
    }
}

// Presence and health on their beat, for ever. A failed publication is
// logged and left to the next tick.
boost::asio::awaitable<void> liveness(EpochInputs& in) {
    CatchUpInterval presence(in.timing.presence_period);
    CatchUpInterval health(in.timing.health_period);
    // The epoch's first presence went out just before the loop.
    presence.take();
    // A new interval starts with its next tick at the moment of construction, so without this the
    // first health publication would go out at once.
    health.take();
    for (;;) {
        bool presence_tick;
        // The order is drawn anew each round, so that when both beats are due neither can keep
        // holding the other back. The index follows the order: presence is 0 in this branch and 1
        // in the other.
        if (coin()) {
            auto fired = co_await rt::select(presence.due(), health.due());
            presence_tick = fired.index() == 0;
        } else {
            auto fired = co_await rt::select(health.due(), presence.due());
            presence_tick = fired.index() == 1;
        }
        if (presence_tick) {
            presence.take();
            auto sent = co_await control::publish_presence(in.control, control::PresenceStatus::Regular);
            if (sent) {
                // Contact is marked after a successful publication alone; a failed one must not
                // count as having reached the platform.
                mark_contact(in.reachability);
            } else {
                log::warn(kTarget, "publish failed",
                          {{"kind", "presence"}, {"error", control::control_error_text(sent.error())}});
            }
        } else {
            health.take();
            auto sent = co_await control::publish_health(in.control, control::build_health_checks(in.executor));
            if (sent) {
                mark_contact(in.reachability);
            } else {
                log::warn(kTarget, "publish failed",
                          {{"kind", "health"}, {"error", control::control_error_text(sent.error())}});
            }
        }
    }
}

// Waits until the policy pair differs from what the last report carried:
// at once when it does already, else at the change that makes it so. A
// closed policy watch leaves only the check made here at the start.
boost::asio::awaitable<void> policy_differs(std::optional<rt::WatchReceiver<local_policy::LocalPolicy>>& policy,
                                            const InventoryReportOutcome& last) {
    for (;;) {
        // Checked before waiting, because run() starts this coroutine anew each round and the
        // policy may have moved while a pass was under way.
        if (policy_moved(policy, last)) co_return;
        if (!policy) break;
        auto changed = co_await policy->changed();
        if (!changed) break;
    }
    // Returning here would read as a difference and wake run() round after round.
    co_await never();
}

// The event loop's half of the epoch. It lives in run_epoch's frame, and its changes to the token,
// the deadline and the engine state are written through to the shared inputs.
struct SyncHalf {
    EpochInputs& in;
    // What the latest report carried. Each report is handed the previous value and replaces it,
    // and policy_differs measures the policy against it.
    InventoryReportOutcome last{};

    boost::asio::awaitable<void> pass() { co_await in.sync.sync_runtime(in.access_token); }

    // A fresh snapshot whose capabilities go through the engine notice.
    boost::asio::awaitable<EngineNotice> snapshot() {
        auto capabilities = co_await in.sync.build_snapshot();
        co_return engine_notice(in.engine, capabilities);
    }

    boost::asio::awaitable<void> report(bool only_when_changed) {
        last = co_await in.sync.report_inventory(only_when_changed, last);
    }

    // The renewal of the API token inside the epoch. A value ends the epoch.
    boost::asio::awaitable<std::optional<EpochResult>> renew_token() {
        // The answer has three forms: an error, a success without a bundle when the stop won, or a
        // success with one. The two false arguments are rotate and paused.
        auto refreshed = co_await refresh_session_cancellable(in.client, in.key, in.state, in.executor, in.status,
                                                              false, false, in.stop, in.timing.refresh_sleep);
        if (refreshed && !*refreshed) {
            log::info(kTarget, "shutting down during an API token refresh");
            co_return EpochResult(EpochEnd::Stop);
        }
        if (refreshed) {
            auto& bundle = **refreshed;
            // The deadline has to move with the token: sleep_until on the old one would complete
            // at once in the next round and start another renewal.
            in.access_token = bundle.api_access_token;
            in.api_deadline = in.timing.deadline_of(CredentialKind::ApiAccess, bundle.api_access_expires_at_unix_ms);
            co_await in.executor.set_access_token(in.access_token);
            // Saved only when the bundle changed the persisted state. A failed save is logged and
            // the epoch goes on with the state in memory.
            if (update_persisted_state(in.state, bundle)) {
                auto saved = co_await in.store.save(in.state);
                if (!saved)
                    log::warn(kTarget, "state persistence failed", {{"error", compute_state_error_text(saved.error())}});
            }
            if (in.status) in.status(std::nullopt);
            co_return std::nullopt;
        }
        // Two refusals end the epoch without an error: a suspended organisation gives Suspended,
        // an epoch mismatch gives NewEpoch. Any other error is passed on as the epoch's result.
        const auto& error = refreshed.error();
        const auto* denied = error.get<IdentityError::RefreshDenied>();
        if (denied && is_organization_suspended(denied->error)) co_return co_await suspended(denied->error);
        if (denied && denied->error.get<M::EpochMismatch>()) {
            log::warn(kTarget, "connection epoch is behind the API; rotating to resync",
                      {{"error", machine_identity_error_text(denied->error)}});
            co_return EpochResult(EpochEnd::NewEpoch);
        }
        co_return EpochResult(unexpected(error));
    }

    // The report is raced against the stop so that it cannot delay a shutdown; if the stop comes
    // first, the end is Stop and not Suspended.
    boost::asio::awaitable<std::optional<EpochResult>> suspended(const M& refusal) {
        auto reported = co_await rt::select(in.stop.cancelled(), net::report_suspension(refusal, in.executor, in.status));
        if (reported.index() == 0) co_return EpochResult(EpochEnd::Stop);
        co_return EpochResult(EpochEnd::Suspended);
    }

    boost::asio::awaitable<EpochResult> run() {
        // The order matters: the epoch begins before anything is synchronised, and the first
        // report fills `last` before policy_differs compares against it.
        in.sync.begin_epoch(in.bundle);
        (void)co_await snapshot();
        co_await report(false);
        co_await pass();
        CatchUpInterval sync_tick(in.timing.sync_period);
        sync_tick.take();
        auto [feed_tx, feed_rx] = rt::channel<ChangeSignal>(64);
        auto here = co_await boost::asio::this_coro::executor;
        auto pump = rt::spawn(here, pump_changes(in.executor.container_events(), std::move(feed_tx)));
        ChangeFeed feed{std::move(feed_rx), std::move(pump), std::nullopt};
        CatchUpInterval capability_poll(in.timing.capability_poll);
        capability_poll.take();

        for (;;) {
            // Worked out each round. Once an engine answers, polling rests; if a later snapshot
            // finds none, the state falls back and polling resumes.
            const bool polling = in.engine != EngineAnswers::Answers;
            // The case numbers below are positions in this list, so adding or moving a source
            // means renumbering them.
            auto fired = co_await rt::select(in.stop.cancelled(), rt::sleep_until(in.api_deadline),
                                             rt::sleep_until(in.control_deadline), in.control.commands.next(),
                                             feed.signals.recv(), sync_tick.due(), policy_differs(in.policy, last),
                                             polling ? capability_poll.due() : never());
            switch (fired.index()) {
                case 0:
                    log::info(kTarget, "shutting down");
                    co_return EpochEnd::Stop;
                case 1:
                    if (auto ended = co_await renew_token()) co_return std::move(*ended);
                    break;
                case 2:
                    log::info(kTarget, "CONTROL credentials near expiry; rotating connection epoch");
                    // CONTROL credentials are not renewed in place as the API token is; the epoch
                    // ends instead.
                    co_return EpochEnd::NewEpoch;
                case 3: {
                    if (!std::get<3>(fired)) {
                        log::warn(kTarget, "CONTROL subscription ended; rotating connection epoch");
                        co_return EpochEnd::NewEpoch;
                    }
                    // A burst costs one pass: whatever is queued now goes
                    // unread with the message that woke the loop. An end of
                    // the subscription found here is seen next round.
                    for (;;) {
                        // The sleep of 0 ms ends the draining once nothing is queued. With five
                        // commands waiting, the first wakes the loop, four are dropped here and
                        // one pass serves them all.
                        auto more = co_await rt::select(in.control.commands.next(), rt::sleep(0ms));
                        if (more.index() != 0 || !std::get<0>(more)) break;
                    }
                    co_await pass();
                    break;
                }
                case 4:
                    if (!std::get<4>(fired)) {
                        log::warn(kTarget, "executor change signal ended; the sync tick covers until the next epoch");
                        // An ended channel would answer every receive at once and spin the loop.
                        // The replacement stays quiet because its sender is kept alive in the
                        // feed.
                        auto [tx, rx] = rt::channel<ChangeSignal>(1);
                        feed.silent.emplace(std::move(tx));
                        feed.signals = std::move(rx);
                        break;
                    }
                    co_await pass();
                    break;
                case 5:
                    sync_tick.take();
                    (void)co_await snapshot();
                    // The tick passes true, with `last` to compare against; a policy change or a
                    // newly answering engine passes false.
                    co_await report(true);
                    co_await pass();
                    break;
                case 6:
                    log::info(kTarget, "local policy changed; reporting inventory");
                    (void)co_await snapshot();
                    // This renews `last`; otherwise policy_differs would fire again in the next
                    // round.
                    co_await report(false);
                    co_await pass();
                    break;
                case 7: {
                    capability_poll.take();
                    auto capabilities = co_await in.executor.refresh_capabilities();
                    // Only the change to answering is worth a report. The snapshot that follows
                    // goes through the same notice, which stays silent if the verdict still holds.
                    if (engine_notice(in.engine, capabilities) == EngineNotice::NowAnswers) {
                        (void)co_await snapshot();
                        co_await report(false);
                        co_await pass();
                    }
                    break;
                }
            }
        }
    }
};

}  // namespace

// Without a default case a compiler can warn of an enumerator that has no name here; the last
// return covers values outside the enum.
std::string_view epoch_end_name(EpochEnd end) {
    switch (end) {
        case EpochEnd::Stop: return "stop";
        case EpochEnd::NewEpoch: return "new epoch";
        case EpochEnd::Suspended: return "suspended";
    }
    return "unknown";
}

// A hook, when set, decides by kind; the fallback treats all kinds alike. With 3,600,000 ms left
// it gives 3,540,000 ms from now, and with 30,000 ms left the minimum of 10 s.
rt::Clock::time_point DaemonTiming::deadline_of(CredentialKind kind, std::int64_t expires_at_unix_ms) const {
    return credential_deadline ? credential_deadline(kind, expires_at_unix_ms)
                               : credential_refresh_deadline(expires_at_unix_ms);
}

// A period of zero or less is raised to 1 ns, so that the interval has a step to advance by.
CatchUpInterval::CatchUpInterval(rt::Clock::duration period)
    : period_(std::max<rt::Clock::duration>(period, 1ns)), next_(rt::Clock::now()) {}

// Success with an empty optional means stopped. A token cancelled beforehand returns before any
// refresh is started, and one cancelled midway abandons the refresh where it stands.
boost::asio::awaitable<CancellableRefresh> refresh_session_cancellable(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, InstanceExecutor& executor, const net::DaemonStatusHook& status, bool rotate,
    bool paused, const rt::CancellationToken& stop, net::RefreshSleep sleep) {
    if (stop.is_cancelled()) co_return std::optional<CredentialBundle>();
    auto raced = co_await rt::select(
        stop.cancelled(),
        net::refresh_machine_session(client, key, state, executor, status, rotate, paused, std::move(sleep)));
    if (raced.index() == 0) co_return std::optional<CredentialBundle>();
    auto& refreshed = std::get<1>(raced);
    // A stop that came together with the answer wins.
    if (stop.is_cancelled()) co_return std::optional<CredentialBundle>();
    if (!refreshed) co_return unexpected(std::move(refreshed).error());
    co_return std::optional<CredentialBundle>(std::move(*refreshed));
}

boost::asio::awaitable<Result<EpochEnd, IdentityError>> run_epoch(EpochInputs& in) {
    SyncHalf sync{in};
    auto ended = co_await rt::select(sync.run(), liveness(in));
    // Reading the first alternative relies on liveness() having no return: if it could finish
    // first, std::get<0> would throw.
    co_return std::move(std::get<0>(ended));
}

}  // namespace torvex_compute_core::daemon
