// SignalSet: signals arrive as values, also when nobody waits at the time.

#include <csignal>

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using SignalTest = RtTest;

TEST_F(SignalTest, WaitGivesEachSignalCaught) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        rt::SignalSet signals(ex);
        co_await settle();
        std::raise(SIGTERM);
        auto first = co_await within(signals.wait());
        EXPECT_TRUE(first && *first == SIGTERM);

        // Raised while nobody waits: kept for the next wait, in order.
        std::raise(SIGHUP);
        co_await settle();
        std::raise(SIGINT);
        co_await settle();
        auto second = co_await within(signals.wait());
        auto third = co_await within(signals.wait());
        EXPECT_TRUE(second && *second == SIGHUP);
        EXPECT_TRUE(third && *third == SIGINT);
    }());
}

TEST_F(SignalTest, ACancelledWaitLeavesTheSignalForTheNext) {
    run([]() -> Aw<void> {
        auto ex = co_await executor();
        rt::SignalSet signals(ex, {SIGHUP});
        auto r = co_await rt::select(rt::sleep(20ms), signals.wait());
        EXPECT_EQ(r.index(), 0u);
        std::raise(SIGHUP);
        auto s = co_await within(signals.wait());
        EXPECT_TRUE(s && *s == SIGHUP);
    }());
}

}  // namespace
}  // namespace rt_test
