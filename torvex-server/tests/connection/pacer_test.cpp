// The send pacer on a clock of the test's own: when each packet may leave,
// how much leaves at once, what the queue admits and how much it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "torvex_server/connection/pacer.hpp"

namespace {

namespace conn = torvex_server::connection;
using namespace std::chrono_literals;
using Pacer = conn::Pacer;
using Time = Pacer::Time;

constexpr std::size_t kPacket = 1200;
const Time kT0 = Time{} + 1h;

double seconds(Time a, Time b) { return std::chrono::duration<double>(b - a).count(); }

// Drains the pacer from `now`, each packet released at the first moment it
// is due (or `late` after it, as a thread on a busy machine wakes); returns
// the release times.
std::vector<std::pair<Time, std::size_t>> drain(Pacer& p, Time now, Time until = Time::max(),
                                                Pacer::Clock::duration late = {}) {
    std::vector<std::pair<Time, std::size_t>> out;
    while (now < until) {
        auto item = p.pop(now);
        if (item) {
            if (item->bytes > 0) {
                out.emplace_back(now, item->bytes);
                p.note_sent(now, now);
            }
            continue;
        }
        auto due = p.next_due(now);
        if (!due) break;
        now = std::max(*due + late, now);
    }
    return out;
}

// The most bytes released within any window of `window`.
std::size_t most_in_window(const std::vector<std::pair<Time, std::size_t>>& sent, Pacer::Clock::duration window) {
    std::size_t best = 0, sum = 0, lo = 0;
    for (std::size_t hi = 0; hi < sent.size(); ++hi) {
        sum += sent[hi].second;
        while (sent[hi].first - sent[lo].first >= window) sum -= sent[lo++].second;
        best = std::max(best, sum);
    }
    return best;
}

TEST(Pacer, PacketsLeaveAtALittleAboveTheEstimate) {
    for (const std::uint64_t estimate : {500'000ull, 2'000'000ull, 8'000'000ull, 40'000'000ull}) {
        SCOPED_TRACE(estimate);
        Pacer p;
        p.set_estimate(estimate);
        for (int i = 0; i < 400; ++i) p.push(kT0, {kPacket, nullptr});
        const auto sent = drain(p, kT0);
        ASSERT_EQ(sent.size(), 400u);
        // Past the first burst, the rate is the pacing rate.
        const double span = seconds(sent[40].first, sent.back().first);
        const double rate = static_cast<double>(359 * kPacket * 8) / span;
        EXPECT_NEAR(rate, 1.1 * static_cast<double>(estimate), 0.02 * static_cast<double>(estimate));
    }
}

TEST(Pacer, AtMostABurstLeavesAtOnceEvenAfterSilence) {
    Pacer p;
    p.set_estimate(8'000'000);
    p.push(kT0, {kPacket, nullptr});
    (void)drain(p, kT0);
    // A second of nothing, then a large frame: the idle time is not saved up.
    const Time later = kT0 + 1s;
    for (int i = 0; i < 100; ++i) p.push(later, {kPacket, nullptr});
    const auto sent = drain(p, later);
    std::size_t at_once = 0;
    for (const auto& [t, b] : sent) at_once += t == later ? b : 0;
    // 5 ms at 8.8 Mbit/s is 5500 bytes; the packet that takes the budget below
    // zero still leaves.
    EXPECT_LE(at_once, 5500u + kPacket);
    EXPECT_GE(at_once, 4 * kPacket);
    // Nor in any 20 ms more than the rate allows plus that burst.
    EXPECT_LE(most_in_window(sent, 20ms), static_cast<std::size_t>(8.8e6 * 0.020 / 8) + 5500 + kPacket);
}

TEST(Pacer, ASenderThatWakesLateLosesNoneOfTheRate) {
    // Woken 1 to 30 ms after each due time, the sender still gets the pacing
    // rate through (a late wake-up sends what the time owed allows), yet no
    // more leaves at once than what it was late by.
    for (const auto late : {1ms, 5ms, 12ms, 30ms}) {
        SCOPED_TRACE(late.count());
        Pacer p;
        p.set_estimate(3'000'000);
        for (int i = 0; i < 1000; ++i) p.push(kT0, {kPacket, nullptr});
        const auto sent = drain(p, kT0, Time::max(), late);
        ASSERT_EQ(sent.size(), 1000u);
        const double rate = static_cast<double>(1000 * kPacket * 8) / seconds(kT0, sent.back().first);
        EXPECT_GE(rate, 3'000'000.0);
        EXPECT_LE(rate, 1.1 * 3'000'000.0 * 1.02);
        const auto owed = static_cast<std::size_t>(3.3e6 * std::chrono::duration<double>(late).count() / 8);
        EXPECT_LE(most_in_window(sent, 1us), owed + 2 * 2063 + kPacket);
    }
}

TEST(Pacer, AKeyframeIsSpreadOverTheTimeTheEstimateNeedsForIt) {
    Pacer p;
    p.set_estimate(4'000'000);
    const std::size_t keyframe = 120'000;
    for (std::size_t b = 0; b < keyframe; b += kPacket) p.push(kT0, {kPacket, nullptr});
    const auto sent = drain(p, kT0);
    // 120 kB at 4.4 Mbit/s, less the first burst: about 213 ms, not one burst.
    EXPECT_NEAR(seconds(kT0, sent.back().first), 0.213, 0.005);
    EXPECT_LE(most_in_window(sent, 10ms), static_cast<std::size_t>(4.4e6 * 0.010 / 8) + 2750 + kPacket);
}

TEST(Pacer, RetransmissionsAndAudioDelayTheMediaByWhatTheyTook) {
    Pacer p;
    p.set_estimate(1'000'000);
    p.push(kT0, {kPacket, nullptr});
    (void)drain(p, kT0);
    const Time t = kT0 + 100ms;
    p.charge(t, 11'000);  // 80 ms at 1.1 Mbit/s, after a burst of 1500 bytes' worth is used
    p.push(t, {kPacket, nullptr});
    const auto sent = drain(p, t);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NEAR(seconds(t, sent[0].first), (11'000.0 - 1500) * 8 / 1.1e6, 0.002);
}

// Frames at over three times the estimate: the queue stops taking frames at
// its bound in time, the encoder is told at half of it, and after a refusal
// nothing but a keyframe is taken.
TEST(Pacer, TheQueueIsBoundedInTimeAndTellsTheEncoderBeforeTheBound) {
    Pacer p;  // bound 200 ms
    p.set_estimate(2'000'000);
    Time now = kT0;
    const std::size_t frame = 25'000;  // 6 Mbit/s at 30 fps
    bool pushback_seen = false, refused = false, keyframe_taken_after_refusal = false;
    std::chrono::microseconds worst{0};
    for (int i = 0; i < 90; ++i, now += 33333us) {
        (void)drain(p, now - 33333us, now);
        const bool keyframe = i % 30 == 0;
        worst = std::max(worst, p.queue_delay());
        if (p.pushback()) {
            EXPECT_GT(p.queue_delay(), 100ms);
            pushback_seen = true;
        }
        const auto admitted = p.admit_frame(frame, keyframe);
        if (admitted == Pacer::Admission::Refused) {
            refused = true;
            EXPECT_TRUE(p.skipping());
            if (!keyframe) {
                EXPECT_TRUE(p.queue_delay() >= 200ms || p.skipping());
            }
            continue;
        }
        if (refused && keyframe) keyframe_taken_after_refusal = true;
        if (refused && !keyframe) {
            EXPECT_FALSE(p.skipping());
        }
        for (std::size_t b = 0; b < frame; b += kPacket) p.push(now, {kPacket, nullptr});
    }
    EXPECT_TRUE(pushback_seen);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(keyframe_taken_after_refusal);
    // A delta frame is taken below 200 ms, a keyframe below 400 ms: at most
    // that plus the frame itself (100 ms at 2 Mbit/s) waits.
    EXPECT_LE(worst, 500ms);
}

// Whatever the link does, what is held stays bounded: the estimate falls to
// the floor while frames keep coming for a simulated minute, and a queue
// that is never drained stops at its byte cap.
TEST(Pacer, TheFramesAfterAKeyframeAreNotLeftOutForItsSize) {
    // A keyframe of 320 ms at the estimate is taken (under twice the bound);
    // the small frames after it, well within the estimate, are taken too
    // while it drains, rather than refused for the keyframe's own bytes and
    // a second keyframe asked for, which would overfill the queue again.
    Pacer p;
    p.set_estimate(3'000'000);
    Time now = kT0;
    ASSERT_EQ(p.admit_frame(120'000, true), Pacer::Admission::Queued);
    for (std::size_t b = 0; b < 120'000; b += kPacket) p.push(now, {kPacket, nullptr});
    for (int i = 0; i < 30; ++i) {
        (void)drain(p, now, now + 33333us);
        now += 33333us;
        ASSERT_EQ(p.admit_frame(5'000, false), Pacer::Admission::Queued) << "frame " << i;
        for (std::size_t b = 0; b < 5'000; b += kPacket) p.push(now, {kPacket, nullptr});
    }
    EXPECT_FALSE(p.skipping());
    EXPECT_LT(p.queue_delay(), 50ms);
}

TEST(Pacer, MemoryStaysBoundedWhateverTheLinkDoes) {
    {
        Pacer p;
        p.set_estimate(8'000'000);
        Time now = kT0;
        std::size_t most = 0;
        for (int i = 0; i < 1800; ++i, now += 33333us) {
            if (i == 60) p.set_estimate(10'000);
            (void)drain(p, now - 33333us, now);
            const bool keyframe = i % 60 == 0;
            if (p.admit_frame(30'000, keyframe) == Pacer::Admission::Queued) {
                for (std::size_t b = 0; b < 30'000; b += kPacket) p.push(now, {kPacket, nullptr});
            }
            most = std::max(most, p.queued_bytes());
        }
        // Two bounds at 8 Mbit/s (400 kB) plus a frame, at the most.
        EXPECT_LE(most, 430'000u);
        EXPECT_LE(p.queued_bytes(), 30'000u + 500u);
    }
    {
        Pacer::Settings s;
        s.max_bytes = 1u << 20;
        Pacer p(s);
        p.set_estimate(1'000'000'000'000ull);  // the bound in time never holds
        for (int i = 0; i < 1000; ++i) {
            if (p.admit_frame(30'000, true) == Pacer::Admission::Queued) {
                for (std::size_t b = 0; b < 30'000; b += kPacket) p.push(kT0, {kPacket, nullptr});
            }
        }
        EXPECT_LE(p.queued_bytes(), s.max_bytes);
        EXPECT_GE(p.queued_bytes(), s.max_bytes - 30'000);
        const std::size_t held = p.queued_items();
        EXPECT_EQ(p.clear().size(), held);
        EXPECT_EQ(p.queued_bytes(), 0u);
    }
}

// A probe holds the packets back until its cluster is there (or its hold
// time is up), sends them one by one at its own rate and reports the cluster.
TEST(Pacer, AProbeSendsItsClusterAtItsOwnRate) {
    Pacer p;
    p.set_estimate(2'000'000);
    p.start_probe(kT0, 8'000'000, 10);
    for (int i = 0; i < 6; ++i) p.push(kT0, {kPacket, nullptr});
    EXPECT_FALSE(p.pop(kT0 + 1ms).has_value()) << "a probe waits for its cluster";
    for (int i = 0; i < 6; ++i) p.push(kT0 + 2ms, {kPacket, nullptr});
    const auto sent = drain(p, kT0 + 2ms);
    ASSERT_EQ(sent.size(), 12u);
    auto cluster = p.take_finished_probe();
    ASSERT_TRUE(cluster.has_value());
    EXPECT_EQ(cluster->packets, 10u);
    EXPECT_EQ(cluster->rate_bps, 8'000'000u);
    const double span = seconds(cluster->first, cluster->last);
    EXPECT_NEAR(9.0 * kPacket * 8 / span, 8e6, 0.2e6);
    EXPECT_FALSE(p.probing());
    // Without enough packets, the hold ends it with what there is.
    p.start_probe(kT0 + 1s, 8'000'000, 10);
    for (int i = 0; i < 3; ++i) p.push(kT0 + 1s, {kPacket, nullptr});
    EXPECT_FALSE(p.pop(kT0 + 1s + 49ms).has_value());
    EXPECT_EQ(drain(p, kT0 + 1s + 50ms).size(), 3u);
    auto short_cluster = p.take_finished_probe();
    ASSERT_TRUE(short_cluster.has_value());
    EXPECT_EQ(short_cluster->packets, 3u);
    // One that asks for no more than the pacing rate (an estimate far under
    // the pacing floor doubled) is none: nothing waits for it, nothing leaves
    // slower for it.
    Pacer q;
    q.set_estimate(1'650'000);
    q.start_probe(kT0, 400'000, 10);
    for (int i = 0; i < 100; ++i) q.push(kT0, {kPacket, nullptr});
    EXPECT_TRUE(q.pop(kT0).has_value());
    const auto paced = drain(q, kT0);
    EXPECT_NEAR(98.0 * kPacket * 8 / seconds(paced[1].first, paced.back().first), 1.1 * 1'650'000, 40'000);
    EXPECT_FALSE(q.take_finished_probe().has_value());
}

}  // namespace
