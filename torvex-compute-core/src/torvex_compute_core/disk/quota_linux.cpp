#include <dirent.h>
#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "torvex_compute_core/disk/quota.hpp"

#ifndef PRJQUOTA
#define PRJQUOTA 2
#endif
#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

namespace tb = torvex_base;

namespace torvex_compute_core::disk {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd duplicate_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

namespace {

// quotactl on the filesystem of an open file (no device path needed).
int quotactl_fd(int fd, unsigned cmd, unsigned id, void* addr) {
    return static_cast<int>(::syscall(SYS_quotactl_fd, fd, cmd, id, addr));
}

// The answers of a kernel or filesystem without project quotas.
bool no_project_quotas(int err) {
    return err == ENOSYS || err == EOPNOTSUPP || err == ESRCH || err == ENOENT || err == EINVAL || err == ENOTTY;
}

tb::Error os_error(int err, const char* what) { return tb::Error::from_errno(err, what); }

class LinuxQuotaHandle final : public QuotaHandle {
public:
    explicit LinuxQuotaHandle(UniqueFd fd) : fd_(std::move(fd)) {}

    tb::Result<bool> enforces() override {
        fs_quota_statv st{};
        st.qs_version = FS_QSTATV_VERSION1;
        if (quotactl_fd(fd_.get(), QCMD(Q_XGETQSTATV, PRJQUOTA), 0, &st) != 0) {
            const int err = errno;
            if (no_project_quotas(err)) return false;
            return tb::unexpected(os_error(err, "project quota state"));
        }
        return (st.qs_flags & FS_QUOTA_PDQ_ENFD) != 0;
    }

    tb::Status may_manage() override {
        // Reading another project's quota takes the same privilege as
        // setting one; the kernel checks it before anything else.
        struct dqblk q {};
        if (quotactl_fd(fd_.get(), QCMD(Q_GETQUOTA, PRJQUOTA), 0, &q) != 0 && errno == EPERM)
            return tb::unexpected(tb::Error("setting project quotas takes CAP_SYS_ADMIN, which this agent has not"));
        return tb::ok();
    }

    tb::Result<Claim> claim(std::uint32_t project) override {
        // An id is free while nothing is charged to it and it has no limit.
        struct dqblk q {};
        if (quotactl_fd(fd_.get(), QCMD(Q_GETQUOTA, PRJQUOTA), project, &q) != 0)
            return tb::unexpected(os_error(errno, "project quota of an id"));
        const bool unused = q.dqb_curspace == 0 && q.dqb_curinodes == 0 && q.dqb_bhardlimit == 0 &&
                            q.dqb_bsoftlimit == 0 && q.dqb_ihardlimit == 0 && q.dqb_isoftlimit == 0;
        return unused ? Claim::Free : Claim::Taken;
    }

    tb::Status set_limit(std::uint32_t project, std::uint64_t bytes) override {
        struct dqblk q {};
        // The kernel counts limits in 1 KiB blocks; round up so the limit is never below the budget.
        q.dqb_bhardlimit = bytes / 1024 + (bytes % 1024 != 0);
        q.dqb_valid = QIF_BLIMITS;
        if (quotactl_fd(fd_.get(), QCMD(Q_SETQUOTA, PRJQUOTA), project, &q) != 0)
            return tb::unexpected(os_error(errno, "setting a project limit"));
        return tb::ok();
    }

    tb::Status tag(int dir_fd, std::uint32_t project) override {
        // The directory itself, reached from its (possibly path-only) descriptor.
        UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return tb::unexpected(os_error(errno, "opening the directory to tag"));
        UniqueFd listing = duplicate_fd(dir.get());
        if (!listing) return tb::unexpected(os_error(errno, "listing the directory to tag"));
        DIR* d = ::fdopendir(listing.get());
        if (!d) return tb::unexpected(os_error(errno, "listing the directory to tag"));
        listing.release();
        bool empty = true;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                empty = false;
                break;
            }
        }
        ::closedir(d);
        // Files already there would stay outside the project.
        if (!empty) return tb::unexpected(tb::Error("the directory is not empty"));
        fsxattr attr{};
        if (::ioctl(dir.get(), FS_IOC_FSGETXATTR, &attr) != 0)
            return tb::unexpected(os_error(errno, "reading the directory's project attributes"));
        attr.fsx_projid = project;
        attr.fsx_xflags |= FS_XFLAG_PROJINHERIT;
        if (::ioctl(dir.get(), FS_IOC_FSSETXATTR, &attr) != 0)
            return tb::unexpected(os_error(errno, "setting the directory's project"));
        return tb::ok();
    }

    tb::Result<std::uint64_t> used(std::uint32_t project) override {
        struct dqblk q {};
        if (quotactl_fd(fd_.get(), QCMD(Q_GETQUOTA, PRJQUOTA), project, &q) != 0)
            return tb::unexpected(os_error(errno, "project quota of an id"));
        return static_cast<std::uint64_t>(q.dqb_curspace);
    }

private:
    UniqueFd fd_;
};

class LinuxQuotaBackend final : public QuotaBackend {
public:
    std::unique_ptr<QuotaHandle> open(UniqueFd dir) override { return std::make_unique<LinuxQuotaHandle>(std::move(dir)); }
};

}  // namespace

std::shared_ptr<QuotaBackend> linux_quota_backend() { return std::make_shared<LinuxQuotaBackend>(); }

}  // namespace torvex_compute_core::disk
