/*
 * Hands out the observation times of runtime reports and sends start progress while a pass applies
 * its Instances. The loop stamps into a copy of the pass's stamps, under that copy's mutex, so the
 * pass can go on using its own map without a lock. The merge brings the two back together, so the
 * order within a pass is copy, loop beside the apply work, then merge.
 */
#include "torvex_compute_core/runtime/report_times.hpp"

#include <limits>
#include <unordered_map>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/inventory_report.hpp"

namespace torvex_compute_core {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;

namespace {
// The largest int64 is returned unchanged, because adding one there would be signed overflow.
std::int64_t plus_one(std::int64_t v) { return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1; }
}  // namespace

std::int64_t stamp_report(ObservedStamps& stamps, std::string_view instance_id, const WallClockMs& clock) {
    std::int64_t stamp = clock();
    auto it = stamps.find(instance_id);
    if (it != stamps.end()) {
        // With a previous stamp of 1000, a clock of 990 gives max(990, 1001) = 1001, and a clock
        // of 1500 gives 1500.
        stamp = std::max(stamp, plus_one(it->second));
        it->second = stamp;
    } else {
        stamps.emplace(std::string(instance_id), stamp);
    }
    return stamp;
}

boost::asio::awaitable<void> start_progress_loop(std::shared_ptr<docker::runtime::StartProgressTable> record,
                                                 std::shared_ptr<PrivateStamps> stamps,
                                                 const torvex_client_core::PlatformClient& client,
                                                 std::optional<torvex_base::Secret<std::string>> token,
                                                 WallClockMs clock, std::chrono::milliseconds period) {
    std::unordered_map<std::string, StartProgress> last_sent;
    for (;;) {
        co_await rt::sleep(period);
        std::vector<std::pair<std::string, StartProgress>> changed;
        {
            // Held only while comparing and copying: the block ends before the send is awaited, so
            // a slow request never blocks the writers of the table.
            std::lock_guard lock(record->mutex);
            // Without this, an Instance that left the table and starts again with the same
            // progress would count as already reported.
            std::erase_if(last_sent, [&](const auto& kv) { return !record->entries.contains(kv.first); });
            for (const auto& [id, progress] : record->entries) {
                auto it = last_sent.find(id);
                if (it != last_sent.end() && it->second == progress) continue;
                changed.emplace_back(id, progress);
                last_sent.insert_or_assign(id, progress);
            }
        }
        if (changed.empty()) continue;
        std::vector<RuntimeReport> reports;
        reports.reserve(changed.size());
        for (auto& [id, progress] : changed) {
            RuntimeReport r;
            r.instance_id = id;
            r.observed_runtime_state = ObservedRuntimeState::starting;
            r.start_progress = progress;
            {
                std::lock_guard lock(stamps->mutex);
                r.observed_at_unix_ms = stamp_report(stamps->stamps, id, clock);
            }
            reports.push_back(std::move(r));
        }
        auto sent = co_await send_runtime_reports(std::move(reports), client, token);
        if (!sent)
            log::debug(kSyncLogTarget, "start progress report failed",
                       {{"error", machine_identity_error_text(sent.error())}});
    }
}

void merge_report_times(std::vector<RuntimeReport>& reports, const ObservedStamps& private_stamps,
                        ObservedStamps& observed) {
    for (auto& r : reports) {
        // A final report at 1000 after start progress stamped 1001 becomes 1002.
        if (auto it = private_stamps.find(r.instance_id); it != private_stamps.end())
            r.observed_at_unix_ms = std::max(r.observed_at_unix_ms, plus_one(it->second));
        auto [at, inserted] = observed.try_emplace(r.instance_id, r.observed_at_unix_ms);
        // A recorded time is only ever raised, never lowered.
        if (!inserted) at->second = std::max(at->second, r.observed_at_unix_ms);
    }
}

}  // namespace torvex_compute_core
