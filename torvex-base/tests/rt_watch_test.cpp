// Watch channel: latest value, change waits, close.

#include <string>
#include <thread>
#include <vector>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using rt::ChannelError;
using WatchTest = RtTest;

TEST(Watch, BorrowGivesTheLatestValueAsASnapshot) {
    auto [tx, rx] = rt::watch<std::string>("a");
    auto snapshot = rx.borrow();
    EXPECT_EQ(*snapshot, "a");
    EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
    tx.send("b");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(*snapshot, "a") << "a snapshot does not change under its holder";
    EXPECT_EQ(*rx.borrow(), "b");
    EXPECT_TRUE(rx.has_changed()) << "borrow does not mark the value seen";
    EXPECT_EQ(*rx.borrow_and_update(), "b");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(*tx.borrow(), "b");
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto copy = rx;
        auto other = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 3u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST_F(WatchTest, ChangedWakesEveryWaiterAndSkipsToTheLatest) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto [tx, rx] = rt::watch<int>(0);
        std::vector<rt::JoinHandle<int>> waiters;
        for (int i = 0; i < 10; ++i) {
            waiters.push_back(rt::spawn(ex, [](rt::WatchReceiver<int> rx) -> Aw<int> {
                EXPECT_TRUE((co_await rx.changed()).has_value());
                co_return *rx.borrow();
            }(rx)));
        }
        co_await settle();
        for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
        // From a thread outside the runtime.
        std::thread([&tx] { tx.send(1); }).join();
        for (auto& w : waiters) {
            auto r = co_await within(w.join());
            EXPECT_TRUE(r && *r >= 1);
        }

        // Several sends before a look: one change, the newest value.
        tx.send(2);
        tx.send(3);
        EXPECT_TRUE((co_await within(rx.changed())).has_value());
        EXPECT_EQ(*rx.borrow(), 3);
        auto r = co_await rt::select(rx.changed(), rt::sleep(30ms));
        EXPECT_EQ(r.index(), 1u) << "the same value reported as a change twice";
    }());
}

TEST_F(WatchTest, DroppingTheSenderClosesAfterTheLastChange) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto pair = rt::watch<int>(0);
        auto rx = pair.second;
        auto waiter = rt::spawn(ex, [](rt::WatchReceiver<int> rx) -> Aw<ChannelError> {
            auto r = co_await rx.changed();
            co_return r ? ChannelError::Empty : r.error();
        }(rx));
        auto tx = std::move(pair.first);
        tx.send(5);
        { auto gone = std::move(tx); }
        auto w = co_await within(waiter.join());
        // It either saw the change or, having seen it, the close: never hangs.
        EXPECT_TRUE(w.has_value());
        // This receiver has not seen 5 yet: the change first, then Closed.
        EXPECT_TRUE((co_await rx.changed()).has_value());
        EXPECT_EQ(*rx.borrow(), 5);
        auto end = co_await rx.changed();
        EXPECT_TRUE(!end && end.error() == ChannelError::Closed);
    }());
}

TEST_F(WatchTest, CancelledChangedMarksNothingSeen) {
    run([]() -> Aw<void> {
        auto [tx, rx] = rt::watch<int>(0);
        auto lost = co_await rt::select(rt::sleep(10ms), rx.changed());
        EXPECT_EQ(lost.index(), 0u);
        tx.send(1);
        // Ready and listed second: loses to the ready cancellation, marks nothing.
        rt::CancellationToken cancelled;
        cancelled.cancel();
        auto r = co_await rt::select(cancelled.cancelled(), rx.changed());
        EXPECT_EQ(r.index(), 0u);
        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE((co_await within(rx.changed())).has_value());
        EXPECT_FALSE(rx.has_changed());
    }());
}

}  // namespace
}  // namespace rt_test
