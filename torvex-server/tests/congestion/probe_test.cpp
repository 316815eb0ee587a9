// Probing: what a cluster's spacing at the viewer says about the link, and,
// on a simulated shaped link with the real pacer, estimator and feedback
// feed, how fast the estimate finds capacity at the start and after the
// link frees, with and without probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "torvex_server/congestion/probe_controller.hpp"
#include "torvex_server/congestion/shared_bwe.hpp"
#include "torvex_server/congestion/twcc_feed.hpp"
#include "torvex_server/connection/pacer.hpp"

namespace {

namespace cg = torvex_server::congestion;
namespace conn = torvex_server::connection;
using namespace std::chrono_literals;

// A cluster of `n` packets of 1200 bytes sent at `send_bps` through a link
// of `link_bps` (arrivals in the feedback's 250 µs steps).
// A link with a burst allowance (`burst` bytes of tokens, full at the
// start) lets the first packets through at once.
std::vector<cg::ProbePacket> cluster(int n, double send_bps, double link_bps, int lost = 0, double burst = 0) {
    std::vector<cg::ProbePacket> out;
    double link_free = 0;
    for (int i = 0; i < n; ++i) {
        const double send = i * 1200 * 8 / send_bps;
        if (burst >= 1200) {
            burst -= 1200;
            link_free = std::max(link_free, send);
        } else {
            link_free = std::max(link_free, send) + 1200 * 8 / link_bps;
        }
        cg::ProbePacket p;
        p.send_ns = 1'000'000'000 + static_cast<std::uint64_t>(send * 1e9);
        p.size = 1200;
        if (i >= lost) p.arrival_ns = static_cast<std::uint64_t>(std::floor((link_free + 5) / 250e-6) * 250e3);
        out.push_back(p);
    }
    return out;
}

TEST(ProbeResult, TheLinkRateWhenItSpreadsTheClusterTheSendRateWhenNot) {
    struct Case {
        double send, link;
        int lost;
        double burst;
        std::optional<double> expected;
    };
    for (const Case c : {Case{4e6, 8e6, 0, 0, 4e6},           // room: what was sent
                         Case{16e6, 8e6, 0, 0, 0.95 * 8e6},   // full: what the link carried
                         Case{9e6, 2e6, 0, 0, 0.95 * 2e6},
                         Case{9.3e6, 8e6, 0, 5000, 0.95 * 8e6},  // not fooled by a token bucket's burst
                         Case{16e6, 8e6, 5, 0, std::nullopt}}) {  // a third lost: says nothing
        SCOPED_TRACE(c.send);
        const auto packets = cluster(15, c.send, c.link, c.lost, c.burst);
        const auto r = cg::probe_result(packets);
        if (!c.expected) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_NEAR(static_cast<double>(*r), *c.expected, 0.06 * *c.expected);
    }
    // Four packets are too few; packets all at once have no spread.
    EXPECT_FALSE(cg::probe_result(cluster(6, 4e6, 8e6)).has_value());
    EXPECT_FALSE(cg::probe_result(cluster(15, 1e12, 1e12)).has_value());
}

TEST(ProbeController, AResultRaisesTheEstimateButNeverLowersIt) {
    cg::SharedBwe bwe;
    bwe.reset(3'000'000);
    const cg::Instant now = cg::Instant{} + 1h;
    EXPECT_TRUE(bwe.apply_probe(now, 7'000'000));
    EXPECT_EQ(bwe.estimate(), 7'000'000u);
    EXPECT_FALSE(bwe.apply_probe(now, 5'000'000));
    EXPECT_EQ(bwe.estimate(), 7'000'000u);
}

// The feedback a cluster of `packets` gets, with one packet after it that
// tells the cluster is complete.
std::vector<cg::TwccPacket> feedback_of(const std::vector<cg::ProbePacket>& packets) {
    std::vector<cg::TwccPacket> out;
    std::uint16_t seq = 0;
    for (const auto& p : packets) out.push_back({seq++, p.send_ns, p.arrival_ns, p.size});
    out.push_back({seq, packets.back().send_ns + 50'000'000, packets.back().arrival_ns.value_or(0) + 50'000'000, 1200});
    return out;
}

// A raise the delay side takes back (the link did not bear it) doubles the
// wait before the next periodic probe; one that holds keeps it.
TEST(ProbeController, ARaiseTheLinkTakesBackSpacesTheNextProbesOut) {
    for (const bool taken_back : {false, true}) {
        SCOPED_TRACE(taken_back);
        cg::SharedBwe bwe;
        bwe.reset(3'000'000);
        cg::ProbeController probes(bwe);  // every 2 s
        probes.set_max_rate(9'331'000);
        const cg::Instant t0 = cg::Instant{} + 1h;
        auto first = probes.next(t0);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->rate_bps, 9'000'000u);  // three times the start
        const auto packets = cluster(15, 9e6, 8e6);
        probes.sent(t0, {packets.front().send_ns, packets.back().send_ns, first->rate_bps});
        const auto found = probes.on_feedback(t0 + 50ms, feedback_of(packets));
        ASSERT_TRUE(found.has_value());
        EXPECT_NEAR(static_cast<double>(bwe.estimate()), 0.95 * 8e6, 0.4e6);
        if (taken_back) bwe.reset(3'000'000);
        // The second start probe (or the further one), left unanswered.
        auto second = probes.next(t0 + 100ms);
        ASSERT_TRUE(second.has_value());
        probes.sent(t0 + 100ms, {1, 2, second->rate_bps});
        EXPECT_FALSE(probes.next(t0 + 1000ms).has_value()) << "one cluster at a time";
        const bool at_2s = probes.next(t0 + 2200ms).has_value();
        EXPECT_EQ(at_2s, !taken_back);
        if (taken_back) {
            EXPECT_TRUE(probes.next(t0 + 4200ms).has_value());
        }
    }
}

// Raise after raise taken back (a busy sender's or viewer's delays read as
// a queue) spaces the probes out, but never by more than 8 s: capacity
// that comes back is looked for again within that.
TEST(ProbeController, RaisesTakenBackNeverSpaceTheProbesMoreThanEightSecondsApart) {
    cg::SharedBwe bwe;
    bwe.reset(3'000'000);
    cg::ProbeController probes(bwe);
    probes.set_max_rate(9'331'000);
    const cg::Instant t0 = cg::Instant{} + 1h;
    std::vector<cg::Instant> sent_at;
    for (cg::Instant now = t0; now < t0 + 120s; now += 100ms) {
        auto p = probes.next(now);
        if (!p) continue;
        sent_at.push_back(now);
        const auto packets = cluster(15, static_cast<double>(p->rate_bps), 8e6);
        probes.sent(now, {packets.front().send_ns, packets.back().send_ns, p->rate_bps});
        probes.on_feedback(now + 50ms, feedback_of(packets));
        bwe.reset(3'000'000);  // the delay side takes every raise back
    }
    ASSERT_GE(sent_at.size(), 10u);
    std::chrono::nanoseconds widest{0};
    for (std::size_t i = 1; i < sent_at.size(); ++i) widest = std::max<std::chrono::nanoseconds>(widest, sent_at[i] - sent_at[i - 1]);
    // Spaced out: the last gaps are wider than the first interval of 2 s...
    EXPECT_GT(sent_at.back() - sent_at[sent_at.size() - 2], 4s);
    // ...and no gap is wider than the cap (plus the 100 ms the test polls at).
    EXPECT_LE(widest, 8100ms);
}

struct LinkRun {
    std::vector<std::pair<double, std::uint64_t>> estimate;  // (s, bit/s) every 100 ms
    std::vector<std::pair<double, double>> queue_ms;         // (s, ms) every 10 ms
    std::size_t lost = 0, sent = 0;

    std::optional<double> reached(double from, double bps) const {
        for (const auto& [t, e] : estimate) {
            if (t >= from && static_cast<double>(e) >= bps) return t - from;
        }
        return std::nullopt;
    }
    double queue_p95(double from, double to) const {
        std::vector<double> v;
        for (const auto& [t, q] : queue_ms) {
            if (t >= from && t < to) v.push_back(q);
        }
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1))];
    }
};

// The connection's sending side on simulated time: an encoder at the
// controller's target (raised at most once a second), the pacer, a drop-tail
// link of `capacity` with a 300 ms queue and 20 ms each way, feedback every
// 50 ms, and the probes when `probing`.
LinkRun run(std::function<double(double)> capacity, double seconds, bool probing) {
    constexpr double kStep = 0.00025, kFrame = 1.0 / 30, kFeedback = 0.05, kDelay = 0.02, kQueue = 0.3;
    constexpr double kCeiling = 9'331'000;
    const cg::Instant t0 = cg::Instant{} + 1h;
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<cg::Clock::duration>(std::chrono::duration<double>(s)); };
    auto ns = [](cg::Instant i) { return static_cast<std::uint64_t>(i.time_since_epoch().count()); };

    cg::SharedBwe bwe;
    bwe.reset(3'000'000);
    cg::TwccFeed feed(bwe);
    cg::ProbeController probes(bwe);
    probes.set_max_rate(static_cast<std::uint64_t>(kCeiling));
    conn::Pacer pacer;
    double target = 3e6, last_change = 0;

    struct Sent {
        double send;
        std::optional<double> arrival;
        std::uint64_t size;
    };
    std::vector<Sent> packets;
    std::size_t next_report = 0;
    std::vector<std::pair<double, std::vector<cg::TwccPacket>>> returning;
    double link_free = 0, next_frame = 0, next_feedback = kFeedback, next_sample = 0, next_queue = 0;
    LinkRun out;

    for (double t = 0; t < seconds; t += kStep) {
        for (auto it = returning.begin(); it != returning.end();) {
            if (it->first > t) {
                ++it;
                continue;
            }
            feed.on_feedback(at(t), it->second);
            if (probing) (void)probes.on_feedback(at(t), it->second);
            const double want = std::clamp(0.95 * static_cast<double>(bwe.estimate()), 1.5e6, kCeiling);
            if (want < target || (t - last_change >= 1.0 && want >= 1.05 * target)) {
                target = want;
                last_change = t;
                bwe.set_target(static_cast<std::uint64_t>(target));
            }
            it = returning.erase(it);
        }
        pacer.set_estimate(bwe.estimate());
        if (t >= next_frame) {
            const auto bytes = static_cast<std::size_t>(target / 8 * kFrame);
            // The capture encodes a frame only while the queue has room, as
            // the desktop capture asks the connections' queues.
            if (pacer.has_room() && pacer.admit_frame(bytes, false) == conn::Pacer::Admission::Queued) {
                for (std::size_t b = 0; b < bytes; b += 1200) pacer.push(at(t), {std::min<std::size_t>(1200, bytes - b), nullptr});
            }
            next_frame += kFrame;
        }
        if (probing && !pacer.probing() && pacer.queued_items() > 0) {
            if (auto r = probes.next(at(t))) pacer.start_probe(at(t), r->rate_bps, r->packets);
        }
        while (auto item = pacer.pop(at(t))) {
            Sent s{t, std::nullopt, item->bytes};
            ++out.sent;
            if (std::max(0.0, link_free - t) > kQueue) {
                ++out.lost;
            } else {
                link_free = std::max(t, link_free) + static_cast<double>(item->bytes) * 8 / capacity(t);
                s.arrival = link_free + kDelay;
            }
            packets.push_back(s);
            pacer.note_sent(at(t), at(t));
            if (auto c = pacer.take_finished_probe()) probes.sent(at(t), {ns(c->first), ns(c->last), c->rate_bps});
        }
        if (t >= next_feedback) {
            std::optional<std::size_t> highest;
            for (std::size_t i = next_report; i < packets.size(); ++i) {
                if (packets[i].arrival && *packets[i].arrival <= t) highest = i;
            }
            if (highest) {
                std::vector<cg::TwccPacket> fb;
                for (std::size_t i = next_report; i <= *highest; ++i) {
                    cg::TwccPacket p;
                    p.seqnum = static_cast<std::uint16_t>(i);
                    p.send_ns = ns(at(packets[i].send));
                    p.size = packets[i].size;
                    if (packets[i].arrival && *packets[i].arrival <= t) {
                        p.arrival_ns = static_cast<std::uint64_t>(std::floor((*packets[i].arrival + 100) / 250e-6) * 250e3);
                    }
                    fb.push_back(p);
                }
                next_report = *highest + 1;
                returning.emplace_back(t + kDelay, std::move(fb));
            }
            next_feedback += kFeedback;
        }
        if (t >= next_sample) {
            out.estimate.emplace_back(t, bwe.estimate());
            next_sample += 0.1;
        }
        if (t >= next_queue) {
            out.queue_ms.emplace_back(t, std::max(0.0, link_free - t) * 1000);
            next_queue += 0.01;
        }
    }
    return out;
}

// 8 -> 2 -> 8 Mbit/s: with probes the estimate is near 8 Mbit/s within
// seconds of the start and of the link freeing; without, the slow increase
// near the last capacity takes far longer.
TEST(ProbeController, TheEstimateFindsFreedCapacityWithinSecondsOnAShapedLink) {
    auto capacity = [](double t) { return t < 15 || t >= 25 ? 8e6 : 2e6; };
    const LinkRun probed = run(capacity, 40, true);
    const LinkRun plain = run(capacity, 40, false);

    const auto start = probed.reached(0, 0.85 * 8e6);
    ASSERT_TRUE(start.has_value());
    EXPECT_LE(*start, 3.0);
    EXPECT_LE(probed.queue_p95(0, 15), 100.0);

    const auto up = probed.reached(25, 0.85 * 8e6);
    ASSERT_TRUE(up.has_value()) << "never within 15 % of 8 Mbit/s after the link freed";
    EXPECT_LE(*up, 10.0);
    const auto plain_up = plain.reached(25, 0.85 * 8e6);
    EXPECT_TRUE(!plain_up || *plain_up > *up + 3) << "without probes: " << *plain_up << " s, with: " << *up << " s";

    EXPECT_LT(static_cast<double>(probed.lost), 0.02 * static_cast<double>(probed.sent));
}

}  // namespace
