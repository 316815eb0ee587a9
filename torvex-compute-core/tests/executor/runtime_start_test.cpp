// The pin-store steps of a desk's runtime start, on a store in a temporary
// directory, with the locks taken by another process where it matters.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "../records/record_test_files.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core::docker::runtime_start {
namespace {

namespace rp = runtime_pins;
using records_test::put;
using Kind = RuntimeDecision::Kind;

const std::string kId(64, 'a');

TEST(RuntimeStartPins, TheVersionIsChosenRecordedAndConfirmed) {
    torvex_testenv::TempDir t;
    // No fill has finished: the desk starts as it is.
    auto none = decide_runtime_version(t.path(), kId, std::string("1.0"));
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(*none, (RuntimeDecision{Kind::AsIs, "no fill has finished"}));

    put(t.path() / ".current", "2.0\n");
    // Its label says it runs the current version already.
    EXPECT_EQ(*decide_runtime_version(t.path(), kId, std::string("2.0")), (RuntimeDecision{Kind::AsIs, ""}));
    EXPECT_EQ(*rp::read_pin_record(t.path(), kId), rp::PinRecord{});

    // Another version: the current one is recorded as pending, then written.
    EXPECT_EQ(*decide_runtime_version(t.path(), kId, std::string("1.0")), (RuntimeDecision{Kind::Write, "2.0"}));
    EXPECT_EQ(*rp::read_pin_record(t.path(), kId), (rp::PinRecord{std::nullopt, "2.0"}));
    // A pending version is written again whatever the store says now.
    put(t.path() / ".current", "3.0\n");
    EXPECT_EQ(*decide_runtime_version(t.path(), kId, std::nullopt), (RuntimeDecision{Kind::Write, "2.0"}));

    // Only the pending version is confirmed.
    EXPECT_FALSE(*confirm_runtime_version(t.path(), kId, "3.0"));
    EXPECT_TRUE(*confirm_runtime_version(t.path(), kId, "2.0"));
    EXPECT_EQ(*rp::read_pin_record(t.path(), kId), (rp::PinRecord{"2.0", std::nullopt}));
    EXPECT_FALSE(*confirm_runtime_version(t.path(), kId, "2.0"));
    // The confirmed version outranks the label.
    EXPECT_EQ(*decide_runtime_version(t.path(), kId, std::string("3.0")), (RuntimeDecision{Kind::Write, "3.0"}));
}

TEST(RuntimeStartPins, BadIdsAndHeldLocks) {
    torvex_testenv::TempDir t;
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string("../") + std::string(61, 'a')}) {
        auto refused = take_desk_lock(t.path(), bad);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("runtime pins: a container ID is not 64 lowercase hex digits"),
                  std::string::npos);
        EXPECT_FALSE(decide_runtime_version(t.path(), bad, std::nullopt));
    }

    put(t.path() / ".current", "2.0\n");
    // Another process holds the store lock: after 5 s the desk starts as it is.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = rp::lock_pin_file(t.path(), ".lock", 5);
        char c = (held && *held) ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::sleep(30);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*decide_runtime_version(t.path(), kId, std::string("1.0")),
              (RuntimeDecision{Kind::AsIs, "the runtime pin lock stayed held"}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
    EXPECT_EQ(*rp::read_pin_record(t.path(), kId), rp::PinRecord{});
    // The desk lock is a lock of its own.
    auto desk = take_desk_lock(t.path(), kId);
    ASSERT_TRUE(desk && *desk);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace torvex_compute_core::docker::runtime_start

namespace torvex_compute_core::docker::runtime_start {
namespace {

TEST(RuntimeVersionMarker, OneUstarMemberWithAValidChecksum) {
    for (const std::string& version : {std::string("1.2.3"), std::string(511, '7'), std::string(600, '1')}) {
        auto a = runtime_version_marker(version);
        const std::size_t data_blocks = (version.size() + 1 + 511) / 512;
        ASSERT_EQ(a.size(), 512 + 512 * data_blocks + 1024) << version.size();
        EXPECT_EQ(a.substr(0, 16), std::string("runtime-version\0", 16));
        EXPECT_EQ(a.substr(100, 8), std::string("0000644\0", 8));
        char size[12];
        std::snprintf(size, sizeof size, "%011zo", version.size() + 1);
        EXPECT_EQ(a.substr(124, 12), std::string(size, 11) + std::string(1, '\0'));
        EXPECT_EQ(a.substr(136, 12), std::string("00000000000\0", 12));
        EXPECT_EQ(a[156], '0');
        EXPECT_EQ(a.substr(257, 8), std::string("ustar\0" "00", 8));
        EXPECT_EQ(a.substr(265, 5), std::string("root\0", 5));
        EXPECT_EQ(a.substr(297, 5), std::string("root\0", 5));
        // The checksum: the header's byte sum with its own field as spaces.
        std::string header = a.substr(0, 512);
        EXPECT_EQ(header[154], '\0');
        EXPECT_EQ(header[155], ' ');
        unsigned stored = std::stoul(header.substr(148, 6), nullptr, 8);
        header.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        EXPECT_EQ(stored, sum);
        EXPECT_EQ(a.substr(512, version.size() + 1), version + "\n");
        EXPECT_EQ(a.find_first_not_of('\0', 512 + version.size() + 1), std::string::npos);
    }
    EXPECT_EQ(runtime_version_marker("1.0").size(), 2048u);
}

}  // namespace
}  // namespace torvex_compute_core::docker::runtime_start
