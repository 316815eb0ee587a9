// The estimator driven through simulated links: it must find the capacity,
// follow it down and up, keep the bottleneck's queue short, and not mistake
// random loss, reordering, a delay spike or missing feedback for a change of
// capacity.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "congestion/link_sim.hpp"

namespace {

using namespace torvex_test;

cg::SharedBwe started() {
    cg::SharedBwe b;
    b.reset(12'000'000);
    return b;
}

std::string describe(const SimResult& r) {
    std::string out;
    for (const auto& s : r.samples) {
        if (std::lround(s.t * 10) % 10 == 0) {
            out += fmt::format("t={:.0f} est={} cap={:.0f} q={:.1f}\n", s.t, s.estimate / 1000, s.capacity / 1000,
                               s.queue_ms);
        }
    }
    return out;
}

TEST(EstimatorTrace, SteadyCapacityIsFoundAndHeldWithAShortQueue) {
    auto bwe = started();
    LinkTrace trace;  // 4 Mbit/s, 20 ms
    auto r = run_link(bwe, trace, 40);
    const auto late = r.between(10, 40);
    const double mean = SimResult::mean_estimate(late);
    EXPECT_GT(mean, 0.8 * 4e6) << describe(r);
    EXPECT_LT(mean, 1.15 * 4e6) << describe(r);
    for (const auto& s : r.between(5, 40)) ASSERT_GT(s.estimate, 0.7 * 4e6) << "t=" << s.t << "\n" << describe(r);
    // One frame's burst at the bottleneck is ~30 ms; a standing queue would be far more.
    EXPECT_LT(SimResult::percentile_queue(late, 0.95), 100) << describe(r);
}

TEST(EstimatorTrace, StepDownIsFollowedWithinTwoSeconds) {
    auto bwe = started();
    LinkTrace trace;
    trace.capacity = [](double t) { return t < 20 ? 8e6 : 2e6; };
    auto r = run_link(bwe, trace, 40);
    EXPECT_GT(SimResult::mean_estimate(r.between(10, 20)), 0.8 * 8e6) << describe(r);
    auto settled = r.settled(20, 2e6, 0.15);
    ASSERT_TRUE(settled) << describe(r);
    EXPECT_LE(*settled - 20, 2.0) << describe(r);
    // Once down it stays near the new capacity and the queue drains.
    for (const auto& s : r.between(*settled, 40)) ASSERT_LT(s.estimate, 1.2 * 2e6) << "t=" << s.t << "\n" << describe(r);
    EXPECT_LT(SimResult::percentile_queue(r.between(24, 40), 0.95), 100) << describe(r);
}

TEST(EstimatorTrace, StepUpIsFoundAgain) {
    auto bwe = started();
    LinkTrace trace;
    trace.capacity = [](double t) { return t < 20 ? 2e6 : 8e6; };
    auto r = run_link(bwe, trace, 90);
    const auto before = r.between(15, 20);
    ASSERT_FALSE(before.empty());
    EXPECT_LT(before.back().estimate, 1.2 * 2e6) << describe(r);
    // Growth after the step: additive near the old capacity, then multiplicative
    // once the acknowledged rate shows the old capacity is gone.
    auto reached = r.settled(20, 8e6, 0.15);
    ASSERT_TRUE(reached) << describe(r);
    EXPECT_LT(*reached - 20, 50) << describe(r);
    EXPECT_GT(SimResult::mean_estimate(r.between(75, 90)), 0.8 * 8e6) << describe(r);
    EXPECT_LT(SimResult::mean_estimate(r.between(75, 90)), 1.15 * 8e6) << describe(r);
}

// The shaped benchmark's link (8, then 2, then 8 Mbit/s; 300 ms of queue,
// 20 ms delay) with a viewer that reports with every loss, started above the
// link as the host starts, its encoder putting out half as much again as its
// target for the first second (as the host's did, 12-14 Mbit/s): the start burst costs at most half the link, the
// step down is followed within 2 s without more than 20 % over, and the step
// up's time is printed (the climb near a known capacity is slow by design).
TEST(EstimatorTrace, StartBurstAndStepsOnTheShapedLink) {
    cg::SharedBwe bwe;
    bwe.reset(9'331'000);
    LinkTrace trace;
    trace.capacity = [](double t) { return t < 20 ? 8e6 : t < 40 ? 2e6 : 8e6; };
    trace.queue_limit_ms = 300;
    trace.report_on_loss = true;
    trace.encoder_gain = [](double t) { return t < 1 ? 1.5 : 1.0; };
    auto r = run_link(bwe, trace, 100);
    for (const auto& s : r.between(0, 20)) ASSERT_GE(s.estimate, 0.5 * 8e6) << "t=" << s.t << "\n" << describe(r);
    auto down = r.settled(20, 2e6, 0.15);
    ASSERT_TRUE(down) << describe(r);
    EXPECT_LE(*down - 20, 2.0) << describe(r);
    for (const auto& s : r.between(*down, 40)) ASSERT_LE(s.estimate, 1.2 * 2e6) << "t=" << s.t << "\n" << describe(r);
    auto up = r.settled(40, 8e6, 0.15);
    std::printf("step down within 15 %% after %.1f s; step up within 15 %% after %s\n", *down - 20,
                up ? fmt::format("{:.1f} s", *up - 40).c_str() : "more than 60 s");
}

TEST(EstimatorTrace, RandomLossMovesOnlyTheLossBasedSide) {
    struct Case {
        double loss;
        double min_ratio;  // of capacity, mean over the last 10 s
        double max_ratio;
    };
    // 3 % is inside the band that leaves the loss-based estimate alone; 20 %
    // takes a tenth off per receiver report.
    for (const Case c : {Case{0.03, 0.8, 1.15}, Case{0.20, 0.0, 0.25}}) {
        auto bwe = started();
        LinkTrace trace;
        trace.random_loss = c.loss;
        auto r = run_link(bwe, trace, 40);
        const double mean = SimResult::mean_estimate(r.between(30, 40));
        EXPECT_GE(mean, c.min_ratio * 4e6) << "loss " << c.loss << "\n" << describe(r);
        EXPECT_LE(mean, c.max_ratio * 4e6) << "loss " << c.loss << "\n" << describe(r);
        for (const auto& s : r.samples) ASSERT_GE(s.estimate, 10'000u);
    }
}

TEST(EstimatorTrace, DelaySpikeDoesNotCollapseTheEstimate) {
    auto bwe = started();
    LinkTrace trace;
    trace.spikes = {{20, 21, 300}};  // a route change: 300 ms more for one second
    auto r = run_link(bwe, trace, 40);
    // The spike reads as overuse (it is growing delay), so the rate backs off,
    // but by a bounded step, and it climbs back once the delay is gone.
    for (const auto& s : r.between(20, 40)) ASSERT_GT(s.estimate, 0.25 * 4e6) << "t=" << s.t << "\n" << describe(r);
    EXPECT_GT(r.between(30, 31).front().estimate, r.between(22, 23).front().estimate) << describe(r);
    EXPECT_GT(r.between(39, 40).back().estimate, 0.7 * 4e6) << describe(r);
}

TEST(EstimatorTrace, ReorderingIsNotReadAsCongestion) {
    auto bwe = started();
    LinkTrace trace;
    trace.reorder_probability = 0.1;
    auto r = run_link(bwe, trace, 40);
    const double mean = SimResult::mean_estimate(r.between(10, 40));
    EXPECT_GT(mean, 0.8 * 4e6) << describe(r);
    EXPECT_LT(mean, 1.15 * 4e6) << describe(r);
}

TEST(EstimatorTrace, FeedbackGapHoldsTheEstimateAndResumesWithoutAJump) {
    auto bwe = started();
    LinkTrace trace;
    trace.feedback_gaps = {{20, 22}};
    auto r = run_link(bwe, trace, 40);
    // Nothing is reported in the gap, so nothing changes.
    const auto gap = r.between(20.1, 22);
    ASSERT_FALSE(gap.empty());
    for (const auto& s : gap) EXPECT_EQ(s.estimate, gap.front().estimate);
    // The first update after it may grow at most one second's worth (8 %),
    // however long the gap was.
    std::optional<std::uint64_t> before, after;
    for (const auto& [t, e] : r.updates) {
        if (t < 20) before = e;
        if (t >= 22 && !after) after = e;
    }
    ASSERT_TRUE(before && after);
    EXPECT_LE(static_cast<double>(*after), 1.08 * static_cast<double>(*before));
    EXPECT_GT(SimResult::mean_estimate(r.between(25, 40)), 0.8 * 4e6) << describe(r);
}

}  // namespace
