#include "torvex_compute_core/disk/enforce.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <random>
#include <vector>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt_blocking.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"

namespace tb = torvex_base;
namespace fs = std::filesystem;
namespace dv = torvex_compute_core::docker::volumes;

namespace torvex_compute_core::disk {

namespace {

constexpr int kPathOnlyDir = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
static_assert(kPathOnlyDir == 0x2B0000);

std::string project_file(std::string_view instance) { return std::string(instance) + ".project"; }

std::uint32_t draw_project_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> low(0, 0x7FFFFFFEu);
    return 0x80000000u | low(rng);
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Whether the mountpoint ends with the volume's name and then "_data",
// compared component by component from the end (nothing normalised away).
bool placed_by_engine(std::string_view mountpoint, std::string_view volume) {
    auto want = components(volume);
    if (want.empty()) return false;
    want.push_back("_data");
    const auto have = components(mountpoint);
    if (have.size() < want.size()) return false;
    return std::equal(want.rbegin(), want.rend(), have.rbegin());
}

bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

TagOutcome counted_only(std::string_view instance, std::string_view volume, std::string why) {
    tb::log::warn(kEnforceLogTarget, "disk limits: a new volume is not under its Instance's project; it is counted only",
                  {{"instance", instance}, {"volume", volume}, {"why", why}});
    return TagOutcome{TagOutcome::Kind::CountedOnly, std::move(why), 0};
}

// The data directory's path-only descriptor when root/volume/_data are
// directories (no link followed) on the root's own device.
UniqueFd prove_data_dir(int root_fd, std::string_view volume) {
    const std::string name(volume);
    UniqueFd vol(::openat(root_fd, name.c_str(), kPathOnlyDir));
    if (!vol) return {};
    UniqueFd data(::openat(vol.get(), "_data", kPathOnlyDir));
    if (!data) return {};
    UniqueFd root_copy = duplicate_fd(root_fd);
    UniqueFd data_copy = duplicate_fd(data.get());
    if (!root_copy || !data_copy) return {};
    struct stat r {}, v {}, d {};
    if (::fstat(root_copy.get(), &r) != 0 || ::fstat(vol.get(), &v) != 0 || ::fstat(data_copy.get(), &d) != 0)
        return {};
    if (r.st_dev != v.st_dev || v.st_dev != d.st_dev) return {};
    return data_copy;
}

tb::Status remove_and_flush(const fs::path& dir, const std::string& name) {
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) return tb::unexpected(tb::Error::from_errno(errno));
    return tb::sync_directory(dir);
}

}  // namespace

std::optional<std::uint32_t> parse_project_record(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

tb::Result<std::optional<std::uint32_t>> read_project_record(const fs::path& records_dir, std::string_view instance_id) {
    if (!dv::safe_record_name(instance_id)) return tb::unexpected(tb::Error("the Instance id names no record"));
    auto bytes = dv::read_bounded_record(records_dir / project_file(instance_id));
    if (!bytes) return tb::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::uint32_t>{};
    auto id = parse_project_record(**bytes);
    if (!id) return tb::unexpected(tb::Error("the project record holds no project id"));
    return std::optional<std::uint32_t>{*id};
}

tb::Result<RecordLock> RecordLock::acquire(const fs::path& records_dir, std::string_view instance_id) {
    if (!dv::safe_record_name(instance_id)) return tb::unexpected(tb::Error("the Instance id names no record"));
    if (auto opened = dv::open_records_dir(records_dir); !opened) return tb::unexpected(opened.error());
    const auto path = records_dir / (std::string(instance_id) + ".lock");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return tb::unexpected(tb::Error::from_errno(errno, "opening the record lock"));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tb::unexpected(tb::Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return tb::unexpected(tb::Error("the lock is not a regular file"));
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return tb::unexpected(tb::Error::from_errno(errno, "taking the record lock"));
    return RecordLock(std::move(fd));
}

RecordLock::~RecordLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
}

void set_project_limit(const SamplerContext& ctx, const DiskBudget& budget, std::uint32_t project) {
    const std::uint64_t limit =
        budget.volume.tag == BudgetLimit::Tag::Limit && budget.enforces ? budget.volume.bytes : 0;
    if (!ctx.limit_cache || !budget.handle) return;
    std::lock_guard lock(ctx.limit_cache->mutex);
    auto& limits = ctx.limit_cache->limits;
    if (auto it = limits.find(project); it != limits.end() && it->second == limit) return;
    // The cache lock is held across the one call, which serialises limit changes.
    if (auto set = budget.handle->set_limit(project, limit); !set) {
        tb::log::warn(kEnforceLogTarget, "disk limits: a project's limit was not set",
                      {{"error", set.error().to_string()}});
        return;
    }
    limits[project] = limit;
}

TagOutcome tag_new_volume(const SamplerContext& ctx, std::string_view instance_id, std::string_view volume,
                          std::string_view mountpoint, const fs::path& records_dir) {
    auto budget = sample_disk(ctx);
    if (!budget) return {};
    if (budget->volume.tag != BudgetLimit::Tag::Limit || !budget->enforces || !budget->handle) return {};
    if (!placed_by_engine(mountpoint, volume))
        return counted_only(instance_id, volume, "the engine placed it elsewhere");
    if (!plain_component(volume)) return counted_only(instance_id, volume, "its _data is not under the proved root");
    UniqueFd data = prove_data_dir(budget->volumes_root.get(), volume);
    if (!data) return counted_only(instance_id, volume, "its _data is not under the proved root");

    std::uint32_t project = 0;
    {
        auto lock = RecordLock::acquire(records_dir, instance_id);
        if (!lock) return counted_only(instance_id, volume, "the project id cannot be recorded");
        auto recorded = read_project_record(records_dir, instance_id);
        if (!recorded) return counted_only(instance_id, volume, "the project id cannot be recorded");
        if (*recorded) {
            project = **recorded;
        } else {
            std::optional<std::uint32_t> claimed;
            for (int draw = 0; draw < 16 && !claimed; ++draw) {
                const std::uint32_t id = draw_project_id();
                auto answer = budget->handle->claim(id);
                if (answer && *answer == Claim::Free) claimed = id;
            }
            if (!claimed) return counted_only(instance_id, volume, "no free project id in 16 draws");
            if (!dv::write_record_atomically(records_dir, project_file(instance_id), std::to_string(*claimed)))
                return counted_only(instance_id, volume, "the project id cannot be recorded");
            project = *claimed;
        }
    }  // the record lock is released before any slow backend call
    if (!budget->handle->tag(data.get(), project))
        return counted_only(instance_id, volume, "its _data is not empty, or cannot be tagged");
    set_project_limit(ctx, *budget, project);
    tb::log::info(kEnforceLogTarget, "disk limits: a new volume is under its Instance's project",
                  {{"instance", instance_id}, {"volume", volume}});
    return TagOutcome{TagOutcome::Kind::Tagged, "", project};
}

boost::asio::awaitable<void> run_volume_tagging(std::shared_ptr<const SamplerContext> ctx,
                                                std::optional<fs::path> records_dir, std::string instance_id,
                                                std::string volume, std::string mountpoint) {
    if (!ctx || !records_dir) co_return;
    auto job = [ctx, dir = *records_dir, instance_id, volume, mountpoint]() {
        (void)tag_new_volume(*ctx, instance_id, volume, mountpoint, dir);
    };
    // The job logs its own outcome; a failed or panicked one is dropped.
    auto done = co_await tb::rt::spawn_blocking(std::move(job));
    (void)done;
}

tb::Result<void, VolumeRefusal> release_instance_records(const fs::path& records_dir, std::string_view engine_id,
                                                         std::string_view instance_id, std::string_view compute_id,
                                                         const Record& expected, const SamplerContext* ctx) {
    if (ctx) {
        std::optional<std::string> refusal;
        auto lock = RecordLock::acquire(records_dir, instance_id);
        if (!lock) {
            refusal = "the record lock: " + lock.error().to_string();
        } else if (auto recorded = read_project_record(records_dir, instance_id); !recorded) {
            refusal = "the project record: " + recorded.error().to_string();
        } else {
            if (*recorded) {
                if (auto budget = sample_disk(*ctx); budget && budget->handle) {
                    if (budget->handle->set_limit(**recorded, 0) && ctx->limit_cache) {
                        std::lock_guard cache(ctx->limit_cache->mutex);
                        ctx->limit_cache->limits.erase(**recorded);
                    }
                }
            }
            if (auto removed = remove_and_flush(records_dir, project_file(instance_id)); !removed)
                refusal = "removing the project record: " + removed.error().to_string();
        }
        if (refusal)
            tb::log::warn(kEnforceLogTarget, "disk limits: the project id was not released",
                          {{"instance", instance_id}, {"refusal", *refusal}});
    }
    auto lock = RecordLock::acquire(records_dir, instance_id);
    if (!lock) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    auto current = dv::read_volume_record(records_dir, instance_id, compute_id, engine_id);
    if (!current || !(*current == expected)) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    return dv::remove_volume_record_files(records_dir, instance_id);
}

tb::Result<Record, VolumeRefusal> read_volume_record_locked(const fs::path& records_dir, std::string_view instance_id,
                                                            std::string_view compute_id, std::string_view engine_id) {
    auto lock = RecordLock::acquire(records_dir, instance_id);
    if (!lock) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    auto record = dv::read_volume_record(records_dir, instance_id, compute_id, engine_id);
    if (!record) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    return *record;
}

tb::Result<void, VolumeRefusal> replace_volume_record_locked(const fs::path& records_dir, std::string_view instance_id,
                                                             std::string_view compute_id, std::string_view engine_id,
                                                             const Record& expected, const Record& replacement) {
    auto lock = RecordLock::acquire(records_dir, instance_id);
    if (!lock) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    auto current = dv::read_volume_record(records_dir, instance_id, compute_id, engine_id);
    if (!current || !(*current == expected)) return tb::unexpected(VolumeRefusal::RecordUnreadable);
    return dv::write_volume_record(records_dir, replacement);
}

std::optional<std::uint8_t> LayerVerdictCache::cached_layer_verdict(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (entry_ && entry_->first == key) return entry_->second;
    return std::nullopt;
}

void LayerVerdictCache::store_layer_verdict(std::string key, std::uint8_t verdict) {
    std::lock_guard lock(mutex_);
    entry_.emplace(std::move(key), verdict);
}

}  // namespace torvex_compute_core::disk
