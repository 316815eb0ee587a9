/*
 * Each job here brackets one step on an Instance's record file with that Instance's file lock,
 * which a local object holds until the function returns. Replacing and releasing compare the whole
 * record on disk with the one the caller read earlier, so a caller can drop the lock during slow
 * engine work and still notice a change. Listing takes no lock and goes by file names alone.
 */
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"

#include <algorithm>
#include <cerrno>

#include "torvex_base/files.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"

namespace torvex_compute_core::docker::volumes {

namespace tb = torvex_base;
namespace fs = std::filesystem;

namespace {

// A lock that can't be had and a record that changed give callers the same refusal.
tb::Unexpected<VolumeRefusal> unreadable() { return tb::unexpected(VolumeRefusal::RecordUnreadable); }

}  // namespace

// "/s/compute-state.json" gives "/s/compute-state.volumes"; "/s/" has no file name, so the
// fallback stem gives the same directory.
fs::path volume_records_dir(const fs::path& state_file) {
    std::string stem = state_file.has_filename() ? state_file.stem().string() : std::string();
    if (stem.empty()) stem = "compute-state";
    return state_file.parent_path() / (stem + ".volumes");
}

tb::Result<tb::FileLock> lock_instance_records(const fs::path& dir, std::string_view instance_id) {
    // The id becomes part of a file name, so it is checked before any path is built from it. The
    // directory must exist before the lock file can be made in it.
    if (!safe_record_name(instance_id)) return tb::unexpected(tb::Error("the Instance id names no record"));
    TORVEX_TRY(open_records_dir(dir));
    return tb::FileLock::lock_exclusive_blocking(dir / (std::string(instance_id) + ".lock"));
}

RecordResult read_volume_record_locked(const fs::path& dir, std::string_view instance_id,
                                       std::string_view compute_id, std::string_view engine_id) {
    auto lock = lock_instance_records(dir, instance_id);
    if (!lock) return unreadable();
    return read_volume_record(dir, instance_id, compute_id, engine_id);
}

tb::Result<void, VolumeRefusal> replace_volume_record_locked(const fs::path& dir, std::string_view instance_id,
                                                             std::string_view compute_id, std::string_view engine_id,
                                                             const Record& expected, const Record& next) {
    auto lock = lock_instance_records(dir, instance_id);
    if (!lock) return unreadable();
    auto current = read_volume_record(dir, instance_id, compute_id, engine_id);
    // Compared under the lock that also covers the write below, so no other holder of it can
    // change the record in between.
    if (!current || *current != expected) return unreadable();
    return write_volume_record(dir, next);
}

tb::Result<void, VolumeRefusal> release_instance_records(const fs::path& dir, std::string_view engine_id,
                                                         std::string_view instance_id, std::string_view compute_id,
                                                         const Record& expected, VolumeQuota* quota) {
    if (quota) quota->release_project(dir, instance_id);
    auto lock = lock_instance_records(dir, instance_id);
    if (!lock) return unreadable();
    auto current = read_volume_record(dir, instance_id, compute_id, engine_id);
    if (!current || *current != expected) return unreadable();
    // The lock file goes too; a waiter that then takes the lock on the
    // removed file notices and locks the path's new file instead.
    return remove_volume_record_files(dir, instance_id);
}

tb::Result<std::vector<std::string>> list_record_stems(const fs::path& dir) {
    std::vector<std::string> stems;
    for (const std::string& entry : TORVEX_TRY(tb::directory_names(dir))) {
        std::string_view name(entry);
        if (name.size() < 5 || !tb::is_utf8(name)) continue;
        std::string_view suffix = name.substr(name.size() - 5);
        if (suffix != ".json" && suffix != ".lock") continue;
        // Both suffixes are five characters long. Names whose stem isn't a canonical id are
        // skipped, not reported as errors.
        if (auto stem = safe_record_name(name.substr(0, name.size() - 5))) stems.push_back(std::move(*stem));
    }
    std::sort(stems.begin(), stems.end());
    // An Instance with both files was pushed twice; unique drops only adjacent equals, hence the
    // sort first.
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    return stems;
}

}  // namespace torvex_compute_core::docker::volumes
