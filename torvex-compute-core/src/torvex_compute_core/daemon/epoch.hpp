#pragma once
// One connection epoch of the compute daemon, once its CONTROL connection is
// up and its first presence is out: presence and health on a fixed beat on
// one side; on the other the inventory reports and runtime passes, the
// in-epoch renewal of the API token, and everything that ends the epoch.
// Only the synchronising side ever finishes, and its answer is the epoch's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/daemon/engine_notices.hpp"
#include "torvex_compute_core/epoch_sync.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_compute_core/net/session_refresh.hpp"
#include "torvex_compute_core/reachability.hpp"

namespace torvex_compute_core::daemon {

// How an epoch ended when it ended without an error.
enum class EpochEnd : std::uint8_t { Stop = 0, NewEpoch = 1, Suspended = 2 };
std::string_view epoch_end_name(EpochEnd end);

// The two credentials of a bundle that expire.
enum class CredentialKind : std::uint8_t { ApiAccess, Control };
using CredentialDeadline =
    std::function<torvex_base::rt::Clock::time_point(CredentialKind kind, std::int64_t expires_at_unix_ms)>;

// The daemon's beat. Production uses the defaults; tests shorten them.
struct DaemonTiming {
    torvex_base::rt::Clock::duration presence_period = std::chrono::seconds(15);
    torvex_base::rt::Clock::duration health_period = std::chrono::seconds(60);
    torvex_base::rt::Clock::duration sync_period = std::chrono::seconds(300);
    torvex_base::rt::Clock::duration capability_poll = std::chrono::seconds(5);
    // The reachability watchdog's lease.
    torvex_base::rt::Clock::duration lease = kPresenceLease;
    // How long an automatic advertised address is looked for.
    torvex_base::rt::Clock::duration address_search = std::chrono::seconds(60);
    // Turns a credential's expiry into its renewal instant; empty:
    // credential_refresh_deadline.
    CredentialDeadline credential_deadline;
    // The session refresh's wait between attempts; empty: a real sleep.
    net::RefreshSleep refresh_sleep;

    torvex_base::rt::Clock::time_point deadline_of(CredentialKind kind, std::int64_t expires_at_unix_ms) const;
};

// Ticks on a fixed schedule from its creation: the first at once, then one
// every period. A tick that was missed while its owner was busy is made up
// at once, one per wait, and later ticks keep the schedule.
class CatchUpInterval {
public:
    explicit CatchUpInterval(torvex_base::rt::Clock::duration period);
    // Completes when the next tick is due; taking nothing (a wait that loses
    // a select leaves the tick in place).
    torvex_base::rt::SleepOp due() const { return torvex_base::rt::sleep_until(next_); }
    // The tick that was due has been handled.
    void take() { next_ += period_; }
    torvex_base::rt::Clock::time_point next() const { return next_; }

private:
    torvex_base::rt::Clock::duration period_;
    torvex_base::rt::Clock::time_point next_;
};

// What a refresh that watches for shutdown gives: nothing when the stop came
// first, else the refresh's own answer.
using CancellableRefresh = torvex_base::Result<std::optional<CredentialBundle>, IdentityError>;

// The machine session refresh raced with the stop, the stop looked at first
// on every wake-up. What the refresh gives back as an error is final (it
// retries the rest itself). The references must outlive the call.
boost::asio::awaitable<CancellableRefresh> refresh_session_cancellable(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, InstanceExecutor& executor, const net::DaemonStatusHook& status, bool rotate,
    bool paused, const torvex_base::rt::CancellationToken& stop, net::RefreshSleep sleep = {});

// What one epoch is lent by the daemon; everything here outlives the call.
struct EpochInputs {
    control::ControlConnection& control;
    InstanceExecutor& executor;
    ComputeStateStore& store;
    const net::DaemonStatusHook& status;
    const torvex_client_core::PlatformClient& client;
    const torvex_base::NKeyPair& key;
    // The daemon's copy of the persisted state, updated by in-epoch refreshes.
    PersistedComputeState& state;
    // The current API access token and its renewal instant, renewed in place.
    torvex_base::Secret<std::string>& access_token;
    torvex_base::rt::Clock::time_point& api_deadline;
    torvex_base::rt::Clock::time_point control_deadline;
    const ReachabilityHandles& reachability;
    const torvex_base::rt::CancellationToken& stop;
    // The owner's local policy; none: it never changes.
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy;
    // Whether an engine answers, kept across epochs.
    EngineAnswers& engine;
    EpochSync& sync;
    // The epoch's bundle, for the inventory report state.
    const CredentialBundle& bundle;
    const DaemonTiming& timing;
};

// Runs the epoch until something ends it; `in` outlives the call.
// Returning drops whatever
// publication was still in flight.
boost::asio::awaitable<torvex_base::Result<EpochEnd, IdentityError>> run_epoch(EpochInputs& in);

}  // namespace torvex_compute_core::daemon
