/*
 * Checks the process, temporary-directory, port, environment and waiting helpers against the real
 * operating system, with small shell commands and raw sockets in place of mocks. A child reports
 * back through its log, a pipe or a file in a TempDir, and the test polls with wait_until where
 * the moment of an event is not fixed. Pids are copied out before their owner is destroyed, so
 * that pid_gone can look at the process afterwards. Cases that change the test's own environment
 * put it back, since the tests may share one process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pid_gone.hpp"

#include "torvex_testenv/net.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

// An unreadable or missing file gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using torvex_testenv_tests::pid_gone;

// The pid a shell wrote to `file`, once it has.
pid_t read_pid_file(const std::filesystem::path& file) {
    pid_t pid = 0;
    // The shell creates the file before it writes the number, so an open that finds no digits
    // counts as not ready and is tried again. If 30 seconds pass without a number, pid is still 0,
    // which callers must check before they use it: kill() and getpgid() give pid 0 a meaning of
    // its own.
    tt::wait_until(
        [&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> pid);
        },
        30s);
    return pid;
}

}  // namespace

TEST(TempDir, IsPrivateUniqueAndRemovedWithItsContents) {
    std::filesystem::path kept;
    {
        tt::TempDir a("core");
        tt::TempDir b("core");
        EXPECT_NE(a.path(), b.path());
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A Unix socket path has 108 bytes on Linux. A directory of at most 63 characters leaves
        // 45 of them for the separator, the socket's name and the terminator.
        EXPECT_LT(a.path().native().size(), 64u);

        // A read-only directory with a file inside must not stop the removal.
        auto sub = a.make_dir("x/locked");
        // The file has to be written before the chmod: mode 0500 lets the owner list and enter the
        // directory, but not create or unlink entries in it.
        a.write_file("x/locked/f", "data");
        ::chmod(sub.c_str(), 0500);
        EXPECT_EQ(read_file(a / "x/locked/f"), "data");
        kept = a.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, MovedFromDoesNotRemove) {
    std::optional<tt::TempDir> outer;
    std::filesystem::path p;
    {
        tt::TempDir inner("move");
        p = inner.path();
        // The moved-from inner is destroyed at the closing brace while outer still owns the
        // directory. The path must survive that, and go when outer is reset.
        outer.emplace(std::move(inner));
    }
    EXPECT_TRUE(std::filesystem::exists(p));
    outer.reset();
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(FreeLoopbackPort, GivesDistinctBindablePorts) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 50; ++i) {
        auto port = tt::free_loopback_port();
        EXPECT_GT(port, 0);
        // insert().second is false for a number already in the set, so one repeat among the 50
        // calls fails here.
        EXPECT_TRUE(seen.insert(port).second) << "port repeated: " << port;
    }
    auto port = tt::free_loopback_port();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR is set, so the bind also shows that the helper left no socket of its own
    // holding the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

TEST(ChildProcess, PassesArgsEnvCwdAndLogsOutput) {
    tt::TempDir dir("proc");
    ::setenv("TORVEX_TESTENV_UNSET_ME", "present", 1);
    tt::ProcessOptions o;
    // The "sh" after the script becomes $0, which makes "one two" $1; it prints as one argument
    // only if the space survived without splitting. The variable set in this process must print as
    // "gone", because a nullopt entry removes an inherited variable instead of setting it to empty
    // text.
    o.argv = {"sh", "-c", "echo \"arg=$1 var=$V unset=${TORVEX_TESTENV_UNSET_ME:-gone} cwd=$(pwd)\"; echo err >&2", "sh",
              "one two"};
    o.env["V"] = "value";
    o.env["TORVEX_TESTENV_UNSET_ME"] = std::nullopt;
    o.cwd = dir.make_dir("work");
    o.log = dir / "log";
    tt::ChildProcess p(o);
    auto status = p.wait_exit(30s);
    ::unsetenv("TORVEX_TESTENV_UNSET_ME");
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(p.running());
    // One log takes both streams, so the stderr line is expected after the stdout line.
    EXPECT_EQ(read_file(dir / "log"), "arg=one two var=value unset=gone cwd=" + (dir / "work").string() + "\nerr\n");
}

TEST(ChildProcess, FeedsStdinAndKeepsOnlyTheNamedDescriptors) {
    tt::TempDir dir("proc");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec, not kept: must not leak
    tt::ProcessOptions o;
    o.argv = {"sh", "-c",
              "read line; echo \"got $line\" >&" + std::to_string(fds[1]) + "; [ -e /proc/self/fd/" +
                  std::to_string(stray) + " ] && echo leaked"};
    o.stdin_data = "secret\n";
    // The write end was created close-on-exec, so the child has it only by being named here. It
    // must also keep its number, because the script has that number written into it.
    o.keep_fds = {fds[1]};
    o.log = dir / "log";
    tt::ChildProcess p(o);
    ::close(fds[1]);
    ::close(stray);
    char buf[64] = {};
    // The parent's copy of the write end is closed by now, so a child that exits without writing
    // ends this read with 0 instead of leaving it blocked.
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf), "got secret\n");
    // Only the fact of exiting is checked: when nothing leaked, the script's last test is false
    // and the shell exits with a non-zero status.
    ASSERT_TRUE(p.wait_exit(30s));
    EXPECT_EQ(read_file(dir / "log"), "");
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
    tt::ProcessOptions o;
    o.argv = {"torvex-no-such-program"};
    // The failure has to come from the constructor, not as an exit status later. The three cases
    // are a bare name not found, an absolute path that does not exist, and a valid program with a
    // missing working directory.
    EXPECT_THROW(tt::ChildProcess{o}, std::system_error);
    o.argv = {"/nonexistent/bin/x"};
    EXPECT_THROW(tt::ChildProcess{o}, std::system_error);
    o.argv = {"true"};
    o.cwd = "/nonexistent-dir";
    EXPECT_THROW(tt::ChildProcess{o}, std::system_error);
}

TEST(ChildProcess, DestructorStopsTheWholeGroup) {
    tt::TempDir dir("proc");
    pid_t leader = 0;
    pid_t grandchild = 0;
    {
        tt::ProcessOptions o;
        // The final wait keeps the shell alive as group leader while sleep runs in the background,
        // so there are two processes to stop.
        o.argv = {"sh", "-c", "sleep 1000 & echo $! > " + (dir / "pid").string() + "; wait"};
        tt::ChildProcess p(o);
        leader = p.pid();
        grandchild = read_pid_file(dir / "pid");
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(p.running());
        EXPECT_EQ(::getpgid(grandchild), leader);
    }
    // kill(pid, 0) still succeeds for a zombie, so this holds at once only if the destructor has
    // also reaped the leader.
    EXPECT_TRUE(pid_gone(leader));
    // The grandchild was reparented away from us; it may take a moment to be reaped.
    EXPECT_TRUE(tt::wait_until([&] { return pid_gone(grandchild); }, 30s));
}

TEST(ChildProcess, KillsAfterTheGraceWhenTermIsIgnored) {
    tt::TempDir dir("proc");
    tt::ProcessOptions o;
    // The ready file is touched after the trap is set. Without that order, stop() could send TERM
    // while the shell would still die of it. Ignored signals stay ignored across exec, so the
    // inner sleep is not ended by TERM either.
    o.argv = {"sh", "-c", "trap '' TERM; touch " + (dir / "ready").string() + "; while :; do sleep 1; done"};
    tt::ChildProcess p(o);
    ASSERT_TRUE(tt::wait_until([&] { return std::filesystem::exists(dir / "ready"); }, 30s));
    auto start = std::chrono::steady_clock::now();
    int status = p.stop(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << tt::describe_wait_status(status);
    EXPECT_TRUE(pid_gone(p.pid()));
    // Stopping a process that has already ended gives the stored status again.
    EXPECT_EQ(p.stop(), status);
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
    std::optional<tt::ChildProcess> p;
    std::thread([&] {
        tt::ProcessOptions o;
        o.argv = {"sleep", "1000"};
        p.emplace(o);
    }).join();
    // On Linux a parent-death signal follows the thread that forked, not the whole process. The
    // pause leaves time for such a signal to arrive after the thread has ended.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(p->running());
}

// A test process that dies without running destructors (a crash, a timeout
// kill) must not leave its services running.
TEST(ChildProcessDeathTest, DiesWithTheTestProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style runs this test again from the top in a fresh
    // process, which must write where this one reads: it finds the path in
    // the environment it inherits.
    constexpr const char* var = "TORVEX_TESTENV_DEATH_PID_FILE";
    std::optional<tt::TempDir> dir;
    std::filesystem::path pid_file;
    if (const char* inherited = std::getenv(var)) {
        pid_file = inherited;
    } else {
        dir.emplace("proc");
        pid_file = *dir / "pid";
        ::setenv(var, pid_file.c_str(), 1);
    }
    auto leak_a_child_and_exit = [&] {
        tt::ProcessOptions o;
        o.argv = {"sleep", "1000"};
        auto* leaked = new tt::ChildProcess(o);
        // The temporary stream is closed at the end of this statement, so the pid is in the file
        // before _Exit, which flushes and destroys nothing.
        std::ofstream(pid_file) << leaked->pid();
        std::_Exit(3);
    };
    EXPECT_EXIT(leak_a_child_and_exit(),
        ::testing::ExitedWithCode(3), "");
    ::unsetenv(var);
    pid_t pid = read_pid_file(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(tt::wait_until([&] { return pid_gone(pid); }, 30s));
}

TEST(RunCommand, SeparatesOutputAndReportsStatus) {
    auto r = tt::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    tt::ProcessOptions o;
    o.argv = {"cat"};
    o.stdin_data = "through stdin";
    // cat ends at end of file, so a successful result also shows that stdin is closed once the
    // data is written.
    auto c = tt::run_command(o);
    EXPECT_TRUE(c.ok()) << c.describe();
    EXPECT_EQ(c.out, "through stdin");
}

TEST(RunCommand, KillsACommandThatOverrunsItsTimeout) {
    auto start = std::chrono::steady_clock::now();
    auto r = tt::run_command({"sh", "-c", "echo started; sleep 1000"}, {}, 500ms);
    // The 20 seconds leave slack for a slow machine, yet lie far below the 1000 the command would
    // take. Output from before the kill is kept, and exit_code() is -1.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code(), -1);
    EXPECT_EQ(r.out, "started\n");
}

TEST(ScopedEnv, RestoresPreviousValues) {
    ::setenv("TORVEX_TESTENV_A", "old", 1);
    ::unsetenv("TORVEX_TESTENV_B");
    {
        // One variable existed before and the other did not, so the scope's end must restore a
        // value in one case and unset the name in the other.
        tt::ScopedEnv env({{"TORVEX_TESTENV_A", "new"}, {"TORVEX_TESTENV_B", "b"}});
        EXPECT_STREQ(std::getenv("TORVEX_TESTENV_A"), "new");
        EXPECT_STREQ(std::getenv("TORVEX_TESTENV_B"), "b");
    }
    EXPECT_STREQ(std::getenv("TORVEX_TESTENV_A"), "old");
    EXPECT_EQ(std::getenv("TORVEX_TESTENV_B"), nullptr);
    ::unsetenv("TORVEX_TESTENV_A");
}

TEST(Wait, UntilReturnsAsSoonAsTrueAndFalseAfterTimeout) {
    int calls = 0;
    // The condition is true on the third call alone; one more call after success would make it
    // false again and leave calls at 4.
    EXPECT_TRUE(tt::wait_until([&] { return ++calls == 3; }, 30s, 1ms));
    EXPECT_EQ(calls, 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tt::wait_until([] { return false; }, 100ms, 10ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Wait, ForTcpAndUnixSocketNeedAListener) {
    auto port = tt::free_loopback_port();
    EXPECT_FALSE(tt::wait_for_tcp(port, 50ms));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Nothing calls accept(): the kernel completes connections into the listen backlog, which is
    // enough for the probe.
    EXPECT_TRUE(tt::wait_for_tcp(port, 5s));
    ::close(fd);

    tt::TempDir dir("wait");
    auto path = dir / "sock";
    int ufd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un uaddr{};
    uaddr.sun_family = AF_UNIX;
    std::strcpy(uaddr.sun_path, path.c_str());
    ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&uaddr), sizeof uaddr), 0);
    // Bound but not listening: the file exists, yet nobody answers.
    EXPECT_FALSE(tt::wait_for_unix_socket(path, 50ms));
    ASSERT_EQ(::listen(ufd, 4), 0);
    EXPECT_TRUE(tt::wait_for_unix_socket(path, 5s));
    ::close(ufd);
}
