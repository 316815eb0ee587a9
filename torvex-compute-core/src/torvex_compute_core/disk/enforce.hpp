#pragma once
// Per-Instance filesystem projects: one project id per Instance, recorded
// beside its volume record (under the record lock the volume records use),
// stamped on each new volume's data directory and given the Instance's
// volume budget as its limit; the project's release after an archived
// Instance's volumes are gone; the one-entry cache of the writable-layer
// probe's verdict. All jobs block: run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/volumes/volume_quota.hpp"

namespace torvex_compute_core::disk {

inline constexpr std::string_view kEnforceLogTarget = "torvex_compute_core::disk::enforce";

// "{instance}.project": bare decimal digits (a leading "+" is accepted).
std::optional<std::uint32_t> parse_project_record(std::string_view text);
torvex_base::Result<std::optional<std::uint32_t>> read_project_record(const std::filesystem::path& records_dir,
                                                                     std::string_view instance_id);

// Sets the project's limit to the budget's volume bytes (0 when the budget
// is not an enforced Limit), skipping the backend when the cache already
// holds that limit. Failures are logged; the cache then stays unchanged.
void set_project_limit(const SamplerContext& ctx, const DiskBudget& budget, std::uint32_t project);

struct TagOutcome {
    enum class Kind { NotLimited, Tagged, CountedOnly };
    Kind kind = Kind::NotLimited;
    std::string why;  // for CountedOnly
    std::uint32_t project = 0;
};

// Puts a newly created volume of an Instance under the Instance's project.
// The volume itself is never touched; a volume that cannot be put under it
// stays in use without a limit ("counted only"), which is logged.
TagOutcome tag_new_volume(const SamplerContext& ctx, std::string_view instance_id, std::string_view volume,
                          std::string_view mountpoint, const std::filesystem::path& records_dir);

// Lifts and forgets the Instance's project (under its record lock) and
// removes "{instance}.project"; failures are logged and stop nothing.
void release_project(const SamplerContext& ctx, const std::filesystem::path& records_dir,
                     std::string_view instance_id);

// What the declared-volume code calls: the two jobs above over one context.
class ProjectQuota final : public docker::volumes::VolumeQuota {
public:
    explicit ProjectQuota(std::shared_ptr<const SamplerContext> ctx) : ctx_(std::move(ctx)) {}
    void tag_new_volume(std::string_view instance_id, std::string_view volume, std::string_view mountpoint,
                        const std::filesystem::path& records_dir) override;
    void release_project(const std::filesystem::path& records_dir, std::string_view instance_id) override;

private:
    std::shared_ptr<const SamplerContext> ctx_;
};

// At most one (key, verdict) pair of the writable-layer probe.
// The key of the layer probe's verdict: one engine, storage driver and root.
inline std::string layer_verdict_key(std::string_view engine_id, std::string_view driver, std::string_view root) {
    std::string key(engine_id);
    key += '|';
    key += driver;
    key += '|';
    key += root;
    return key;
}

class LayerVerdictCache {
public:
    std::optional<std::uint8_t> cached_layer_verdict(std::string_view key) const;
    void store_layer_verdict(std::string key, std::uint8_t verdict);

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, std::uint8_t>> entry_;
};

}  // namespace torvex_compute_core::disk
