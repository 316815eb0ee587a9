#include "torvex_compute_core/disk/enforce.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <random>
#include <vector>

#include "torvex_base/decimal.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"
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
    auto v = tb::parse_unsigned_decimal(text, 0xFFFFFFFFull);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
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
        auto lock = dv::lock_instance_records(records_dir, instance_id);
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

void release_project(const SamplerContext& ctx, const fs::path& records_dir, std::string_view instance_id) {
    std::optional<std::string> refusal;
    if (auto lock = dv::lock_instance_records(records_dir, instance_id); !lock) {
        refusal = "the record lock: " + lock.error().to_string();
    } else if (auto recorded = read_project_record(records_dir, instance_id); !recorded) {
        refusal = "the project record: " + recorded.error().to_string();
    } else {
        if (*recorded) {
            // Without a budget (no fresh reading) the limit is left as it is.
            if (auto budget = sample_disk(ctx); budget && budget->handle) {
                if (budget->handle->set_limit(**recorded, 0) && ctx.limit_cache) {
                    std::lock_guard cache(ctx.limit_cache->mutex);
                    ctx.limit_cache->limits.erase(**recorded);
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

void ProjectQuota::tag_new_volume(std::string_view instance_id, std::string_view volume, std::string_view mountpoint,
                                  const fs::path& records_dir) {
    (void)disk::tag_new_volume(*ctx_, instance_id, volume, mountpoint, records_dir);
}

void ProjectQuota::release_project(const fs::path& records_dir, std::string_view instance_id) {
    disk::release_project(*ctx_, records_dir, instance_id);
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
