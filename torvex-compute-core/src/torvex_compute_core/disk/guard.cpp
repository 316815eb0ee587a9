#include "torvex_compute_core/disk/guard.hpp"

#include "torvex_base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace torvex_compute_core::disk {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > kU64Max ? kU64Max : static_cast<std::uint64_t>(p);
}

Clock::duration elapsed_since(Clock::time_point then, Clock::time_point now) {
    return now > then ? now - then : Clock::duration::zero();
}

}  // namespace

std::string_view disk_item_name(DiskItem item) {
    switch (item) {
        case DiskItem::engine_root: return "engine root";
        case DiskItem::volumes: return "volumes";
        case DiskItem::writable_layers: return "writable layers";
        case DiskItem::images: return "images";
    }
    return "";
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

std::uint64_t per_mille_of(std::uint64_t total, std::uint64_t p) {
    const unsigned __int128 product = static_cast<unsigned __int128>(total) * p;
    const unsigned __int128 q = product / 1000 + (product % 1000 != 0);
    return q > kU64Max ? kU64Max : static_cast<std::uint64_t>(q);
}

std::uint64_t floor_of(const DiskFloor& policy, std::uint64_t total) {
    switch (policy.tag) {
        case DiskFloor::Tag::Default: return std::clamp(ceil_div(total, 10), 2 * kGiB, 50 * kGiB);
        case DiskFloor::Tag::PerMille: return per_mille_of(total, policy.arg & 0xffff);
        case DiskFloor::Tag::Absolute: return policy.arg;
        case DiskFloor::Tag::Off: return 0;
    }
    return 0;
}

LevelReport level_of(const FsReading& r, const DiskFloor& policy) {
    LevelReport out;
    out.reading = &r;
    out.total = r.total;
    out.free = r.free;
    out.total_inodes = r.total_inodes;
    out.free_inodes = r.free_inodes;
    out.floor = floor_of(policy, r.total);
    out.warning = saturating_mul(out.floor, 2);
    out.resume_mark = saturating_add(out.floor, ceil_div(out.floor, 5));
    if (r.total_inodes > 0) {
        out.inode_floors_known = true;
        out.inode_floor = ceil_div(r.total_inodes, 20);
        const unsigned __int128 six = static_cast<unsigned __int128>(r.total_inodes) * 6;
        out.inode_resume_mark = static_cast<std::uint64_t>(six / 100 + (six % 100 != 0));
    }
    if (r.free < out.floor || (out.inode_floors_known && r.free_inodes < out.inode_floor)) {
        out.level = DiskLevel::critical;
    } else if (r.free < out.warning) {
        out.level = DiskLevel::low;
    }
    return out;
}

std::optional<FreshReading> fresh_reading_of(ReadingsHolder& holder, DiskItem kind, Clock::time_point now) {
    return holder.with([&](ReadingsHolder::State& s) -> std::optional<FreshReading> {
        const auto& snap = s.snapshot;
        if (!snap || snap->error || snap->stale) return std::nullopt;
        if (elapsed_since(snap->taken_at, now) > kReadingFreshFor) return std::nullopt;
        for (const auto& r : snap->readings) {
            if (!r.items.contains(kind)) continue;
            if (!r.measured) return std::nullopt;
            return FreshReading{r.total, r.free, r.total_inodes, r.free_inodes, r.fs_id};
        }
        return std::nullopt;
    });
}

HealthCheck disk_health_check(std::uint32_t status, std::string code, std::string message) {
    torvex_base::cut_utf8(message, 256);
    return HealthCheck{5, status, std::move(code), std::move(message)};
}

void ArmStamp::arm(bool requested, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (requested) armed_at_ = now;
    else armed_at_.reset();
}

bool ArmStamp::is_armed(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!armed_at_) return false;
    return elapsed_since(*armed_at_, now) <= kArmedFor;
}

DiskGuard::DiskGuard(DiskFloor policy, std::optional<torvex_base::rt::Sender<std::monostate>> request_sender)
    : policy_(policy),
      request_sender_(std::move(request_sender)),
      changes_(torvex_base::rt::watch<std::uint64_t>(0).first) {}

void DiskGuard::arm(bool requested, Clock::time_point now) {
    stamp_.arm(requested, now);
    generation_.fetch_add(1);
}

bool DiskGuard::request_measurement() {
    const std::uint64_t gen = generation_.load();
    {
        std::lock_guard lock(request_mutex_);
        if (requested_ && requested_generation_ == gen) return false;
        requested_ = true;
        requested_generation_ = gen;
    }
    if (request_sender_) (void)request_sender_->try_send(std::monostate{});
    return true;
}

void DiskGuard::publish(std::shared_ptr<const DiskSnapshot> snapshot) {
    readings_->with([&](ReadingsHolder::State& s) {
        if (snapshot && !snapshot->error) {
            // A reading known to be out of date may hold allocation back but
            // never lets it go: the space it shows may be gone by now.
            const bool may_resume = !snapshot->stale;
            for (const auto& r : snapshot->readings) {
                if (!r.measured) continue;
                auto it = s.paused.find(r.fs_id);
                if (it == s.paused.end() && policy_.tag == DiskFloor::Tag::Off) continue;
                const auto report = level_of(r, policy_);
                const bool bytes_critical = policy_.tag != DiskFloor::Tag::Off && r.free < report.floor;
                const bool inodes_critical = policy_.tag != DiskFloor::Tag::Off && report.inode_floors_known &&
                                             r.free_inodes < report.inode_floor;
                if (it == s.paused.end()) {
                    if (!bytes_critical && !inodes_critical) continue;
                    s.paused[r.fs_id] = PausedFilesystem{report.resume_mark, r.items,          r.total,
                                                         r.free,             bytes_critical,   inodes_critical,
                                                         report.inode_resume_mark};
                    continue;
                }
                PausedFilesystem& p = it->second;
                // Each leaves only once it reaches the mark it was paused with;
                // a filesystem that no longer counts inodes is judged on bytes.
                if (may_resume && p.bytes_paused && r.free >= p.resume_mark) p.bytes_paused = false;
                if (may_resume && p.inodes_paused && (r.total_inodes == 0 || r.free_inodes >= p.inode_resume_mark))
                    p.inodes_paused = false;
                if (!p.bytes_paused && bytes_critical) {
                    p.bytes_paused = true;
                    p.resume_mark = report.resume_mark;
                }
                if (!p.inodes_paused && inodes_critical) {
                    p.inodes_paused = true;
                    p.inode_resume_mark = report.inode_resume_mark;
                }
                if (!p.bytes_paused && !p.inodes_paused) {
                    s.paused.erase(it);
                    continue;
                }
                p.free = r.free;
                p.total = r.total;
            }
        }
        s.snapshot = std::move(snapshot);
    });
    changes_.send_if_modified([](std::uint64_t& n) {
        ++n;
        return true;
    });
}

bool guard_is_armed(const DiskGuard& guard, Clock::time_point now) { return guard.is_armed(now); }

std::vector<std::string> describe_disk_items(const std::vector<UnmeasuredItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(fmt::format("{} ({})", disk_item_name(i.item), i.error));
    return out;
}

std::string describe_disk_states(const DiskItems& items) {
    std::string out;
    for (auto i : {DiskItem::engine_root, DiskItem::volumes, DiskItem::writable_layers, DiskItem::images}) {
        if (!items.contains(i)) continue;
        if (!out.empty()) out += ", ";
        out += disk_item_name(i);
    }
    return out;
}

std::string format_percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0%";
    return fmt::format("{:.1f}%", static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

std::string format_gib(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::optional<HealthCheck> disk_check(const DiskGuard* guard, Clock::time_point now) {
    if (!guard || !guard_is_armed(*guard, now)) return std::nullopt;
    const DiskFloor policy = guard->policy();
    const std::string suffix = policy.tag == DiskFloor::Tag::Default ? "" : " (the owner's --disk-floor)";
    return guard->readings()->with([&](ReadingsHolder::State& s) -> HealthCheck {
        if (policy.tag == DiskFloor::Tag::Off)
            return disk_health_check(2, "disk_guard_off", "disk guard off by the machine's owner (--disk-floor 0)");
        if (!s.paused.empty()) {
            const PausedFilesystem* worst = nullptr;
            std::uint64_t worst_short = 0;
            for (const auto& [id, p] : s.paused) {
                const std::uint64_t shortfall = p.free >= p.resume_mark ? 0 : p.resume_mark - p.free;
                if (!worst || shortfall >= worst_short) {
                    worst = &p;
                    worst_short = shortfall;
                }
            }
            return disk_health_check(
                2, "disk_full_guard",
                fmt::format("{}: {} free of {} ({}); new allocation paused until {} is free{}",
                            describe_disk_states(worst->items), format_gib(worst->free), format_gib(worst->total),
                            format_percent(worst->free, worst->total), format_gib(worst->resume_mark), suffix));
        }
        const auto& snap = s.snapshot;
        if (!snap) return disk_health_check(2, "disk_unmeasured", "disk not measured yet");
        if (snap->error) return disk_health_check(2, "disk_unmeasured", "disk not measured: " + *snap->error);
        const auto age = elapsed_since(snap->taken_at, now);
        if (snap->stale || age > kReadingFreshFor)
            return disk_health_check(
                2, "disk_unmeasured",
                fmt::format("disk not measured: the last reading is {} s old",
                            std::chrono::duration_cast<std::chrono::seconds>(age).count()));

        std::size_t unmeasured = snap->unmeasured.size();
        for (const auto& r : snap->readings) unmeasured += !r.measured;
        const std::string tail = unmeasured ? fmt::format("; {} not measured", unmeasured) : "";
        std::optional<LevelReport> top;
        std::size_t reports = 0;
        for (const auto& report : disk_guard_levels(snap->readings, policy)) {
            ++reports;
            if (!top || report.level >= top->level) top = report;
        }
        if (top) {
            if (top->level != DiskLevel::ok)
                return disk_health_check(
                    2, "disk_low",
                    fmt::format("{}: {} free of {} ({}), warning below {}, floor {}{}{}",
                                describe_disk_states(top->reading->items), format_gib(top->free),
                                format_gib(top->total), format_percent(top->free, top->total),
                                format_gib(top->warning), format_gib(top->floor), suffix, tail));
            if (unmeasured == 0) return disk_health_check(1, "ok", "");
        }
        const std::string fine = reports ? fmt::format("; {} filesystems fine", reports) : "";
        return disk_health_check(2, "disk_unmeasured",
                                 "disk partly not measured: " + join(describe_disk_items(snap->unmeasured), ", ") +
                                     fine);
    });
}

}  // namespace torvex_compute_core::disk

namespace torvex_compute_core::disk {

// A low-disk refusal is told to the platform as such only while the
// measurement behind it is this recent.
constexpr Clock::duration kMeasurementFreshFor = std::chrono::seconds(600);

bool measurement_is_fresh(const DiskGuard& guard, Clock::time_point now) {
    return guard.readings()->with([&](const ReadingsHolder::State& s) {
        return s.snapshot && elapsed_since(s.snapshot->taken_at, now) <= kMeasurementFreshFor;
    });
}

}  // namespace torvex_compute_core::disk
