#pragma once
// Where the declared-volume code meets the disk limits: the put of a new
// volume under its Instance's disk project, and the release of that project
// once the Instance's volumes are gone. The disk-limit code implements it;
// an executor that enforces no disk limits has none.

#include <filesystem>
#include <string_view>

namespace torvex_compute_core::docker::volumes {

class VolumeQuota {
public:
    virtual ~VolumeQuota() = default;
    // A blocking job, run right after `volume` was created (its data
    // directory at the engine's `mountpoint`). It logs its own outcome: a
    // volume it cannot put under the project stays in use without a limit.
    virtual void tag_new_volume(std::string_view instance_id, std::string_view volume, std::string_view mountpoint,
                                const std::filesystem::path& records_dir) = 0;
    // A blocking job, run before an archived Instance's record files go: lifts
    // the project's limit and removes "{instance}.project", under the
    // Instance's record lock (lock_instance_records). It logs its own failures;
    // they never stop the release of the record.
    virtual void release_project(const std::filesystem::path& records_dir, std::string_view instance_id) = 0;
};

}  // namespace torvex_compute_core::docker::volumes
