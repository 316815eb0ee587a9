#pragma once
// Owner-only record files: a records directory that is this user's alone,
// bounded owner-only reads, and durable replacement through uniquely named
// temporaries. Blocking calls: run them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_compute_core::docker::volumes {

enum class RecordsDirError {
    NotADirectory,
    NotOwnersAlone,
};
std::string_view error_text(RecordsDirError e);

// Verifies (or creates, mode 0700, without parents) the records directory,
// then flushes its parent so its entry is durable. The first open in a
// process also removes the temporaries that killed writers left there.
torvex_base::Status open_records_dir(const std::filesystem::path& dir);

// Missing (nullopt), or the record's 0 to 4096 bytes.
torvex_base::Result<std::optional<std::string>> read_bounded_record(const std::filesystem::path& path);

// Replaces dir/name with `bytes` (mode 0600), atomically and durably.
torvex_base::Status write_record_atomically(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view bytes);

// The text when it is a canonical lower-case hyphenated UUID, else nothing.
std::optional<std::string> safe_record_name(std::string_view text);

}  // namespace torvex_compute_core::docker::volumes
