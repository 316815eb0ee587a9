#pragma once
// A Docker engine of the test's own whose data-root is a 256 MiB tmpfs
// (disk-engine.sh), for the tests of the disk floor: DOCKER_HOST points this
// process at it, and the owner's settings keep a 64 MiB floor and a 64 MiB
// volume budget. With a socket group the engine is as a desktop user meets
// a machine's rootful engine: its socket theirs to use through the group,
// its data-root root's alone.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/process.hpp"

namespace compute_e2e {

inline constexpr std::uint64_t MiB = 1ull << 20;
inline constexpr std::uint64_t kFsSize = 256 * MiB;
inline constexpr std::uint64_t kFloor = 64 * MiB;

inline std::string disk_engine_script() {
    return std::string(torvex_test::paths::source_dir()) + "/tests/e2e/compute/disk-engine.sh";
}

struct SmallDiskEngine {
    std::string base = "/tmp/tdisk-" + std::to_string(::getpid());
    bool up = false;
    std::string why;
    explicit SmallDiskEngine(std::optional<gid_t> socket_group = std::nullopt) {
        using namespace std::chrono_literals;
        std::vector<std::string> argv{disk_engine_script(), "up", base, std::to_string(kFsSize / MiB)};
        if (socket_group) argv.push_back(std::to_string(*socket_group));
        auto r = torvex_testenv::run_command(argv, torvex_testenv::Environment{}, 60s);
        up = r.ok();
        why = r.out + r.err;
        if (up) ::setenv("DOCKER_HOST", address().c_str(), 1);
        ::setenv("TORVEX_COMPUTE_DISK_FLOOR", "64m", 1);
        // A budget of the owner's: the computed one is too small to bound an
        // Instance on so small a disk.
        ::setenv("TORVEX_COMPUTE_VOLUME_BUDGET", "64m", 1);
    }
    ~SmallDiskEngine() {
        using namespace std::chrono_literals;
        (void)torvex_testenv::run_command({disk_engine_script(), "down", base}, torvex_testenv::Environment{}, 60s);
    }
    SmallDiskEngine(const SmallDiskEngine&) = delete;
    SmallDiskEngine& operator=(const SmallDiskEngine&) = delete;

    std::string socket() const { return base + "/engine.sock"; }
    std::string address() const { return "unix://" + socket(); }
    std::filesystem::path data() const { return std::filesystem::path(base) / "data"; }
    std::uint64_t free_bytes() const {
        struct statvfs s {};
        ::statvfs(data().c_str(), &s);
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }
    // Fills the engine's disk from outside until `left` bytes are free; the
    // file's path, or empty when it could not be made.
    std::filesystem::path fill_until(std::uint64_t left) const {
        const auto fill = data() / "filler";
        const std::uint64_t free_now = free_bytes();
        if (free_now <= left) return {};
        const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(free_now - left)) == 0;
        ::close(fd);
        return made ? fill : std::filesystem::path();
    }
};

}  // namespace compute_e2e
