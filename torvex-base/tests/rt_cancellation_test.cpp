// Cancellation reaches a task blocked in any of the runtime's waits, by every
// route (abort(), a token in a select, a select branch that loses), promptly,
// and leaves the primitive as it was: no value swallowed, no lock left held,
// no stale waiter served in place of a live one.

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using Thunk = std::function<Aw<void>()>;

// A task blocked in one primitive, and the check run once it was cancelled.
struct Blocked {
    Thunk wait;
    Thunk check;
};

struct PrimitiveCase {
    std::string name;
    std::function<Blocked(rt::asio::any_io_executor)> make;
};

// Binds a captureless coroutine lambda to shared state (passed as its
// parameter, so that it lives in the coroutine's frame).
template <class S, class F>
Thunk with(std::shared_ptr<S> s, F f) {
    return [s, f] { return f(s); };
}

Aw<void> nothing_to_check() { co_return; }

std::vector<PrimitiveCase> primitive_cases() {
    std::vector<PrimitiveCase> cases;

    cases.push_back({"ChannelRecv", [](rt::asio::any_io_executor) {
        struct S {
            rt::Channel<int> ch{1};
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->ch.recv(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           EXPECT_TRUE(s->ch.try_send(42).has_value());
                           auto v = s->ch.try_recv();
                           EXPECT_TRUE(v && *v == 42) << "the cancelled recv took the value";
                           co_return;
                       })};
    }});

    cases.push_back({"ChannelSend", [](rt::asio::any_io_executor) {
        struct S {
            rt::Channel<int> ch{1};
        };
        auto s = std::make_shared<S>();
        (void)s->ch.try_send(1);
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->ch.send(2); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           auto v = s->ch.try_recv();
                           EXPECT_TRUE(v && *v == 1);
                           EXPECT_EQ(s->ch.try_recv().error(), rt::ChannelError::Empty)
                               << "the cancelled send put its value in";
                           EXPECT_TRUE(s->ch.try_send(3).has_value());
                           co_return;
                       })};
    }});

    cases.push_back({"OneshotRecv", [](rt::asio::any_io_executor) {
        struct S {
            std::optional<rt::OneshotSender<int>> tx;
            std::optional<rt::OneshotReceiver<int>> rx;
        };
        auto s = std::make_shared<S>();
        auto pair = rt::oneshot<int>();
        s->tx.emplace(std::move(pair.first));
        s->rx.emplace(std::move(pair.second));
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->rx->recv(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           EXPECT_TRUE(std::move(*s->tx).send(5).has_value());
                           auto v = co_await within(s->rx->recv());
                           EXPECT_TRUE(v && *v == 5);
                       })};
    }});

    cases.push_back({"WatchChanged", [](rt::asio::any_io_executor) {
        struct S {
            std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> w = rt::watch<int>(0);
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->w.second.changed(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           s->w.first.send(1);
                           EXPECT_TRUE(s->w.second.has_changed());
                           EXPECT_TRUE((co_await within(s->w.second.changed())).has_value());
                           EXPECT_EQ(*s->w.second.borrow(), 1);
                       })};
    }});

    cases.push_back({"BroadcastRecv", [](rt::asio::any_io_executor) {
        struct S {
            std::pair<rt::BroadcastSender<int>, rt::BroadcastReceiver<int>> b = rt::broadcast<int>(4);
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->b.second.recv(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           EXPECT_TRUE(s->b.first.send(7).has_value());
                           auto v = s->b.second.try_recv();
                           EXPECT_TRUE(v && *v == 7) << "the cancelled recv moved the receiver on";
                           co_return;
                       })};
    }});

    cases.push_back({"MutexLock", [](rt::asio::any_io_executor) {
        struct S {
            rt::AsyncMutex m;
            std::optional<rt::MutexGuard> held;
        };
        auto s = std::make_shared<S>();
        s->held = s->m.try_lock();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { auto g = co_await s->m.lock(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           s->held.reset();
                           EXPECT_TRUE(s->m.try_lock().has_value()) << "the cancelled wait was handed the mutex";
                           co_return;
                       })};
    }});

    cases.push_back({"RwLockWrite", [](rt::asio::any_io_executor) {
        struct S {
            rt::AsyncRwLock l;
            std::optional<rt::ReadGuard> held;
        };
        auto s = std::make_shared<S>();
        s->held = s->l.try_read();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { auto g = co_await s->l.write(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           // With the writer gone from the queue, readers come in again.
                           EXPECT_TRUE(s->l.try_read().has_value());
                           s->held.reset();
                           EXPECT_TRUE(s->l.try_write().has_value());
                           co_return;
                       })};
    }});

    cases.push_back({"RwLockRead", [](rt::asio::any_io_executor) {
        struct S {
            rt::AsyncRwLock l;
            std::optional<rt::WriteGuard> held;
        };
        auto s = std::make_shared<S>();
        s->held = s->l.try_write();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { auto g = co_await s->l.read(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           s->held.reset();
                           EXPECT_TRUE(s->l.try_write().has_value()) << "the cancelled wait holds a read lock";
                           co_return;
                       })};
    }});

    cases.push_back({"Sleep", [](rt::asio::any_io_executor) {
        return Blocked{[] { return [](rt::Clock::duration d) -> Aw<void> { co_await rt::sleep(d); }(24h); },
                       nothing_to_check};
    }});

    cases.push_back({"IntervalTick", [](rt::asio::any_io_executor) {
        struct S {
            rt::Interval iv{1h, 1h};
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->iv.tick(); }),
                       nothing_to_check};
    }});

    cases.push_back({"Join", [](rt::asio::any_io_executor ex) {
        struct S {
            rt::CancellationToken release;
            rt::JoinHandle<int> task;
        };
        auto s = std::make_shared<S>();
        s->task = rt::spawn(ex, [](rt::CancellationToken t) -> Aw<int> {
            co_await t.cancelled();
            co_return 3;
        }(s->release));
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->task.join(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           s->release.cancel();
                           auto r = co_await within(s->task.join());
                           EXPECT_TRUE(r && *r == 3) << "the cancelled join took the outcome";
                       })};
    }});

    cases.push_back({"SpawnBlocking", [](rt::asio::any_io_executor) {
        struct S {
            std::atomic<bool> release{false};
            ~S() { release = true; }
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           auto job = [s] {
                               while (!s->release) std::this_thread::sleep_for(1ms);
                           };
                           (void)co_await rt::spawn_blocking(std::move(job));
                       }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           s->release = true;
                           auto r = co_await within(rt::spawn_blocking([] { return 1; }));
                           EXPECT_TRUE(r && *r == 1);
                       })};
    }});

    cases.push_back({"SignalWait", [](rt::asio::any_io_executor ex) {
        struct S {
            explicit S(rt::asio::any_io_executor ex) : signals(ex, {SIGHUP}) {}
            rt::SignalSet signals;
        };
        auto s = std::make_shared<S>(ex);
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await s->signals.wait(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           std::raise(SIGHUP);
                           auto v = co_await within(s->signals.wait());
                           EXPECT_TRUE(v && *v == SIGHUP) << "the cancelled wait took the signal";
                       })};
    }});

    cases.push_back({"TokenCancelled", [](rt::asio::any_io_executor) {
        struct S {
            rt::CancellationToken t;
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { co_await s->t.cancelled(); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           EXPECT_FALSE(s->t.is_cancelled());
                           s->t.cancel();
                           co_await within(s->t.cancelled());
                       })};
    }});

    cases.push_back({"Select", [](rt::asio::any_io_executor) {
        struct S {
            rt::Channel<int> a{1}, b{1};
        };
        auto s = std::make_shared<S>();
        return Blocked{with(s, [](std::shared_ptr<S> s) -> Aw<void> { (void)co_await rt::select(s->a.recv(), s->b.recv()); }),
                       with(s, [](std::shared_ptr<S> s) -> Aw<void> {
                           (void)s->a.try_send(1);
                           (void)s->b.try_send(2);
                           EXPECT_EQ(*s->a.try_recv(), 1);
                           EXPECT_EQ(*s->b.try_recv(), 2);
                           co_return;
                       })};
    }});

    return cases;
}

enum class Route { Abort, TokenInSelect, LosingBranch };

std::string route_name(Route r) {
    switch (r) {
        case Route::Abort: return "Abort";
        case Route::TokenInSelect: return "TokenInSelect";
        case Route::LosingBranch: return "LosingBranch";
    }
    return "?";
}

void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Route r, std::ostream* os) { *os << route_name(r); }

Aw<std::size_t> select_with_token(rt::CancellationToken token, Thunk wait) {
    auto r = co_await rt::select(token.cancelled(), wait());
    co_return r.index();
}

class Cancellation : public RtTest, public ::testing::WithParamInterface<std::tuple<PrimitiveCase, Route>> {};

TEST_P(Cancellation, StopsTheWaitAndLeavesThePrimitiveIntact) {
    auto [primitive, route] = GetParam();
    run([](PrimitiveCase primitive, Route route) -> Aw<void> {
        auto ex = co_await executor();
        Blocked blocked = primitive.make(ex);
        switch (route) {
            case Route::Abort: {
                auto h = rt::spawn(ex, blocked.wait());
                co_await settle();
                EXPECT_FALSE(h.is_finished()) << "the wait did not block";
                auto start = rt::Clock::now();
                h.abort();
                auto r = co_await within(h.join());
                EXPECT_LT(rt::Clock::now() - start, 5s);
                EXPECT_TRUE(!r && r.error().is(rt::TaskError::Aborted));
                break;
            }
            case Route::TokenInSelect: {
                rt::CancellationToken token;
                auto h = rt::spawn(ex, select_with_token(token, blocked.wait));
                co_await settle();
                EXPECT_FALSE(h.is_finished()) << "the wait did not block";
                auto start = rt::Clock::now();
                token.cancel();
                auto r = co_await within(h.join());
                EXPECT_LT(rt::Clock::now() - start, 5s);
                EXPECT_TRUE(r && *r == 0u);
                break;
            }
            case Route::LosingBranch: {
                auto r = co_await within(rt::select(blocked.wait(), rt::sleep(30ms)));
                EXPECT_EQ(r.index(), 1u);
                break;
            }
        }
        co_await within(blocked.check());
    }(primitive, route));
}

INSTANTIATE_TEST_SUITE_P(EveryWait, Cancellation,
                         ::testing::Combine(::testing::ValuesIn(primitive_cases()),
                                            ::testing::Values(Route::Abort, Route::TokenInSelect, Route::LosingBranch)),
                         [](const ::testing::TestParamInfo<Cancellation::ParamType>& info) {
                             return std::get<0>(info.param).name + "_" + route_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace rt_test
