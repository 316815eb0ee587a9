// The desk observation, the runtime status and the fill check over the
// executor's state values, and the opening of the runtime pin store, on
// stores in temporary directories.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../records/record_test_files.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/observation.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace fs = std::filesystem;
using records_test::put;

// Checks how stored files and plain state values turn into what is reported about a desk and its
// runtime, without an engine. The observation cases write a pin record and a current version into
// a fresh directory, under a made-up id of 64 characters, and compare the version and the
// available update derived from them. The status cases map each fill state to a reported status
// and to whether the fill has settled. The last test opens the pin store itself and relies on real
// file modes and links.
const std::string kId(64, 'c');

// One row of files and label with the result wanted. A missing record or current version means
// that the file is not written at all, which is not the same as a file with unusable text.
struct ObserveCase {
    const char* what;
    std::optional<std::string> record;  // the pin record file's text
    mode_t record_mode = 0600;
    std::optional<std::string> current;  // ".current"
    std::optional<std::string> label;
    bool binding = false;
    std::optional<ClientVersion> expected;
};

TEST(DeskObservation, VersionAndAvailableFromTheStoreAndTheLabel) {
    // The running version comes from the confirmed entry, or from the label if there is no record;
    // a pending entry or an unreadable record leaves it unknown, without falling back to the
    // label. The available version needs a bound desk and a valid .current. In the first row this
    // gives 2.0 and 3.0. When both are missing the whole observation is empty.
    const std::vector<ObserveCase> cases = {
        {"confirmed outranks the label; the current one for a bound desk", "confirmed 2.0\n", 0600, "3.0\n", "1.0",
         true, ClientVersion{"2.0", "3.0"}},
        {"a pending version hides what runs", "confirmed 2.0\npending 3.0\n", 0600, "3.0\n", "1.0", true,
         ClientVersion{std::nullopt, "3.0"}},
        {"pending and not bound: nothing", "pending 3.0\n", 0600, "3.0\n", "1.0", false, std::nullopt},
        {"no record: the label; not bound: no current", std::nullopt, 0600, "3.0\n", "1.0", false,
         ClientVersion{"1.0", std::nullopt}},
        {"a record open to others cannot be read", "confirmed 2.0\n", 0644, "3.0\n", "1.0", true,
         ClientVersion{std::nullopt, "3.0"}},
        {"an unreadable current version is left out", "confirmed 2.0\n", 0600, "not a version\n", std::nullopt, true,
         ClientVersion{"2.0", std::nullopt}},
        {"no fill finished and no record", std::nullopt, 0600, std::nullopt, "1.0-rc.1+b7", true,
         ClientVersion{"1.0-rc.1+b7", std::nullopt}},
        {"a label that is no plain version", std::nullopt, 0600, std::nullopt, "v1.0", true, std::nullopt},
        {"two dots in a row", std::nullopt, 0600, "4.0\n", "1..0", true, ClientVersion{std::nullopt, "4.0"}},
    };
    for (const auto& c : cases) {
        // A new directory for each row keeps the files of one from leaking into the next.
        torvex_testenv::TempDir t;
        if (c.record) put(t.path() / kId, *c.record, c.record_mode);
        if (c.current) put(t.path() / ".current", *c.current);
        EXPECT_EQ(observe_desk(t.path(), ObservedDesk{kId, c.label, c.binding}), c.expected) << c.what;
    }
}

TEST(DeskObservation, WithoutAStoreOnlyTheLabelCounts) {
    EXPECT_EQ(observe_desk(std::nullopt, ObservedDesk{kId, "1.4.2", true}), (ClientVersion{"1.4.2", std::nullopt}));
    EXPECT_EQ(observe_desk(std::nullopt, ObservedDesk{kId, std::nullopt, true}), std::nullopt);
    // The text is nothing but digits, so its length of 65 is what gets it refused as a version.
    EXPECT_EQ(observe_desk(std::nullopt, ObservedDesk{kId, std::string(65, '1'), true}), std::nullopt);
}

TEST(RuntimeStatusOfTheFill, EveryStateAndWhetherItSettled) {
    namespace r = runtime;
    // The cause is set apart from the message and must reach the status unchanged.
    r::RuntimeUnavailable failed{"2.1", "the image could not be pulled", FallbackCause::verification_failed};
    struct Case {
        r::RuntimeVolumeState fill;
        std::optional<RuntimeStatus> status;
        bool settled;
    };
    // Preparing and a pending refill both report as preparing and are unsettled. No runtime, a
    // finished fill and a failure are settled, since nothing more is under way.
    const std::vector<Case> cases = {
        {r::RuntimeNone{}, std::nullopt, true},
        {r::RuntimePreparing{"2.0"}, RuntimeStatus{RuntimeStatus::Preparing{"2.0"}}, false},
        {r::RuntimeFilled{"torvex-runtime-c", "2.0"}, RuntimeStatus{RuntimeStatus::Ready{"2.0"}}, true},
        {r::RuntimeRefillPending{"2.0"}, RuntimeStatus{RuntimeStatus::Preparing{"2.0"}}, false},
        {failed, RuntimeStatus{RuntimeStatus::Fallback{"2.1", FallbackCause::verification_failed}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_status_of(c.fill), c.status) << c.fill.index();
        EXPECT_EQ(runtime_start::runtime_fill_settled(c.fill), c.settled) << c.fill.index();
    }
    // A failure whose cause nobody named is a failed fill.
    EXPECT_EQ(runtime_status_of(r::RuntimeUnavailable{"2.1", "x"}),
              (RuntimeStatus{RuntimeStatus::Fallback{"2.1", FallbackCause::fill_failed}}));
}

// Follows the store from its first opening through the ways in which it can be refused; each
// refusal changes a single condition.
TEST(RuntimePinStoreOpening, MadePrivateAndRefusedWhenOthersCouldReachIt) {
    torvex_testenv::TempDir t;
    const fs::path store = t.path() / "compute-state.runtime-pins";
    ASSERT_TRUE(runtime_start::open_pin_store(store));
    struct stat st;
    // Uses lstat so that a link in the store's place would be seen as a link and fail the
    // directory check.
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // An existing store is taken as it is.
    EXPECT_TRUE(runtime_start::open_pin_store(store));

    ::chmod(store.c_str(), 0750);
    // Group access is enough for a refusal, even though the same directory was accepted a moment
    // ago.
    auto open_to_group = runtime_start::open_pin_store(store);
    ASSERT_FALSE(open_to_group);
    EXPECT_NE(open_to_group.error().to_string().find("runtime pins: " + store.string() + " is open to others"),
              std::string::npos)
        << open_to_group.error().to_string();

    // A link to a private directory is not the store, nor is a file.
    const fs::path elsewhere = t.path() / "elsewhere";
    // The target is itself private, so the refusal can come only from the path being a link.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const fs::path link = t.path() / "linked.runtime-pins";
    fs::create_directory_symlink(elsewhere, link);
    EXPECT_FALSE(runtime_start::open_pin_store(link));
    const fs::path file = t.path() / "file.runtime-pins";
    put(file, "");
    EXPECT_FALSE(runtime_start::open_pin_store(file));
    // Only the last directory of the path is made; a missing parent is an error.
    EXPECT_FALSE(runtime_start::open_pin_store(t.path() / "missing" / "x.runtime-pins"));
}

}  // namespace
}  // namespace torvex_compute_core::docker
