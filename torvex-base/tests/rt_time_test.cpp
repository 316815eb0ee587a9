// sleep, sleep_until and Interval. Timing checks hold on a loaded machine:
// they compare due times, which follow the schedule exactly, and only ever
// bound real time from below.

#include "rt_test_support.hpp"

namespace rt_test {
namespace {

using TimeTest = RtTest;

// Due times of one interval lie on its schedule: whole periods from `origin`.
::testing::AssertionResult on_schedule(rt::Clock::time_point t, rt::Clock::time_point origin,
                                       rt::Clock::duration period) {
    if (t > origin && (t - origin) % period == rt::Clock::duration::zero()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "tick " << (t - origin).count() << "ns from the first is off the schedule";
}

TEST_F(TimeTest, SleepLastsAtLeastItsDuration) {
    run([]() -> Aw<void> {
        auto start = rt::Clock::now();
        co_await rt::sleep(40ms);
        EXPECT_GE(rt::Clock::now() - start, 40ms);

        start = rt::Clock::now();
        co_await rt::sleep_until(start + 30ms);
        EXPECT_GE(rt::Clock::now(), start + 30ms);

        // Past deadlines and negative durations end at once.
        auto r = co_await rt::select(rt::sleep_until(start - 1h), rt::sleep(10s));
        EXPECT_EQ(r.index(), 0u);
        auto n = co_await rt::select(rt::sleep(-5s), rt::sleep(10s));
        EXPECT_EQ(n.index(), 0u);

        // A duration beyond the clock's range does not wrap into the past.
        auto m = co_await rt::select(rt::sleep(rt::Clock::duration::max()), rt::sleep(20ms));
        EXPECT_EQ(m.index(), 1u);
    }());
}

TEST_F(TimeTest, IntervalTicksAtOnceThenEveryPeriod) {
    run([]() -> Aw<void> {
        const auto period = 50ms;
        auto before = rt::Clock::now();
        rt::Interval iv(period);
        auto made = rt::Clock::now();
        auto first = co_await iv.tick();
        EXPECT_GE(first, before);
        EXPECT_LE(first, made) << "the first tick is due at once";
        auto second = co_await iv.tick();
        auto third = co_await iv.tick();
        EXPECT_TRUE(on_schedule(second, first, period));
        EXPECT_TRUE(on_schedule(third, second, period));
        // A tick never comes before it is due.
        EXPECT_GE(rt::Clock::now(), third);

        auto start = rt::Clock::now();
        rt::Interval delayed(period, 80ms);
        auto d = co_await delayed.tick();
        EXPECT_GE(d - start, 80ms);
        EXPECT_GE(rt::Clock::now(), d);
    }());
}

TEST_F(TimeTest, IntervalSkipsMissedTicksInsteadOfBursting) {
    run([]() -> Aw<void> {
        const auto period = 50ms;
        rt::Interval iv(period);
        auto first = co_await iv.tick();
        // Miss about three ticks.
        co_await rt::sleep(175ms);
        // The late tick comes at once, with the time it was due.
        auto late = co_await iv.tick();
        auto after_late = rt::Clock::now();
        EXPECT_TRUE(on_schedule(late, first, period));
        EXPECT_LT(late, after_late - period) << "expected a tick that was late";
        // The next one is the next point of the schedule after the late
        // tick, not one of the missed ones.
        auto next = co_await iv.tick();
        EXPECT_TRUE(on_schedule(next, first, period));
        EXPECT_GT(next, after_late);
        EXPECT_LE(next - after_late, period);
        EXPECT_GE(rt::Clock::now(), next);
    }());
}

TEST_F(TimeTest, IntervalResetAndCancelledTicks) {
    run([]() -> Aw<void> {
        const auto period = 60ms;
        rt::Interval iv(period);
        auto first = co_await iv.tick();
        // A tick that loses a select is not consumed: the next tick is still
        // the first point of the schedule after it.
        auto r = co_await rt::select(rt::sleep(5ms), iv.tick());
        EXPECT_EQ(r.index(), 0u);
        auto t = co_await iv.tick();
        EXPECT_TRUE(on_schedule(t, first, period));

        auto before = rt::Clock::now();
        iv.reset();
        auto after = rt::Clock::now();
        auto after_reset = co_await iv.tick();
        EXPECT_GE(after_reset, before + period);
        EXPECT_LE(after_reset, after + period);
    }());
}

}  // namespace
}  // namespace rt_test
