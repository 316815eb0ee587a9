#include "torvex_compute_core/docker/volumes/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "torvex_base/files.hpp"
#include "torvex_base/uuid.hpp"

namespace torvex_compute_core::docker::volumes {

namespace tb = torvex_base;
namespace fs = std::filesystem;

std::string_view error_text(RecordsDirError e) {
    switch (e) {
        case RecordsDirError::NotADirectory: return "the records path is not a directory";
        case RecordsDirError::NotOwnersAlone: return "the records directory is not this user's alone";
    }
    return "unknown records error";
}

tb::Status open_records_dir(const fs::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return tb::unexpected(tb::Error::from_errno(errno));
        if (::mkdir(dir.c_str(), 0700) != 0) return tb::unexpected(tb::Error::from_errno(errno));
    } else {
        if (!S_ISDIR(st.st_mode)) return tb::unexpected(tb::Error(RecordsDirError::NotADirectory));
        if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
            return tb::unexpected(tb::Error(RecordsDirError::NotOwnersAlone));
    }
    fs::path parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    TORVEX_TRY(tb::sync_directory(parent));
    // The first open in this process, before any of its writes, clears what
    // writers killed mid-write left: only the temporaries of record and
    // project files. A sweep that fails is tried at the next open; the
    // records themselves are whole either way.
    (void)tb::remove_stale_temporaries_once(dir, [](std::string_view target) {
        for (std::string_view ext : {std::string_view(".json"), std::string_view(".project")}) {
            if (target.ends_with(ext) && safe_record_name(target.substr(0, target.size() - ext.size()))) return true;
        }
        return false;
    });
    return tb::ok();
}

tb::Result<std::optional<std::string>> read_bounded_record(const fs::path& path) {
    return tb::read_bounded_record(path, tb::kRecordMaxBytes);
}

tb::Status write_record_atomically(const fs::path& dir, std::string_view name, std::string_view bytes) {
    // A name must stay inside the directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return tb::unexpected(tb::Error::from_errno(EINVAL));
    return tb::write_file_atomically(dir / std::string(name), bytes, 0600, tb::TempName::Unique);
}

std::optional<std::string> safe_record_name(std::string_view text) {
    auto parsed = tb::Uuid::parse_lenient(text);
    if (!parsed || parsed->to_string() != text) return std::nullopt;
    return std::string(text);
}

}  // namespace torvex_compute_core::docker::volumes
