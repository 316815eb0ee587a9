#pragma once
// The jobs that read, replace and release an Instance's volume record under
// its record lock ("{instance}.lock"), and the listing of the Instances that
// have record files. All blocking: run them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/file_lock.hpp"
#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/volumes/volume_quota.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"

namespace torvex_compute_core::docker::volumes {

// The records directory beside a state file: "compute-state.volumes" for
// "compute-state.json" (the name without its extension, "compute-state" when
// the path names no file).
std::filesystem::path volume_records_dir(const std::filesystem::path& state_file);

// Takes the Instance's record lock, waiting while another holder has it. The
// id must be a record name; the directory is opened (made when missing).
torvex_base::Result<torvex_base::FileLock> lock_instance_records(const std::filesystem::path& dir,
                                                                 std::string_view instance_id);

// The Instance's record read under its lock (the fresh record when it has none).
RecordResult read_volume_record_locked(const std::filesystem::path& dir, std::string_view instance_id,
                                       std::string_view compute_id, std::string_view engine_id);

// Writes `next` only while the file still holds `expected`; a record that
// changed meanwhile is refused (RecordUnreadable), as is any failure.
torvex_base::Result<void, VolumeRefusal> replace_volume_record_locked(const std::filesystem::path& dir,
                                                                      std::string_view instance_id,
                                                                      std::string_view compute_id,
                                                                      std::string_view engine_id,
                                                                      const Record& expected, const Record& next);

// After all of an archived Instance's volumes are gone: releases its disk
// project (when `quota` is given), then removes its record files, but only
// while the record still equals `expected`.
torvex_base::Result<void, VolumeRefusal> release_instance_records(const std::filesystem::path& dir,
                                                                  std::string_view engine_id,
                                                                  std::string_view instance_id,
                                                                  std::string_view compute_id, const Record& expected,
                                                                  VolumeQuota* quota);

// The Instance ids named by "{id}.json" and "{id}.lock" files, sorted, once
// each; nothing for a directory that does not exist.
torvex_base::Result<std::vector<std::string>> list_record_stems(const std::filesystem::path& dir);

}  // namespace torvex_compute_core::docker::volumes
