#include "torvex_server/congestion/probe_controller.hpp"

#include <algorithm>
#include <vector>

namespace torvex_server::congestion {

namespace {

constexpr std::size_t kProbeMinReceived = 8;
// Below this spread the feedback's 250 µs resolution is most of the figure.
constexpr std::uint64_t kProbeMinSpreadNs = 1'000'000;
// A cluster that arrived slower than this share of its send rate found the
// link full: what it carried is the capacity, used at 95 %.
constexpr double kProbeUnsaturatedRatio = 0.9;
constexpr double kProbeFullLinkShare = 0.95;
constexpr double kProbeUnsaturatedShare = 0.85;
// A result this close to its probe's rate says there may be more room.
constexpr double kProbeFurtherRatio = 0.7;

}  // namespace

std::optional<std::uint64_t> probe_result(std::span<const ProbePacket> packets) {
    std::vector<ProbePacket> sent(packets.begin(), packets.end());
    std::vector<ProbePacket> received;
    for (const auto& p : sent) {
        if (p.arrival_ns) received.push_back(p);
    }
    if (received.size() < kProbeMinReceived || received.size() * 10 < sent.size() * 8) return std::nullopt;
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.send_ns < b.send_ns; });
    std::sort(received.begin(), received.end(),
              [](const auto& a, const auto& b) { return *a.arrival_ns < *b.arrival_ns; });
    // The first third is left out on both sides: a bottleneck with a burst
    // allowance (a token bucket's) lets the first packets of a cluster
    // through at the speed they came, and the sender's first packets may
    // leave closer together than its rate while it catches up.
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(sent.size() / 3));
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(received.size() / 3));
    if (received.size() < 3 || sent.size() < 3) return std::nullopt;
    const std::uint64_t send_spread = sent.back().send_ns - sent.front().send_ns;
    const std::uint64_t arrival_spread = *received.back().arrival_ns - *received.front().arrival_ns;
    if (send_spread < kProbeMinSpreadNs || arrival_spread < kProbeMinSpreadNs) return std::nullopt;
    // The last packet sent took no send time, the first received no arrival time.
    std::uint64_t send_bytes = 0;
    for (const auto& p : sent) send_bytes += p.size;
    send_bytes -= sent.back().size;
    std::uint64_t received_bytes = 0;
    for (const auto& p : received) received_bytes += p.size;
    received_bytes -= received.front().size;
    const double send_rate = static_cast<double>(send_bytes) * 8e9 / static_cast<double>(send_spread);
    const double receive_rate = static_cast<double>(received_bytes) * 8e9 / static_cast<double>(arrival_spread);
    const double result =
        receive_rate < kProbeUnsaturatedRatio * send_rate ? kProbeFullLinkShare * receive_rate : std::min(send_rate, receive_rate);
    if (!(result > 0)) return std::nullopt;
    return static_cast<std::uint64_t>(result);
}

void ProbeController::set_max_rate(std::uint64_t bps) {
    std::lock_guard lock(mu_);
    max_rate_ = bps;
}

std::optional<ProbeRequest> ProbeController::next(Instant now) {
    std::lock_guard lock(mu_);
    if (pending_) {
        if (now - pending_->sent_at < settings_.timeout) return std::nullopt;
        pending_.reset();
    }
    if (max_rate_ == 0) return std::nullopt;
    const std::uint64_t estimate = estimator_.estimate();
    if (interval_.count() == 0) interval_ = settings_.interval;
    if (raised_) {
        if (static_cast<double>(estimate) < 0.8 * static_cast<double>(raised_->second)) {
            interval_ = std::min(interval_ * 2, settings_.max_interval);
            further_.reset();
            raised_.reset();
        } else if (now - raised_->first >= settings_.verify) {
            interval_ = settings_.interval;
            raised_.reset();
        }
    }
    std::uint64_t rate = 0;
    if (start_probes_ < 2) {
        if (!start_estimate_) start_estimate_ = estimate;
        rate = *start_estimate_ * (start_probes_ == 0 ? 3 : 6);
        ++start_probes_;
    } else if (further_) {
        rate = *further_;
        further_.reset();
    } else if ((!last_probe_ || now - *last_probe_ >= interval_) &&
               static_cast<double>(estimate) < 0.95 * static_cast<double>(max_rate_)) {
        rate = estimate * 2;
    } else {
        return std::nullopt;
    }
    rate = std::min(rate, max_rate_);
    if (static_cast<double>(rate) <= 1.1 * static_cast<double>(estimate)) return std::nullopt;
    last_probe_ = now;
    return ProbeRequest{rate, settings_.cluster_packets};
}

void ProbeController::sent(Instant now, ProbeCluster cluster) {
    std::lock_guard lock(mu_);
    pending_ = Pending{.cluster = cluster, .sent_at = now};
}

std::optional<std::uint64_t> ProbeController::on_feedback(Instant now, std::span<const TwccPacket> packets) {
    std::lock_guard lock(mu_);
    if (!pending_) return std::nullopt;
    Pending& p = *pending_;
    for (const auto& t : packets) {
        if (!t.send_ns) continue;
        if (*t.send_ns > p.cluster.last_ns && t.arrival_ns) p.complete = true;
        if (*t.send_ns < p.cluster.first_ns || *t.send_ns > p.cluster.last_ns) continue;
        auto& entry = p.packets[t.seqnum];
        entry.send_ns = *t.send_ns;
        entry.size = t.size;
        if (t.arrival_ns) entry.arrival_ns = t.arrival_ns;
    }
    if (!p.complete && now - p.sent_at < settings_.timeout) return std::nullopt;
    std::vector<ProbePacket> reported;
    reported.reserve(p.packets.size());
    for (const auto& [seq, packet] : p.packets) reported.push_back(packet);
    auto result = probe_result(reported);
    const ProbeCluster cluster = p.cluster;
    pending_.reset();
    if (!result) return std::nullopt;
    // Nothing is known above the rate that was sent; and a cluster the link
    // did not spread is taken at most at 85 % of what it carried: a viewer
    // that reads its arrivals in batches (a busy one does) makes a full link
    // look one seventh faster than it is.
    if (cluster.rate_bps > 0) result = std::min(*result, cluster.rate_bps);
    if (*result >= kProbeUnsaturatedRatio * kProbeFullLinkShare * static_cast<double>(cluster.rate_bps)) {
        result = static_cast<std::uint64_t>(static_cast<double>(*result) * kProbeUnsaturatedShare);
    }
    const std::uint64_t before = estimator_.estimate();
    if (static_cast<double>(*result) < settings_.min_step * static_cast<double>(before)) return result;
    if (estimator_.apply_probe(now, *result)) raised_ = {now, estimator_.estimate()};
    if (static_cast<double>(*result) >= kProbeFurtherRatio * static_cast<double>(cluster.rate_bps) &&
        cluster.rate_bps < max_rate_) {
        further_ = std::min(*result * 2, max_rate_);
    }
    return result;
}

}  // namespace torvex_server::congestion
