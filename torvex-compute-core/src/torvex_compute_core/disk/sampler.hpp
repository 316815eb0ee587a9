#pragma once
// The sampler: a new Instance's byte budgets (its volumes, its writable
// layer) from the latest fresh measurement, with the quota handle of the
// volumes' filesystem. Blocking: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/disk/quota.hpp"

namespace torvex_compute_core::disk {

struct WatchedRoot {
    std::filesystem::path path;
    DiskItems items;
    std::uint64_t fs_id = 0;
    UniqueFd dir;
};

// A root the agent could not open. A desktop user's agent can name a rootful
// engine's directories but often not search them (Docker keeps its root at
// 0710 root:root), so its volumes and storage-driver directories stay out of
// reach. Such a root is counted with the filesystem of the opened root it lies
// under when the mount table shows nothing mounted on the way there (so it
// cannot be on a filesystem of its own, unless a symbolic link leads
// elsewhere, which the agent cannot see); otherwise it is unmeasured, with
// the cause.
struct UnreachableRoot {
    std::filesystem::path path;
    DiskItems items;
    std::string error;                                // the system's text for why it did not open
    std::optional<std::filesystem::path> counted_with;  // the opened root whose filesystem holds it
};

struct WatchedRoots {
    std::vector<WatchedRoot> roots;
    std::vector<UnreachableRoot> unreachable;
    std::optional<Clock::time_point> opened_at;
    bool complete = false;
};

// Project id to the limit last set successfully (0: none).
struct ProjectLimitCache {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint64_t> limits;
};

class LayerVerdictCache;

struct SamplerContext {
    DiskFloor volume_override;  // Default: compute; Off: unlimited
    DiskFloor layer_override;
    DiskFloor floor_policy;
    bool default_budgets = true;
    std::shared_ptr<ReadingsHolder> readings;
    std::shared_ptr<std::mutex> roots_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<WatchedRoots> roots;  // guarded by roots_mutex
    std::shared_ptr<QuotaBackend> quota;
    std::shared_ptr<ProjectLimitCache> limit_cache = std::make_shared<ProjectLimitCache>();
    // The layer probe's verdict, shared by the create path (which probes)
    // and the usage figures (which tell whether a layer limit would bind).
    std::shared_ptr<LayerVerdictCache> layer_verdicts;
};

struct BudgetLimit {
    enum class Tag : std::uint8_t { Limit = 0, Unlimited = 1, TooSmall = 2 };
    Tag tag = Tag::Unlimited;
    std::uint64_t bytes = 0;
    static BudgetLimit limit(std::uint64_t b) { return {Tag::Limit, b}; }
    static BudgetLimit unlimited() { return {Tag::Unlimited, 0}; }
    static BudgetLimit too_small() { return {Tag::TooSmall, 0}; }
    friend bool operator==(const BudgetLimit&, const BudgetLimit&) = default;
};

struct DiskBudget {
    BudgetLimit volume;
    BudgetLimit layer;
    // The filesystem enforces project limits and this agent may set them.
    bool enforces = false;
    // The filesystem enforces them, whoever may set them.
    bool fs_enforces = false;
    // With fs_enforces and not enforces: why this agent may not.
    std::string not_managed;
    std::unique_ptr<QuotaHandle> handle;
    UniqueFd volumes_root;
};

// The budget arithmetic alone: V (and L when `layer_total` is given) totals,
// whether the layer lies on another filesystem.
struct Budgets {
    BudgetLimit volume;
    BudgetLimit layer;
    friend bool operator==(const Budgets&, const Budgets&) = default;
};
Budgets compute_budgets(const SamplerContext& ctx, std::uint64_t volumes_total, std::optional<std::uint64_t> layer_total,
                        bool separate);

std::optional<DiskBudget> sample_disk(const SamplerContext& ctx, Clock::time_point now = Clock::now());

// The measuring side. Opens one path-only descriptor per storage root (the
// roots that lie on one filesystem share its identity): that takes search
// permission on its parents only, and is all that measuring, the quota
// backend and the proof of a volume's directory need. Complete when all
// opened. `mount_points` is the machine's mount table (mount_points() below
// when not given).
WatchedRoots open_watched_roots(const std::vector<std::pair<std::filesystem::path, DiskItems>>& roots,
                                Clock::time_point now = Clock::now(),
                                std::optional<std::vector<std::filesystem::path>> mount_points = std::nullopt);
// Every mount point of this process's mount namespace, from
// /proc/self/mountinfo; nothing when it cannot be read.
std::optional<std::vector<std::filesystem::path>> mount_points();
// Whether `path` lies strictly inside `root`, compared on their normal forms.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);
// One snapshot of the opened roots: one reading per filesystem (in the
// order the roots were given) with the items of every root on it; roots that
// could not be opened or measured are unmeasured items.
DiskSnapshot measure(const WatchedRoots& roots, const std::vector<std::pair<std::filesystem::path, DiskItems>>& wanted,
                     Clock::time_point now = Clock::now());

}  // namespace torvex_compute_core::disk
