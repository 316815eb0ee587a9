// The runtime pin store: pin records, the current version, owner checks and
// the store lock between threads.

#include "record_test_files.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/runtime_pins.hpp"

namespace rp = torvex_compute_core::docker::runtime_pins;
namespace fs = std::filesystem;

namespace {

const std::string kId(64, 'a');

using TempDir = torvex_testenv::TempDir;

using records_test::put;
using records_test::slurp;
}  // namespace

TEST(RecordsRuntimePins, VersionsAndPath) {
    for (const std::string& ok : {std::string("1"), std::string("1.2.3"), std::string("2.0.0-rc.1+build5"),
                                 std::string(64, '9')})
        EXPECT_TRUE(rp::is_plain_version(ok)) << ok;
    for (const std::string& bad : {std::string(""), std::string("v1"), std::string("1..2"), std::string(65, '1'),
                                  std::string("1/2"), std::string("1 2"), std::string("1\r")})
        EXPECT_FALSE(rp::is_plain_version(bad)) << bad;
    EXPECT_EQ(rp::runtime_pins_path("/d/compute-state.provenance.key"), fs::path("/d/compute-state.runtime-pins"));
    EXPECT_EQ(rp::runtime_pins_path("/d/other"), fs::path("/d/other.runtime-pins"));
    EXPECT_EQ(rp::runtime_pins_path("/d/"), fs::path("/d/.runtime-pins"));
    // A path ending in ".." has no file name: the empty name is taken.
    EXPECT_EQ(rp::runtime_pins_path("/d/x/.."), fs::path("/d/x/../.runtime-pins"));
    EXPECT_EQ(rp::runtime_pins_path(".."), fs::path("../.runtime-pins"));
    EXPECT_EQ(rp::runtime_pins_path("/d/a..provenance.key"), fs::path("/d/a..runtime-pins"));
}

TEST(RecordsRuntimePins, PinRecordTable) {
    TempDir t;
    const fs::path f = t.path() / kId;
    struct Case {
        const char* what;
        std::string text;
        std::string outcome;  // "c,p" read back, or the error text
    };
    const Case cases[] = {
        {"both", "confirmed 1.0\npending 1.1\n", "1.0,1.1"},
        {"other order", "pending 1.1\nconfirmed 1.0\n", "1.0,1.1"},
        {"no final newline", "confirmed 1.0", "runtime pins: " + kId + " ends without a newline"},
        {"only a newline", "\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"empty", "", "runtime pins: " + kId + " is empty"},
        {"double dot", "confirmed 1..0\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"letter first", "confirmed v1\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"65 characters", "confirmed " + std::string(65, '1') + "\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"carriage return", "confirmed 1.0\r\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"unknown slot", "wanted 1.0\n", "runtime pins: " + kId + " holds a line that is no record"},
        {"slot twice", "pending 1\npending 2\n", "runtime pins: " + kId + " names one slot twice"},
        {"too long", std::string(257, '\n'), "runtime pins: " + kId + " is longer than a record"},
        {"not UTF-8", "confirmed 1\xff\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        put(f, c.text);
        auto r = rp::read_pin_record(t.path(), kId);
        std::string got = r ? r->confirmed.value_or("") + "," + r->pending.value_or("") : r.error().message();
        EXPECT_EQ(got, c.outcome) << c.what;
    }
    for (mode_t bad : {0640, 0700, 0604}) {
        put(f, "confirmed 1\n", bad);
        auto r = rp::read_pin_record(t.path(), kId);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "runtime pins: " + f.string() + " is open to others");
    }
    put(f, "confirmed 1\n", 0400);
    EXPECT_EQ(rp::read_pin_record(t.path(), kId)->confirmed, "1");
    // A second name of the file (where others may write it) is refused, as
    // record files refuse it; so is ".current" with one.
    fs::create_hard_link(f, t.path() / "elsewhere");
    auto linked = rp::read_pin_record(t.path(), kId);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "runtime pins: " + f.string() + " has more than one link");
    put(t.path() / ".current", "1.0\n");
    fs::create_hard_link(t.path() / ".current", t.path() / "current-elsewhere");
    EXPECT_FALSE(rp::read_current_version(t.path()));
    fs::remove(t.path() / "current-elsewhere");
    EXPECT_EQ(*rp::read_current_version(t.path()), "1.0");
    fs::remove(t.path() / "elsewhere");
    EXPECT_EQ(rp::read_pin_record(t.path(), kId)->confirmed, "1");
    fs::remove(f);
    fs::create_symlink(t.path() / "x", f);
    EXPECT_FALSE(rp::read_pin_record(t.path(), kId));
    auto upper = rp::read_pin_record(t.path(), std::string(64, 'A'));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message(), "runtime pins: a container ID is not 64 lowercase hex digits");
    EXPECT_FALSE(rp::read_pin_record(t.path(), "../" + std::string(61, 'a')));
}

TEST(RecordsRuntimePins, WriteAndRemove) {
    TempDir t;
    const std::string id(64, 'b');
    ASSERT_TRUE(rp::write_pin_record(t.path(), id, {}));  // nothing to remove
    EXPECT_TRUE(fs::is_empty(t.path()));
    ASSERT_TRUE(rp::write_pin_record(t.path(), id, {"1.1", "1.2"}));
    EXPECT_EQ(slurp(t.path() / id), "confirmed 1.1\npending 1.2\n");
    EXPECT_EQ(*rp::read_pin_record(t.path(), id), (rp::PinRecord{"1.1", "1.2"}));
    auto bad = rp::write_pin_record(t.path(), id, {"1.1", "x"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "runtime pins: " + id + " would hold no version");
    EXPECT_EQ(slurp(t.path() / id), "confirmed 1.1\npending 1.2\n");
    ASSERT_TRUE(rp::write_pin_record(t.path(), id, {}));
    EXPECT_TRUE(fs::is_empty(t.path()));
    EXPECT_FALSE(rp::write_pin_record(t.path(), std::string(64, 'B'), {"1", std::nullopt}));
    EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(RecordsRuntimePins, CurrentVersion) {
    TempDir t;
    EXPECT_EQ(*rp::read_current_version(t.path()), std::nullopt);
    put(t.path() / ".current", "3.4.5\n");
    EXPECT_EQ(*rp::read_current_version(t.path()), "3.4.5");
    for (const char* bad : {"3.4.5", "1\n2\n", "\n"}) {
        put(t.path() / ".current", bad);
        auto r = rp::read_current_version(t.path());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "runtime pins: .current is not one version");
    }
}

TEST(RecordsRuntimePins, StoreLockSerialisesConfirmAndPending) {
    TempDir t;
    {
        auto held = rp::lock_pin_file(t.path(), ".lock", 5);
        ASSERT_TRUE(held && *held);
        // Another holder waits for the timeout and gets nothing.
        const auto start = std::chrono::steady_clock::now();
        std::optional<bool> got;
        std::thread other([&] {
            auto second = rp::lock_pin_file(t.path(), ".lock", 1);
            got = second && second->has_value();
        });
        other.join();
        EXPECT_EQ(got, false);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    }
    // Threads that each read, change and write one record under the lock lose no update.
    const std::string id(64, 'c');
    ASSERT_TRUE(rp::write_pin_record(t.path(), id, {std::nullopt, "1"}));
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto lock = rp::lock_pin_file(t.path(), ".lock", 30);
                if (!lock || !*lock) {
                    ++errors;
                    continue;
                }
                auto rec = rp::read_pin_record(t.path(), id);
                if (!rec) {
                    ++errors;
                    continue;
                }
                // Confirm the pending version, then pend the next one.
                int n = std::stoi(*rec->pending);
                if (!rp::write_pin_record(t.path(), id, {std::to_string(n), std::to_string(n + 1)})) ++errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(*rp::read_pin_record(t.path(), id), (rp::PinRecord{"100", "101"}));

    put(t.path() / "open.lock", "", 0666);
    auto open = rp::lock_pin_file(t.path(), "open.lock", 1);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "runtime pins: " + (t.path() / "open.lock").string() + " is open to others");
    fs::create_directory(t.path() / "dir.lock");
    EXPECT_FALSE(rp::lock_pin_file(t.path(), "dir.lock", 1));
}
