// Bounded channels (their ends and Channel<T>) and the one-shot channel.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using rt::ChannelError;
using ChannelTest = RtTest;

TEST(Channel, TryOperationsKeepOrderAndCapacity) {
    rt::Channel<std::string> ch(2);
    EXPECT_EQ(ch.capacity(), 2u);
    EXPECT_TRUE(ch.try_send("a").has_value());
    EXPECT_TRUE(ch.try_send("b").has_value());
    auto full = ch.try_send("c");
    EXPECT_TRUE(!full && full.error() == ChannelError::Full);
    EXPECT_EQ(ch.size(), 2u);
    EXPECT_EQ(*ch.try_recv(), "a");
    EXPECT_EQ(*ch.try_recv(), "b");
    auto empty = ch.try_recv();
    EXPECT_TRUE(!empty && empty.error() == ChannelError::Empty);
    // Move-only values go through.
    rt::Channel<std::unique_ptr<int>> owned(1);
    EXPECT_TRUE(owned.try_send(std::make_unique<int>(4)).has_value());
    EXPECT_EQ(**owned.try_recv(), 4);
}

TEST_F(ChannelTest, SendWaitsForRoomAndRecvForAValue) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        rt::Channel<int> ch(1);
        auto sent = std::make_shared<std::atomic<int>>(0);
        auto producer = rt::spawn(ex, [](rt::Channel<int> ch, std::shared_ptr<std::atomic<int>> sent) -> Aw<void> {
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE((co_await ch.send(i)).has_value());
                ++*sent;
            }
        }(ch, sent));
        co_await settle();
        EXPECT_EQ(sent->load(), 1) << "the sender went past a full channel";
        for (int i = 0; i < 3; ++i) {
            auto v = co_await within(ch.recv());
            EXPECT_TRUE(v && *v == i);
        }
        (void)co_await within(producer.join());
        EXPECT_EQ(sent->load(), 3);

        // A receiver waiting on an empty channel gets the next value.
        auto consumer = rt::spawn(ex, [](rt::Channel<int> ch) -> Aw<int> { co_return *co_await ch.recv(); }(ch));
        co_await settle();
        EXPECT_FALSE(consumer.is_finished());
        (void)ch.try_send(11);
        auto got = co_await within(consumer.join());
        EXPECT_TRUE(got && *got == 11);
    }());
}

TEST_F(ChannelTest, CloseWakesEveryWaiterAndDrainsTheRest) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        rt::Channel<int> empty(2);
        std::vector<rt::JoinHandle<ChannelError>> receivers;
        for (int i = 0; i < 3; ++i) {
            receivers.push_back(rt::spawn(ex, [](rt::Channel<int> ch) -> Aw<ChannelError> {
                auto r = co_await ch.recv();
                co_return r ? ChannelError::Empty : r.error();
            }(empty)));
        }
        rt::Channel<int> full(1);
        (void)full.try_send(1);
        std::vector<rt::JoinHandle<ChannelError>> senders;
        for (int i = 0; i < 3; ++i) {
            senders.push_back(rt::spawn(ex, [](rt::Channel<int> ch) -> Aw<ChannelError> {
                auto r = co_await ch.send(2);
                co_return r ? ChannelError::Full : r.error();
            }(full)));
        }
        co_await settle();
        empty.close();
        full.close();
        for (auto& h : receivers) {
            auto r = co_await within(h.join());
            EXPECT_TRUE(r && *r == ChannelError::Closed);
        }
        for (auto& h : senders) {
            auto r = co_await within(h.join());
            EXPECT_TRUE(r && *r == ChannelError::Closed);
        }
        // What was in before the close still comes out, then Closed for good.
        auto v = co_await full.recv();
        EXPECT_TRUE(v && *v == 1);
        auto end = co_await full.recv();
        EXPECT_TRUE(!end && end.error() == ChannelError::Closed);
        EXPECT_EQ(full.try_recv().error(), ChannelError::Closed);
        EXPECT_EQ((co_await full.send(3)).error(), ChannelError::Closed);
        EXPECT_EQ(full.try_send(3).error(), ChannelError::Closed);
        EXPECT_TRUE(full.is_closed());
    }());
}

// A recv cancelled while it waits gives the value to whoever waits next,
// also when the cancellation and the send race.
TEST_F(ChannelTest, CancelledRecvNeverLosesAValue) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        rt::Channel<int> ch(1);
        int delivered = 0;
        for (int i = 0; i < 300; ++i) {
            auto waiter = rt::spawn(ex, [](rt::Channel<int> ch) -> Aw<int> { co_return *co_await ch.recv(); }(ch));
            if (i % 2) co_await rt::sleep(0ms);
            waiter.abort();
            (void)ch.try_send(i);
            auto r = co_await within(waiter.join());
            if (r) {
                EXPECT_EQ(*r, i);
                ++delivered;
            } else {
                // Aborted before taking it: the value is still in the channel.
                auto v = ch.try_recv();
                EXPECT_TRUE(v && *v == i) << "value " << i << " lost";
            }
            EXPECT_EQ(ch.size(), 0u);
        }
        // Some rounds go each way on a real machine; both are correct.
        EXPECT_LE(delivered, 300);
    }());
}

TEST_F(ChannelTest, ManyProducersAndConsumersAcrossThreads) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
        rt::Channel<int> ch(8);
        std::vector<rt::JoinHandle<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.push_back(rt::spawn(ex, [](rt::Channel<int> ch, int base) -> Aw<void> {
                for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE((co_await ch.send(base + i)).has_value());
            }(ch, p * kPerProducer)));
        }
        // A plain thread sends too, waiting for room the blocking way.
        std::thread plain([ch] {
            for (int i = 0; i < kPerProducer; ++i) (void)ch.blocking_send(kProducers * kPerProducer + i);
        });
        std::vector<rt::JoinHandle<std::vector<int>>> consumers;
        for (int c = 0; c < kConsumers; ++c) {
            consumers.push_back(rt::spawn(ex, [](rt::Channel<int> ch) -> Aw<std::vector<int>> {
                std::vector<int> got;
                while (auto v = co_await ch.recv()) got.push_back(*v);
                co_return got;
            }(ch)));
        }
        for (auto& p : producers) (void)co_await within(p.join(), 60s);
        co_await within(rt::spawn_blocking([&plain] { plain.join(); }), 60s);
        ch.close();
        std::vector<int> seen((kProducers + 1) * kPerProducer, 0);
        for (auto& c : consumers) {
            auto got = co_await within(c.join(), 60s);
            EXPECT_TRUE(got.has_value());
            if (!got) continue;
            // Per producer, values come out in the order they went in.
            std::vector<int> last(kProducers + 1, -1);
            for (int v : *got) {
                ++seen[v];
                int p = v / kPerProducer;
                EXPECT_GT(v, last[p]);
                last[p] = v;
            }
        }
        for (std::size_t v = 0; v < seen.size(); ++v) EXPECT_EQ(seen[v], 1) << "value " << v;
    }());
}

TEST_F(ChannelTest, PlainThreadConsumerBlocksUntilClose) {
    runtime.start();
    rt::Channel<int> ch(2);
    std::vector<int> got;
    ChannelError end{};
    std::thread consumer([&] {
        for (;;) {
            auto v = ch.blocking_recv();
            if (!v) {
                end = v.error();
                return;
            }
            got.push_back(*v);
        }
    });
    run([](rt::Channel<int> ch) -> Aw<void> {
        for (int i = 0; i < 100; ++i) (void)co_await ch.send(i);
        ch.close();
    }(ch));
    consumer.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(end, ChannelError::Closed);
}

// Receiving ends once the last sender is gone, after what was queued; copies
// are senders too, and a Channel handle holds both ends.
TEST_F(ChannelTest, LastSenderGoneEndsReceivingAfterTheQueue) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto [tx, rx] = rt::channel<int>(4);
        auto consumer = rt::spawn(ex, [](rt::Receiver<int> rx) -> Aw<std::vector<int>> {
            std::vector<int> got;
            while (auto v = co_await rx.recv()) got.push_back(*v);
            co_return got;
        }(rx));
        auto second = std::make_optional(tx);
        (void)tx.try_send(1);
        { auto gone = std::move(tx); }
        co_await settle();
        EXPECT_FALSE(consumer.is_finished()) << "a copy of the sender is still there";
        (void)second->try_send(2);
        (void)second->try_send(3);
        second.reset();
        auto got = co_await within(consumer.join());
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
        }
        EXPECT_EQ(rx.try_recv().error(), ChannelError::Closed);
        EXPECT_TRUE(rx.is_closed());

        // A Channel handle is a sender: its receivers end when it goes.
        auto ch = std::make_optional<rt::Channel<int>>(2);
        rt::Receiver<int> only_rx = *ch;
        auto waiter = rt::spawn(ex, [](rt::Receiver<int> rx) -> Aw<ChannelError> {
            auto r = co_await rx.recv();
            co_return r ? ChannelError::Empty : r.error();
        }(only_rx));
        co_await settle();
        EXPECT_FALSE(waiter.is_finished());
        ch.reset();
        auto end = co_await within(waiter.join());
        EXPECT_TRUE(end && *end == ChannelError::Closed);
    }());
}

TEST_F(ChannelTest, BlockingRecvEndsWhenTheLastSenderGoes) {
    runtime.start();
    auto [tx, rx] = rt::channel<int>(2);
    std::vector<int> got;
    ChannelError end{};
    std::thread consumer([&got, &end, rx = std::move(rx)] {
        for (;;) {
            auto v = rx.blocking_recv();
            if (!v) {
                end = v.error();
                return;
            }
            got.push_back(*v);
        }
    });
    // The sending task ends, and its sender with it: no close by hand.
    run([](rt::Sender<int> tx) -> Aw<void> {
        for (int i = 0; i < 50; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    consumer.join();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got.back(), 49);
    EXPECT_EQ(end, ChannelError::Closed);
}

// Sends fail once every receiver is gone: new ones, ones waiting for room (in
// a task, in a select, on a plain thread), and what was queued is dropped.
TEST_F(ChannelTest, ReceiverGoneFailsSendsAndDropsTheQueue) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        auto [tx, rx] = rt::channel<std::shared_ptr<int>>(1);
        auto queued = std::make_shared<int>(1);
        EXPECT_TRUE(tx.try_send(queued).has_value());
        auto waiting = rt::spawn(ex, [](rt::Sender<std::shared_ptr<int>> tx) -> Aw<ChannelError> {
            auto r = co_await tx.send(std::make_shared<int>(2));
            co_return r ? ChannelError::Full : r.error();
        }(tx));
        auto in_select = rt::spawn(ex, [](rt::Sender<std::shared_ptr<int>> tx) -> Aw<ChannelError> {
            auto r = co_await rt::select(rt::sleep(20s), tx.send(std::make_shared<int>(3)));
            if (r.index() != 1) co_return ChannelError::Empty;
            auto sent = std::get<1>(r);
            co_return sent ? ChannelError::Full : sent.error();
        }(tx));
        std::atomic<int> plain_result{-1};
        std::thread plain([&plain_result, tx = tx] {
            auto r = tx.blocking_send(std::make_shared<int>(4));
            plain_result = r ? 0 : static_cast<int>(r.error());
        });
        co_await settle();
        EXPECT_FALSE(waiting.is_finished());
        EXPECT_FALSE(in_select.is_finished());
        EXPECT_EQ(plain_result.load(), -1);

        // A second receiver keeps the channel open; the last one closes it.
        auto second = std::make_optional(rx);
        { auto gone = std::move(rx); }
        co_await settle();
        EXPECT_FALSE(waiting.is_finished());
        second.reset();

        auto r1 = co_await within(waiting.join());
        EXPECT_TRUE(r1 && *r1 == ChannelError::Closed);
        auto r2 = co_await within(in_select.join());
        EXPECT_TRUE(r2 && *r2 == ChannelError::Closed);
        co_await within(rt::spawn_blocking([&plain] { plain.join(); }));
        EXPECT_EQ(plain_result.load(), static_cast<int>(ChannelError::Closed));
        EXPECT_EQ(queued.use_count(), 1) << "the queued value outlived its last receiver";
        EXPECT_EQ(tx.try_send(queued).error(), ChannelError::Closed);
        EXPECT_EQ((co_await tx.send(queued)).error(), ChannelError::Closed);
        EXPECT_EQ(tx.size(), 0u);
    }());
}

// The usual request/reply shape: a task that ends drops its receiver, and
// with it the replies of what was still queued; a requester never hangs.
TEST_F(ChannelTest, RequestsToAnEndedTaskFailAtOnce) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        using Reply = rt::OneshotSender<int>;
        auto [tx, rx] = rt::channel<Reply>(1);
        auto server = rt::spawn(ex, [](rt::Receiver<Reply> rx) -> Aw<void> {
            auto first = co_await rx.recv();
            if (first) (void)std::move(*first).send(7);
            // and ends, without looking at the next request
        }(std::move(rx)));
        auto [r1tx, r1rx] = rt::oneshot<int>();
        EXPECT_TRUE((co_await tx.send(std::move(r1tx))).has_value());
        auto first = co_await within(r1rx.recv());
        EXPECT_TRUE(first && *first == 7);
        auto [r2tx, r2rx] = rt::oneshot<int>();
        auto sent = co_await tx.send(std::move(r2tx));
        (void)co_await within(server.join());
        // Either the request got in before the task ended and its reply was
        // dropped with the queue, or the send found the receiver gone.
        if (sent) {
            auto reply = co_await within(r2rx.recv(), 2s);
            EXPECT_TRUE(!reply && reply.error() == ChannelError::Closed);
        }
        auto [r3tx, r3rx] = rt::oneshot<int>();
        EXPECT_EQ((co_await within(tx.send(std::move(r3tx)), 2s)).error(), ChannelError::Closed);
    }());
}

// A recv that lost a select, or a wait still parked, holds no end: it keeps
// neither side open, and a select waiting on a recv sees the senders go.
TEST_F(ChannelTest, SelectAndCancelledWaitsHoldNoEnd) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        {
            auto [tx, rx] = rt::channel<int>(1);
            auto r = co_await rt::select(rt::sleep(5ms), rx.recv());
            EXPECT_EQ(r.index(), 0u);
            auto waiter = rt::spawn(ex, [](rt::Receiver<int> rx) -> Aw<int> {
                auto r = co_await rt::select(rt::sleep(20s), rx.recv());
                if (r.index() != 1) co_return -1;
                auto v = std::get<1>(r);
                co_return v ? *v : static_cast<int>(v.error()) + 100;
            }(std::move(rx)));
            co_await settle();
            { auto gone = std::move(tx); }
            auto got = co_await within(waiter.join());
            EXPECT_TRUE(got && *got == static_cast<int>(ChannelError::Closed) + 100);
        }
        {
            // An aborted task's parked recv is withdrawn and its receiver goes with
            // the task: sends fail from then on.
            auto [tx, rx] = rt::channel<int>(1);
            auto waiter = rt::spawn(ex, [](rt::Receiver<int> rx) -> Aw<void> { (void)co_await rx.recv(); }(std::move(rx)));
            co_await settle();
            waiter.abort();
            (void)co_await within(waiter.join());
            EXPECT_EQ(tx.try_send(1).error(), ChannelError::Closed);
        }
    }());
}

TEST_F(ChannelTest, OneshotDeliversOnceOrReportsTheSenderGone) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        {
            auto [tx, rx] = rt::oneshot<std::string>();
            EXPECT_EQ(rx.try_recv().error(), ChannelError::Empty);
            auto waiter = rt::spawn(ex, [](rt::OneshotReceiver<std::string> rx) -> Aw<std::string> {
                co_return *co_await rx.recv();
            }(std::move(rx)));
            co_await settle();
            EXPECT_TRUE(std::move(tx).send("hello").has_value());
            auto r = co_await within(waiter.join());
            EXPECT_TRUE(r && *r == "hello");
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            auto waiter = rt::spawn(ex, [](rt::OneshotReceiver<int> rx) -> Aw<ChannelError> {
                auto r = co_await rx.recv();
                co_return r ? ChannelError::Empty : r.error();
            }(std::move(rx)));
            co_await settle();
            { auto dropped = std::move(tx); }
            auto r = co_await within(waiter.join());
            EXPECT_TRUE(r && *r == ChannelError::Closed);
        }
        {
            auto [tx, rx] = rt::oneshot<int>();
            { auto dropped = std::move(rx); }
            EXPECT_EQ(std::move(tx).send(1).error(), ChannelError::Closed);
        }
        {
            // Sent before anyone waits; taken once.
            auto [tx, rx] = rt::oneshot<int>();
            (void)std::move(tx).send(3);
            auto v = co_await rx.recv();
            EXPECT_TRUE(v && *v == 3);
            EXPECT_EQ((co_await rx.recv()).error(), ChannelError::Closed);
        }
    }());
}

TEST_F(ChannelTest, OneshotValueSurvivesACancelledRecv) {
    run([]() -> Aw<void> {
        auto [tx, rx] = rt::oneshot<int>();
        auto r = co_await rt::select(rt::sleep(10ms), rx.recv());
        EXPECT_EQ(r.index(), 0u);
        (void)std::move(tx).send(8);
        auto v = co_await within(rx.recv());
        EXPECT_TRUE(v && *v == 8);
    }());
}

TEST(Oneshot, BlockingRecvFromAPlainThread) {
    auto [tx, rx] = rt::oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)std::move(tx).send(6);
    });
    auto v = rx.blocking_recv();
    sender.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 6);
}

}  // namespace
}  // namespace rt_test
