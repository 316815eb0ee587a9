// The volume record's jobs under the Instance's record lock: replacement
// only of the record that was read, release of the record files, the lock's
// hand-over when its file is removed, and the listing of record stems.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../records/record_test_files.hpp"
#include "torvex_base/file_lock.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace v = torvex_compute_core::docker::volumes;
namespace fs = std::filesystem;
using torvex_compute_core::docker::VolumeRefusal;
using torvex_testenv::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInstance = "6f1c2a34-8b7d-4e2f-9a10-3c5d7e9f1b2a";
constexpr const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

v::Record record_with(std::string path) {
    v::Record r{1, kInstance, "c1", "E1", {}};
    r.mappings.push_back(v::Mapping{path, v::declared_volume_name(kInstance, path), v::MappingKind::managed,
                                    "2026-01-01T00:00:00.000000000Z", std::nullopt});
    return r;
}

class RecordingQuota : public v::VolumeQuota {
public:
    void tag_new_volume(std::string_view, std::string_view, std::string_view, const fs::path&) override {}
    void release_project(const fs::path& dir, std::string_view instance) override {
        // The project file goes under the record lock, as the disk-limit code does it.
        auto lock = v::lock_instance_records(dir, instance);
        ASSERT_TRUE(lock);
        released.push_back(std::string(instance));
        fs::remove(dir / (std::string(instance) + ".project"));
    }
    std::vector<std::string> released;
};

}  // namespace

TEST(VolumeRecordJobs, RecordsDirectoryIsNamedAfterTheStateFile) {
    EXPECT_EQ(v::volume_records_dir("/var/lib/t/compute-state.json"), fs::path("/var/lib/t/compute-state.volumes"));
    EXPECT_EQ(v::volume_records_dir("/var/lib/t/state"), fs::path("/var/lib/t/state.volumes"));
    EXPECT_EQ(v::volume_records_dir("/var/lib/t/"), fs::path("/var/lib/t/compute-state.volumes"));
}

TEST(VolumeRecordJobs, ReplacesOnlyTheRecordThatWasRead) {
    TempDir t("vrec");
    const fs::path dir = t / "r.volumes";
    const v::Record fresh{1, kInstance, "c1", "E1", {}};
    auto read = v::read_volume_record_locked(dir, kInstance, "c1", "E1");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, fresh);
    // The lock file came into being, mode 0600, in an owner-only directory.
    struct stat st;
    ASSERT_EQ(::stat((dir / (std::string(kInstance) + ".lock")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const v::Record first = record_with("/data");
    ASSERT_TRUE(v::replace_volume_record_locked(dir, kInstance, "c1", "E1", fresh, first));
    EXPECT_EQ(*v::read_volume_record_locked(dir, kInstance, "c1", "E1"), first);

    // Another writer replaced the record after it was read: the stale plan must not overwrite it.
    const v::Record theirs = record_with("/logs");
    ASSERT_TRUE(v::write_volume_record(dir, theirs));
    auto stale = v::replace_volume_record_locked(dir, kInstance, "c1", "E1", first, record_with("/cache"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), VolumeRefusal::RecordUnreadable);
    EXPECT_EQ(*v::read_volume_record_locked(dir, kInstance, "c1", "E1"), theirs);

    // Ids that are not record names, and records of another engine, are refused.
    EXPECT_FALSE(v::read_volume_record_locked(dir, "../x", "c1", "E1"));
    EXPECT_FALSE(v::read_volume_record_locked(dir, "6F1C2A34-8B7D-4E2F-9A10-3C5D7E9F1B2A", "c1", "E1"));
    EXPECT_FALSE(v::read_volume_record_locked(dir, kInstance, "c1", "E2"));
}

TEST(VolumeRecordJobs, ReleaseRemovesTheFilesOnlyWhileTheRecordIsUnchanged) {
    TempDir t("vrel");
    const fs::path dir = t / "r.volumes";
    const v::Record rec = record_with("/data");
    ASSERT_TRUE(v::open_records_dir(dir));
    ASSERT_TRUE(v::write_volume_record(dir, rec));
    records_test::put(dir / (std::string(kInstance) + ".project"), "2147483648");

    RecordingQuota quota;
    // Changed since it was read: nothing goes but the project, whose release does not wait for the record.
    auto changed = v::release_instance_records(dir, "E1", kInstance, "c1", record_with("/logs"), &quota);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), VolumeRefusal::RecordUnreadable);
    EXPECT_TRUE(fs::exists(dir / (std::string(kInstance) + ".json")));

    ASSERT_TRUE(v::release_instance_records(dir, "E1", kInstance, "c1", rec, &quota));
    EXPECT_EQ(quota.released, (std::vector<std::string>{kInstance, kInstance}));
    for (const char* ext : {".json", ".lock", ".project"}) {
        EXPECT_FALSE(fs::exists(dir / (std::string(kInstance) + ext))) << ext;
    }
    // Again, with the files gone: the fresh record equals the fresh record, and nothing fails.
    ASSERT_TRUE(v::release_instance_records(dir, "E1", kInstance, "c1", v::Record{1, kInstance, "c1", "E1", {}}, nullptr));
}

// The release removes the lock file while holding the lock. A waiter that then
// gets the lock on the removed file must not count as holding it: a third
// party locking the path's new file would otherwise hold the same lock at the
// same time.
TEST(VolumeRecordJobs, LockTakenOnARemovedLockFileIsTakenAgain) {
    TempDir t("vlock");
    const fs::path dir = t / "r.volumes";
    const fs::path lock_path = dir / (std::string(kInstance) + ".lock");
    auto first = v::lock_instance_records(dir, kInstance);
    ASSERT_TRUE(first);
    std::optional<torvex_base::FileLock> held(std::move(*first));

    std::atomic<bool> waiter_holds{false};
    std::atomic<bool> waiter_done{false};
    torvex_test::JoinedThread waiter(
        [&] {
            auto second = v::lock_instance_records(dir, kInstance);
            ASSERT_TRUE(second);
            waiter_holds = true;
            while (!waiter_done) std::this_thread::sleep_for(5ms);
        },
        [&] {
            held.reset();
            waiter_done = true;
        });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiter_holds);
    ASSERT_TRUE(v::remove_volume_record_files(dir, kInstance));
    held.reset();

    for (int i = 0; i < 200 && !waiter_holds; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiter_holds);
    // The waiter holds the lock on the file the path names now.
    auto third = torvex_base::FileLock::try_lock_exclusive(lock_path);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
    waiter_done = true;
    waiter.join();
}

TEST(VolumeRecordJobs, RecordStemsNameInstancesOnceInByteOrder) {
    TempDir t("vstem");
    const fs::path dir = t.make_dir("r.volumes");
    for (const std::string& name : {std::string(kInstance) + ".json", std::string(kInstance) + ".lock",
                                   std::string(kOther) + ".lock", std::string(kOther) + ".project",
                                   "." + std::string(kInstance) + ".json.tmp-1-2", std::string("x.json"),
                                   std::string("6F1C2A34-8B7D-4E2F-9A10-3C5D7E9F1B2A.json"), std::string(".lock"),
                                   std::string("\xff\xfe.json")}) {
        records_test::put(dir / name, "");
    }
    auto stems = v::list_record_stems(dir);
    ASSERT_TRUE(stems);
    EXPECT_EQ(*stems, (std::vector<std::string>{kOther, kInstance}));

    auto none = v::list_record_stems(t / "missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A directory that cannot be listed is an error, not an empty list. Root
    // lists any directory, so the listing runs in a child that is another
    // user (nobody) and owns the directory; it lists it, takes its own read
    // permission away and lists again.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chmod(t.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto listable = v::list_record_stems(dir);
        if (!listable || listable->size() != 2) ::_exit(4);
        if (::chmod(dir.c_str(), 0) != 0) ::_exit(5);
        auto unlistable = v::list_record_stems(dir);
        ::chmod(dir.c_str(), 0700);
        ::_exit(unlistable ? 6 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user; 4: not listed while listable; 6: listed while unlistable";
}
