#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_in_child.hpp"

#include "torvex_base/files.hpp"

namespace tb = torvex_base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& p, const std::string& content, mode_t mode) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using torvex_base_tests::run_in_child;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "torvex-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// ---- the atomic writer --------------------------------------------------------

TEST_F(FilesTest, TemporaryNameRuleAndTheWriterUsesIt) {
    struct Case {
        const char* target;
        const char* temp;
    };
    const Case cases[] = {
        {"compute-state.json", "compute-state.tmp"},
        {"local-policy.json", "local-policy.tmp"},
        {"archive.tar.gz", "archive.tar.tmp"},
        {"agent", "agent.tmp"},
        {".torvex-update-check-4242", ".torvex-update-check-4242.tmp"},
        {".hidden.conf", ".hidden.tmp"},
        {"trailing.", "trailing.tmp"},
        {"conf.d/agent", "conf.d/agent.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(tb::atomic_write_temp_path(c.target), fs::path(c.temp));

        // The writer must go through exactly that name: a stale file planted
        // there is gone afterwards and nothing else is left behind.
        const fs::path sub = dir_ / std::to_string(&c - cases);
        const fs::path target = sub / c.target;
        const fs::path temp = sub / c.temp;
        fs::create_directories(target.parent_path());
        put_file(temp, "stale leftover of a crashed writer", 0644);
        ASSERT_TRUE(tb::write_file_atomically(target, "new", 0600));
        EXPECT_EQ(read_all(target), "new");
        EXPECT_FALSE(exists_no_follow(temp));
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{target.filename().string()});
    }
}

TEST_F(FilesTest, FinalModeIsExactlyTheRequestedOneWhateverTheUmask) {
    struct Case {
        mode_t umask;
        std::uint32_t mode;
    };
    const Case cases[] = {{022, 0755}, {022, 0600}, {077, 0755}, {077, 0640}, {0777, 0600}, {000, 0600}, {000, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
        const fs::path target = dir_ / "state.json";
        put_file(target, "old content that is longer", 0666);
        {
            ScopedUmask mask(c.umask);
            ASSERT_TRUE(tb::write_file_atomically(target, "fresh", c.mode));
        }
        EXPECT_EQ(read_all(target), "fresh");
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_FALSE(exists_no_follow(dir_ / "state.tmp"));
    }
}

TEST_F(FilesTest, EmptyContentGivesEmptyFileWithMode) {
    const fs::path target = dir_ / "empty.json";
    put_file(target, "something", 0644);
    ASSERT_TRUE(tb::write_file_atomically(target, "", 0600));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FilesTest, CreatesAMissingDirectoryChain) {
    const fs::path target = dir_ / "a" / "b" / "c" / "compute-state.json";
    ASSERT_TRUE(tb::write_file_atomically(target, "{\"v\":1}", 0600));
    EXPECT_EQ(read_all(target), "{\"v\":1}");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"compute-state.json"});

    // A regular file where a directory must go stops the write and stays as it was.
    put_file(dir_ / "plain", "not a directory", 0600);
    auto blocked = tb::write_file_atomically(dir_ / "plain" / "x" / "y.json", "z", 0600);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().os_error().has_value());
    EXPECT_EQ(read_all(dir_ / "plain"), "not a directory");
}

TEST_F(FilesTest, BareFileNameIsWrittenInTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    auto st = tb::write_file_atomically("agent", "binary", 0755);
    fs::current_path(before);
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(read_all(dir_ / "agent"), "binary");
    EXPECT_EQ(mode_of(dir_ / "agent"), 0755u);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"agent"});
}

TEST_F(FilesTest, FailedRenameLeavesTargetUnchangedAndNoTemporary) {
    const fs::path target = dir_ / "compute-state.json";
    fs::create_directory(target);
    put_file(target / "inside", "keep me", 0600);

    auto st = tb::write_file_atomically(target, "new content", 0600);
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().os_error().has_value());
    // The OS error comes back as it is, without added text.
    EXPECT_EQ(st.error().to_string(), tb::Error::from_errno(*st.error().os_error()).to_string());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_all(target / "inside"), "keep me");
    EXPECT_FALSE(exists_no_follow(dir_ / "compute-state.tmp"));
}

TEST_F(FilesTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
    const fs::path target = dir_ / "local-policy.json";
    put_file(target, "old policy", 0600);
    // A file-size limit makes the write stop part-way (a short write, then EFBIG).
    int code = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 100;
        auto st = tb::write_file_atomically(target, std::string(5000, 'x'), 0600);
        if (st) return 101;
        return st.error().os_error().value_or(102);
    });
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(read_all(target), "old policy");
    EXPECT_FALSE(exists_no_follow(dir_ / "local-policy.tmp"));
}

TEST_F(FilesTest, StaleTemporaryNeverBlocksAWriteNorIsWrittenThrough) {
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    const fs::path victim = outside / "victim.txt";
    put_file(victim, "must stay", 0644);

    enum class Stale { RegularFile, LinkToAFile, DanglingLink };
    for (Stale kind : {Stale::RegularFile, Stale::LinkToAFile, Stale::DanglingLink}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const fs::path sub = dir_ / ("case" + std::to_string(static_cast<int>(kind)));
        fs::create_directory(sub);
        const fs::path target = sub / "local-policy.json";
        const fs::path temp = sub / "local-policy.tmp";
        put_file(target, "old", 0600);
        switch (kind) {
            case Stale::RegularFile: put_file(temp, "a much longer half-written leftover", 0777); break;
            case Stale::LinkToAFile: fs::create_symlink(victim, temp); break;
            case Stale::DanglingLink: fs::create_symlink(outside / "nothing-here", temp); break;
        }
        ASSERT_TRUE(tb::write_file_atomically(target, "new", 0600));
        EXPECT_EQ(read_all(target), "new");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_FALSE(exists_no_follow(temp));
    }
    EXPECT_EQ(read_all(victim), "must stay");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim.txt"});
}

TEST_F(FilesTest, SymlinkAtTargetIsReplacedNotWrittenThrough) {
    const fs::path victim = dir_ / "victim.txt";
    put_file(victim, "must stay", 0644);
    const fs::path target = dir_ / "prefs.json";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(tb::write_file_atomically(target, "prefs", 0600));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_all(target), "prefs");
    EXPECT_EQ(read_all(victim), "must stay");
}

TEST_F(FilesTest, TargetNamedLikeItsOwnTemporaryIsRefused) {
    const fs::path target = dir_ / "notes.tmp";
    put_file(target, "old", 0600);
    auto st = tb::write_file_atomically(target, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_error(), EINVAL);
    EXPECT_EQ(read_all(target), "old");
}

// A writer killed at random moments (SIGKILL: no clean-up of any kind) must
// always leave the complete old or the complete new file with the requested
// mode, and the temporary it leaves behind must not block the next writer.
TEST_F(FilesTest, KilledWriterLeavesOldOrNewContentNeverAPart) {
    const std::string first(96 * 1024, 'a');
    std::string second;
    for (int i = 0; second.size() < 200 * 1024; ++i) second += "line " + std::to_string(i) + "\n";

    struct Case {
        mode_t umask;
        std::uint32_t mode;
    };
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 6000);
    int kills_with_temporary = 0;

    for (const Case c : {Case{077, 0640}, Case{000, 0600}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
        const fs::path target = dir_ / ("umask" + std::to_string(c.umask)) / "compute-state.json";
        const fs::path temp = target.parent_path() / "compute-state.tmp";
        ASSERT_TRUE(tb::write_file_atomically(target, first, c.mode));

        for (int round = 0; round < 60; ++round) {
            // The writer says when its first write is done, so the kill lands
            // among writes however slowly the child starts (a sanitizer build
            // forks slowly).
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(ready[0]);
                ::umask(c.umask);
                for (unsigned n = 0;; ++n) {
                    if (!tb::write_file_atomically(target, (n % 2) ? first : second, c.mode)) ::_exit(3);
                    if (n == 0 && (::write(ready[1], "r", 1) != 1 || ::close(ready[1]) != 0)) ::_exit(4);
                }
            }
            ::close(ready[1]);
            char r = 0;
            ASSERT_EQ(::read(ready[0], &r, 1), 1);
            ::close(ready[0]);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

            if (exists_no_follow(temp)) ++kills_with_temporary;
            const std::string seen = read_all(target);
            ASSERT_TRUE(seen == first || seen == second) << "round " << round << ": torn file of " << seen.size()
                                                         << " bytes";
            ASSERT_EQ(mode_of(target), c.mode) << "round " << round;
        }
        ASSERT_TRUE(tb::write_file_atomically(target, "done", c.mode));
        EXPECT_EQ(read_all(target), "done");
        EXPECT_FALSE(exists_no_follow(temp));
    }
    // Some kills must have hit a write in progress, or the test proved nothing.
    EXPECT_GT(kills_with_temporary, 0);
}

// ---- the bounded record reader ------------------------------------------------

TEST_F(FilesTest, ReadsOwnerOnlyRecordsUpToTheBound) {
    struct Case {
        std::size_t size;
        mode_t mode;
    };
    for (const Case c : {Case{0, 0600}, Case{1, 0600}, Case{4096, 0600}, Case{17, 0400}, Case{17, 0700}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, mode " << std::oct << c.mode);
        const fs::path p = dir_ / "record.json";
        std::string content;
        for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>('0' + i % 10);
        put_file(p, content, c.mode);
        auto r = tb::read_bounded_record(p);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value()) << "an existing record read as missing";
        EXPECT_EQ(**r, content);
        fs::remove(p);
    }
}

TEST_F(FilesTest, MissingRecordIsNotAnError) {
    auto r = tb::read_bounded_record(dir_ / "absent.json");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    auto deeper = tb::read_bounded_record(dir_ / "no-dir" / "absent.json");
    ASSERT_TRUE(deeper);
    EXPECT_FALSE(deeper->has_value());
}

TEST_F(FilesTest, RefusesEveryFileThatIsNotABoundedOwnerOnlyRecord) {
    const fs::path good = dir_ / "good.json";
    put_file(good, "{}", 0600);

    struct Case {
        const char* what;
        std::function<fs::path()> make;
        std::optional<tb::FileError> code;  // else an OS error
        int errnum = 0;
    };
    const bool root = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"symlink to a good record", [&] { fs::path p = dir_ / "link"; fs::create_symlink(good, p); return p; },
         std::nullopt, ELOOP},
        {"dangling symlink", [&] { fs::path p = dir_ / "dangling"; fs::create_symlink(dir_ / "none", p); return p; },
         std::nullopt, ELOOP},
        {"directory", [&] { fs::path p = dir_ / "subdir"; fs::create_directory(p); ::chmod(p.c_str(), 0700); return p; },
         tb::FileError::NotBoundedRegularFile},
        {"character device", [] { return fs::path("/dev/null"); }, tb::FileError::NotBoundedRegularFile},
        {"4097 bytes", [&] { fs::path p = dir_ / "big"; put_file(p, std::string(4097, 'x'), 0600); return p; },
         tb::FileError::NotBoundedRegularFile},
        {"mode 0640", [&] { fs::path p = dir_ / "m640"; put_file(p, "{}", 0640); return p; },
         tb::FileError::RecordNotOwnersAlone},
        {"mode 0602", [&] { fs::path p = dir_ / "m602"; put_file(p, "{}", 0602); return p; },
         tb::FileError::RecordNotOwnersAlone},
        {"mode 0610", [&] { fs::path p = dir_ / "m610"; put_file(p, "{}", 0610); return p; },
         tb::FileError::RecordNotOwnersAlone},
        {"second hard link", [&] {
             fs::path p = dir_ / "linked";
             put_file(p, "{}", 0600);
             fs::create_hard_link(p, dir_ / "linked-again");
             return p;
         },
         tb::FileError::RecordNotOwnersAlone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = tb::read_bounded_record(c.make());
        ASSERT_FALSE(r) << "accepted";
        if (c.code) {
            EXPECT_TRUE(r.error().is(*c.code)) << r.error().to_string();
            EXPECT_EQ(r.error().to_string(), tb::error_text(*c.code));
        } else {
            EXPECT_EQ(r.error().os_error(), c.errnum) << r.error().to_string();
        }
    }

    if (!root) GTEST_SKIP() << "the foreign-owner case needs root to chown";
    const fs::path foreign = dir_ / "foreign.json";
    put_file(foreign, "{}", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = tb::read_bounded_record(foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the record is not this user's alone");
}

TEST_F(FilesTest, FifoIsRefusedWithoutBlocking) {
    const fs::path fifo = dir_ / "record.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child, so a reader that blocks on the FIFO shows up as a time-out.
    int code = run_in_child([&] {
        auto r = tb::read_bounded_record(fifo);
        return (!r && r.error().is(tb::FileError::NotBoundedRegularFile)) ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << (code == -1 ? "the read blocked on the FIFO" : "the FIFO was not refused");
}

TEST_F(FilesTest, SmallerBoundIsHonoured) {
    const fs::path p = dir_ / "r";
    put_file(p, "0123456789", 0600);
    auto fits = tb::read_bounded_record(p, 10);
    ASSERT_TRUE(fits && fits->has_value());
    EXPECT_EQ(**fits, "0123456789");
    auto over = tb::read_bounded_record(p, 9);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(tb::FileError::NotBoundedRegularFile));
}

// /proc/self/environ is a regular file, 0400, ours, with a size of 0 that lies:
// exactly the file that grows between the size check and the read.
TEST_F(FilesTest, RecordThatOutgrowsItsSizeIsRefused) {
    const fs::path environ_file = "/proc/self/environ";
    struct stat st;
    if (::stat(environ_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
        (st.st_mode & 077) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        read_all(environ_file).size() < 2) {
        GTEST_SKIP() << "this system's /proc/self/environ is not the growing file the test needs";
    }
    auto r = tb::read_bounded_record(environ_file, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the record grew while read");
}

}  // namespace
