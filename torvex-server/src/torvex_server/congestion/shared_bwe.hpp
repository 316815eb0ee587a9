#pragma once
// The send-side bandwidth estimate of one viewer connection. Two estimates in
// bit/s: a delay-based rate (packet groups, a trendline over the growth of
// one-way queuing delay, an adaptive overuse threshold and an
// increase/hold/decrease controller) and a loss-based estimate from the
// viewer's receiver reports. The published estimate is the smaller of the two
// once the delay-based side has seen an acknowledged packet.
//
// A pure component: feedback in, estimate out; every operation that needs the
// time is handed it, so traces can drive it. Copies share one estimator
// behind one mutex (the stack's feedback thread, the RTCP reader and the
// quality controller all use it).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex_server::congestion {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view kLogTarget = "torvex_server::congestion";

// One sent packet as a transport-wide feedback reports it.
struct PacketReport {
    Instant send;                                  // when the host sent it
    std::optional<std::chrono::nanoseconds> arrival;  // the viewer's receive time; absent when lost
    std::uint64_t size = 0;                        // bytes as sent
    bool received = false;
};

enum class DelayHypothesis : std::uint8_t { Normal, Overuse, Underuse };
enum class RateControlState : std::uint8_t { Hold, Increase };
std::string_view name(DelayHypothesis h);
std::string_view name(RateControlState s);

struct PacketGroup {
    std::int64_t arrival_us = 0;
    Instant first_send;
    Instant last_send;
};

// The estimator's whole state.
struct BweState {
    std::optional<std::int64_t> last_arrival_us;
    std::optional<std::int64_t> first_arrival_us;
    std::vector<std::pair<double, double>> samples;  // (arrival ms since first, smoothed delay ms), oldest first
    double accumulated_delay_ms = 0;
    double smoothed_delay_ms = 0;
    double threshold_ms = 12.5;
    double time_over_using_ms = -1.0;
    double previous_trend = 0;
    std::uint32_t delta_count = 0;
    std::uint32_t overuse_count = 0;
    DelayHypothesis hypothesis = DelayHypothesis::Normal;
    std::optional<double> link_capacity;
    std::optional<Instant> last_rate_update;
    std::optional<Instant> last_decrease;
    double delay_based_rate = 12'000'000;
    RateControlState rate_control_state = RateControlState::Hold;
    std::deque<std::pair<std::int64_t, std::uint16_t>> acked_window;  // (arrival µs, bytes)
    std::uint64_t acked_bytes = 0;
    std::deque<std::pair<std::int64_t, std::uint16_t>> sent_window;  // (send µs, bytes)
    std::uint64_t sent_bytes = 0;
    std::optional<Instant> base_instant;
    std::optional<PacketGroup> current_group;
    std::optional<PacketGroup> previous_group;
    double loss_based_estimate = 12'000'000;
    std::uint64_t target = 12'000'000;
    std::uint64_t feedback_count = 0;
    std::uint64_t empty_feedback_count = 0;
    std::uint64_t reported_count = 0;
    std::uint64_t received_count = 0;
    bool delay_based_active = false;
};

struct BweSnapshot {
    BweState state;
    std::uint64_t estimate = 0;
    std::optional<double> acked_rate;
    std::optional<double> sent_rate;
};

class SharedBwe {
public:
    SharedBwe();

    // One inbound RTCP message's feedback, `now` being when it was received.
    void update(Instant now, std::span<const PacketReport> reports);
    // The published estimate in bit/s (at least 10,000).
    std::uint64_t estimate() const;
    std::optional<double> sent_rate() const;
    std::optional<double> acked_rate() const;
    // The estimate and the sent rate read together.
    std::pair<std::uint64_t, std::optional<double>> estimate_and_sent_rate() const;
    // The bitrate the encoder was last told to produce, bit/s.
    void set_target(std::uint64_t bps);
    // What retransmissions may use, bit/s: the larger of the estimate and
    // the target, so that repair is not starved below the encoder's own rate
    // while the loss-based side sits low after a burst.
    std::uint64_t retransmission_rate() const;
    // A fresh state whose two estimates and target are `bps`.
    void reset(std::uint64_t bps);
    // The largest fraction lost (of 255) of one batch of receiver reports.
    void apply_loss(std::uint8_t fraction_lost);
    BweSnapshot snapshot() const;

private:
    struct Inner {
        mutable std::mutex mu;
        BweState state;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace torvex_server::congestion
