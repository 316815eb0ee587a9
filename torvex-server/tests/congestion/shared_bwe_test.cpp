// The estimator's rules on small hand-made feedback: windows, unwrapping,
// packet groups, the detector's warm-up, the rate controller's limits and the
// loss-based update.
#include <gtest/gtest.h>

#include <cmath>

#include "congestion/start_sequence.hpp"
#include "torvex_server/congestion/shared_bwe.hpp"

namespace {

namespace cg = torvex_server::congestion;
using namespace std::chrono_literals;
using std::chrono::microseconds;

const cg::Instant kT0 = cg::Instant{} + 1h;

cg::PacketReport received(std::int64_t send_us, std::int64_t arrival_us, std::uint64_t size = 1000) {
    return {kT0 + microseconds(send_us), std::chrono::nanoseconds(arrival_us * 1000), size, true};
}
cg::PacketReport lost(std::int64_t send_us, std::uint64_t size = 1000) {
    return {kT0 + microseconds(send_us), std::nullopt, size, false};
}

// One report known only by its fraction, at `at`.
bool apply_fraction(cg::SharedBwe& bwe, cg::Instant at, std::uint8_t fraction) {
    const cg::LossCount c{.fraction_lost = fraction};
    return bwe.apply_loss(at, std::span(&c, 1));
}

// One packet per 30 ms group, each arriving `growth_us` later than the link
// alone would make it: growing queuing delay.
std::vector<cg::PacketReport> groups(int first, int count, std::int64_t growth_us, std::uint64_t size = 1000) {
    std::vector<cg::PacketReport> out;
    for (int i = first; i < first + count; ++i) {
        const std::int64_t send = i * 30'000;
        out.push_back(received(send, 50'000 + send + i * growth_us, size));
    }
    return out;
}

TEST(Estimator, FreshAndAllLostFeedbackLeaveTheDelaySideInactive) {
    cg::SharedBwe bwe;
    EXPECT_EQ(bwe.estimate(), 12'000'000u);
    std::vector<cg::PacketReport> all_lost{lost(0), lost(1000), lost(2000)};
    bwe.update(kT0, all_lost);
    const auto s = bwe.snapshot();
    EXPECT_FALSE(s.state.delay_based_active);
    EXPECT_EQ(s.state.feedback_count, 1u);
    EXPECT_EQ(s.state.empty_feedback_count, 1u);
    EXPECT_EQ(s.state.reported_count, 3u);
    EXPECT_EQ(s.state.received_count, 0u);
    EXPECT_EQ(s.state.sent_window.size(), 3u);
    EXPECT_EQ(s.state.sent_bytes, 3000u);
    EXPECT_TRUE(s.state.acked_window.empty());
    EXPECT_FALSE(s.state.current_group);
    EXPECT_EQ(s.estimate, 12'000'000u);
}

TEST(Estimator, FirstAcknowledgedPacketStartsTheDelaySideAtTheTarget) {
    cg::SharedBwe bwe;
    bwe.set_target(5'000'000);
    std::vector<cg::PacketReport> one{received(0, 10'000)};
    bwe.update(kT0, one);
    const auto s = bwe.snapshot();
    EXPECT_TRUE(s.state.delay_based_active);
    EXPECT_DOUBLE_EQ(s.state.delay_based_rate, 5'000'000);
    // The loss-based estimate is still 12 Mbit/s; the smaller one is published.
    EXPECT_EQ(s.estimate, 5'000'000u);
}

TEST(Estimator, ArrivalTimesUnwrapAcrossTheReferenceTimePeriod) {
    constexpr std::int64_t P = (std::int64_t{1} << 24) * 64'000;
    struct Case {
        std::int64_t first, second, unwrapped;
    };
    for (const Case c : {
             Case{P - 1'000, 500, P + 500},              // wrapped: just after the previous one
             Case{5'000'000, 4'000'000, 4'000'000},      // a small step back stays a step back
             Case{1'000, P / 2 - 1, P / 2 - 1},          // under half a period ahead: as is
             Case{1'000, P - 1'000, -1'000},             // almost a period ahead: really just behind
         }) {
        cg::SharedBwe bwe;
        std::vector<cg::PacketReport> a{received(0, c.first)};
        std::vector<cg::PacketReport> b{received(1000, c.second)};
        bwe.update(kT0, a);
        bwe.update(kT0 + 1ms, b);
        EXPECT_EQ(bwe.snapshot().state.last_arrival_us, c.unwrapped) << c.first << " then " << c.second;
    }
}

TEST(Estimator, PacketsWithinFiveMillisecondsOfAGroupsFirstJoinIt) {
    cg::SharedBwe bwe;
    std::vector<cg::PacketReport> r{received(0, 100'000), received(5'000, 101'000), received(4'000, 102'000),
                                    received(5'001, 103'000)};
    bwe.update(kT0, r);
    const auto s = bwe.snapshot();
    ASSERT_TRUE(s.state.previous_group && s.state.current_group);
    // The first three form one group; the late-sent packet at 4 ms did not
    // move its last send or arrival back.
    EXPECT_EQ(s.state.previous_group->first_send, kT0);
    EXPECT_EQ(s.state.previous_group->last_send, kT0 + 5ms);
    EXPECT_EQ(s.state.previous_group->arrival_us, 101'000);
    // 5,001 µs after the first starts a new one.
    EXPECT_EQ(s.state.current_group->first_send, kT0 + microseconds(5'001));
    EXPECT_EQ(s.state.delta_count, 0u);
}

TEST(Estimator, NoTrendBeforeTwentyDeltasThenOveruseDecreasesOncePer200ms) {
    cg::SharedBwe bwe;
    bwe.reset(4'000'000);
    // Fast-growing delay: 10 ms more per group. 21 groups give 19 deltas (the
    // last group is still open), one short of a trendline.
    auto first = groups(0, 21, 10'000, 15'000);
    bwe.update(kT0 + 600ms, first);
    auto s = bwe.snapshot();
    EXPECT_EQ(s.state.delta_count, 19u);
    EXPECT_EQ(s.state.hypothesis, cg::DelayHypothesis::Normal);
    EXPECT_EQ(s.state.rate_control_state, cg::RateControlState::Increase);
    EXPECT_GE(s.state.delay_based_rate, 4'000'000);

    // Feedback every 50 ms while the delay keeps growing: the rate falls, but
    // no faster than once per 200 ms, each time to 85 % of the acknowledged rate.
    std::vector<cg::Instant> decreases;
    std::optional<cg::Instant> seen;
    for (int k = 0; k < 20; ++k) {
        auto more = groups(21 + k * 2, 2, 10'000, 15'000);
        const cg::Instant now = kT0 + 650ms + k * 50ms;
        bwe.update(now, more);
        s = bwe.snapshot();
        EXPECT_EQ(s.state.hypothesis, cg::DelayHypothesis::Overuse);
        EXPECT_EQ(s.state.rate_control_state, cg::RateControlState::Hold);
        if (s.state.last_decrease != seen) {
            seen = s.state.last_decrease;
            ASSERT_EQ(seen, now);
            decreases.push_back(now);
            ASSERT_TRUE(s.acked_rate);
            EXPECT_NEAR(s.state.delay_based_rate, 0.85 * *s.acked_rate, 1.0);
            EXPECT_EQ(s.state.link_capacity, s.acked_rate);
        }
    }
    // One second of overuse signalled on every feedback: five decreases.
    ASSERT_EQ(decreases.size(), 5u);
    for (std::size_t i = 1; i < decreases.size(); ++i) EXPECT_EQ(decreases[i] - decreases[i - 1], 200ms);
}

TEST(Estimator, NeitherEstimateGrowsWhileTheAcknowledgedRateIsUnderAQuarterOfTheTarget) {
    cg::SharedBwe bwe;
    bwe.reset(8'000'000);
    // 1,000 bytes every 30 ms is about 270 kbit/s, far below 2 Mbit/s.
    for (int k = 0; k < 10; ++k) {
        auto r = groups(k * 4, 4, 0);
        bwe.update(kT0 + 150ms + k * 120ms, r);
    }
    apply_fraction(bwe, kT0 + 2s, 0);
    const auto s = bwe.snapshot();
    ASSERT_TRUE(s.acked_rate);
    EXPECT_LT(*s.acked_rate, 0.25 * 8'000'000);
    EXPECT_DOUBLE_EQ(s.state.delay_based_rate, 8'000'000);
    EXPECT_DOUBLE_EQ(s.state.loss_based_estimate, 8'000'000);
}

TEST(Estimator, IncreaseIsCappedNearTheAcknowledgedRateAndTargetOtherwise) {
    cg::SharedBwe bwe;
    bwe.reset(1'000'000);
    // ~2.7 Mbit/s acknowledged against a 1 Mbit/s target: growth of 8 %/s,
    // capped at 1.5 × 2.7 Mbit/s.
    double before = 0;
    for (int k = 0; k < 40; ++k) {
        auto r = groups(k * 4, 4, 0, 10'000);
        bwe.update(kT0 + 150ms + k * 120ms, r);
        if (k == 9) before = bwe.snapshot().state.delay_based_rate;
    }
    const auto s = bwe.snapshot();
    ASSERT_TRUE(s.acked_rate);
    EXPECT_GT(s.state.delay_based_rate, before);
    EXPECT_LE(s.state.delay_based_rate, 1.5 * *s.acked_rate + 1);
    // Growth over 30 updates 120 ms apart (3.6 s) is at most 1.08^3.6.
    EXPECT_LE(s.state.delay_based_rate, before * std::pow(1.08, 3.61));
}

TEST(Estimator, LossBasedUpdateFollowsTheFractionLost) {
    struct Case {
        std::uint8_t fraction;
        double factor;
    };
    for (const Case c : {Case{0, 1.05}, Case{5, 1.05}, Case{6, 1.0}, Case{25, 1.0}, Case{26, 1 - 0.5 * 26 / 255.0},
                         Case{255, 0.5}}) {
        cg::SharedBwe bwe;
        bwe.reset(2'000'000);
        apply_fraction(bwe, kT0, c.fraction);
        EXPECT_NEAR(bwe.snapshot().state.loss_based_estimate, 2'000'000 * c.factor, 1e-6)
            << "fraction " << int(c.fraction);
    }
}

TEST(Estimator, EstimatesNeverFallBelowTheFloor) {
    cg::SharedBwe bwe;
    bwe.reset(50'000);
    for (int i = 0; i < 20; ++i) apply_fraction(bwe, kT0 + i * 1s, 255);
    EXPECT_DOUBLE_EQ(bwe.snapshot().state.loss_based_estimate, 10'000);
    EXPECT_EQ(bwe.estimate(), 10'000u);
    cg::SharedBwe zero;
    zero.reset(0);
    EXPECT_EQ(zero.estimate(), 10'000u);
}

// Loss is taken once per interval (round trip + 300 ms), from the packets
// lost over those expected in all the interval's reports: a burst of reports
// is one congestion signal per interval, not one per report.
TEST(Estimator, LossIsTakenOncePerIntervalFromTheIntervalsLoss) {
    struct Report {
        std::int64_t at_ms;
        cg::LossCount count;
    };
    struct Case {
        const char* what;
        std::vector<Report> reports;
        std::uint64_t decisions;
        double factor;  // of the start estimate at the end
    };
    auto every = [](int n, std::int64_t step_ms, std::uint64_t lost, std::uint64_t expected) {
        std::vector<Report> out;
        for (int i = 0; i < n; ++i) out.push_back({i * step_ms, {lost, expected, 0}});
        return out;
    };
    // 100 ms round trip: intervals of 400 ms, each begun by a decision.
    std::vector<Case> cases = {
        {"one report", {{0, {20, 100, 0}}}, 1, 0.9},
        // Decisions at 0, 400 and 800 ms, each at 15 %.
        {"a burst of 40 in one second", every(40, 25, 3, 20), 3, std::pow(1 - 0.5 * 0.15, 3)},
        // Every 100 ms for 3 s: decisions at 0, 400, ... 2800 ms.
        {"reports spread over 3 s", every(30, 100, 3, 20), 8, std::pow(1 - 0.5 * 0.15, 8)},
        // 1 %: no decrease; each interval's step is an increase.
        {"loss under 2 %", every(40, 25, 1, 100), 3, std::pow(1.05, 3)},
        // Reports of 50 % and 0 % alternating: every interval's loss is 25 %.
        {"loss over 10 %",
         {{0, {10, 20, 0}}, {100, {0, 20, 0}}, {200, {10, 20, 0}}, {300, {0, 20, 0}}, {400, {10, 20, 0}},
          {500, {0, 20, 0}}, {600, {10, 20, 0}}, {700, {0, 20, 0}}, {800, {10, 20, 0}}},
         3, std::pow(1 - 0.5 * 0.5, 1) * std::pow(1 - 0.5 * 0.25, 2)},
        // A report of 50 % among many without loss: the interval's 5 % changes nothing.
        {"one bad report in a quiet interval",
         {{0, {0, 100, 0}}, {100, {10, 20, 0}}, {200, {0, 80, 0}}, {300, {0, 50, 0}}, {400, {0, 50, 0}}},
         2, 1.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cg::SharedBwe bwe;
        bwe.reset(8'000'000);
        bwe.set_round_trip(100ms);
        for (const auto& r : c.reports) bwe.apply_loss(kT0 + std::chrono::milliseconds(r.at_ms), std::span(&r.count, 1));
        const auto s = bwe.snapshot();
        EXPECT_EQ(s.state.loss_decisions, c.decisions);
        EXPECT_NEAR(s.state.loss_based_estimate, 8'000'000 * c.factor, 1.0);
    }
}

// The real start sequence: 37 reports in 1.34 s used to take the estimate
// from 9.3 Mbit/s to 58 kbit/s. Taken per interval it stays above half the
// 8 Mbit/s link, with at most one decision per interval.
TEST(Estimator, TheRecordedStartBurstKeepsHalfTheLink) {
    const auto& seen = torvex_test::recorded_start();
    const auto counts = torvex_test::recorded_counts();
    for (const auto rtt : {20ms, 100ms, 300ms}) {
        SCOPED_TRACE(rtt.count());
        cg::SharedBwe bwe;
        bwe.reset(static_cast<std::uint64_t>(torvex_test::kStartRate));
        bwe.set_round_trip(rtt);
        double lowest = torvex_test::kStartRate;
        std::optional<cg::Instant> last;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto at = kT0 + std::chrono::milliseconds(seen[i].at_ms);
            if (bwe.apply_loss(at, std::span(&counts[i], 1))) {
                if (last) {
                    EXPECT_GE(at - *last, rtt + cg::kLossIntervalExtra) << "report " << i;
                }
                last = at;
            }
            lowest = std::min(lowest, bwe.snapshot().state.loss_based_estimate);
        }
        // The viewer's next regular report closes the last interval.
        const cg::LossCount next{0, 600, 0};
        bwe.apply_loss(kT0 + 2300ms, std::span(&next, 1));
        lowest = std::min(lowest, bwe.snapshot().state.loss_based_estimate);
        EXPECT_GE(lowest, 0.5 * torvex_test::kStartLink);
        EXPECT_LE(bwe.snapshot().state.loss_decisions, 1 + 2300ms / (rtt + cg::kLossIntervalExtra));
    }
}

// A reset (an encoder change) starts a new interval; the round trip stays.
TEST(Estimator, ResetStartsANewLossIntervalAndKeepsTheRoundTrip) {
    cg::SharedBwe bwe;
    bwe.reset(4'000'000);
    bwe.set_round_trip(200ms);
    EXPECT_TRUE(apply_fraction(bwe, kT0, 100));
    EXPECT_FALSE(apply_fraction(bwe, kT0 + 100ms, 100));
    bwe.reset(4'000'000);
    EXPECT_EQ(bwe.snapshot().state.round_trip, 200ms);
    EXPECT_TRUE(apply_fraction(bwe, kT0 + 150ms, 100));
    EXPECT_FALSE(apply_fraction(bwe, kT0 + 640ms, 0));
    EXPECT_TRUE(apply_fraction(bwe, kT0 + 650ms, 0));
}

TEST(Estimator, RatesNeedATenthOfASecondOfPackets) {
    cg::SharedBwe bwe;
    std::vector<cg::PacketReport> short_span{received(0, 0, 1000), received(50'000, 50'000, 1000)};
    bwe.update(kT0, short_span);
    EXPECT_FALSE(bwe.sent_rate());
    EXPECT_FALSE(bwe.acked_rate());
    // 3 × 1000 bytes over 200 ms sent and 100 ms received; one lost packet
    // counts as sent only. Sizes are capped at 65,535 bytes.
    std::vector<cg::PacketReport> more{received(200'000, 100'000, 1000), lost(200'000, 100'000)};
    bwe.update(kT0 + 1ms, more);
    ASSERT_TRUE(bwe.sent_rate());
    EXPECT_DOUBLE_EQ(*bwe.sent_rate(), (3000.0 + 65'535) * 8 / 0.2);
    ASSERT_TRUE(bwe.acked_rate());
    EXPECT_DOUBLE_EQ(*bwe.acked_rate(), 3000.0 * 8 / 0.1);
}

TEST(Estimator, ResetStartsOverAtTheGivenRate) {
    cg::SharedBwe bwe;
    auto r = groups(0, 30, 2'000, 5'000);
    bwe.update(kT0 + 1s, r);
    apply_fraction(bwe, kT0 + 1s, 200);
    cg::SharedBwe copy = bwe;  // every copy is the same estimator
    copy.reset(3'000'000);
    const auto s = bwe.snapshot();
    EXPECT_FALSE(s.state.delay_based_active);
    EXPECT_DOUBLE_EQ(s.state.delay_based_rate, 3'000'000);
    EXPECT_DOUBLE_EQ(s.state.loss_based_estimate, 3'000'000);
    EXPECT_EQ(s.state.target, 3'000'000u);
    EXPECT_EQ(s.state.feedback_count, 0u);
    EXPECT_TRUE(s.state.samples.empty());
    EXPECT_TRUE(s.state.sent_window.empty());
    EXPECT_FALSE(s.state.last_arrival_us);
    EXPECT_FALSE(s.state.previous_group);
    EXPECT_DOUBLE_EQ(s.state.threshold_ms, 12.5);
    EXPECT_EQ(s.estimate, 3'000'000u);
}

}  // namespace
