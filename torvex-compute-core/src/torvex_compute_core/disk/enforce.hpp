#pragma once
// Per-Instance filesystem projects: one project id per Instance, recorded
// beside its volume record, stamped on each new volume's data directory and
// given the Instance's volume budget as its limit; the record lock shared
// with the volume record; the release after an archived Instance's volumes
// are gone; the one-entry cache of the writable-layer probe's verdict.
// All jobs block: run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"

namespace torvex_compute_core::disk {

inline constexpr std::string_view kEnforceLogTarget = "torvex_compute_core::disk::enforce";

// "{instance}.project": bare decimal digits (a leading "+" is accepted).
std::optional<std::uint32_t> parse_project_record(std::string_view text);
torvex_base::Result<std::optional<std::uint32_t>> read_project_record(const std::filesystem::path& records_dir,
                                                                     std::string_view instance_id);

// The Instance's record lock "{instance}.lock", held until destroyed.
class RecordLock {
public:
    static torvex_base::Result<RecordLock> acquire(const std::filesystem::path& records_dir,
                                                   std::string_view instance_id);
    RecordLock(RecordLock&& o) noexcept : fd_(std::move(o.fd_)) {}
    RecordLock& operator=(RecordLock&&) = delete;
    ~RecordLock();

private:
    explicit RecordLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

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

// Awaited right after each new volume is created; reports nothing.
boost::asio::awaitable<void> run_volume_tagging(std::shared_ptr<const SamplerContext> ctx,
                                                std::optional<std::filesystem::path> records_dir,
                                                std::string instance_id, std::string volume, std::string mountpoint);

using docker::VolumeRefusal;
using docker::volumes::Record;

// After all of an archived Instance's volumes are gone: lifts and forgets its
// project, then removes its record files when the volume record is still
// the expected one.
torvex_base::Result<void, VolumeRefusal> release_instance_records(const std::filesystem::path& records_dir,
                                                                  std::string_view engine_id,
                                                                  std::string_view instance_id,
                                                                  std::string_view compute_id, const Record& expected,
                                                                  const SamplerContext* ctx);

torvex_base::Result<Record, VolumeRefusal> read_volume_record_locked(const std::filesystem::path& records_dir,
                                                                     std::string_view instance_id,
                                                                     std::string_view compute_id,
                                                                     std::string_view engine_id);
// Writes `replacement` only when the record on disk still equals `expected`.
torvex_base::Result<void, VolumeRefusal> replace_volume_record_locked(const std::filesystem::path& records_dir,
                                                                      std::string_view instance_id,
                                                                      std::string_view compute_id,
                                                                      std::string_view engine_id,
                                                                      const Record& expected, const Record& replacement);

// At most one (key, verdict) pair of the writable-layer probe.
class LayerVerdictCache {
public:
    std::optional<std::uint8_t> cached_layer_verdict(std::string_view key) const;
    void store_layer_verdict(std::string key, std::uint8_t verdict);

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, std::uint8_t>> entry_;
};

}  // namespace torvex_compute_core::disk
