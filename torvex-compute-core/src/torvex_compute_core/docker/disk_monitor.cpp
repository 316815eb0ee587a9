#include "torvex_compute_core/docker/disk_monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "torvex_base/log.hpp"
#include "torvex_base/rt_blocking.hpp"
#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker {

namespace fs = std::filesystem;
namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;
using namespace std::chrono_literals;

namespace {

// How long one pass over every Instance's volumes may take.
constexpr auto kWalkBudget = 10s;

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether `path` lies inside `root`, compared on their normal forms.
bool lies_under(const fs::path& path, const fs::path& root) {
    const fs::path p = path.lexically_normal();
    const fs::path r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return pi != p.end();
}

struct Measured {
    disk::DiskSnapshot snapshot;
    disk::WatchedRoots roots;
};

Measured measure_all(const RootList& wanted) {
    const auto now = disk::Clock::now();
    Measured m;
    m.roots = disk::open_watched_roots(wanted, now);
    m.snapshot = disk::measure(m.roots, wanted, now);
    return m;
}

// One Instance's volumes as the engine lists them.
struct InstanceVolumes {
    std::vector<fs::path> data_dirs;
    bool all_under_root = true;
};

struct Walked {
    std::map<std::string, disk::UsageRecord, std::less<>> walks;
    std::map<std::string, disk::QuotaUsageRecord, std::less<>> quota;
    std::set<std::string, std::less<>> with_project;
    bool timed_out = false;
};

Walked walk_instances(const std::map<std::string, InstanceVolumes>& instances, disk::QuotaHandle* handle,
                      std::optional<fs::path> records_dir) {
    Walked out;
    const auto deadline = disk::Clock::now() + kWalkBudget;
    for (const auto& [id, volumes] : instances) {
        disk::UsageRecord r;
        r.measured_at_unix_ms = unix_ms_now();
        r.measurable = volumes.all_under_root;
        bool complete = true;
        for (const auto& dir : volumes.data_dirs) {
            const WalkResult w = walk_allocated_bytes(dir, deadline);
            r.used_bytes += w.bytes;
            complete = complete && w.complete;
            out.timed_out = out.timed_out || w.timed_out;
        }
        r.has_usage = complete;
        out.walks.emplace(id, r);
        if (!handle || !records_dir) continue;
        auto project = disk::read_project_record(*records_dir, id);
        if (!project || !*project) continue;
        out.with_project.insert(id);
        disk::QuotaUsageRecord q;
        q.measured_at_unix_ms = unix_ms_now();
        if (auto used = handle->used(**project)) {
            q.has_usage = true;
            q.used_bytes = *used;
        }
        out.quota.emplace(id, q);
    }
    return out;
}

}  // namespace

RootList engine_storage_roots(const fs::path& root, std::string_view driver) {
    using disk::DiskItem;
    RootList roots;
    roots.emplace_back(root, disk::DiskItems{DiskItem::engine_root});
    roots.emplace_back(root / "volumes", disk::DiskItems{DiskItem::volumes});
    // A driver name is one path element (overlay2, vfs, btrfs…); anything
    // else is not looked for under the root.
    const bool plain = !driver.empty() && driver != "." && driver != ".." && driver.find('/') == std::string_view::npos;
    std::error_code ec;
    const fs::path store = plain && fs::is_directory(root / driver, ec) ? root / driver : root;
    roots.emplace_back(store, disk::DiskItems{DiskItem::images, DiskItem::writable_layers});
    return roots;
}

WalkResult walk_allocated_bytes(const fs::path& dir, disk::Clock::time_point deadline) {
    WalkResult out;
    struct stat top {};
    if (::lstat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) return out;
    out.bytes = static_cast<std::uint64_t>(top.st_blocks) * 512;
    std::size_t seen = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return out;
        if ((++seen & 255) == 0 && disk::Clock::now() > deadline) {
            out.timed_out = true;
            return out;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone while walked
        out.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
        // Another filesystem mounted inside is not this volume's.
        if (S_ISDIR(st.st_mode) && st.st_dev != top.st_dev) it.disable_recursion_pending();
    }
    out.complete = true;
    return out;
}

DiskMonitor::DiskMonitor(Parts parts) : parts_(std::move(parts)) {}

DiskMonitor::~DiskMonitor() { stop(); }

void DiskMonitor::start(boost::asio::any_io_executor ex) {
    if (task_) return;
    task_.emplace(rt::spawn(ex, run(shared_from_this())));
}

void DiskMonitor::stop() {
    stop_.cancel();
    if (task_) task_->abort();
}

Async<void> DiskMonitor::run(std::shared_ptr<DiskMonitor> self) {
    auto weak = std::weak_ptr<DiskMonitor>(self);
    auto stop = self->stop_;
    auto requests = self->parts_.requests;
    const auto period = self->parts_.period;
    // The loop holds the monitor only while it measures, so that the
    // executor's end (which stops it) is not held up by the task itself.
    self.reset();
    for (;;) {
        if (auto m = weak.lock()) co_await m->measure_once();
        else co_return;
        auto woke = co_await rt::select(stop.cancelled(), requests.recv(), rt::sleep(period));
        if (woke.index() == 0) co_return;
        // Every sender gone: the guard itself went away.
        if (woke.index() == 1 && !std::get<1>(woke)) co_return;
        // Requests that came while this one was measured are answered by it.
        while (requests.try_recv()) {
        }
    }
}

Async<void> DiskMonitor::measure_once() {
    auto info = co_await parts_.engine->info();
    if (!info || info->docker_root_dir.empty()) {
        auto failed = std::make_shared<disk::DiskSnapshot>();
        failed->taken_at = disk::Clock::now();
        failed->error = info ? std::string("the engine names no root directory")
                             : "the engine did not answer: " + info.error().to_string();
        parts_.guard->publish(std::move(failed));
        co_return;
    }
    co_await measure_roots(engine_storage_roots(info->docker_root_dir, info->driver));
}

Async<void> DiskMonitor::measure_roots(RootList wanted) {
    fs::path volumes_root;
    for (const auto& [path, items] : wanted)
        if (items.contains(disk::DiskItem::volumes)) volumes_root = path;
    auto measured = co_await rt::spawn_blocking(&measure_all, wanted);
    if (!measured) co_return;
    {
        std::lock_guard lock(*parts_.sampler->roots_mutex);
        *parts_.sampler->roots = std::move(measured->roots);
    }
    parts_.guard->publish(std::make_shared<const disk::DiskSnapshot>(std::move(measured->snapshot)));

    // What a new Instance would get now: whether the volumes' filesystem
    // holds limits, and the volume budget.
    auto sampler = parts_.sampler;
    auto sample = [sampler] {
        auto budget = disk::sample_disk(*sampler);
        return budget ? std::optional<std::pair<bool, disk::BudgetLimit>>({budget->enforces, budget->volume})
                      : std::nullopt;
    };
    auto sampled = co_await rt::spawn_blocking(sample);
    if (!sampled || !*sampled) co_return;
    const auto [enforces, volume] = **sampled;
    if (!enforces && !told_no_quota_) {
        told_no_quota_ = true;
        log::warn(kDiskLogTarget,
                  "disk limits: the volumes' filesystem enforces no project quotas, so no Instance's volumes or "
                  "writable layer are bounded here; new Instances still wait while the disk is below its floor. To bound "
                  "them, keep the engine's data on a filesystem mounted with project quotas (ext4 with prjquota, xfs "
                  "with pquota)",
                  {{"volumes", volumes_root.string()}});
    }
    if (!parts_.engine || !parts_.usage || !parts_.usage->is_armed()) co_return;
    co_await update_usage(volumes_root, enforces, volume);
}

Async<void> DiskMonitor::update_usage(fs::path volumes_root, bool enforces, disk::BudgetLimit volume) {
    te::Filters mine;
    mine["label"] = {std::string(kLabelManaged) + "=true", std::string(kLabelComputeId) + "=" + parts_.compute_id};
    auto listed = co_await parts_.engine->list_volumes(std::move(mine));
    if (!listed) co_return;
    std::map<std::string, InstanceVolumes> instances;
    for (const auto& v : listed->volumes) {
        if (!v.labels) continue;
        auto id = v.labels->find(std::string(kLabelInstanceId));
        if (id == v.labels->end() || id->second.empty()) continue;
        auto& entry = instances[id->second];
        // Only what lies under the engine's own volumes directory is walked.
        if (lies_under(v.mountpoint, volumes_root)) entry.data_dirs.emplace_back(v.mountpoint);
        else entry.all_under_root = false;
    }
    std::shared_ptr<disk::QuotaHandle> handle;
    if (enforces && parts_.sampler->quota) {
        auto sampler = parts_.sampler;
        auto open = [sampler]() -> std::shared_ptr<disk::QuotaHandle> {
            auto budget = disk::sample_disk(*sampler);
            if (!budget || !budget->handle) return nullptr;
            return std::shared_ptr<disk::QuotaHandle>(std::move(budget->handle));
        };
        if (auto h = co_await rt::spawn_blocking(open)) handle = std::move(*h);
    }
    auto records = parts_.records_dir;
    auto walk = [instances = std::move(instances), handle, records] {
        return walk_instances(instances, handle.get(), records);
    };
    auto walked = co_await rt::spawn_blocking(std::move(walk));
    if (!walked) co_return;

    parts_.usage->with_figures([&](disk::DiskUsageFigures& f) {
        f.last_measurement_timed_out = walked->timed_out;
        f.volume_limits_apply = false;
        f.no_limit_wanted = false;
        f.volume_limit = 0;
        switch (volume.tag) {
            case disk::BudgetLimit::Tag::Limit:
                f.volume_verdict = enforces ? disk::VolumeVerdict::bounded : disk::VolumeVerdict::no_limit_support;
                f.volume_limit = volume.bytes;
                f.volume_limits_apply = enforces;
                break;
            case disk::BudgetLimit::Tag::Unlimited:
                f.volume_verdict = enforces ? disk::VolumeVerdict::unlimited : disk::VolumeVerdict::no_limit_support;
                f.no_limit_wanted = true;
                break;
            case disk::BudgetLimit::Tag::TooSmall: f.volume_verdict = disk::VolumeVerdict::too_small; break;
        }
        f.volume_walks = walked->walks;
        f.quota_usage = walked->quota;
        f.unlimited_volume_walks.clear();
        f.predating_limits.clear();
        for (const auto& [id, w] : walked->walks) {
            if (walked->with_project.contains(id)) {
                // Its volumes are counted by the project; none outside it.
                disk::UsageRecord none = w;
                none.used_bytes = 0;
                f.unlimited_volume_walks.emplace(id, none);
            } else {
                f.unlimited_volume_walks.emplace(id, w);
                if (f.volume_verdict == disk::VolumeVerdict::bounded) f.predating_limits.insert(id);
            }
        }
    });
    parts_.usage->set_measured_at(disk::Clock::now());
}

}  // namespace torvex_compute_core::docker
