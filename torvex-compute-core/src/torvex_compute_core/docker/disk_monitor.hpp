#pragma once
// The measuring side of the container executor's disk limits: one task that
// learns the engine's storage roots (its root directory from GET /info, the
// volumes under it, the storage driver's directory for images and writable
// layers), opens them, measures their filesystems and publishes each
// measurement to the disk guard; with the usage figures of every Instance's
// volumes while the platform asks for them. It measures when a create asks
// (at most once per guard generation) and on a period of its own, and ends
// with the executor.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

inline constexpr std::string_view kDiskLogTarget = "torvex_compute_core::disk";

// How often the filesystems are measured without being asked: a machine that
// fills up is seen within this much, well inside the 90 s for which a
// reading counts and the 60 s between two health reports.
inline constexpr std::chrono::seconds kDiskMeasurePeriod{20};

// Walking volumes reads every file in them: done a third as often as the
// filesystems are measured, and never for volumes whose project quota gives
// the figure.
inline constexpr std::chrono::seconds kVolumeWalkPeriod{60};

// A measurement of the filesystems takes milliseconds; one that takes this
// long is stuck, and the last reading is marked stale meanwhile.
inline constexpr std::chrono::seconds kDiskMeasureTimeout{10};

using RootList = std::vector<std::pair<std::filesystem::path, disk::DiskItems>>;

// The roots of an engine whose root directory is `root` and whose storage
// driver is `driver`, in measuring order: the engine root, its volumes, and
// the driver's directory (images and writable layers; the root itself when
// the driver keeps no directory there).
RootList engine_storage_roots(const std::filesystem::path& root, std::string_view driver);

// The bytes the files under `dir` take on disk (allocated blocks), without
// following links or leaving its filesystem.
struct WalkResult {
    bool complete = false;   // every entry was read
    bool timed_out = false;  // the deadline ended it
    bool denied = false;     // this agent may not read it
    std::uint64_t bytes = 0;
};
WalkResult walk_allocated_bytes(const std::filesystem::path& dir, disk::Clock::time_point deadline);

class DiskMonitor : public std::enable_shared_from_this<DiskMonitor> {
public:
    struct Parts {
        std::shared_ptr<torvex_engine::Client> engine;
        std::string compute_id;
        std::shared_ptr<disk::DiskGuard> guard;
        std::shared_ptr<disk::DiskUsageState> usage;
        std::shared_ptr<disk::SamplerContext> sampler;
        std::optional<std::filesystem::path> records_dir;
        torvex_base::rt::Receiver<std::monostate> requests;
        std::chrono::milliseconds period = kDiskMeasurePeriod;
        // How often volumes that no project quota counts are walked again.
        std::chrono::milliseconds walk_period = kVolumeWalkPeriod;
        // How long one measurement of the filesystems may take.
        std::chrono::milliseconds measure_timeout = kDiskMeasureTimeout;
    };
    explicit DiskMonitor(Parts parts);
    ~DiskMonitor();

    // Starts the task on `ex` (once); stop() ends it.
    void start(boost::asio::any_io_executor ex);
    void stop();

    // The volume records directory arrives after construction.
    void set_records_dir(std::filesystem::path dir) { parts_.records_dir = std::move(dir); }

    // One measurement: the engine's roots, then measure_roots.
    Async<void> measure_once();
    // Opens and measures the roots, publishes the snapshot and the watched
    // roots, and (with an engine, while the platform asks) counts each
    // Instance's volumes.
    Async<void> measure_roots(RootList wanted);

private:
    static Async<void> run(std::shared_ptr<DiskMonitor> self);
    Async<void> update_usage(std::filesystem::path volumes_root, bool enforces, std::optional<disk::BudgetLimit> volume,
                             std::optional<disk::BudgetLimit> layer);
    // Each Instance's writable layer as the engine counts it, its own limit,
    // and what a layer budget of `layer` can do here.
    struct LayerFigures {
        disk::LayerVerdict verdict = disk::LayerVerdict::none;
        bool pending = false;
        std::map<std::string, disk::UsageRecord, std::less<>> walks;
        std::map<std::string, std::uint64_t, std::less<>> limits;
    };
    Async<LayerFigures> layer_figures(std::optional<disk::BudgetLimit> layer);
    // Publishes the last snapshot again, marked stale.
    void publish_stale();
    // Logs each root the agent cannot open once per cause, with what to do.
    void tell_unreachable(const std::vector<disk::UnreachableRoot>& unreachable);

    Parts parts_;
    torvex_base::rt::CancellationToken stop_;
    std::optional<torvex_base::rt::JoinHandle<void>> task_;
    bool told_no_quota_ = false;
    std::set<std::string> told_unreachable_;
    // The last walk of the volumes: when, what it found, whether it ran out of time.
    std::optional<disk::Clock::time_point> last_walk_;
    std::map<std::string, disk::UsageRecord, std::less<>> last_walks_;
    bool last_walk_timed_out_ = false;
    // A measurement that ran past its time and has not ended yet.
    std::shared_ptr<std::atomic<bool>> measuring_ = std::make_shared<std::atomic<bool>>(false);
    // The engine's layer probe key, from its last /info.
    std::string layer_key_;
};

}  // namespace torvex_compute_core::docker
