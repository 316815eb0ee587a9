#pragma once
// The disk guard: the owner's disk-floor policy, the latest disk measurement
// turned into a level per filesystem, the filesystems on which new
// allocation is paused, and the daemon's one disk health check. It never
// measures by itself: snapshots are published into its readings holder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_watch.hpp"

namespace torvex_compute_core::disk {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kGiB = 1ull << 30;
inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
inline constexpr Clock::duration kArmedFor = std::chrono::seconds(600);
inline constexpr Clock::duration kReadingFreshFor = std::chrono::seconds(90);

enum class DiskItem : std::uint8_t { engine_root = 0, volumes = 1, writable_layers = 2, images = 3 };
std::string_view disk_item_name(DiskItem item);

// A set of DiskItems, iterated in item order.
class DiskItems {
public:
    DiskItems() = default;
    DiskItems(std::initializer_list<DiskItem> items) {
        for (auto i : items) insert(i);
    }
    void insert(DiskItem i) { bits_ |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(i)); }
    bool contains(DiskItem i) const { return (bits_ >> static_cast<unsigned>(i)) & 1u; }
    bool empty() const { return bits_ == 0; }
    friend bool operator==(const DiskItems&, const DiskItems&) = default;

private:
    std::uint8_t bits_ = 0;
};

// The owner's floor setting (and the shape of the sampler's overrides).
struct DiskFloor {
    enum class Tag : std::uint16_t { Default = 0, PerMille = 1, Absolute = 2, Off = 3 };
    Tag tag = Tag::Default;
    std::uint64_t arg = 0;  // per mille (16 bits) or bytes

    static DiskFloor default_floor() { return {}; }
    static DiskFloor per_mille(std::uint16_t p) { return {Tag::PerMille, p}; }
    static DiskFloor absolute(std::uint64_t bytes) { return {Tag::Absolute, bytes}; }
    static DiskFloor off() { return {Tag::Off, 0}; }
    friend bool operator==(const DiskFloor&, const DiskFloor&) = default;
};

// ceil(a / b) and ceil(a * p / 1000) without overflow; the latter saturates.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b);
std::uint64_t per_mille_of(std::uint64_t total, std::uint64_t p);
// The floor the policy sets on a filesystem of `total` bytes (Off: 0).
std::uint64_t floor_of(const DiskFloor& policy, std::uint64_t total);

struct FsReading {
    bool measured = false;
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // available to the agent
    std::uint64_t total_inodes = 0;
    std::uint64_t free_inodes = 0;
    std::uint64_t fs_id = 0;
    DiskItems items;
};

struct UnmeasuredItem {
    DiskItem item;
    std::string error;
};

struct DiskSnapshot {
    std::vector<FsReading> readings;
    std::vector<UnmeasuredItem> unmeasured;
    Clock::time_point taken_at{};
    std::optional<std::string> error;
    bool stale = false;
};

enum class DiskLevel : std::uint8_t { ok = 0, low = 1, critical = 2 };

struct LevelReport {
    const FsReading* reading = nullptr;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t total_inodes = 0;
    std::uint64_t free_inodes = 0;
    DiskLevel level = DiskLevel::ok;
    bool inode_floors_known = false;
    std::uint64_t inode_floor = 0;
    std::uint64_t inode_resume_mark = 0;
    std::uint64_t floor = 0;
    std::uint64_t warning = 0;
    std::uint64_t resume_mark = 0;
};

// The level report of one measured reading.
LevelReport level_of(const FsReading& reading, const DiskFloor& policy);

// Lazy sequence of the measured readings' level reports, in reading order;
// empty under the Off policy.
class LevelReports {
public:
    LevelReports(const std::vector<FsReading>& readings, DiskFloor policy) : readings_(&readings), policy_(policy) {}
    class iterator {
    public:
        using value_type = LevelReport;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        LevelReport operator*() const { return level_of((*owner_->readings_)[index_], owner_->policy_); }
        iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

    private:
        friend class LevelReports;
        iterator(const LevelReports* owner, std::size_t index) : owner_(owner), index_(index) { skip(); }
        void skip() {
            while (index_ < owner_->readings_->size() && !(*owner_->readings_)[index_].measured) ++index_;
        }
        const LevelReports* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    iterator begin() const { return policy_.tag == DiskFloor::Tag::Off ? end() : iterator(this, 0); }
    iterator end() const { return iterator(this, readings_->size()); }

private:
    const std::vector<FsReading>* readings_;
    DiskFloor policy_;
};
inline LevelReports disk_guard_levels(const std::vector<FsReading>& readings, const DiskFloor& policy) {
    return LevelReports(readings, policy);
}

// A filesystem on which new allocation is paused. Bytes and inodes are
// paused each on their own: one enters at its floor and leaves at its own
// resume mark, and the filesystem leaves the map once neither is paused.
struct PausedFilesystem {
    std::uint64_t resume_mark = 0;  // bytes
    DiskItems items;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    bool bytes_paused = true;
    bool inodes_paused = false;
    std::uint64_t inode_resume_mark = 0;
};

// The latest snapshot and the paused map, behind one mutex. A snapshot is
// replaced whole, so every reader sees the old or the new one.
class ReadingsHolder {
public:
    struct State {
        std::shared_ptr<const DiskSnapshot> snapshot;
        std::map<std::uint64_t, PausedFilesystem> paused;
    };
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

private:
    std::mutex mutex_;
    State state_;
};

struct FreshReading {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t total_inodes = 0;
    std::uint64_t free_inodes = 0;
    std::uint64_t fs_id = 0;
};
// The first reading that holds `kind`, when the snapshot is error-free, not
// stale, at most 90 s old and that reading is measured.
std::optional<FreshReading> fresh_reading_of(ReadingsHolder& holder, DiskItem kind, Clock::time_point now = Clock::now());

struct HealthCheck {
    std::uint32_t component = 5;
    std::uint32_t status = 1;  // 1 ok, 2 warning
    std::string code;
    std::string message;  // at most 256 bytes
    friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};
HealthCheck disk_health_check(std::uint32_t status, std::string code, std::string message);

// Arming by the runtime contract's flag: holds for 600 s after the last pass.
class ArmStamp {
public:
    void arm(bool requested, Clock::time_point now);
    bool is_armed(Clock::time_point now) const;

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> armed_at_;
};

class DiskGuard {
public:
    explicit DiskGuard(DiskFloor policy,
                       std::optional<torvex_base::rt::Sender<std::monostate>> request_sender = std::nullopt);

    const DiskFloor& policy() const { return policy_; }
    const std::shared_ptr<ReadingsHolder>& readings() const { return readings_; }

    void arm(bool requested, Clock::time_point now = Clock::now());
    bool is_armed(Clock::time_point now = Clock::now()) const { return stamp_.is_armed(now); }
    std::uint64_t generation() const { return generation_.load(); }

    // The first create of a generation asks the measuring side for a fresh
    // reading; later ones of the same generation do not. True when this call
    // sent the request. A closed channel is ignored.
    bool request_measurement();

    // Announces each published snapshot (a counter of publications).
    torvex_base::rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return changes_.subscribe(); }
    // Replaces the snapshot; pauses a filesystem whose bytes or inodes are
    // under their floor and resumes it once each that is paused reached its
    // resume mark.
    void publish(std::shared_ptr<const DiskSnapshot> snapshot);

private:
    DiskFloor policy_;
    std::shared_ptr<ReadingsHolder> readings_ = std::make_shared<ReadingsHolder>();
    ArmStamp stamp_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex request_mutex_;
    bool requested_ = false;
    std::uint64_t requested_generation_ = 0;
    std::optional<torvex_base::rt::Sender<std::monostate>> request_sender_;
    torvex_base::rt::WatchSender<std::uint64_t> changes_;
};

// What the volumes of an Instance can be held to on this machine.
enum class VolumeVerdict : std::uint8_t { not_measured_yet, no_limit_support, bounded, unlimited, too_small };
// What the writable layers of containers can be held to.
enum class LayerVerdict : std::uint8_t { none, bounded, unlimited, too_small };

// One walk over an Instance's files (or its quota's count, which has no
// `measurable` of its own).
struct UsageRecord {
    bool has_usage = false;
    std::uint64_t used_bytes = 0;
    std::int64_t measured_at_unix_ms = 0;
    bool measurable = true;
    friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};
struct QuotaUsageRecord {
    bool has_usage = false;
    std::uint64_t used_bytes = 0;
    std::int64_t measured_at_unix_ms = 0;
    friend bool operator==(const QuotaUsageRecord&, const QuotaUsageRecord&) = default;
};

// The usage sampler's last findings, per machine and per Instance.
struct DiskUsageFigures {
    // Limits are counted but not yet enforced on this machine.
    bool counting_only = false;
    bool last_measurement_timed_out = false;
    VolumeVerdict volume_verdict = VolumeVerdict::not_measured_yet;
    // With no_limit_support: the owner asked for no limit at all.
    bool no_limit_wanted = false;
    std::uint64_t volume_limit = 0;
    bool volume_limits_apply = false;
    LayerVerdict layer_verdict = LayerVerdict::none;
    // With a bounded layer verdict: the limit binds only containers made after it.
    bool layer_limits_pending = false;
    std::map<std::string, UsageRecord, std::less<>> volume_walks;
    // The bytes of each Instance's volumes that carry no limit.
    std::map<std::string, UsageRecord, std::less<>> unlimited_volume_walks;
    std::map<std::string, UsageRecord, std::less<>> layer_walks;
    // The use of each Instance's limited volumes as the project quotas count it.
    std::map<std::string, QuotaUsageRecord, std::less<>> quota_usage;
    // Instances whose volumes were made before limits applied.
    std::set<std::string, std::less<>> predating_limits;
    std::map<std::string, std::uint64_t, std::less<>> layer_limits;
};

// The usage sampler's shared state: whether the platform asked for usage
// figures, the instant of the last completed measurement, and the figures.
// The instant and the figures sit behind locks of their own; a reader takes
// one at a time.
class DiskUsageState {
public:
    void arm(bool requested, Clock::time_point now = Clock::now()) { stamp_.arm(requested, now); }
    bool is_armed(Clock::time_point now = Clock::now()) const { return stamp_.is_armed(now); }

    std::optional<Clock::time_point> measured_at() const {
        std::lock_guard lock(instant_mutex_);
        return measured_at_;
    }
    void set_measured_at(std::optional<Clock::time_point> at) {
        std::lock_guard lock(instant_mutex_);
        measured_at_ = at;
    }
    template <class F>
    auto with_figures(F&& f) {
        std::lock_guard lock(figures_mutex_);
        return f(figures_);
    }
    template <class F>
    auto with_figures(F&& f) const {
        std::lock_guard lock(figures_mutex_);
        return f(static_cast<const DiskUsageFigures&>(figures_));
    }

private:
    ArmStamp stamp_;
    mutable std::mutex instant_mutex_;
    std::optional<Clock::time_point> measured_at_;
    mutable std::mutex figures_mutex_;
    DiskUsageFigures figures_;
};

// Whether the guard's last disk measurement is at most 600 s old.
bool measurement_is_fresh(const DiskGuard& guard, Clock::time_point now = Clock::now());

bool guard_is_armed(const DiskGuard& guard, Clock::time_point now = Clock::now());

std::vector<std::string> describe_disk_items(const std::vector<UnmeasuredItem>& items);
std::string describe_disk_states(const DiskItems& items);
std::string format_percent(std::uint64_t part, std::uint64_t whole);
std::string format_gib(std::uint64_t bytes);

// The daemon's disk check, or nothing while the guard is unarmed.
std::optional<HealthCheck> disk_check(const DiskGuard* guard, Clock::time_point now = Clock::now());

}  // namespace torvex_compute_core::disk
