#pragma once
// Crash-safe replacement of owned files and bounded, owner-checked reading of
// small records. All calls block; callers on the runtime run them on the
// blocking pool.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_base {

// The file operations' own failures (everything else is the OS error as is).
enum class FileError {
    WriteZero,
    NotBoundedRegularFile,
    RecordNotOwnersAlone,
    RecordGrewWhileRead,
    LockNotRegularFile,
};
std::string_view error_text(FileError e);

inline constexpr std::size_t kRecordMaxBytes = 4096;

// Replaces `target` with `content` so that a reader sees either the complete
// old or the complete new file, never a part: the bytes go to a sibling
// temporary (see `atomic_write_temp_path`), are synced, and the temporary is
// renamed over the target; then the directory is synced. Missing parent
// directories are created first. The new file ends with exactly `mode`
// whatever the umask. A failure before the rename leaves the target untouched
// and removes the temporary; a failure of the directory sync is reported with
// the new file already in place. A temporary left by a crashed writer is
// removed and created afresh. A target named like its own temporary ("x.tmp")
// is refused with EINVAL. OS errors come back unchanged.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             std::uint32_t mode);

// fsync, tried again while it is interrupted.
Status fsync_retrying(int fd);
// Flushes a directory's entries (after a rename or an unlink in it).
Status sync_directory(const std::filesystem::path& dir);

// How the temporary of an atomic write is named.
enum class TempName {
    // `atomic_write_temp_path`: one writer per target; a leftover is replaced.
    Fixed,
    // ".{name}.{uuid v7}" in the target's directory, created exclusively, so
    // concurrent writers of one target never share a temporary (the later
    // rename wins). The directory must exist; it is not created.
    Unique,
};
Status write_file_atomically(const std::filesystem::path& target, std::string_view content, std::uint32_t mode,
                             TempName naming);

// Creates `path` with `content` and `mode`, failing with EEXIST when anything
// stands at the path already: the bytes go to a unique temporary (as
// TempName::Unique names it), are synced, and the temporary is hard-linked to
// the path, so that a reader or a crash finds no file or the whole one, never
// an empty or partial file. The directory must exist; it is synced after the
// link. A failure removes the temporary.
Status create_file_whole(const std::filesystem::path& path, std::string_view content, std::uint32_t mode);

// The names in `dir` but "." and "..", in the directory's order; none for a
// directory that does not exist.
Result<std::vector<std::string>> directory_names(const std::filesystem::path& dir);

// The target name of a TempName::Unique temporary (".{target}.{uuid}" with a
// canonical UUID), or nothing when `name` is not such a temporary's name.
std::optional<std::string_view> unique_temporary_target(std::string_view name);

// Removes what writes into `dir` left behind when their writer was killed:
// the regular files of this user named like a TempName::Unique temporary (and,
// for each name in `fixed_targets`, its `atomic_write_temp_path`) whose target
// name `ours` accepts. Nothing else is touched: not another name, not a link,
// not a directory. Meant for start-up, before this process writes there; a
// writer elsewhere whose temporary goes fails its rename and keeps the old
// file. Returns how many were removed; a missing directory removes none.
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& dir,
                                             const std::function<bool(std::string_view target)>& ours,
                                             const std::vector<std::string>& fixed_targets = {});

// `remove_stale_temporaries`, done the first time this process asks for
// `dir` (by its path as given) and never again; a sweep that failed is tried
// again next time. A caller that asks while the sweep runs waits for it, so
// when every writer into `dir` asks first, no write of this process is under
// way while it runs.
Result<std::size_t> remove_stale_temporaries_once(const std::filesystem::path& dir,
                                                  const std::function<bool(std::string_view target)>& ours,
                                                  const std::vector<std::string>& fixed_targets = {});

// The temporary sibling `write_file_atomically` writes through: the target's
// extension replaced by "tmp", or ".tmp" appended when the name has none (a
// leading dot does not start an extension). "archive.tar.gz" -> "archive.tar.tmp",
// "agent" -> "agent.tmp", ".hidden" -> ".hidden.tmp".
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

// The reader under `read_bounded_record`, for files with rules (and texts) of
// their own: opens `path` read-only without following a link in its last
// component and without blocking on a FIFO, hands its status to `check`
// (whose error ends the read), then reads at most `max_bytes` + 1 bytes. No
// file gives nullopt; more than `max_bytes` is RecordGrewWhileRead.
Result<std::optional<std::string>> read_checked_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     const std::function<Status(const struct ::stat&)>& check);

// Reads a small record that must be this user's alone: a regular file of at
// most `max_bytes`, owned by the effective user, with no group or other
// permission bit and a single hard link. No file at `path` gives nullopt (an
// empty file gives empty bytes); a symbolic link at `path` is an error.
Result<std::optional<std::string>> read_bounded_record(const std::filesystem::path& path,
                                                        std::size_t max_bytes = kRecordMaxBytes);

}  // namespace torvex_base
