// Owner-only record files: the records directory, bounded reads, atomic
// replacement under concurrent writers, and record names.

#include "record_test_files.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/files.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"

namespace v = torvex_compute_core::docker::volumes;
namespace fs = std::filesystem;

namespace {

using TempDir = torvex_testenv::TempDir;

using records_test::put;
std::string err(const torvex_base::Error& e) { return e.to_string(); }

}  // namespace

TEST(RecordsFiles, RecordsDirectory) {
    TempDir t;
    const fs::path dir = t.path() / "compute-state.volumes";
    ASSERT_TRUE(v::open_records_dir(dir));
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(v::open_records_dir(dir));  // existing and good

    ::chmod(dir.c_str(), 0750);
    auto open = v::open_records_dir(dir);
    ASSERT_FALSE(open);
    EXPECT_EQ(err(open.error()), "the records directory is not this user's alone");
    ::chmod(dir.c_str(), 0700);

    const fs::path link = t.path() / "link.volumes";
    fs::create_directory_symlink(dir, link);
    open = v::open_records_dir(link);
    ASSERT_FALSE(open);
    EXPECT_EQ(err(open.error()), "the records path is not a directory");
    put(t.path() / "file", "x");
    open = v::open_records_dir(t.path() / "file");
    ASSERT_FALSE(open);
    EXPECT_EQ(err(open.error()), "the records path is not a directory");
    // Parents are not created.
    EXPECT_FALSE(v::open_records_dir(t.path() / "no" / "such"));
}

TEST(RecordsFiles, BoundedReadTable) {
    TempDir t;
    const fs::path r = t.path() / "r";
    EXPECT_FALSE(*v::read_bounded_record(r));  // missing
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        std::optional<std::string> error;  // nullopt: read back
    };
    const Case cases[] = {
        {"exactly 4096 bytes", std::string(4096, 'a'), 0600, std::nullopt},
        {"empty", "", 0600, std::nullopt},
        {"read-only", "x", 0400, std::nullopt},
        {"4097 bytes", std::string(4097, 'a'), 0600, "not a bounded regular file"},
        {"group readable", "x", 0640, "the record is not this user's alone"},
        {"other writable", "x", 0602, "the record is not this user's alone"},
    };
    for (const auto& c : cases) {
        fs::remove(r);
        put(r, c.content, c.mode);
        auto got = v::read_bounded_record(r);
        if (!c.error) {
            ASSERT_TRUE(got && *got) << c.what;
            EXPECT_EQ(**got, c.content) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(err(got.error()), *c.error) << c.what;
        }
    }
    fs::remove(r);
    put(r, "x");
    fs::create_hard_link(r, t.path() / "second");
    auto linked = v::read_bounded_record(r);
    ASSERT_FALSE(linked);
    EXPECT_EQ(err(linked.error()), "the record is not this user's alone");

    // A symbolic link is an error, never "missing" and never followed.
    put(t.path() / "target", "secret");
    fs::create_symlink(t.path() / "target", t.path() / "sym");
    auto sym = v::read_bounded_record(t.path() / "sym");
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().os_error(), ELOOP);

    // A FIFO neither blocks nor reads.
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
    auto fifo = v::read_bounded_record(t.path() / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(err(fifo.error()), "not a bounded regular file");
    fs::create_directory(t.path() / "d");
    EXPECT_FALSE(v::read_bounded_record(t.path() / "d"));
}

TEST(RecordsFiles, WriteReplacesAndLeavesNoTemporary) {
    TempDir t;
    const fs::path dir = t.path() / "recs";
    ASSERT_TRUE(v::open_records_dir(dir));
    ASSERT_TRUE(v::write_record_atomically(dir, "a.json", "one"));
    ASSERT_TRUE(v::write_record_atomically(dir, "a.json", "two"));
    EXPECT_EQ(**v::read_bounded_record(dir / "a.json"), "two");
    struct stat st;
    ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"a.json"});

    // A failed write (the record's place is a non-empty directory) keeps the old content elsewhere intact.
    fs::create_directories(dir / "b.json" / "x");
    EXPECT_FALSE(v::write_record_atomically(dir, "b.json", "new"));
    EXPECT_TRUE(fs::is_directory(dir / "b.json" / "x"));
    names.clear();
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_FALSE(v::write_record_atomically(dir, "../escape", "x"));
    EXPECT_FALSE(fs::exists(t.path() / "escape"));
}

TEST(RecordsFiles, ConcurrentWritersNeverShareATemporary) {
    TempDir t;
    const fs::path dir = t.path() / "recs";
    ASSERT_TRUE(v::open_records_dir(dir));
    constexpr int kWriters = 8, kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string body(1000 + w, static_cast<char>('a' + w));
            for (int i = 0; i < kRounds; ++i) {
                if (!v::write_record_atomically(dir, "r.json", body)) ++failures;
            }
        });
    }
    // A reader sees a whole record from one writer, never a mixture.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto got = v::read_bounded_record(dir / "r.json");
            if (got && *got && !(*got)->empty()) {
                const std::string& s = **got;
                EXPECT_EQ(s.size(), 1000u + static_cast<unsigned>(s[0] - 'a'));
                EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos);
            }
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(RecordsFiles, SafeRecordNames) {
    const std::string good = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(v::safe_record_name(good), good);
    for (const std::string& bad : {std::string("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"), "{" + good + "}",
                                  "urn:uuid:" + good, std::string("0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"),
                                  std::string(""), std::string("../") + good, good + "/x"}) {
        EXPECT_FALSE(v::safe_record_name(bad)) << bad;
    }
}
