#include "torvex_compute_core/docker/disk_monitor.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "torvex_base/decimal.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt_blocking.hpp"
#include "torvex_base/rt_select.hpp"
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

using disk::lies_under;

// The desktop user the agent runs as, for the advice of a log line.
std::string this_user() {
    std::vector<char> buf(16384);
    struct passwd pw {}, *found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(::geteuid());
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

// Each Instance's volumes: the project quota's count where the Instance has
// a project and the filesystem answers for it (no walk needed), else a walk
// of its directories. Walks are costly, so they are made only when `walk_due`
// or for an Instance not walked before; otherwise the last walk stands.
Walked walk_instances(const std::map<std::string, InstanceVolumes>& instances, disk::QuotaHandle* handle,
                      std::optional<fs::path> records_dir, bool walk_due,
                      const std::map<std::string, disk::UsageRecord, std::less<>>& previous, bool previous_timed_out) {
    Walked out;
    out.timed_out = walk_due ? false : previous_timed_out;
    const auto deadline = disk::Clock::now() + kWalkBudget;
    for (const auto& [id, volumes] : instances) {
        if (handle && records_dir) {
            auto project = disk::read_project_record(*records_dir, id);
            if (project && *project) {
                out.with_project.insert(id);
                disk::QuotaUsageRecord q;
                q.measured_at_unix_ms = unix_ms_now();
                if (auto used = handle->used(**project)) {
                    q.has_usage = true;
                    q.used_bytes = *used;
                }
                out.quota.emplace(id, q);
                if (q.has_usage) {
                    disk::UsageRecord r;
                    r.has_usage = true;
                    r.used_bytes = q.used_bytes;
                    r.measured_at_unix_ms = q.measured_at_unix_ms;
                    r.measurable = volumes.all_under_root;
                    out.walks.emplace(id, r);
                    continue;
                }
            }
        }
        if (!walk_due) {
            if (auto last = previous.find(id); last != previous.end()) {
                out.walks.emplace(id, last->second);
                continue;
            }
        }
        disk::UsageRecord r;
        r.measured_at_unix_ms = unix_ms_now();
        r.measurable = volumes.all_under_root;
        bool complete = true;
        for (const auto& dir : volumes.data_dirs) {
            const WalkResult w = walk_allocated_bytes(dir, deadline);
            r.used_bytes += w.bytes;
            complete = complete && w.complete;
            out.timed_out = out.timed_out || w.timed_out;
            // A directory the agent may not read (a rootful engine's, for a
            // desktop user) cannot be counted at all.
            if (w.denied) r.measurable = false;
        }
        r.has_usage = complete;
        out.walks.emplace(id, r);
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
    if (::lstat(dir.c_str(), &top) != 0) {
        out.denied = errno == EACCES || errno == EPERM;
        return out;
    }
    if (!S_ISDIR(top.st_mode)) return out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) {
        out.denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
        return out;
    }
    out.bytes = static_cast<std::uint64_t>(top.st_blocks) * 512;
    std::size_t seen = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) {
            out.denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
            return out;
        }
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
    layer_key_ = disk::layer_verdict_key(info->id, info->driver, info->docker_root_dir);
    co_await measure_roots(engine_storage_roots(info->docker_root_dir, info->driver));
}

void DiskMonitor::publish_stale() {
    auto last = parts_.guard->readings()->with(
        [](disk::ReadingsHolder::State& s) -> std::shared_ptr<const disk::DiskSnapshot> { return s.snapshot; });
    auto stale = last ? std::make_shared<disk::DiskSnapshot>(*last) : std::make_shared<disk::DiskSnapshot>();
    if (!last) {
        stale->taken_at = disk::Clock::now();
        stale->error = "the measurement did not finish in time";
    }
    stale->stale = true;
    parts_.guard->publish(std::move(stale));
}

void DiskMonitor::tell_unreachable(const std::vector<disk::UnreachableRoot>& unreachable) {
    for (const auto& u : unreachable) {
        std::string key = u.path.string();
        key.push_back('\0');
        key += u.error;
        key.push_back('\0');
        if (u.counted_with) key += u.counted_with->string();
        if (!told_unreachable_.insert(key).second) continue;
        const std::string items = disk::describe_disk_states(u.items);
        if (u.counted_with) {
            log::warn(kDiskLogTarget,
                      "disk: a storage directory of the engine is not open to this agent; nothing is mounted between it "
                      "and the engine's directory above it, so the space left there is judged as that filesystem's, but "
                      "the volumes under it cannot be counted. To let the agent count them, give its user search "
                      "permission on the directory above",
                      {{"path", u.path.string()},
                       {"items", items},
                       {"error", u.error},
                       {"counted_with", u.counted_with->string()},
                       {"fix", "setfacl -m u:" + this_user() + ":x " + u.counted_with->string()}});
        } else {
            log::warn(kDiskLogTarget,
                      "disk: a storage directory of the engine is not open to this agent, so its filesystem is not "
                      "measured and the disk floor is judged on the filesystems that are. To measure it, give the "
                      "agent's user search permission on it and on each directory above it",
                      {{"path", u.path.string()},
                       {"items", items},
                       {"error", u.error},
                       {"fix", "setfacl -m u:" + this_user() + ":x on " + u.path.string() + " and its parents"}});
        }
    }
}

Async<void> DiskMonitor::measure_roots(RootList wanted) {
    fs::path volumes_root;
    for (const auto& [path, items] : wanted)
        if (items.contains(disk::DiskItem::volumes)) volumes_root = path;
    // A measurement that does not end in time (a filesystem that hangs, a
    // blocking pool taken by other work) leaves the last snapshot in place,
    // marked stale; no second one is started while it still runs.
    if (measuring_->load()) {
        publish_stale();
        co_return;
    }
    measuring_->store(true);
    auto ex = co_await boost::asio::this_coro::executor;
    auto job = rt::spawn(ex, rt::spawn_blocking([wanted, flag = measuring_] {
        auto m = measure_all(wanted);
        flag->store(false);
        return m;
    }));
    auto ended = co_await rt::select(job.join(), rt::sleep(parts_.measure_timeout));
    if (ended.index() == 1) {
        // It runs on to its end (the handle dropped detaches it), then clears the flag.
        publish_stale();
        co_return;
    }
    measuring_->store(false);
    auto outcome = std::move(std::get<0>(ended));
    if (!outcome || !*outcome) {
        publish_stale();
        co_return;
    }
    auto measured = std::move(*outcome);
    tell_unreachable(measured->roots.unreachable);
    {
        std::lock_guard lock(*parts_.sampler->roots_mutex);
        *parts_.sampler->roots = std::move(measured->roots);
    }
    parts_.guard->publish(std::make_shared<const disk::DiskSnapshot>(std::move(measured->snapshot)));

    // What a new Instance would get now: whether its volumes can be held to
    // a limit here, and the volume budget.
    struct Sampled {
        bool enforces = false;
        bool fs_enforces = false;
        std::string not_managed;
        disk::BudgetLimit volume;
        disk::BudgetLimit layer;
    };
    auto sampler = parts_.sampler;
    auto sample = [sampler]() -> std::optional<Sampled> {
        auto budget = disk::sample_disk(*sampler);
        if (!budget) return std::nullopt;
        return Sampled{budget->enforces, budget->fs_enforces, budget->not_managed, budget->volume, budget->layer};
    };
    auto sampled_job = co_await rt::spawn_blocking(sample);
    if (!sampled_job) co_return;
    const std::optional<Sampled> sampled = *sampled_job;
    if (sampled && !sampled->enforces && !told_no_quota_) {
        told_no_quota_ = true;
        if (!sampled->fs_enforces) {
            log::warn(kDiskLogTarget,
                      "disk limits: the volumes' filesystem enforces no project quotas, so no Instance's volumes or "
                      "writable layer are bounded here; new Instances still wait while the disk is below its floor. To "
                      "bound them, keep the engine's data on a filesystem mounted with project quotas (ext4 with "
                      "prjquota, xfs with pquota)",
                      {{"volumes", volumes_root.string()}});
        } else {
            // One line for the whole machine, in place of a failed claim on
            // every new volume.
            log::warn(kDiskLogTarget,
                      "disk limits: the volumes' filesystem enforces project quotas, but this agent runs without the "
                      "privilege to use them (CAP_SYS_ADMIN to set a project's limit, ownership of the volume "
                      "directories to tag them), so no Instance's volumes or writable layer are bounded here; new "
                      "Instances still wait while the disk is below its floor. To bound them, run the compute agent "
                      "with that privilege",
                      {{"volumes", volumes_root.string()}, {"why", sampled->not_managed}});
        }
    }
    if (!parts_.engine || !parts_.usage || !parts_.usage->is_armed()) co_return;
    co_await update_usage(volumes_root, sampled ? sampled->enforces : false,
                          sampled ? std::optional<disk::BudgetLimit>(sampled->volume) : std::nullopt,
                          sampled ? std::optional<disk::BudgetLimit>(sampled->layer) : std::nullopt);
}

Async<DiskMonitor::LayerFigures> DiskMonitor::layer_figures(std::optional<disk::BudgetLimit> layer) {
    LayerFigures out;
    if (layer) {
        switch (layer->tag) {
            case disk::BudgetLimit::Tag::Limit: out.verdict = disk::LayerVerdict::bounded; break;
            case disk::BudgetLimit::Tag::Unlimited: out.verdict = disk::LayerVerdict::unlimited; break;
            case disk::BudgetLimit::Tag::TooSmall: out.verdict = disk::LayerVerdict::too_small; break;
        }
    }
    // A layer limit binds what is created after the probe found the engine
    // takes one; until then (or where it takes none) it cannot be enforced.
    const auto& verdicts = parts_.sampler->layer_verdicts;
    const bool engine_takes_limits = out.verdict == disk::LayerVerdict::bounded && verdicts && !layer_key_.empty() &&
                                     verdicts->cached_layer_verdict(layer_key_) == std::uint8_t{1};
    out.pending = engine_takes_limits;

    // The engine counts each container's writable layer itself (no file of
    // it need be readable here): both Docker and Podman answer a sized list.
    te::ContainerListOptions listing;
    listing.all = true;
    listing.size = true;
    listing.filters["label"] = {std::string(kLabelManaged) + "=true",
                                std::string(kLabelComputeId) + "=" + parts_.compute_id};
    auto listed = co_await parts_.engine->list_containers(std::move(listing));
    if (!listed) co_return out;
    const std::int64_t at = unix_ms_now();
    for (const auto& c : *listed) {
        auto id = c.labels.find(std::string(kLabelInstanceId));
        if (id == c.labels.end() || id->second.empty()) continue;
        auto [it, fresh] = out.walks.try_emplace(id->second);
        disk::UsageRecord& r = it->second;
        if (fresh) {
            r.measured_at_unix_ms = at;
            r.has_usage = true;
        }
        // An instance's containers (one, but for a moment during a rebuild)
        // are counted together. Both engines leave "SizeRw" out of a sized
        // listing when it is 0 (a container that has written nothing yet),
        // so a missing size is an empty layer; only a negative one (a size
        // the engine could not work out) leaves the figure unknown.
        const std::int64_t size_rw = c.size_rw.value_or(0);
        if (size_rw < 0) {
            r.has_usage = false;
            r.used_bytes = 0;
            continue;
        }
        if (r.has_usage) r.used_bytes = disk::kU64Max - r.used_bytes < static_cast<std::uint64_t>(size_rw)
                                            ? disk::kU64Max
                                            : r.used_bytes + static_cast<std::uint64_t>(size_rw);
        if (engine_takes_limits) {
            // The container's own limit, from its create options.
            auto inspected = co_await parts_.engine->inspect_container(c.id);
            if (inspected && inspected->host_config.storage_opt) {
                const auto& opts = *inspected->host_config.storage_opt;
                if (auto size = opts.find("size"); size != opts.end()) {
                    if (auto bytes = torvex_base::parse_unsigned_decimal(size->second, disk::kU64Max); bytes && *bytes)
                        out.limits[id->second] = *bytes;
                }
            }
        }
    }
    co_return out;
}

Async<void> DiskMonitor::update_usage(fs::path volumes_root, bool enforces, std::optional<disk::BudgetLimit> volume,
                                      std::optional<disk::BudgetLimit> layer) {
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
    const auto now = disk::Clock::now();
    const bool walk_due = !last_walk_ || now - *last_walk_ >= parts_.walk_period;
    auto walk = [instances = std::move(instances), handle, records, walk_due, previous = last_walks_,
                 previous_timed_out = last_walk_timed_out_] {
        return walk_instances(instances, handle.get(), records, walk_due, previous, previous_timed_out);
    };
    auto walked = co_await rt::spawn_blocking(std::move(walk));
    if (!walked) co_return;
    if (walk_due) last_walk_ = now;
    last_walks_ = walked->walks;
    last_walk_timed_out_ = walked->timed_out;

    auto layers = co_await layer_figures(layer);

    parts_.usage->with_figures([&](disk::DiskUsageFigures& f) {
        f.last_measurement_timed_out = walked->timed_out;
        f.volume_limits_apply = false;
        f.no_limit_wanted = false;
        f.volume_limit = 0;
        // No budget: the volumes' root is out of this agent's reach (or not
        // freshly measured), so nothing can hold them to a limit.
        if (!volume) {
            f.volume_verdict = disk::VolumeVerdict::no_limit_support;
        } else {
            switch (volume->tag) {
            case disk::BudgetLimit::Tag::Limit:
                f.volume_verdict = enforces ? disk::VolumeVerdict::bounded : disk::VolumeVerdict::no_limit_support;
                f.volume_limit = volume->bytes;
                f.volume_limits_apply = enforces;
                break;
            case disk::BudgetLimit::Tag::Unlimited:
                f.volume_verdict = enforces ? disk::VolumeVerdict::unlimited : disk::VolumeVerdict::no_limit_support;
                f.no_limit_wanted = true;
                break;
            case disk::BudgetLimit::Tag::TooSmall: f.volume_verdict = disk::VolumeVerdict::too_small; break;
            }
        }
        f.volume_walks = walked->walks;
        f.quota_usage = walked->quota;
        f.unlimited_volume_walks.clear();
        f.predating_limits.clear();
        f.layer_verdict = layers.verdict;
        f.layer_limits_pending = layers.pending;
        f.layer_walks = std::move(layers.walks);
        f.layer_limits = std::move(layers.limits);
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
