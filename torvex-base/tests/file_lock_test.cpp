/*
 * Checks an exclusive file lock between processes, between two opens in one process, and for tasks
 * that wait for it. try_lock_exclusive has three outcomes: an error, an empty optional when the
 * lock is held elsewhere, or a lock object that keeps the lock until it is destroyed. A child
 * process can report only a number, so try_lock_code maps these outcomes to codes for
 * run_in_child. lock_exclusive is the awaitable form and needs a running loop or Runtime.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run_in_child.hpp"

#include "torvex_base/file_lock.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/rt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tb = torvex_base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using torvex_base_tests::run_in_child;

constexpr int kTaken = 0;
constexpr int kHeldElsewhere = 10;
// Distinct from kHeldElsewhere, so an error in the child cannot pass for a held lock.
constexpr int kFailed = 20;

// The lock object dies on return, so kTaken means the lock could be taken, not that it is still
// held afterwards.
int try_lock_code(const fs::path& path) {
    auto r = tb::FileLock::try_lock_exclusive(path);
    if (!r) return kFailed;
    return r->has_value() ? kTaken : kHeldElsewhere;
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string, and
        // it holds the real path afterwards.
        std::string tmpl = (fs::temp_directory_path() / "torvex-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        lock_path_ = dir_ / "0190b1a2-0000-7000-8000-000000000001.lock";
    }
    void TearDown() override {
        // The error_code overload does not throw, so a failed clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path lock_path_;
};

TEST_F(FileLockTest, AnotherProcessCannotTakeAHeldLockUntilItIsReleased) {
    // With a fixed mask of 022, the mode 0600 checked below must come from the lock code itself; a
    // stricter mask in the environment could produce it by accident. The mask belongs to the whole
    // process, so it is put back at once.
    const mode_t old_mask = ::umask(022);
    auto held = tb::FileLock::try_lock_exclusive(lock_path_);
    ::umask(old_mask);
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_TRUE(held->has_value());

    struct stat st;
    ASSERT_EQ(::lstat(lock_path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(run_in_child([&] { return try_lock_code(lock_path_); }), kHeldElsewhere);

    held->reset();
    // The file must outlive the lock. If a release deleted it, one process could hold the old file
    // while another locks a new one under the same name.
    EXPECT_TRUE(fs::is_regular_file(lock_path_)) << "releasing removed the lock file";
    EXPECT_EQ(run_in_child([&] { return try_lock_code(lock_path_); }), kTaken);
    EXPECT_TRUE(fs::is_regular_file(lock_path_)) << "the child's release removed the lock file";
}

// Conflicts must also arise within one process, so the lock has to belong to the open file.
// Classic fcntl record locks belong to the process and would let the second open succeed.
TEST_F(FileLockTest, AnotherOpenInThisProcessCannotTakeIt) {
    auto first = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(first && first->has_value());

    // A move hands the lock over; the moved-from object must not release it.
    std::optional<tb::FileLock> moved(std::move(**first));
    // Destroys the moved-from object while moved still holds the lock, so the next attempt must
    // find it taken.
    first->reset();
    auto second = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value()) << "a second open file took a held lock";

    moved.reset();
    auto third = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

TEST_F(FileLockTest, ReleaseHoldsEvenWhenAForkedChildInheritedTheDescriptor) {
    auto held = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(held && held->has_value());
    // The child shares the locked open file; closing our copy alone would leave it locked.
    pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    held->reset();
    // The sleeper is still alive with its inherited descriptor open, so success here shows that
    // the release unlocks explicitly and does not rely on the last close.
    EXPECT_EQ(run_in_child([&] { return try_lock_code(lock_path_); }), kTaken);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

tb::rt::asio::awaitable<tb::Result<tb::FileLock>> wait_for_lock(fs::path path) {
    return tb::FileLock::lock_exclusive(std::move(path));
}

// The optional makes the result default-constructible: co_spawn completes with an exception
// pointer and a value, and needs some value to pass when the coroutine throws.
tb::rt::asio::awaitable<std::optional<tb::Result<tb::FileLock>>> lock_once(fs::path path) {
    co_return co_await tb::FileLock::lock_exclusive(std::move(path));
}

// Runs lock_exclusive to its end on a loop of its own (for forked children).
tb::Result<tb::FileLock> lock_on_own_loop(const fs::path& path) {
    tb::rt::asio::io_context io;
    auto f = tb::rt::asio::co_spawn(io, lock_once(path), tb::rt::asio::use_future);
    // run() returns once the coroutine has ended and no work is left, so get() finds its value
    // ready.
    io.run();
    return std::move(*f.get());
}

TEST_F(FileLockTest, WaitingLockIsTakenOnceTheHolderLetsGo) {
    auto held = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(held && held->has_value());

    tb::rt::Runtime runtime;
    runtime.start();
    auto waiter = tb::rt::spawn(runtime.executor(), wait_for_lock(lock_path_));
    // Gives the task time to start and meet the held lock; without the pause, the check below
    // could pass before the task had run at all.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(waiter.is_finished()) << "the lock did not wait for the holder";
    held->reset();

    auto taken = waiter.blocking_join();
    // Two layers are checked: the outer result says the task ran to its end, the inner one that
    // the lock was taken.
    ASSERT_TRUE(taken) << taken.error().to_string();
    ASSERT_TRUE(*taken) << taken->error().to_string();
    EXPECT_EQ(run_in_child([&] { return try_lock_code(lock_path_); }), kHeldElsewhere);
    EXPECT_TRUE(fs::is_regular_file(lock_path_));
}

// Waiting for a held lock is a wait like any other: aborting the waiting task
// ends it at once, leaves nothing running that could take the lock later, and
// lets the runtime stop.
TEST_F(FileLockTest, WaitingForAHeldLockIsCancellable) {
    auto held = tb::FileLock::try_lock_exclusive(lock_path_);
    ASSERT_TRUE(held && held->has_value());

    // Held by pointer, because ownership later passes to the thread that stops the runtime.
    auto runtime = std::make_unique<tb::rt::Runtime>();
    runtime->start();
    auto waiter = tb::rt::spawn(runtime->executor(), wait_for_lock(lock_path_));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(waiter.is_finished()) << "the lock was taken while held";

    const auto aborted_at = std::chrono::steady_clock::now();
    waiter.abort();
    auto outcome = waiter.blocking_join();
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 1s);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(tb::rt::TaskError::Aborted)) << outcome.error().to_string();

    // Nothing holds the runtime up when it stops, though the lock is still held.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Stopping runs on its own thread so that a join that hangs shows up as a missed deadline and
    // not as a stuck test. The thread owns the runtime and deletes it; the flag is shared, so both
    // sides can use it.
    std::thread stopper([rt = runtime.release(), stopped] {
        rt->stop();
        rt->join();
        *stopped = true;
        delete rt;
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!*stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stopped->load()) << "the runtime's join waits for the blocked lock";

    // Nothing of the aborted wait is left to take the lock once it is free.
    held->reset();
    // Joined only after the lock is released, so a runtime that was wrongly waiting for the lock
    // can still finish and the test can end.
    stopper.join();
    // Leaves time for a leftover attempt to grab the free lock before the child tries it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run_in_child([&] { return try_lock_code(lock_path_); }), kTaken);
}

TEST_F(FileLockTest, RefusesWhatIsNotARegularLockFile) {
    // Opening a FIFO for writing alone blocks until a reader appears, which is why the attempts
    // below run in a child.
    const fs::path fifo = dir_ / "fifo.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path target = dir_ / "target";
    { std::ofstream(target) << "x"; }
    const fs::path link = dir_ / "link.lock";
    fs::create_symlink(target, link);
    const fs::path directory = dir_ / "dir.lock";
    fs::create_directory(directory);

    struct Case {
        const char* what;
        fs::path path;
        std::optional<int> errnum;  // else "the lock is not a regular file"
    };
    const Case cases[] = {
        {"FIFO", fifo, std::nullopt},
        {"device", "/dev/null", std::nullopt},
        {"symlink", link, ELOOP},
        {"directory", directory, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In a child, so an open that blocks shows up as a time-out.
        int code = run_in_child([&] {
            // The trying and the waiting form must refuse the path alike. The waiting one gets its
            // own loop, as a forked child has only the thread that called fork.
            auto tried = tb::FileLock::try_lock_exclusive(c.path);
            auto waited = lock_on_own_loop(c.path);
            // The child's codes: 1 means a lock was granted, 2 that the error was not the expected
            // one, 0 that both forms refused correctly.
            if (tried || waited) return 1;
            for (const tb::Error* e : {&tried.error(), &waited.error()}) {
                if (c.errnum ? e->os_error() != c.errnum
                             : e->to_string() != "the lock is not a regular file" ||
                                   !e->is(tb::FileError::LockNotRegularFile))
                    return 2;
            }
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
    // The refused attempt must not have replaced the link or followed it to disturb its target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(target));
}

}  // namespace
