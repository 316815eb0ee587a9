// Broadcast channel: every receiver sees every value; a lagging receiver
// skips to the oldest value kept and learns how many it missed.

#include <cstdint>
#include <thread>
#include <vector>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using rt::ChannelError;
using BroadcastTest = RtTest;

TEST(Broadcast, LaggingReceiverSkipsAndReportsTheGap) {
    auto [tx, fast] = rt::broadcast<int>(4);
    auto slow = fast.resubscribe();
    for (int i = 0; i < 10; ++i) {
        auto n = tx.send(i);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 2u);
        if (i % 2 == 0) {
            // The fast receiver keeps up.
            while (auto v = fast.try_recv()) EXPECT_LE(*v, i);
        }
    }
    // slow has read nothing: 10 sent, 4 kept, 6 missed.
    auto gap = slow.try_recv();
    ASSERT_FALSE(gap);
    EXPECT_TRUE(gap.error().lagged());
    EXPECT_EQ(gap.error().missed, 6u);
    for (int expect = 6; expect < 10; ++expect) {
        auto v = slow.try_recv();
        ASSERT_TRUE(v) << "value " << expect;
        EXPECT_EQ(*v, expect);
    }
    auto empty = slow.try_recv();
    EXPECT_TRUE(!empty && empty.error().code == ChannelError::Empty);
}

TEST(Broadcast, SendWithoutReceiversFailsAndLateSubscribersSeeOnlyNewValues) {
    auto [tx, rx] = rt::broadcast<int>(8);
    EXPECT_EQ(tx.receiver_count(), 1u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto none = tx.send(1);
    EXPECT_TRUE(!none && none.error() == ChannelError::Closed);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().error().code, ChannelError::Empty);
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(*late.try_recv(), 2);
}

TEST_F(BroadcastTest, EveryReceiverSeesEveryValueThenClosed) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto [tx, rx] = rt::broadcast<int>(16);
        std::vector<rt::JoinHandle<std::vector<int>>> receivers;
        auto reader = [](rt::BroadcastReceiver<int> rx) -> Aw<std::vector<int>> {
            std::vector<int> got;
            for (;;) {
                auto v = co_await rx.recv();
                if (!v) {
                    EXPECT_TRUE(v.error().closed()) << "unexpected lag of " << v.error().missed;
                    co_return got;
                }
                got.push_back(*v);
            }
        };
        for (int i = 0; i < 5; ++i) receivers.push_back(rt::spawn(ex, reader(rx.resubscribe())));
        { auto unused = std::move(rx); }
        co_await settle();
        // A second sender; the channel closes when both are gone.
        auto tx2 = tx;
        for (int i = 0; i < 10; ++i) {
            (void)(i % 2 ? tx : tx2).send(i);
            // Slow enough for nobody to lag behind 16.
            co_await rt::sleep(1ms);
        }
        { auto gone = std::move(tx2); }
        { auto gone = std::move(tx); }
        for (auto& r : receivers) {
            auto got = co_await within(r.join());
            EXPECT_TRUE(got.has_value());
            if (!got) continue;
            EXPECT_EQ(got->size(), 10u);
            for (int i = 0; i < static_cast<int>(got->size()); ++i) EXPECT_EQ((*got)[i], i);
        }
    }());
}

// A sender thread outruns slow receivers: each receiver's values only ever
// move forward, and what it got plus what it was told it missed accounts for
// everything sent.
TEST_F(BroadcastTest, SlowReceiversAccountForEveryValue) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        constexpr int kSent = 20000;
        auto [tx, rx] = rt::broadcast<int>(8);
        struct Tally {
            std::uint64_t got = 0;
            std::uint64_t missed = 0;
            bool ordered = true;
        };
        std::vector<rt::JoinHandle<Tally>> receivers;
        for (int i = 0; i < 4; ++i) {
            receivers.push_back(rt::spawn(ex, [](rt::BroadcastReceiver<int> rx, int slowness) -> Aw<Tally> {
                Tally t;
                int last = -1;
                for (std::uint64_t n = 0;; ++n) {
                    auto v = co_await rx.recv();
                    if (!v) {
                        if (v.error().closed()) co_return t;
                        t.missed += v.error().missed;
                        continue;
                    }
                    t.ordered = t.ordered && *v > last;
                    last = *v;
                    ++t.got;
                    if (slowness && n % slowness == 0) co_await rt::sleep(0ms);
                }
            }(rx.resubscribe(), i)));
        }
        { auto unused = std::move(rx); }
        // A lambda with captures goes into a variable of its own before the
        // co_await (GCC 12 destroys one built inside the co_await twice).
        auto send_all = [tx = std::move(tx)]() mutable {
            for (int i = 0; i < kSent; ++i) (void)tx.send(i);
            auto gone = std::move(tx);
        };
        co_await within(rt::spawn_blocking(std::move(send_all)), 60s);
        for (auto& r : receivers) {
            auto t = co_await within(r.join(), 60s);
            EXPECT_TRUE(t.has_value());
            if (!t) continue;
            EXPECT_TRUE(t->ordered);
            EXPECT_EQ(t->got + t->missed, static_cast<std::uint64_t>(kSent));
        }
    }());
}

TEST_F(BroadcastTest, CancelledRecvLeavesTheReceiverInPlace) {
    run([]() -> Aw<void> {
        auto [tx, rx] = rt::broadcast<int>(4);
        auto r = co_await rt::select(rt::sleep(10ms), rx.recv());
        EXPECT_EQ(r.index(), 0u);
        (void)tx.send(1);
        rt::CancellationToken cancelled;
        cancelled.cancel();
        auto lost = co_await rt::select(cancelled.cancelled(), rx.recv());
        EXPECT_EQ(lost.index(), 0u);
        auto v = co_await within(rx.recv());
        EXPECT_TRUE(v && *v == 1);
    }());
}

}  // namespace
}  // namespace rt_test
