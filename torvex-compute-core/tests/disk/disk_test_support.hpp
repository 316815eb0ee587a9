#pragma once
// Shared pieces of the disk tests: readings and snapshots, a small real
// filesystem to fill, and a quota backend that records what it was asked.

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/disk/quota.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace disk_test {

namespace d = torvex_compute_core::disk;
constexpr std::uint64_t GiB = d::kGiB;
constexpr std::uint64_t MiB = 1ull << 20;

inline d::FsReading reading(std::uint64_t total, std::uint64_t free, d::DiskItems items, std::uint64_t id = 1,
                            std::uint64_t inodes = 0, std::uint64_t free_inodes = 0) {
    d::FsReading r;
    r.measured = true;
    r.total = total;
    r.free = free;
    r.total_inodes = inodes;
    r.free_inodes = free_inodes;
    r.fs_id = id;
    r.items = items;
    return r;
}

inline std::shared_ptr<const d::DiskSnapshot> snapshot(std::vector<d::FsReading> readings, d::Clock::time_point at,
                                                       std::vector<d::UnmeasuredItem> unmeasured = {}) {
    auto s = std::make_shared<d::DiskSnapshot>();
    s->readings = std::move(readings);
    s->unmeasured = std::move(unmeasured);
    s->taken_at = at;
    return s;
}

// A tmpfs of a fixed size mounted in a temporary directory (the tests run as
// root), so a real filesystem can be filled and measured.
class SmallFs {
public:
    explicit SmallFs(std::uint64_t bytes, std::uint64_t inodes = 0) : dir_("smallfs") {
        std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (inodes) opts += ",nr_inodes=" + std::to_string(inodes);
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallFs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    torvex_testenv::TempDir dir_;
    bool mounted_ = false;
};

inline void fill(const std::filesystem::path& file, std::uint64_t bytes) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::vector<char> block(MiB, 'x');
    for (std::uint64_t done = 0; done < bytes; done += block.size())
        ASSERT_EQ(std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), bytes - done), f),
                  std::min<std::uint64_t>(block.size(), bytes - done));
    std::fclose(f);
}

// Records each call; answers as told.
struct FakeQuota {
    struct Tagged {
        std::uint32_t project;
        dev_t dev;
        ino_t ino;
    };
    std::mutex mutex;
    bool enforces = true;
    bool enforces_fails = false;
    std::string manage_error;  // not empty: this process may not manage projects
    std::vector<d::Claim> claim_answers;  // consumed in order; then Free
    std::vector<std::uint32_t> claimed;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> limits;
    bool set_limit_fails = false;
    bool tag_fails = false;
    std::vector<Tagged> tagged;
    int opened = 0;
};

class FakeHandle final : public d::QuotaHandle {
public:
    FakeHandle(std::shared_ptr<FakeQuota> q, d::UniqueFd fd) : q_(std::move(q)), fd_(std::move(fd)) {}
    torvex_base::Result<bool> enforces() override {
        std::lock_guard l(q_->mutex);
        if (q_->enforces_fails) return torvex_base::unexpected(torvex_base::Error("no answer"));
        return q_->enforces;
    }
    torvex_base::Status may_manage() override {
        std::lock_guard l(q_->mutex);
        if (!q_->manage_error.empty()) return torvex_base::unexpected(torvex_base::Error(q_->manage_error));
        return torvex_base::ok();
    }
    torvex_base::Result<d::Claim> claim(std::uint32_t id) override {
        std::lock_guard l(q_->mutex);
        q_->claimed.push_back(id);
        const std::size_t n = q_->claimed.size() - 1;
        return n < q_->claim_answers.size() ? q_->claim_answers[n] : d::Claim::Free;
    }
    torvex_base::Status set_limit(std::uint32_t id, std::uint64_t bytes) override {
        std::lock_guard l(q_->mutex);
        if (q_->set_limit_fails) return torvex_base::unexpected(torvex_base::Error("refused"));
        q_->limits.emplace_back(id, bytes);
        return torvex_base::ok();
    }
    torvex_base::Status tag(int dir_fd, std::uint32_t id) override {
        std::lock_guard l(q_->mutex);
        if (q_->tag_fails) return torvex_base::unexpected(torvex_base::Error("not empty"));
        struct stat st {};
        if (::fstat(dir_fd, &st) != 0) return torvex_base::unexpected(torvex_base::Error("bad fd"));
        q_->tagged.push_back({id, st.st_dev, st.st_ino});
        return torvex_base::ok();
    }

private:
    std::shared_ptr<FakeQuota> q_;
    d::UniqueFd fd_;
};

class FakeBackend final : public d::QuotaBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeQuota> q) : q_(std::move(q)) {}
    std::unique_ptr<d::QuotaHandle> open(d::UniqueFd dir) override {
        {
            std::lock_guard l(q_->mutex);
            ++q_->opened;
        }
        return std::make_unique<FakeHandle>(q_, std::move(dir));
    }

private:
    std::shared_ptr<FakeQuota> q_;
};

}  // namespace disk_test
