#pragma once
// The filesystem project-quota backend: everything quota-specific (project
// attributes of directories, project limits) goes through these two
// interfaces; the callers make no quota call of their own.

#include <cstdint>
#include <memory>

#include "torvex_base/result.hpp"

namespace torvex_compute_core::disk {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A close-on-exec duplicate numbered 3 or above; an invalid one on failure.
UniqueFd duplicate_fd(int fd);

enum class Claim { Free, Taken };

class QuotaHandle {
public:
    virtual ~QuotaHandle() = default;
    // Whether the filesystem enforces project limits.
    virtual torvex_base::Result<bool> enforces() = 0;
    // Free: the id is now this caller's; Taken: someone uses it.
    virtual torvex_base::Result<Claim> claim(std::uint32_t project) = 0;
    // The project's byte limit; 0 removes it.
    virtual torvex_base::Status set_limit(std::uint32_t project, std::uint64_t bytes) = 0;
    // Puts an empty directory (given as any descriptor of it, O_PATH
    // included) and everything later made in it under the project.
    virtual torvex_base::Status tag(int dir_fd, std::uint32_t project) = 0;
    // Whether this process may claim, limit and tag projects here: setting
    // project quotas takes CAP_SYS_ADMIN, and tagging a directory its
    // ownership, which an agent run as the desktop user has not. The error
    // says why not.
    virtual torvex_base::Status may_manage() { return torvex_base::ok(); }
    // The bytes charged to the project.
    virtual torvex_base::Result<std::uint64_t> used(std::uint32_t) {
        return torvex_base::unexpected(torvex_base::Error("this filesystem counts no project use"));
    }
};

class QuotaBackend {
public:
    virtual ~QuotaBackend() = default;
    // The handle of the filesystem that holds the directory (ownership of
    // the descriptor passes to the backend).
    virtual std::unique_ptr<QuotaHandle> open(UniqueFd dir) = 0;
};

// The Linux backend: project ids and the inherit flag through
// FS_IOC_FSSETXATTR, limits and usage through quotactl on PRJQUOTA.
std::shared_ptr<QuotaBackend> linux_quota_backend();

}  // namespace torvex_compute_core::disk
