#pragma once
// Report times and start progress. Every runtime report of an Instance
// carries an observedAtUnixMs strictly later than the one before it, also
// when the wall clock steps backwards: a new stamp is the larger of the clock
// and the previous stamp + 1. While a pass applies its Instances, the
// start-progress loop reports every 2 s, as "starting", the Instances whose
// start progress changed; the merge afterwards puts the pass's final reports
// after those and records their times for the next passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/runtime/clock.hpp"
#include "torvex_compute_core/runtime/report.hpp"

namespace torvex_compute_core {

// Instance id to the observedAtUnixMs last given to a report of it.
using ObservedStamps = std::map<std::string, std::int64_t, std::less<>>;

// The time for a new report of the Instance, recorded in `stamps`.
std::int64_t stamp_report(ObservedStamps& stamps, std::string_view instance_id, const WallClockMs& clock);

// The pass's copy of the stamps that the start-progress loop stamps into.
struct PrivateStamps {
    std::mutex mutex;
    ObservedStamps stamps;
};

inline constexpr std::chrono::milliseconds kStartProgressPeriod{2000};

// Runs until dropped: every `period` (measured after the previous send) it
// reports the Instances whose progress changed since it last reported them.
boost::asio::awaitable<void> start_progress_loop(std::shared_ptr<docker::runtime::StartProgressTable> record,
                                                 std::shared_ptr<PrivateStamps> stamps,
                                                 const torvex_client_core::PlatformClient& client,
                                                 std::optional<torvex_base::Secret<std::string>> token,
                                                 WallClockMs clock, std::chrono::milliseconds period = kStartProgressPeriod);

// Raises each report above the start-progress reports of its Instance sent
// in this pass (`private_stamps`) and records the results in `observed`.
void merge_report_times(std::vector<RuntimeReport>& reports, const ObservedStamps& private_stamps,
                        ObservedStamps& observed);

}  // namespace torvex_compute_core
