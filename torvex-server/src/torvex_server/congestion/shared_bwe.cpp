#include "torvex_server/congestion/shared_bwe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvex_server::congestion {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using namespace std::chrono_literals;

// The feedback's reference time counts 64 ms units in 24 bits: arrival times
// wrap after this many µs.
constexpr std::int64_t kArrivalPeriodUs = (std::int64_t{1} << 24) * 64'000;
constexpr std::int64_t kHalfPeriodUs = kArrivalPeriodUs / 2;
constexpr std::int64_t kWindowUs = 500'001;
constexpr std::int64_t kMinRateSpanUs = 100'000;
constexpr std::int64_t kGroupSpanUs = 5'001;
constexpr std::size_t kTrendlineSamples = 20;
constexpr double kSmoothing = 0.9;
constexpr double kMinRate = 10'000;
constexpr std::uint16_t kMaxStoredSize = 65'535;

std::uint16_t stored_size(std::uint64_t size) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(size, kMaxStoredSize));
}

std::int64_t whole_us(std::chrono::nanoseconds d) { return duration_cast<microseconds>(d).count(); }

std::int64_t non_negative_mod(std::int64_t a, std::int64_t p) {
    const std::int64_t r = a % p;
    return r < 0 ? r + p : r;
}

std::optional<double> window_rate(const std::deque<std::pair<std::int64_t, std::uint16_t>>& window,
                                  std::uint64_t bytes) {
    if (window.empty()) return std::nullopt;
    const std::int64_t span = window.back().first - window.front().first;
    if (span < kMinRateSpanUs) return std::nullopt;
    return static_cast<double>(bytes) * 8.0 * 1'000'000.0 / static_cast<double>(span);
}

void push_window(std::deque<std::pair<std::int64_t, std::uint16_t>>& window, std::uint64_t& bytes,
                 std::int64_t t, std::uint16_t size) {
    window.emplace_back(t, size);
    bytes += size;
    while (!window.empty() && t - window.front().first >= kWindowUs) {
        bytes -= window.front().second;
        window.pop_front();
    }
}

std::uint64_t published(const BweState& s) {
    double e = s.loss_based_estimate;
    if (s.delay_based_active) {
        e = std::isnan(s.loss_based_estimate) ? s.delay_based_rate : std::min(s.delay_based_rate, s.loss_based_estimate);
    }
    e = std::max(e, kMinRate);  // NaN stays NaN here: max keeps its first argument
    if (std::isnan(e) || e <= 0) return 0;
    if (e >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(e);
}

// The cap on growth: none without an acknowledged rate; no growth while that
// rate is below a quarter of the target.
double growth_cap(double current, std::optional<double> acked, double target) {
    if (!acked) return std::numeric_limits<double>::infinity();
    if (0.25 * target > *acked) return current;
    return std::max(current, 1.5 * std::max(*acked, target));
}

BweState fresh_state() {
    BweState s;
    s.samples.reserve(kTrendlineSamples + 1);
    return s;
}

// One completed group against the previous one: the trendline and the
// detector. Returns whether the group was evaluated.
bool evaluate_group(BweState& s, const PacketGroup& completed) {
    const PacketGroup& prev = *s.previous_group;
    const std::int64_t arrival_delta = completed.arrival_us - prev.arrival_us;
    const std::int64_t send_delta =
        completed.last_send < prev.last_send ? 0 : whole_us(completed.last_send - prev.last_send);
    const std::int64_t delay_delta = arrival_delta - send_delta;
    s.previous_group = completed;

    if (s.delta_count < std::numeric_limits<std::uint32_t>::max()) ++s.delta_count;
    s.accumulated_delay_ms += static_cast<double>(delay_delta) / 1000.0;
    s.smoothed_delay_ms = kSmoothing * s.smoothed_delay_ms + (1.0 - kSmoothing) * s.accumulated_delay_ms;
    if (!s.first_arrival_us) s.first_arrival_us = completed.arrival_us;
    s.samples.emplace_back(static_cast<double>(completed.arrival_us - *s.first_arrival_us) / 1000.0,
                           s.smoothed_delay_ms);
    if (s.samples.size() == kTrendlineSamples + 1) s.samples.erase(s.samples.begin());
    if (s.samples.size() != kTrendlineSamples) return false;

    double mx = 0, my = 0;
    for (const auto& [x, y] : s.samples) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(s.samples.size());
    my /= static_cast<double>(s.samples.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : s.samples) {
        num += (x - mx) * (y - my);
        den += (x - mx) * (x - mx);
    }
    if (den == 0) return false;
    const double trend = num / den;

    const double m = static_cast<double>(std::min<std::uint32_t>(s.delta_count, 60)) * trend * 4.0;
    const double dt = static_cast<double>(arrival_delta) / 1000.0;
    if (m > s.threshold_ms) {
        s.time_over_using_ms = s.time_over_using_ms < 0 ? dt / 2 : s.time_over_using_ms + dt;
        ++s.overuse_count;
        if (s.time_over_using_ms > 10 && s.overuse_count >= 2 && trend >= s.previous_trend) {
            s.time_over_using_ms = 0;
            s.overuse_count = 0;
            s.hypothesis = DelayHypothesis::Overuse;
        }
    } else {
        s.time_over_using_ms = -1;
        s.overuse_count = 0;
        s.hypothesis = m < -s.threshold_ms ? DelayHypothesis::Underuse : DelayHypothesis::Normal;
    }
    s.previous_trend = trend;

    if (std::abs(m) <= s.threshold_ms + 15) {
        const double k = std::abs(m) < s.threshold_ms ? 0.039 : 0.0087;
        s.threshold_ms += k * (std::abs(m) - s.threshold_ms) * std::min(std::max(dt, 0.0), 100.0);
        s.threshold_ms = std::clamp(s.threshold_ms, 6.0, 600.0);
    }
    return true;
}

void control_rate(BweState& s, Instant now, DelayHypothesis signal, std::optional<double> acked) {
    switch (signal) {
        case DelayHypothesis::Overuse:
            if (!(s.last_decrease && (now < *s.last_decrease || now - *s.last_decrease < 200ms))) {
                if (acked) {
                    s.delay_based_rate = std::max(0.85 * *acked, kMinRate);
                    s.link_capacity = *acked;
                } else {
                    s.delay_based_rate = std::max(0.85 * s.delay_based_rate, kMinRate);
                }
                s.last_decrease = now;
            }
            s.rate_control_state = RateControlState::Hold;
            s.last_rate_update = now;
            return;
        case DelayHypothesis::Underuse:
            s.rate_control_state = RateControlState::Hold;
            s.last_rate_update = now;
            return;
        case DelayHypothesis::Normal: break;
    }
    s.rate_control_state = RateControlState::Increase;
    double t = 0;
    if (s.last_rate_update && now >= *s.last_rate_update) {
        t = std::min(1.0, std::chrono::duration<double>(now - *s.last_rate_update).count());
    }
    const double r_now = s.delay_based_rate;
    double candidate = 0;
    if (acked && s.link_capacity && *acked > 1.25 * *s.link_capacity) {
        s.link_capacity.reset();
        candidate = r_now * std::pow(1.08, t);
    } else if (s.link_capacity && r_now >= 0.9 * *s.link_capacity) {
        candidate = r_now + 24'000 * t;
    } else {
        candidate = r_now * std::pow(1.08, t);
    }
    const double cap = growth_cap(r_now, acked, static_cast<double>(s.target));
    s.delay_based_rate = std::max(std::min(candidate, cap), kMinRate);
    s.last_rate_update = now;
}

}  // namespace

std::string_view name(DelayHypothesis h) {
    switch (h) {
        case DelayHypothesis::Normal: return "Normal";
        case DelayHypothesis::Overuse: return "Overuse";
        case DelayHypothesis::Underuse: return "Underuse";
    }
    return "Normal";
}

std::string_view name(RateControlState s) { return s == RateControlState::Hold ? "Hold" : "Increase"; }

SharedBwe::SharedBwe() : inner_(std::make_shared<Inner>()) { inner_->state = fresh_state(); }

void SharedBwe::update(Instant now, std::span<const PacketReport> reports) {
    std::lock_guard lock(inner_->mu);
    BweState& s = inner_->state;

    for (const auto& r : reports) {
        if (!s.base_instant) s.base_instant = r.send;
        const std::int64_t t = r.send < *s.base_instant ? 0 : whole_us(r.send - *s.base_instant);
        push_window(s.sent_window, s.sent_bytes, t, stored_size(r.size));
    }

    struct Acked {
        Instant send;
        std::int64_t arrival_us;
        std::uint16_t size;
    };
    std::vector<Acked> acked;
    acked.reserve(reports.size());
    for (const auto& r : reports) {
        if (!r.received || !r.arrival) continue;
        const std::int64_t a = non_negative_mod(whole_us(*r.arrival), kArrivalPeriodUs);
        std::int64_t unwrapped = a;
        if (s.last_arrival_us) {
            const std::int64_t l = *s.last_arrival_us;
            const std::int64_t step =
                non_negative_mod(a - non_negative_mod(l, kArrivalPeriodUs) + kHalfPeriodUs, kArrivalPeriodUs) -
                kHalfPeriodUs;
            unwrapped = l + step;
        }
        s.last_arrival_us = unwrapped;
        acked.push_back({r.send, unwrapped, stored_size(r.size)});
    }

    ++s.feedback_count;
    s.reported_count += reports.size();
    s.received_count += acked.size();
    if (acked.empty()) {
        ++s.empty_feedback_count;
        return;
    }
    s.last_feedback = now;

    if (!s.delay_based_active) {
        s.delay_based_active = true;
        s.link_capacity.reset();
        s.last_rate_update.reset();
        s.last_decrease.reset();
        s.delay_based_rate = static_cast<double>(s.target);
        s.rate_control_state = RateControlState::Hold;
    }

    for (const auto& p : acked) push_window(s.acked_window, s.acked_bytes, p.arrival_us, p.size);
    const std::optional<double> acked_rate = window_rate(s.acked_window, s.acked_bytes);

    DelayHypothesis signal = DelayHypothesis::Normal;
    for (const auto& p : acked) {
        if (!s.current_group) {
            s.current_group = PacketGroup{p.arrival_us, p.send, p.send};
            continue;
        }
        PacketGroup& g = *s.current_group;
        if (p.send < g.first_send || whole_us(p.send - g.first_send) < kGroupSpanUs) {
            if (!(p.send < g.last_send)) {
                g.last_send = p.send;
                g.arrival_us = p.arrival_us;
            }
            continue;
        }
        const PacketGroup completed = g;
        s.current_group = PacketGroup{p.arrival_us, p.send, p.send};
        if (!s.previous_group) {
            s.previous_group = completed;
            continue;
        }
        if (evaluate_group(s, completed)) signal = s.hypothesis;
    }

    control_rate(s, now, signal, acked_rate);
}

std::uint64_t SharedBwe::estimate() const {
    std::lock_guard lock(inner_->mu);
    return published(inner_->state);
}

std::optional<double> SharedBwe::sent_rate() const {
    std::lock_guard lock(inner_->mu);
    return window_rate(inner_->state.sent_window, inner_->state.sent_bytes);
}

std::optional<double> SharedBwe::acked_rate() const {
    std::lock_guard lock(inner_->mu);
    return window_rate(inner_->state.acked_window, inner_->state.acked_bytes);
}

std::pair<std::uint64_t, std::optional<double>> SharedBwe::estimate_and_sent_rate() const {
    std::lock_guard lock(inner_->mu);
    return {published(inner_->state), window_rate(inner_->state.sent_window, inner_->state.sent_bytes)};
}

void SharedBwe::set_target(std::uint64_t bps) {
    std::lock_guard lock(inner_->mu);
    inner_->state.target = bps;
}

void SharedBwe::reset(std::uint64_t bps) {
    std::lock_guard lock(inner_->mu);
    BweState s = fresh_state();
    s.delay_based_rate = static_cast<double>(bps);
    s.loss_based_estimate = static_cast<double>(bps);
    s.target = bps;
    s.round_trip = inner_->state.round_trip;
    // When the viewer was last heard from is the link's, not the encoder's.
    s.last_feedback = inner_->state.last_feedback;
    s.last_silence_step = inner_->state.last_silence_step;
    inner_->state = std::move(s);
}

bool SharedBwe::apply_loss(Instant now, std::span<const LossCount> reports) {
    std::lock_guard lock(inner_->mu);
    BweState& s = inner_->state;
    for (const auto& r : reports) {
        if (r.expected > 0) {
            s.interval_lost += std::min(r.lost, r.expected);
            s.interval_expected += r.expected;
        } else {
            s.interval_fraction = std::max(s.interval_fraction.value_or(0), r.fraction_lost);
        }
    }
    const auto interval = s.round_trip + kLossIntervalExtra;
    if (s.last_loss_decision && now >= *s.last_loss_decision && now - *s.last_loss_decision < interval) return false;
    if (s.interval_expected == 0 && !s.interval_fraction) return false;

    const double loss = s.interval_expected > 0
                            ? static_cast<double>(s.interval_lost) / static_cast<double>(s.interval_expected)
                            : static_cast<double>(*s.interval_fraction) / 255.0;
    s.interval_lost = s.interval_expected = 0;
    s.interval_fraction.reset();
    s.last_loss_decision = now;
    ++s.loss_decisions;

    double e = s.loss_based_estimate;
    if (loss < 0.02) {
        const bool spans = !s.acked_window.empty() &&
                           s.acked_window.back().first - s.acked_window.front().first >= kMinRateSpanUs;
        if (spans) {
            const double r = *window_rate(s.acked_window, s.acked_bytes);
            e = std::min(1.05 * e, growth_cap(e, r, static_cast<double>(s.target)));
        } else {
            e = 1.05 * e;
        }
    } else if (loss > 0.1) {
        e = e * (1.0 - 0.5 * loss);
    }
    s.loss_based_estimate = std::max(e, kMinRate);
    return true;
}

void SharedBwe::set_round_trip(std::chrono::nanoseconds rtt) {
    std::lock_guard lock(inner_->mu);
    inner_->state.round_trip = std::max(rtt, std::chrono::nanoseconds{0});
}

bool SharedBwe::apply_silence(Instant now, Instant since) {
    std::lock_guard lock(inner_->mu);
    BweState& s = inner_->state;
    const Instant heard = s.last_feedback && *s.last_feedback > since ? *s.last_feedback : since;
    if (now < heard || now - heard <= kFeedbackSilence) return false;
    if (s.last_silence_step && *s.last_silence_step >= heard && now >= *s.last_silence_step &&
        now - *s.last_silence_step < kSilenceStep)
        return false;
    s.last_silence_step = now;
    s.loss_based_estimate = std::max(s.loss_based_estimate * kSilenceFactor, kMinRate);
    s.delay_based_rate = std::max(s.delay_based_rate * kSilenceFactor, kMinRate);
    return true;
}

bool SharedBwe::apply_probe(Instant now, std::uint64_t bps) {
    std::lock_guard lock(inner_->mu);
    BweState& s = inner_->state;
    const std::uint64_t before = published(s);
    const double rate = static_cast<double>(bps);
    if (!(rate > static_cast<double>(before))) return false;
    if (!s.delay_based_active) {
        // What the first acknowledged packet would do, from the measured
        // rate rather than the target.
        s.delay_based_active = true;
        s.last_decrease.reset();
        s.rate_control_state = RateControlState::Hold;
        s.delay_based_rate = rate;
    } else {
        s.delay_based_rate = std::max(s.delay_based_rate, rate);
    }
    if (!(s.loss_based_estimate >= rate)) s.loss_based_estimate = rate;
    s.link_capacity.reset();
    s.last_rate_update = now;
    return published(s) > before;
}

BweSnapshot SharedBwe::snapshot() const {
    std::lock_guard lock(inner_->mu);
    const BweState& s = inner_->state;
    return BweSnapshot{s, published(s), window_rate(s.acked_window, s.acked_bytes),
                       window_rate(s.sent_window, s.sent_bytes)};
}

}  // namespace torvex_server::congestion
