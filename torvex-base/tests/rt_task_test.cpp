// Tasks, join handles, the runtime's stop, and spawn_blocking.

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "rt_test_support.hpp"
#include "torvex_base/panic.hpp"

namespace rt_test {
namespace {

using torvex_base::Error;

using TaskTest = RtTest;

TEST_F(TaskTest, JoinGivesTheValueOrTheFailure) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto value = rt::spawn(ex, []() -> Aw<int> { co_return 42; }());
        auto nothing = rt::spawn(ex, []() -> Aw<void> { co_return; }());
        auto thrower = rt::spawn(ex, []() -> Aw<std::string> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("boom");
        }());

        auto v = co_await within(value.join());
        EXPECT_TRUE(v && *v == 42);
        auto n = co_await within(nothing.join());
        EXPECT_TRUE(n.has_value());
        auto t = co_await within(thrower.join());
        EXPECT_FALSE(t.has_value());
        if (!t) {
            EXPECT_TRUE(t.error().is(rt::TaskError::Panicked));
            EXPECT_EQ(t.error().to_string(), "task panicked: boom");
        }
        // The outcome is taken once.
        auto again = co_await within(value.join());
        EXPECT_TRUE(!again && again.error().is(rt::TaskError::Joined));
    }());
}

TEST_F(TaskTest, AbortUnwindsABlockedTask) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto unwound = std::make_shared<std::atomic<bool>>(false);
        struct Flag {
            std::shared_ptr<std::atomic<bool>> f;
            ~Flag() { *f = true; }
        };
        auto h = rt::spawn(ex, [](std::shared_ptr<std::atomic<bool>> f) -> Aw<int> {
            Flag flag{f};
            co_await rt::sleep(24h);
            co_return 1;
        }(unwound));
        co_await settle();
        EXPECT_FALSE(h.is_finished());
        h.abort();
        auto r = co_await within(h.join());
        EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
        EXPECT_TRUE(unwound->load());
        EXPECT_TRUE(h.is_finished());
    }());
}

TEST_F(TaskTest, AbortAfterTheEndChangesNothing) {
    run([]() -> Aw<void> {
        auto h = rt::spawn(co_await executor(), []() -> Aw<int> { co_return 5; }());
        while (!h.is_finished()) co_await rt::sleep(1ms);
        h.abort();
        auto r = co_await within(h.join());
        EXPECT_TRUE(r && *r == 5);
    }());
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
    run([]() -> Aw<void> {
        rt::Channel<int> ch(1);
        {
            auto h = rt::spawn(co_await executor(), [](rt::Channel<int> ch) -> Aw<void> {
                co_await rt::sleep(20ms);
                (void)co_await ch.send(7);
            }(ch));
        }
        auto v = co_await within(ch.recv());
        EXPECT_TRUE(v && *v == 7);
    }());
}

// Each task has a strand of its own, also when spawned from another task:
// two tasks that both block until the other arrives must run in parallel.
TEST_F(TaskTest, TasksRunInParallel) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto meet = std::make_shared<std::latch>(2);
        auto body = [](std::shared_ptr<std::latch> l) -> Aw<bool> {
            l->count_down();
            // Deliberately blocking, bounded: a deadlock shows as false.
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!l->try_wait()) {
                if (std::chrono::steady_clock::now() > deadline) co_return false;
                std::this_thread::yield();
            }
            co_return true;
        };
        auto a = rt::spawn(ex, body(meet));
        auto b = rt::spawn(ex, body(meet));
        auto ra = co_await within(a.join());
        auto rb = co_await within(b.join());
        EXPECT_TRUE(ra && *ra);
        EXPECT_TRUE(rb && *rb);
    }());
}

TEST_F(TaskTest, BlockOnAndBlockingJoinFromPlainThreads) {
    runtime.start();
    auto h = rt::spawn(runtime.executor(), []() -> Aw<int> {
        co_await rt::sleep(5ms);
        co_return 9;
    }());
    std::future<int> other = std::async(std::launch::async, [&] {
        auto r = runtime.block_on([]() -> Aw<int> { co_return 3; }());
        return r ? *r : -1;
    });
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
    EXPECT_EQ(other.get(), 3);
}

TEST(RuntimeStop, AbortsEveryTaskAndEnds) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    runtime.start();
    rt::Channel<int> never(1);
    std::vector<rt::JoinHandle<void>> handles;
    for (int i = 0; i < 20; ++i) {
        handles.push_back(rt::spawn(runtime.executor(), [](rt::Channel<int> ch) -> Aw<void> {
            for (;;) (void)co_await ch.recv();
        }(never)));
    }
    // A detached one too.
    (void)rt::spawn(runtime.executor(), []() -> Aw<void> { co_await rt::sleep(24h); }());
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    runtime.stop();
    runtime.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "tasks did not unwind before the grace period";
    for (auto& h : handles) {
        auto r = h.blocking_join();
        EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
    }
}

// Tasks that never ran still end: their joiners learn they were aborted.
TEST(RuntimeStop, ARuntimeGoneBeforeItsTasksRanAbortsThem) {
    rt::JoinHandle<int> never_ran;
    {
        rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
        never_ran = rt::spawn(runtime.executor(), []() -> Aw<int> { co_return 1; }());
    }
    auto r = never_ran.blocking_join();
    EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
    never_ran.abort();  // harmless once the runtime is gone

    rt::Runtime stopped(rt::RuntimeOptions{.worker_threads = 1});
    stopped.start();
    stopped.stop();
    stopped.join();
    auto late = stopped.block_on([]() -> Aw<int> { co_return 2; }());
    EXPECT_TRUE(!late && late.error().is(rt::TaskError::Aborted));
}

// A task that does not unwind within the grace period is left behind, and
// whoever waits for it is told so then, not never.
TEST(RuntimeStop, ATaskLeftBehindReleasesItsJoiner) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .shutdown_grace = 100ms});
    std::atomic<bool> release{false};
    auto r = runtime.block_on([](rt::Runtime* rt_, std::atomic<bool>* release) -> Aw<int> {
        rt_->stop();
        // Deaf to the abort: holds its thread until the test lets it go.
        while (!release->load()) std::this_thread::sleep_for(5ms);
        co_return 7;
    }(&runtime, &release));
    release = true;
    EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
    runtime.join();
}

TEST(RuntimeStop, StopFromInsideATask) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto r = runtime.block_on([](rt::Runtime* rt_) -> Aw<int> {
        rt_->stop();
        co_await rt::sleep(24h);
        co_return 0;
    }(&runtime));
    EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
    runtime.join();
}

TEST_F(TaskTest, SpawnBlockingRunsOffTheRuntimeAndResumesOnIt) {
    run([]() -> Aw<void> {
        auto caller = std::this_thread::get_id();
        std::thread::id pool_thread;
        auto r = co_await within(rt::spawn_blocking([&pool_thread] {
            pool_thread = std::this_thread::get_id();
            std::this_thread::sleep_for(10ms);  // blocking, on purpose
            return std::string("done");
        }));
        EXPECT_TRUE(r && *r == "done");
        EXPECT_NE(pool_thread, caller);
        // The continuation runs on a runtime thread, not the pool's.
        EXPECT_NE(std::this_thread::get_id(), pool_thread);

        auto v = co_await within(rt::spawn_blocking([] {}));
        EXPECT_TRUE(v.has_value());

        // Data as arguments instead of captures.
        std::string word = "four";
        auto n = co_await within(rt::spawn_blocking([](std::string w, int k) { return w.size() * k; }, word, 2));
        EXPECT_TRUE(n && *n == 8u);

        auto e = co_await within(rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
        EXPECT_FALSE(e.has_value());
        if (!e) {
            EXPECT_TRUE(e.error().is(rt::TaskError::Panicked));
            EXPECT_EQ(e.error().to_string(), "task panicked: disk on fire");
        }
        // A panic's own message is the failure's text too.
        auto p = co_await within(rt::spawn_blocking([]() -> int { torvex_base::panic("the clock is off"); }));
        EXPECT_FALSE(p.has_value());
        if (!p) {
            EXPECT_TRUE(p.error().is(rt::TaskError::Panicked));
            EXPECT_EQ(p.error().to_string(), "task panicked: the clock is off");
        }
    }());
}

TEST_F(TaskTest, SpawnBlockingUsesThePoolInParallel) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        // Four calls that each wait for all four: only a pool of four threads gets through.
        auto meet = std::make_shared<std::latch>(4);
        std::vector<rt::JoinHandle<torvex_base::Result<bool, Error>>> hs;
        for (int i = 0; i < 4; ++i) {
            hs.push_back(rt::spawn(ex, rt::spawn_blocking([meet] {
                meet->count_down();
                auto deadline = std::chrono::steady_clock::now() + 20s;
                while (!meet->try_wait()) {
                    if (std::chrono::steady_clock::now() > deadline) return false;
                    std::this_thread::sleep_for(1ms);
                }
                return true;
            })));
        }
        for (auto& h : hs) {
            auto r = co_await within(h.join());
            EXPECT_TRUE(r && *r && **r);
        }
    }());
}

TEST(SpawnBlocking, WithoutAPoolIsAnError) {
    rt::asio::io_context io;
    auto h = rt::spawn(io.get_executor(), rt::spawn_blocking([] { return 1; }));
    io.run();
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(!*r && r->error().is(rt::TaskError::Aborted));
}

}  // namespace
}  // namespace rt_test

namespace rt_test {

// Callbacks of C libraries may come after the runtime has gone.
TEST(PostGate, TakesNothingOnceItsContextIsGone) {
    auto io = std::make_unique<asio::io_context>();
    rt::PostGate gate(io->get_executor());
    int ran = 0;
    EXPECT_TRUE(gate.post([&ran] { ++ran; }));
    io->run();
    EXPECT_EQ(ran, 1);
    // Work handed over but never run is dropped with the context.
    EXPECT_TRUE(gate.post([&ran] { ++ran; }));
    io.reset();
    EXPECT_FALSE(gate.post([&ran] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

}  // namespace rt_test
