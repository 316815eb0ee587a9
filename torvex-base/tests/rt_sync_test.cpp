// AsyncMutex and AsyncRwLock.

#include <atomic>
#include <memory>
#include <vector>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using SyncTest = RtTest;

// Tasks on several threads increment a counter with a wait in the middle of
// the critical section: only mutual exclusion keeps every increment.
TEST_F(SyncTest, MutexExcludesAcrossThreadsAndWaits) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        struct Shared {
            rt::AsyncMutex m;
            int counter = 0;
            std::atomic<int> inside{0};
            std::atomic<int> most_inside{0};
        };
        auto shared = std::make_shared<Shared>();
        std::vector<rt::JoinHandle<void>> hs;
        for (int t = 0; t < 8; ++t) {
            hs.push_back(rt::spawn(ex, [](std::shared_ptr<Shared> s) -> Aw<void> {
                for (int i = 0; i < 300; ++i) {
                    auto guard = co_await s->m.lock();
                    int now = ++s->inside;
                    if (now > s->most_inside) s->most_inside = now;
                    int v = s->counter;
                    if (i % 10 == 0) co_await rt::sleep(0ms);
                    s->counter = v + 1;
                    --s->inside;
                }
            }(shared)));
        }
        for (auto& h : hs) EXPECT_TRUE((co_await within(h.join(), 60s)).has_value());
        EXPECT_EQ(shared->counter, 8 * 300);
        EXPECT_EQ(shared->most_inside.load(), 1);
        EXPECT_TRUE(shared->m.try_lock().has_value());
    }());
}

TEST_F(SyncTest, MutexServesWaitersInArrivalOrder) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto m = std::make_shared<rt::AsyncMutex>();
        auto order = std::make_shared<rt::Channel<int>>(16);
        auto held = m->try_lock();
        EXPECT_TRUE(held.has_value());
        std::vector<rt::JoinHandle<void>> hs;
        for (int i = 0; i < 5; ++i) {
            hs.push_back(rt::spawn(ex, [](std::shared_ptr<rt::AsyncMutex> m, std::shared_ptr<rt::Channel<int>> o,
                                          int id) -> Aw<void> {
                auto g = co_await m->lock();
                (void)o->try_send(id);
            }(m, order, i)));
            // Each one parked before the next arrives.
            co_await settle();
        }
        // Nobody barges past the queue while it is being served.
        EXPECT_FALSE(m->try_lock().has_value());
        held->unlock();
        EXPECT_FALSE(held->owns_lock());
        for (auto& h : hs) (void)co_await within(h.join());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(*order->try_recv(), i);
    }());
}

TEST_F(SyncTest, GuardsReleaseOnScopeExitAndMove) {
    run([]() -> Aw<void> {
        rt::AsyncMutex m;
        {
            auto g = co_await m.lock();
            EXPECT_TRUE(g.owns_lock());
            EXPECT_FALSE(m.try_lock().has_value());
            auto moved = std::move(g);
            EXPECT_FALSE(g.owns_lock());
            EXPECT_FALSE(m.try_lock().has_value());
        }
        EXPECT_TRUE(m.try_lock().has_value());

        rt::AsyncRwLock l;
        {
            auto r1 = co_await l.read();
            auto r2 = co_await within(l.read(), 5s);  // readers share
            EXPECT_FALSE(l.try_write().has_value());
        }
        {
            auto w = co_await l.write();
            EXPECT_FALSE(l.try_read().has_value());
            EXPECT_FALSE(l.try_write().has_value());
        }
        EXPECT_TRUE(l.try_write().has_value());
        EXPECT_TRUE(l.try_read().has_value());
    }());
}

// A reader holds the lock; a writer queues; a reader arriving after the
// writer waits behind it, so a stream of readers cannot starve writers.
TEST_F(SyncTest, WaitingWriterHoldsBackLaterReaders) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto l = std::make_shared<rt::AsyncRwLock>();
        auto order = std::make_shared<rt::Channel<char>>(8);
        auto first = l->try_read();
        EXPECT_TRUE(first.has_value());
        auto writer = rt::spawn(ex, [](std::shared_ptr<rt::AsyncRwLock> l, std::shared_ptr<rt::Channel<char>> o) -> Aw<void> {
            auto w = co_await l->write();
            (void)o->try_send('w');
            co_await rt::sleep(10ms);
        }(l, order));
        // Once the writer has queued, a new reader must not get in. Until then
        // one may, so wait for the refusal rather than for a fixed time: a lock
        // that lets readers past a waiting writer never refuses.
        bool refused = false;
        for (auto deadline = rt::Clock::now() + 5s; !refused && rt::Clock::now() < deadline;) {
            refused = !l->try_read().has_value();
            if (!refused) co_await rt::sleep(2ms);
        }
        EXPECT_TRUE(refused) << "a new reader went past the waiting writer";
        auto reader = rt::spawn(ex, [](std::shared_ptr<rt::AsyncRwLock> l, std::shared_ptr<rt::Channel<char>> o) -> Aw<void> {
            auto r = co_await l->read();
            (void)o->try_send('r');
        }(l, order));
        co_await settle();
        EXPECT_EQ(order->size(), 0u);
        first->unlock();
        (void)co_await within(writer.join());
        (void)co_await within(reader.join());
        EXPECT_EQ(*order->try_recv(), 'w');
        EXPECT_EQ(*order->try_recv(), 'r');
    }());
}

// The writer at the front of the queue gives up (its select lost): the
// readers queued behind it get in at once, beside the reader holding it.
TEST_F(SyncTest, CancelledWriterLetsQueuedReadersIn) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto l = std::make_shared<rt::AsyncRwLock>();
        auto holder = l->try_read();
        rt::CancellationToken give_up;
        auto writer = rt::spawn(ex, [](std::shared_ptr<rt::AsyncRwLock> l, rt::CancellationToken t) -> Aw<bool> {
            auto r = co_await rt::select(t.cancelled(), l->write());
            co_return r.index() == 1;
        }(l, give_up));
        co_await settle();
        std::vector<rt::JoinHandle<void>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(rt::spawn(ex, [](std::shared_ptr<rt::AsyncRwLock> l) -> Aw<void> {
                auto r = co_await l->read();
            }(l)));
        }
        co_await settle();
        for (auto& r : readers) EXPECT_FALSE(r.is_finished());
        give_up.cancel();
        auto w = co_await within(writer.join());
        EXPECT_TRUE(w && !*w);
        for (auto& r : readers) EXPECT_TRUE((co_await within(r.join())).has_value());
        holder->unlock();
        EXPECT_TRUE(l->try_write().has_value());
    }());
}

// Lock waits racing cancellations on many threads: afterwards the locks are
// free, so no cancelled wait was left holding one.
TEST_F(SyncTest, LocksSurviveWaitsCancelledUnderLoad) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        struct Locks {
            rt::AsyncMutex m;
            rt::AsyncRwLock l;
        };
        auto locks = std::make_shared<Locks>();
        std::vector<rt::JoinHandle<int>> hs;
        for (int t = 0; t < 8; ++t) {
            hs.push_back(rt::spawn(ex, [](std::shared_ptr<Locks> k, int t) -> Aw<int> {
                int got = 0;
                for (int i = 0; i < 200; ++i) {
                    auto limit = std::chrono::microseconds((i * 37 + t * 11) % 300);
                    if ((i + t) % 3 == 0) {
                        auto r = co_await rt::select(k->l.write(), rt::sleep(limit));
                        if (r.index() == 0) ++got;
                    } else if ((i + t) % 3 == 1) {
                        auto r = co_await rt::select(k->l.read(), rt::sleep(limit));
                        if (r.index() == 0) ++got;
                    } else {
                        auto r = co_await rt::select(rt::sleep(limit), k->m.lock());
                        if (r.index() == 1) {
                            ++got;
                            co_await rt::sleep(50us);
                        }
                    }
                }
                co_return got;
            }(locks, t)));
        }
        int total = 0;
        for (auto& h : hs) {
            auto r = co_await within(h.join(), 60s);
            EXPECT_TRUE(r.has_value());
            if (r) total += *r;
        }
        EXPECT_GT(total, 0);
        EXPECT_TRUE(locks->m.try_lock().has_value());
        EXPECT_TRUE(locks->l.try_write().has_value());
    }());
}

}  // namespace
}  // namespace rt_test
