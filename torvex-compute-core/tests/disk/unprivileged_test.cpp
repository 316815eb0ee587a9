// The measuring side as the desktop user sees a rootful engine: a data root
// it may name but not list (0710 root:root), directories under it it cannot
// reach, and a root it cannot reach at all. The measuring runs in a child
// process under another uid, since root would open everything.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "disk_test_support.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"

using namespace disk_test;
namespace fs = std::filesystem;
using d::DiskItem;
using d::DiskItems;

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as uid/gid 65534 without supplementary
// groups; its text comes back, or nothing when the child failed.
std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            const auto n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// A tmpfs of its own at `at` whose top directory has `mode`, owned by root.
class MountedAt {
public:
    MountedAt(const fs::path& at, std::uint64_t bytes, const char* mode) : at_(at) {
        fs::create_directories(at);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=" + mode;
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~MountedAt() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

void make_dir(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// What the guard got from one measurement of `wanted`: the readings' items,
// the unmeasured items with their causes, and how many filesystems it paused.
std::string measured_text(const std::vector<std::pair<fs::path, DiskItems>>& wanted, d::DiskFloor floor) {
    d::DiskGuard guard(floor);
    const auto roots = d::open_watched_roots(wanted);
    guard.publish(std::make_shared<const d::DiskSnapshot>(d::measure(roots, wanted)));
    std::string out;
    guard.readings()->with([&](d::ReadingsHolder::State& s) {
        for (const auto& r : s.snapshot->readings) out += "reading: " + d::describe_disk_states(r.items) + "\n";
        for (const auto& u : d::describe_disk_items(s.snapshot->unmeasured)) out += "unmeasured: " + u + "\n";
        out += "paused: " + std::to_string(s.paused.size()) + "\n";
    });
    return out;
}

class VolumesUnprivilegedReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to build the engine's directories and drop to another uid";
        ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
        // A Docker data root: 0710 root:root, on a 64 MiB filesystem.
        ASSERT_TRUE(engine_.mounted());
        make_dir(engine() / "volumes", 0701);
        make_dir(engine() / "overlay2", 0710);
        // The same with its volumes on a filesystem of their own.
        ASSERT_TRUE(engine2_.mounted());
        make_dir(engine2() / "overlay2", 0710);
        ASSERT_TRUE(volumes2_.mounted());
        // A root below a directory only its owner may search.
        make_dir(base_.path() / "hidden" / "engine" / "volumes", 0700);
        ASSERT_EQ(::chmod((base_.path() / "hidden").c_str(), 0700), 0);
    }

    fs::path engine() const { return base_.path() / "engine"; }
    fs::path engine2() const { return base_.path() / "engine2"; }
    static std::vector<std::pair<fs::path, DiskItems>> roots_of(const fs::path& root) {
        return {{root, DiskItems{DiskItem::engine_root}},
                {root / "volumes", DiskItems{DiskItem::volumes}},
                {root / "overlay2", DiskItems{DiskItem::images, DiskItem::writable_layers}}};
    }

    torvex_testenv::TempDir base_{"unprivileged"};
    MountedAt engine_{base_.path() / "engine", 64 * MiB, "0710"};
    MountedAt engine2_{base_.path() / "engine2", 64 * MiB, "0710"};
    MountedAt volumes2_{base_.path() / "engine2" / "volumes", 16 * MiB, "0701"};
};

TEST_F(VolumesUnprivilegedReader, TheFloorIsJudgedFromWhatTheAgentCanReach) {
    // 40 of the engine root's 64 MiB used: below a 32 MiB floor.
    fill(engine() / "filler", 40 * MiB);
    const auto floor = d::DiskFloor::absolute(32 * MiB);
    struct Case {
        const char* what;
        fs::path root;
        std::string expected;
    };
    const std::string denied = "not opened: " + std::string(std::strerror(EACCES));
    const std::vector<Case> cases{
        {"a root it may name but not list: its directories are counted with it, and the full disk pauses",
         engine(), "reading: engine root, volumes, writable layers, images\npaused: 1\n"},
        {"volumes on a filesystem mounted below the root: unmeasured, with the cause",
         engine2(), "reading: engine root, writable layers, images\nunmeasured: volumes (" + denied + ")\npaused: 0\n"},
        {"a root it cannot reach at all", base_.path() / "hidden" / "engine",
         "unmeasured: engine root (" + denied + ")\nunmeasured: volumes (" + denied +
             ")\nunmeasured: writable layers (" + denied + ")\nunmeasured: images (" + denied + ")\npaused: 0\n"},
    };
    for (const auto& c : cases) {
        const auto wanted = roots_of(c.root);
        const auto got = as_nobody([&] { return measured_text(wanted, floor); });
        ASSERT_TRUE(got) << c.what << ": the child failed";
        EXPECT_EQ(*got, c.expected) << c.what;
    }
    // Root itself reaches every directory and measures the volumes where they are.
    EXPECT_EQ(measured_text(roots_of(engine2()), floor),
              "reading: engine root, writable layers, images\nreading: volumes\npaused: 1\n");
}

TEST_F(VolumesUnprivilegedReader, AnUnreachableDirectoryIsLoggedOnceWithWhatToDo) {
    const auto wanted = roots_of(engine2());
    const auto got = as_nobody([&] {
        auto logs = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(logs);
        auto [tx, rx] = torvex_base::rt::channel<std::monostate>(1);
        auto guard = std::make_shared<d::DiskGuard>(d::DiskFloor::default_floor(), std::move(tx));
        auto sampler = std::make_shared<d::SamplerContext>();
        sampler->readings = guard->readings();
        sampler->roots = std::make_shared<d::WatchedRoots>();
        auto monitor = std::make_shared<torvex_compute_core::docker::DiskMonitor>(
            torvex_compute_core::docker::DiskMonitor::Parts{.engine = nullptr,
                                                             .compute_id = {},
                                                             .guard = guard,
                                                             .usage = std::make_shared<d::DiskUsageState>(),
                                                             .sampler = sampler,
                                                             .records_dir = std::nullopt,
                                                             .requests = std::move(rx)});
        torvex_base::rt::Runtime runtime;
        for (int pass = 0; pass < 3; ++pass)
            if (!runtime.block_on(monitor->measure_roots(wanted))) return std::string("measuring failed");
        std::string out;
        for (std::size_t at = 0; (at = logs->find("is not open to this agent", at)) != std::string::npos; ++at)
            out += "told\n";
        return out + *logs;
    });
    ASSERT_TRUE(got) << "the child failed";
    // One line for each of the two directories out of reach, however often measured.
    EXPECT_TRUE(got->starts_with("told\ntold\nwarning")) << *got;
    EXPECT_NE(got->find("so its filesystem is not measured"), std::string::npos) << *got;
    EXPECT_NE(got->find((engine2() / "volumes").string()), std::string::npos) << *got;
    EXPECT_NE(got->find(std::strerror(EACCES)), std::string::npos) << *got;
    EXPECT_NE(got->find("setfacl -m u:"), std::string::npos) << *got;
}

}  // namespace
