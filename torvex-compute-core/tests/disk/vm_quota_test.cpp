// Runs inside the virtual machine that quota-vm.sh boots (a kernel with
// quota support): an ext4 filesystem with project quotas enforced is mounted
// at TORVEX_QUOTA_FS. The host's own kernel cannot run these.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <vector>

#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"

namespace d = torvex_compute_core::disk;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr const char* kInstance = "5f0c2b9e-3a1d-4c7e-9b8a-2d6f1e0a4c3b";

// Bytes written to a new file before the kernel refused, and its errno.
std::pair<std::uint64_t, int> write_until_refused(const fs::path& file, std::uint64_t at_most) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {0, errno};
    std::vector<char> block(256 * 1024, 'q');
    std::uint64_t done = 0;
    int err = 0;
    while (done < at_most) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    return {done, err};
}

// The same from a process without CAP_SYS_RESOURCE, as in a workload
// container (root here could exceed any limit): another user, in a child.
std::pair<std::uint64_t, int> write_as_workload(const fs::path& file, std::uint64_t at_most) {
    ::chmod(file.parent_path().c_str(), 0777);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {0, errno};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::pair<std::uint64_t, int> out{0, EPERM};
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            out = write_until_refused(file, at_most);
        (void)!::write(pipe_fds[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::pair<std::uint64_t, int> out{0, ECHILD};
    if (child < 0 || ::read(pipe_fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = {0, ECHILD};
    ::close(pipe_fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return out;
}

class QuotaVm : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("TORVEX_QUOTA_FS");
        ASSERT_TRUE(root) << "run by quota-vm.sh inside the virtual machine";
        root_ = root;
        volumes_ = root_ / ("volumes-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        records_ = root_ / ("records-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(volumes_);
        ctx_.readings = guard_.readings();
        ctx_.quota = d::linux_quota_backend();
        ctx_.volume_override = d::DiskFloor::absolute(8 * MiB);
        wanted_ = {{volumes_, d::DiskItems{d::DiskItem::volumes}}};
        ctx_.roots = std::make_shared<d::WatchedRoots>(d::open_watched_roots(wanted_));
        guard_.publish(std::make_shared<const d::DiskSnapshot>(d::measure(*ctx_.roots, wanted_)));
    }
    fs::path make_volume(const std::string& name) {
        fs::create_directories(volumes_ / name / "_data");
        return volumes_ / name / "_data";
    }
    d::TagOutcome tag(const std::string& name) {
        return d::tag_new_volume(ctx_, kInstance, name, "/var/lib/docker/volumes/" + name + "/_data", records_);
    }
    // The volume's data directory as the measuring side sees it.
    d::FsReading reading_of(const fs::path& dir) {
        const std::vector<std::pair<fs::path, d::DiskItems>> w{{dir, d::DiskItems{d::DiskItem::volumes}}};
        auto roots = d::open_watched_roots(w);
        auto snap = d::measure(roots, w);
        EXPECT_EQ(snap.readings.size(), 1u);
        return snap.readings.empty() ? d::FsReading{} : snap.readings[0];
    }

    fs::path root_, volumes_, records_;
    d::DiskGuard guard_{d::DiskFloor::default_floor()};
    d::SamplerContext ctx_;
    std::vector<std::pair<fs::path, d::DiskItems>> wanted_;
};

TEST_F(QuotaVm, AWritePastTheInstancesLimitFailsWithEdquot) {
    auto budget = d::sample_disk(ctx_);
    ASSERT_TRUE(budget);
    ASSERT_TRUE(budget->enforces) << "the filesystem does not enforce project limits";

    const auto data_a = make_volume("vol-a");
    const auto data_b = make_volume("vol-b");
    auto a = tag("vol-a");
    ASSERT_EQ(a.kind, d::TagOutcome::Kind::Tagged) << a.why;
    auto b = tag("vol-b");
    ASSERT_EQ(b.kind, d::TagOutcome::Kind::Tagged) << b.why;
    EXPECT_EQ(a.project, b.project);

    // The two volumes share the Instance's 8 MiB.
    auto [first, first_err] = write_as_workload(data_a / "f", 5 * MiB);
    EXPECT_EQ(first_err, 0) << std::strerror(first_err);
    EXPECT_EQ(first, 5 * MiB);
    auto [second, second_err] = write_as_workload(data_b / "f", 16 * MiB);
    EXPECT_EQ(second_err, EDQUOT) << std::strerror(second_err);
    EXPECT_LE(first + second, 8 * MiB);
    EXPECT_GE(first + second, 7 * MiB);

    // The sampler's measuring side reads the project's usage back through
    // the data directory: the limit as total, what is left as free.
    auto seen = reading_of(data_a);
    EXPECT_EQ(seen.total, 8 * MiB);
    EXPECT_LE(seen.free, 8 * MiB - first - second + 64 * 1024);
    // And the backend counts the id as taken now.
    auto claim = budget->handle->claim(a.project);
    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(*claim, d::Claim::Taken);

    // Files made later inside inherit the project.
    fs::create_directories(data_a / "sub");
    auto [nested, nested_err] = write_as_workload(data_a / "sub" / "g", 4 * MiB);
    EXPECT_EQ(nested_err, EDQUOT) << std::strerror(nested_err);
}

TEST_F(QuotaVm, ReleaseLiftsTheLimitAndATaggedDirectoryMustBeEmpty) {
    const auto data = make_volume("vol-a");
    auto a = tag("vol-a");
    ASSERT_EQ(a.kind, d::TagOutcome::Kind::Tagged) << a.why;
    auto [n, err] = write_as_workload(data / "f", 16 * MiB);
    EXPECT_EQ(err, EDQUOT);

    // A directory that already holds files is refused by the backend.
    const auto full = make_volume("vol-full");
    { std::ofstream(full / "x") << "x"; }
    auto refused = tag("vol-full");
    EXPECT_EQ(refused.why, "its _data is not empty, or cannot be tagged");

    torvex_compute_core::docker::volumes::Record fresh;
    fresh.instance_id = kInstance;
    fresh.compute_id = "c";
    fresh.engine_id = "e";
    d::ProjectQuota projects(std::make_shared<const d::SamplerContext>(ctx_));
    ASSERT_TRUE(torvex_compute_core::docker::volumes::release_instance_records(records_, "e", kInstance, "c", fresh,
                                                                                &projects));
    EXPECT_FALSE(fs::exists(records_ / (std::string(kInstance) + ".project")));
    auto [more, more_err] = write_as_workload(data / "g", 12 * MiB);
    EXPECT_EQ(more_err, 0) << std::strerror(more_err);
    EXPECT_EQ(more, 12 * MiB);
}

// The disk limits as the executor's builder makes them (the owner's budget
// setting, the Linux backend) and as its measuring side feeds them: an
// engine whose root lies on the quota filesystem gets its volumes bounded.
TEST(QuotaVmBuilt, TheBuildersLimitsHoldAVolumeToItsBudget) {
    const char* root = std::getenv("TORVEX_QUOTA_FS");
    ASSERT_TRUE(root) << "run by quota-vm.sh inside the virtual machine";
    const fs::path engine_root = fs::path(root) / "engine";
    const fs::path records = fs::path(root) / "built-records";
    fs::create_directories(engine_root / "volumes");
    fs::create_directories(engine_root / "overlay2");

    namespace docker = torvex_compute_core::docker;
    docker::DockerExecutorSettings made;
    made.compute_id = "c";
    made.volume_records_dir = records;
    docker::DiskSettings settings;
    settings.volume_budget = d::DiskFloor::absolute(8 * MiB);
    settings.floor = d::DiskFloor::absolute(1 * MiB);
    docker::attach_disk_limits(made, settings);
    ASSERT_TRUE(made.disk_guard && made.disk_usage && made.sampler && made.disk_monitor);

    torvex_base::rt::Runtime runtime;
    runtime.start();
    auto measured = torvex_base::rt::spawn(runtime.executor(),
                                           made.disk_monitor->measure_roots(docker::engine_storage_roots(engine_root, "overlay2")))
                        .blocking_join();
    ASSERT_TRUE(measured);

    auto budget = d::sample_disk(*made.sampler);
    ASSERT_TRUE(budget) << "the measuring side published no fresh reading";
    EXPECT_TRUE(budget->enforces);
    EXPECT_EQ(budget->volume, d::BudgetLimit::limit(8 * MiB));

    fs::create_directories(engine_root / "volumes" / "vol-built" / "_data");
    auto tagged = d::tag_new_volume(*made.sampler, kInstance, "vol-built",
                                    (engine_root / "volumes" / "vol-built" / "_data").string(), records);
    ASSERT_EQ(tagged.kind, d::TagOutcome::Kind::Tagged) << tagged.why;
    auto [written, err] = write_as_workload(engine_root / "volumes" / "vol-built" / "_data" / "f", 16 * MiB);
    EXPECT_EQ(err, EDQUOT) << std::strerror(err);
    EXPECT_LE(written, 8 * MiB);
    EXPECT_GE(written, 7 * MiB);
    // The backend counts what the project holds.
    auto used = budget->handle->used(tagged.project);
    ASSERT_TRUE(used) << used.error().to_string();
    EXPECT_GE(*used, written);
}

}  // namespace
