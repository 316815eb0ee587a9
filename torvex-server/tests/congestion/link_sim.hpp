#pragma once
// A simulated bottleneck for driving the estimator with traces: an encoder
// that sends each frame as one burst of packets at the rate it was last told,
// a drop-tail FIFO at the link's capacity plus a fixed propagation delay, and
// a viewer that sends transport-wide feedback every 50 ms and a receiver
// report every second (and, when asked, one every 20 ms while packets are
// being lost, as a viewer does that sends one with each NACK). Everything runs on
// simulated time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "torvex_server/congestion/shared_bwe.hpp"

namespace torvex_test {

namespace cg = torvex_server::congestion;

struct LinkTrace {
    // Capacity in bit/s as a function of simulated seconds.
    std::function<double(double)> capacity = [](double) { return 4e6; };
    double propagation_ms = 20;
    double queue_limit_ms = 400;
    double random_loss = 0;  // independent drop probability
    // Extra one-way delay for packets sent in [start, end) seconds.
    struct Spike {
        double start, end, extra_ms;
    };
    std::vector<Spike> spikes;
    double reorder_probability = 0;  // packets held back 2-6 ms
    struct Gap {
        double start, end;
    };
    std::vector<Gap> feedback_gaps;  // feedback sent in these windows never reaches the host
    bool receiver_reports = true;
    bool report_on_loss = false;
    // What the encoder puts out over what it was told, by simulated second
    // (a real one overshoots at the start: the first keyframe, its rate control).
    std::function<double(double)> encoder_gain = [](double) { return 1.0; };
    unsigned seed = 7;
};

struct SimSample {
    double t = 0;                 // s
    std::uint64_t estimate = 0;   // bit/s
    double capacity = 0;          // bit/s
    double queue_ms = 0;          // queuing delay at the bottleneck
    double sent_bps = 0;          // the encoder's rate
};

struct SimResult {
    std::vector<SimSample> samples;  // every 100 ms
    std::vector<std::pair<double, std::uint64_t>> updates;  // (t, estimate) after each delivered feedback

    // Samples with t in [from, to).
    std::vector<SimSample> between(double from, double to) const {
        std::vector<SimSample> out;
        for (const auto& s : samples) {
            if (s.t >= from && s.t < to) out.push_back(s);
        }
        return out;
    }
    static double mean_estimate(const std::vector<SimSample>& v) {
        double sum = 0;
        for (const auto& s : v) sum += static_cast<double>(s.estimate);
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    }
    static double percentile_queue(std::vector<SimSample> v, double p) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end(), [](const SimSample& a, const SimSample& b) { return a.queue_ms < b.queue_ms; });
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))].queue_ms;
    }
    // First time at or after `from` when the estimate is within `tolerance` of `value`.
    std::optional<double> settled(double from, double value, double tolerance) const {
        for (const auto& s : samples) {
            if (s.t >= from && std::abs(static_cast<double>(s.estimate) - value) <= tolerance * value) return s.t;
        }
        return std::nullopt;
    }
};

inline SimResult run_link(cg::SharedBwe& bwe, const LinkTrace& trace, double seconds) {
    using namespace std::chrono;
    const cg::Instant t0{};  // an arbitrary origin: the estimator only compares instants
    auto at = [&](double s) { return t0 + duration_cast<nanoseconds>(duration<double>(s)) + hours(1); };
    std::mt19937 rng(trace.seed);
    std::uniform_real_distribution<double> uni(0, 1);

    struct Packet {
        double send = 0;
        std::optional<double> arrival;  // s
        std::uint64_t size = 0;
    };
    std::vector<Packet> packets;
    std::size_t next_report = 0;
    double link_free = 0;
    double target = static_cast<double>(bwe.estimate()) * 0.95;
    bwe.set_target(static_cast<std::uint64_t>(target));
    std::uint64_t window_sent = 0, window_lost = 0;

    SimResult out;
    constexpr double kFrame = 1.0 / 30, kFeedback = 0.05, kReport = 1.0, kSample = 0.1;
    constexpr std::uint64_t kMtu = 1200;
    constexpr double kNack = 0.02;
    double next_frame = 0, next_feedback = kFeedback, next_rr = kReport, next_sample = 0, next_nack = kNack;
    // Feedback messages on their way back to the host: (delivery time, reports).
    std::vector<std::pair<double, std::vector<cg::PacketReport>>> returning;

    auto report = [&](double t) {
        if (!trace.receiver_reports || window_sent == 0) return;
        const double fraction = static_cast<double>(window_lost) / static_cast<double>(window_sent);
        const cg::LossCount count{window_lost, window_sent, static_cast<std::uint8_t>(std::min(255.0, fraction * 256))};
        bwe.apply_loss(at(t), std::span(&count, 1));
        window_sent = window_lost = 0;
    };

    auto in_gap = [&](double t) {
        for (const auto& g : trace.feedback_gaps) {
            if (t >= g.start && t < g.end) return true;
        }
        return false;
    };

    while (true) {
        const double t = std::min({next_frame, next_feedback, next_rr, next_sample, next_nack});
        if (t >= seconds) break;
        // Feedback that reached the host by now.
        for (auto it = returning.begin(); it != returning.end();) {
            if (it->first <= t) {
                bwe.update(at(it->first), it->second);
                target = std::max(100e3, static_cast<double>(bwe.estimate()) * 0.95);
                bwe.set_target(static_cast<std::uint64_t>(target));
                out.updates.emplace_back(it->first, bwe.estimate());
                it = returning.erase(it);
            } else {
                ++it;
            }
        }
        if (t == next_frame) {
            // One frame: target/30 bytes in MTU-sized packets, all sent at once.
            std::uint64_t bytes = static_cast<std::uint64_t>(target * trace.encoder_gain(t) / 8.0 * kFrame);
            const double cap = trace.capacity(t);
            while (bytes > 0) {
                const std::uint64_t size = std::min(bytes, kMtu);
                bytes -= size;
                Packet p{t, std::nullopt, size};
                ++window_sent;
                const bool dropped_random = trace.random_loss > 0 && uni(rng) < trace.random_loss;
                const double queue = std::max(0.0, link_free - t);
                if (dropped_random || queue * 1000 > trace.queue_limit_ms) {
                    ++window_lost;
                } else {
                    const double depart = std::max(t, link_free) + static_cast<double>(size) * 8.0 / cap;
                    link_free = depart;
                    double arrival = depart + trace.propagation_ms / 1000;
                    for (const auto& s : trace.spikes) {
                        if (t >= s.start && t < s.end) arrival += s.extra_ms / 1000;
                    }
                    if (trace.reorder_probability > 0 && uni(rng) < trace.reorder_probability) {
                        arrival += 0.002 + 0.004 * uni(rng);
                    }
                    p.arrival = arrival;
                }
                packets.push_back(p);
            }
            next_frame += kFrame;
        } else if (t == next_feedback) {
            // The viewer reports every packet after the last report up to the
            // newest one that has arrived; packets still under way in that
            // range count as lost, as they would on the wire.
            std::optional<std::size_t> highest;
            for (std::size_t i = next_report; i < packets.size(); ++i) {
                if (packets[i].arrival && *packets[i].arrival <= t) highest = i;
            }
            if (highest) {
                std::vector<cg::PacketReport> reports;
                for (std::size_t i = next_report; i <= *highest; ++i) {
                    const auto& p = packets[i];
                    cg::PacketReport r;
                    r.send = at(p.send);
                    r.size = p.size;
                    if (p.arrival && *p.arrival <= t) {
                        r.received = true;
                        // The viewer's clock has its own origin.
                        r.arrival = duration_cast<nanoseconds>(duration<double>(*p.arrival + 1234.5));
                    }
                    reports.push_back(r);
                }
                next_report = *highest + 1;
                if (!in_gap(t)) returning.emplace_back(t + trace.propagation_ms / 1000, std::move(reports));
            }
            next_feedback += kFeedback;
        } else if (t == next_nack) {
            if (trace.report_on_loss && window_lost > 0 && !in_gap(t)) report(t);
            next_nack += kNack;
        } else if (t == next_rr) {
            report(t);
            window_sent = window_lost = 0;
            next_rr += kReport;
        } else {
            out.samples.push_back({t, bwe.estimate(), trace.capacity(t), std::max(0.0, link_free - t) * 1000, target});
            next_sample += kSample;
        }
    }
    return out;
}

}  // namespace torvex_test
