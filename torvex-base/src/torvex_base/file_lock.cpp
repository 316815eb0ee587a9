#include "torvex_base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "torvex_base/files.hpp"
#include "torvex_base/rt_time.hpp"

namespace torvex_base {

namespace {

// Opens (creating with 0600) the lock file. No-follow so a planted link is
// refused; non-blocking so a FIFO or device at the path cannot stall the open.
Result<int> open_lock_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(Error::from_errno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Error err = Error::from_errno(errno);
        ::close(fd);
        return unexpected(std::move(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unexpected(Error(FileError::LockNotRegularFile));
    }
    return fd;
}

// 0 when locked, else the errno of flock (EWOULDBLOCK: held elsewhere).
int flock_retrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_lock_exclusive(const std::filesystem::path& path) {
    const int fd = TORVEX_TRY(open_lock_file(path));
    const int err = flock_retrying(fd, LOCK_EX | LOCK_NB);
    if (err == 0) return std::optional<FileLock>(FileLock(fd));
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return unexpected(Error::from_errno(err));
}

boost::asio::awaitable<Result<FileLock>> FileLock::lock_exclusive(std::filesystem::path path,
                                                                   std::chrono::milliseconds retry) {
    // One open for the whole wait: the lock file is checked once, and a lock
    // taken is the lock on the file that was checked.
    auto opened = open_lock_file(path);
    if (!opened) co_return unexpected(std::move(opened).error());
    FileLock candidate(*opened);
    for (;;) {
        const int err = flock_retrying(candidate.fd_, LOCK_EX | LOCK_NB);
        if (err == 0) co_return std::move(candidate);
        if (err != EWOULDBLOCK) co_return unexpected(Error::from_errno(err));
        co_await rt::sleep(retry);
    }
}

Result<FileLock> FileLock::lock_exclusive_blocking(const std::filesystem::path& path) {
    for (;;) {
        FileLock candidate(TORVEX_TRY(open_lock_file(path)));
        if (const int err = flock_retrying(candidate.fd_, LOCK_EX); err != 0) return unexpected(Error::from_errno(err));
        struct stat held, named;
        if (::fstat(candidate.fd_, &held) != 0) return unexpected(Error::from_errno(errno));
        if (::lstat(path.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return candidate;
        } else if (errno != ENOENT) {
            return unexpected(Error::from_errno(errno));
        }
    }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    if (fd_ < 0) return;
    // Explicit unlock: a descriptor inherited by a child would otherwise keep
    // the lock alive after our close.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace torvex_base
