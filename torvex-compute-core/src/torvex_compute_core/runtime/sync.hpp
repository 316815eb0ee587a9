#pragma once
// One runtime-contract synchronisation pass: fetch the platform's contract,
// hand its disk flags to the executor, decide on a console-requested update,
// forget the state of Instances that left, sweep departed and archived
// Instances, converge networks, apply every Instance (with start-progress
// reports meanwhile), check the networks again and restart in place a
// container whose connect was refused on two passes, and send the reports.
// Only a failed fetch and a pending agent restart end a pass early; every
// other failure is logged and the pass goes on. Nothing reaches the caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/runtime/apply.hpp"
#include "torvex_compute_core/runtime/clock.hpp"
#include "torvex_compute_core/runtime/console_update.hpp"
#include "torvex_compute_core/runtime/report_times.hpp"

namespace torvex_compute_core {

struct RestartRecord {
    std::optional<std::chrono::steady_clock::time_point> last_restart;
    // Consecutive counted passes on which the Instance's connect was refused.
    std::uint32_t refused_passes = 0;
    friend bool operator==(const RestartRecord&, const RestartRecord&) = default;
};
using RestartTracker = std::map<std::string, RestartRecord, std::less<>>;

inline constexpr std::chrono::seconds kRestartInPlaceSpacing{3600};

// What lasts from pass to pass, for the daemon's whole run.
struct SyncState {
    ObservedStamps observed_stamps;
    ApplyRecords apply_records;
    RestartTracker restart_tracker;
};

struct SyncInputs {
    const torvex_client_core::PlatformClient& client;
    std::optional<torvex_base::Secret<std::string>> token;
    InstanceExecutor& executor;
    // Only a daemon that can apply console updates has one.
    ConsoleUpdateState* update = nullptr;
    SyncState& state;
    SyncClocks clocks{};
    std::chrono::milliseconds progress_period = kStartProgressPeriod;
};

boost::asio::awaitable<void> sync_runtime(SyncInputs in);

}  // namespace torvex_compute_core
