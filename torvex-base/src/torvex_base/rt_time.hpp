#pragma once
// Time: sleep, sleep_until and Interval, all on the monotonic clock.

#include <chrono>

#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

using Clock = std::chrono::steady_clock;

class Interval;

namespace detail {
void start_sleep(asio::any_io_executor io, Continuation<void(error_code)> c, Clock::time_point deadline);
void start_tick(Interval& interval, asio::any_io_executor io, Continuation<void(error_code, Clock::time_point)> c);
}  // namespace detail

// Completes at `deadline` (at once, though never inline, when it has passed).
class SleepOp : public detail::Op<SleepOp, void(error_code)> {
public:
    explicit SleepOp(Clock::time_point deadline) : deadline_(deadline) {}

    template <class Handler>
    void start(Handler&& handler) && {
        asio::any_io_executor io = asio::get_associated_executor(handler);
        detail::start_sleep(std::move(io),
                            detail::make_continuation<void(error_code)>(std::forward<Handler>(handler), claim()),
                            deadline_);
    }

private:
    Clock::time_point deadline_;
};

SleepOp sleep_until(Clock::time_point deadline);
// A duration too large for the clock sleeps until the clock's end.
SleepOp sleep(Clock::duration duration);

// Periodic ticks. The first tick is due at once, or after the start delay
// when one is given; then one every period, on the schedule set by the
// first. A tick that is late is delivered at once, and the ticks missed
// meanwhile are skipped, not delivered in a burst: the next one is the next
// point of the schedule after now. An Interval belongs to one task: one tick()
// wait at a time.
class Interval {
public:
    class TickOp : public detail::Op<TickOp, void(error_code, Clock::time_point)> {
    public:
        template <class Handler>
        void start(Handler&& handler) && {
            asio::any_io_executor io = asio::get_associated_executor(handler);
            detail::start_tick(*interval_, std::move(io),
                               detail::make_continuation<void(error_code, Clock::time_point)>(
                                   std::forward<Handler>(handler), claim()));
        }

    private:
        friend class Interval;
        explicit TickOp(Interval* i) : interval_(i) {}
        Interval* interval_;
    };

    // `period` must be positive (a smaller one is taken as one nanosecond).
    explicit Interval(Clock::duration period);
    Interval(Clock::duration period, Clock::duration start_delay);

    // Waits for the next tick; completes with the instant it was due. A
    // cancelled wait consumes no tick.
    TickOp tick() { return TickOp(this); }

    // Restarts the schedule: the next tick is due one period from now.
    void reset();

    Clock::duration period() const noexcept { return period_; }

private:
    friend void detail::start_tick(Interval&, asio::any_io_executor, detail::Continuation<void(error_code, Clock::time_point)>);

    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace torvex_base::rt
