#include "torvex_base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include "torvex_base/uuid.hpp"

namespace torvex_base {

namespace fs = std::filesystem;

std::string_view error_text(FileError e) {
    switch (e) {
        case FileError::WriteZero: return "failed to write whole buffer";
        case FileError::NotBoundedRegularFile: return "not a bounded regular file";
        case FileError::RecordNotOwnersAlone: return "the record is not this user's alone";
        case FileError::RecordGrewWhileRead: return "the record grew while read";
        case FileError::LockNotRegularFile: return "the lock is not a regular file";
    }
    return "unknown file error";
}

namespace {

Error last_os_error() { return Error::from_errno(errno); }

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

bool names_a_directory(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the umask applied; an existing directory (or a link to one)
// anywhere in the chain is accepted.
Status create_dir_all(const fs::path& dir) {
    if (dir.empty()) return ok();
    if (::mkdir(dir.c_str(), 0777) == 0) return ok();
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return unexpected(Error::from_errno(err));
        TORVEX_TRY(create_dir_all(parent));
        if (::mkdir(dir.c_str(), 0777) == 0) return ok();
        err = errno;
    }
    if (names_a_directory(dir)) return ok();
    return unexpected(Error::from_errno(err));
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error());
        }
        if (n == 0) return unexpected(Error(FileError::WriteZero));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Exclusive creation, so a link or file planted at the temporary path is
// never written through. Whatever stands there can only be the leftover of a
// writer that died (one writer per target is the callers' rule), so it is
// removed (a link itself, never what it points to) and creation tried once more.
Result<int> create_temporary(const fs::path& temp, std::uint32_t mode) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return unexpected(last_os_error());
        fd = ::open(temp.c_str(), flags, mode);
    }
    if (fd < 0) return unexpected(last_os_error());
    return fd;
}

Status fill_temporary(int fd, std::string_view content, std::uint32_t mode) {
    TORVEX_TRY(write_all(fd, content));
    // The creation mode went through the umask; the file must end with exactly `mode`.
    if (::fchmod(fd, mode) != 0) return unexpected(last_os_error());
    return fsync_retrying(fd);
}

}  // namespace

Status fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return unexpected(last_os_error());
    }
    return ok();
}

Status sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(last_os_error());
    FdGuard guard(fd);
    return fsync_retrying(fd);
}

fs::path atomic_write_temp_path(const fs::path& target) {
    std::string name = target.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name += ".tmp";
    } else {
        name.replace(dot + 1, std::string::npos, "tmp");
    }
    fs::path temp = target;
    temp.replace_filename(name);
    return temp;
}

namespace {

Result<fs::path> unique_temporary_of(const fs::path& target) {
    const Uuid id = TORVEX_TRY(Uuid::new_v7());
    fs::path temp = target;
    temp.replace_filename("." + target.filename().string() + "." + id.to_string());
    return temp;
}

}  // namespace

Status create_file_whole(const fs::path& path, std::string_view content, std::uint32_t mode) {
    mode &= 07777;
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return unexpected(Error::from_errno(EISDIR));
    const fs::path temp = TORVEX_TRY(unique_temporary_of(path));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return unexpected(last_os_error());
    Status st = fill_temporary(fd, content, mode);
    ::close(fd);
    // link() fails when the name exists: the create stays exclusive, and the
    // name only ever appears with the whole content behind it.
    if (st && ::link(temp.c_str(), path.c_str()) != 0) st = unexpected(last_os_error());
    ::unlink(temp.c_str());
    if (!st) return st;
    const fs::path parent = path.parent_path();
    return sync_directory(parent.empty() ? fs::path(".") : parent);
}

Result<std::vector<std::string>> directory_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return unexpected(last_os_error());
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return unexpected(Error::from_errno(err));
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

std::optional<std::string_view> unique_temporary_target(std::string_view name) {
    constexpr std::size_t kUuidChars = 36;
    // "." + at least one character + "." + the UUID.
    if (name.size() < kUuidChars + 3 || name.front() != '.') return std::nullopt;
    const std::string_view id = name.substr(name.size() - kUuidChars);
    if (name[name.size() - kUuidChars - 1] != '.' || !Uuid::parse(id)) return std::nullopt;
    return name.substr(1, name.size() - kUuidChars - 2);
}

Result<std::size_t> remove_stale_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& ours,
                                             const std::vector<std::string>& fixed_targets) {
    std::vector<std::string> fixed;
    for (const auto& target : fixed_targets) fixed.push_back(atomic_write_temp_path(fs::path(target)).string());
    std::vector<std::string> stale;
    for (auto& name : TORVEX_TRY(directory_names(dir))) {
        auto target = unique_temporary_target(name);
        const bool named_ours = (target && ours && ours(*target)) ||
                                std::find(fixed.begin(), fixed.end(), name) != fixed.end();
        if (named_ours) stale.push_back(std::move(name));
    }
    std::size_t removed = 0;
    for (const auto& name : stale) {
        const fs::path path = dir / name;
        struct stat st;
        // Only a regular file of ours; never through a link.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(path.c_str()) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            return unexpected(last_os_error());
        }
    }
    if (removed > 0) TORVEX_TRY(sync_directory(dir));
    return removed;
}

Result<std::size_t> remove_stale_temporaries_once(const fs::path& dir,
                                                  const std::function<bool(std::string_view)>& ours,
                                                  const std::vector<std::string>& fixed_targets) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    std::lock_guard lock(mutex);
    if (swept.contains(dir.string())) return std::size_t{0};
    auto removed = remove_stale_temporaries(dir, ours, fixed_targets);
    if (removed) swept.insert(dir.string());
    return removed;
}

Status write_file_atomically(const fs::path& target, std::string_view content, std::uint32_t mode) {
    return write_file_atomically(target, content, mode, TempName::Fixed);
}

Status write_file_atomically(const fs::path& target, std::string_view content, std::uint32_t mode,
                             TempName naming) {
    mode &= 07777;
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return unexpected(Error::from_errno(EISDIR));
    const fs::path parent = target.parent_path();

    fs::path temp;
    int fd = -1;
    if (naming == TempName::Unique) {
        temp = TORVEX_TRY(unique_temporary_of(target));
        // Never replaces what stands at the path: a clash is an error, not a leftover.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return unexpected(last_os_error());
    } else {
        temp = atomic_write_temp_path(target);
        // A target named like its own temporary ("x.tmp") would be truncated in
        // place, which is exactly the torn file this routine exists to prevent.
        if (temp.filename() == name) return unexpected(Error::from_errno(EINVAL));
        TORVEX_TRY(create_dir_all(parent));
        fd = TORVEX_TRY(create_temporary(temp, mode));
    }

    Status st = fill_temporary(fd, content, mode);
    ::close(fd);
    if (st && ::rename(temp.c_str(), target.c_str()) != 0) st = unexpected(last_os_error());
    if (!st) {
        ::unlink(temp.c_str());
        return st;
    }
    // Makes the rename itself survive a power loss.
    return sync_directory(parent.empty() ? fs::path(".") : parent);
}

Result<std::optional<std::string>> read_checked_file(const fs::path& path, std::size_t max_bytes,
                                                     const std::function<Status(const struct stat&)>& check) {
    // Non-blocking so that a FIFO planted at the path cannot stall the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return unexpected(last_os_error());
    }
    FdGuard guard(fd);

    struct stat st;
    if (::fstat(fd, &st) != 0) return unexpected(last_os_error());
    TORVEX_TRY(check(st));

    // The size seen above may be stale: never take more than one byte past the bound.
    const std::size_t limit =
        max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < limit) {
        std::size_t want = std::min(sizeof chunk, limit - bytes.size());
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error());
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (bytes.size() > max_bytes) return unexpected(Error(FileError::RecordGrewWhileRead));
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_bounded_record(const fs::path& path, std::size_t max_bytes) {
    return read_checked_file(path, max_bytes, [max_bytes](const struct stat& st) -> Status {
        if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
            return unexpected(Error(FileError::NotBoundedRegularFile));
        }
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1) {
            return unexpected(Error(FileError::RecordNotOwnersAlone));
        }
        return ok();
    });
}

}  // namespace torvex_base
