#pragma once
// The send-side bandwidth estimate of one viewer connection. Two estimates in
// bit/s: a delay-based rate (packet groups, a trendline over the growth of
// one-way queuing delay, an adaptive overuse threshold and an
// increase/hold/decrease controller) and a loss-based estimate from the
// viewer's receiver reports, taken once per loss interval (the round trip
// plus 300 ms) from the loss over the whole interval: a viewer that answers
// every NACK with a report would otherwise turn one burst into dozens of
// decreases. The published estimate is the smaller of the two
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

// One reception report's loss: the packets it reports lost out of those
// expected since the viewer's previous report on the same stream, when the
// reader could count them (expected > 0); else only its fraction.
struct LossCount {
    std::uint64_t lost = 0;
    std::uint64_t expected = 0;
    std::uint8_t fraction_lost = 0;  // of 256
};

// A loss interval lasts the round trip plus this.
inline constexpr std::chrono::milliseconds kLossIntervalExtra{300};
inline constexpr std::chrono::milliseconds kDefaultRoundTrip{100};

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
    // The loss interval under way: it began at the last loss decision.
    std::optional<Instant> last_loss_decision;
    std::uint64_t interval_lost = 0;
    std::uint64_t interval_expected = 0;
    std::optional<std::uint8_t> interval_fraction;  // largest fraction of the reports without counts
    std::uint64_t loss_decisions = 0;
    std::chrono::nanoseconds round_trip = kDefaultRoundTrip;
    std::uint64_t target = 12'000'000;
    std::uint64_t feedback_count = 0;
    std::uint64_t empty_feedback_count = 0;
    std::uint64_t reported_count = 0;
    std::uint64_t received_count = 0;
    bool delay_based_active = false;
    // When the last feedback message came, and when silence last lowered the
    // estimates (see SharedBwe::apply_silence).
    std::optional<Instant> last_feedback;
    std::optional<Instant> last_silence_step;
};

// With no transport-wide feedback for this long after media began to flow,
// nothing says what the viewer's link still carries: the estimate falls by
// `kSilenceFactor` once per `kSilenceStep` from then on.
inline constexpr std::chrono::milliseconds kFeedbackSilence{1000};
inline constexpr std::chrono::milliseconds kSilenceStep{500};
inline constexpr double kSilenceFactor = 0.8;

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
    // A fresh state whose two estimates and target are `bps`.
    void reset(std::uint64_t bps);
    // One batch of receiver reports, received at `now`: their loss joins the
    // interval's, and once the interval has passed the loss-based estimate
    // takes one step from the interval's loss (packets lost over expected;
    // the largest fraction when no report could be counted) and a new
    // interval begins. The first batch after a reset ends its interval at
    // once. Returns whether a step was taken.
    bool apply_loss(Instant now, std::span<const LossCount> reports);
    // The latest round-trip time measured from the viewer's reports; kept
    // over resets (it is the path's, not the encoder's).
    void set_round_trip(std::chrono::nanoseconds rtt);
    // A probe measured that the link carried `bps` (at `now`): both estimates
    // that are below it are raised to it, and the capacity seen at the last
    // decrease is forgotten, so that growth from there is not held near it.
    // A probe never lowers an estimate: decreases come from delay and loss.
    // Returns whether the published estimate rose.
    bool apply_probe(Instant now, std::uint64_t bps);
    // No feedback may have come: media has flowed since `since` (the
    // connection's start of transport). When the last feedback, or `since`
    // if later, is more than kFeedbackSilence before `now`, both estimates
    // fall by kSilenceFactor, at most once per kSilenceStep: a sender whose
    // packets are not acknowledged must assume its link is gone rather than
    // go on at the last estimate. Returns whether they fell.
    bool apply_silence(Instant now, Instant since);
    BweSnapshot snapshot() const;

private:
    struct Inner {
        mutable std::mutex mu;
        BweState state;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace torvex_server::congestion
