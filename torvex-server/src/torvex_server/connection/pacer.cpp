#include "torvex_server/connection/pacer.hpp"

#include <algorithm>
#include <utility>

namespace torvex_server::connection {

namespace {

constexpr double kPacerFullPacketBits = 1500.0 * 8;
constexpr std::uint64_t kPacerMinEstimate = 10'000;
// Retransmissions and audio may hold media back by at most this long at the
// pacing rate: beyond it they were sent over the budget anyway.
constexpr double kPacerMaxDebtSeconds = 0.1;

}  // namespace

void Pacer::set_estimate(std::uint64_t bps) { estimate_bps_ = std::max(bps, kPacerMinEstimate); }

double Pacer::rate_bps() const {
    if (probe_ && probe_->releasing) return static_cast<double>(probe_->rate_bps);
    return static_cast<double>(estimate_bps_) * settings_.pacing_factor;
}

double Pacer::burst_bits() const {
    // A probe's packets leave one at a time at its rate, so that their
    // spacing is the probe's rate.
    if (probe_ && probe_->releasing) return kPacerFullPacketBits;
    const double seconds = std::chrono::duration<double>(settings_.burst).count();
    return std::max(rate_bps() * seconds, kPacerFullPacketBits);
}

double Pacer::cap_bits() const {
    // Packets waited since the last refill unless the queue is empty (a push
    // refills first when it was): what the caller was late by is owed to them.
    if (queue_.empty() || (probe_ && probe_->releasing)) return burst_bits();
    const double seconds = std::chrono::duration<double>(settings_.catch_up).count();
    return std::max(rate_bps() * seconds, burst_bits());
}

void Pacer::refill(Time now) {
    if (!last_refill_) {
        budget_bits_ = burst_bits();
    } else if (now > *last_refill_) {
        const double dt = std::chrono::duration<double>(now - *last_refill_).count();
        budget_bits_ = std::min(budget_bits_ + rate_bps() * dt, cap_bits());
    } else {
        budget_bits_ = std::min(budget_bits_, cap_bits());
    }
    if (!last_refill_ || now > *last_refill_) last_refill_ = now;
}

bool Pacer::has_room() const { return queue_delay() < std::chrono::duration_cast<std::chrono::microseconds>(settings_.max_queue); }

Pacer::Admission Pacer::admit_frame(std::size_t bytes, bool keyframe) {
    if (!keyframe && skipping_) return Admission::Refused;
    // The frames after a keyframe have the keyframe's room until the queue
    // is back under the bound: refused for the keyframe's own bytes, they
    // would ask for another keyframe as large, and so on.
    if (after_keyframe_ && has_room()) after_keyframe_ = false;
    // Past the bound the capture stops encoding for this queue (`has_room`),
    // but what it had already encoded still comes: that is taken up to twice
    // the bound, so that nothing encoded is left out for the time between
    // the two.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(settings_.max_queue * 2);
    if (!keyframe && after_keyframe_) limit = std::max(limit, keyframe_level_);
    const bool room_in_time = queue_delay() < limit;
    const bool room_in_bytes = queued_bytes_ == 0 || queued_bytes_ + bytes <= settings_.max_bytes;
    if (!room_in_time || !room_in_bytes) {
        skipping_ = true;
        return Admission::Refused;
    }
    if (keyframe) {
        skipping_ = false;
        after_keyframe_ = true;
        const double seconds = static_cast<double>(bytes) * 8.0 / static_cast<double>(estimate_bps_);
        keyframe_level_ = queue_delay() + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
    }
    return Admission::Queued;
}

void Pacer::push(Time now, Item item) {
    if (queue_.empty()) refill(now);
    queued_bytes_ += item.bytes;
    if (item.bytes > 0) ++queued_packets_;
    queue_.push_back(item);
}

std::optional<Pacer::Time> Pacer::next_due(Time now) {
    if (queue_.empty()) return std::nullopt;
    if (queue_.front().bytes == 0) return now;
    if (probe_ && !probe_->releasing) {
        if (queued_packets_ >= probe_->packets || now >= probe_->armed + settings_.probe_hold) return now;
        return probe_->armed + settings_.probe_hold;
    }
    refill(now);
    if (budget_bits_ >= 0) return now;
    const double wait = -budget_bits_ / rate_bps();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)) +
           std::chrono::microseconds(1);
}

std::optional<Pacer::Item> Pacer::pop(Time now) {
    if (queue_.empty()) return std::nullopt;
    Item head = queue_.front();
    if (head.bytes == 0) {
        queue_.pop_front();
        return head;
    }
    if (probe_ && !probe_->releasing) {
        if (queued_packets_ < probe_->packets && now < probe_->armed + settings_.probe_hold) return std::nullopt;
        refill(now);
        probe_->releasing = true;
        // The first packet leaves now, each next one a packet's time at the
        // probe's rate later.
        budget_bits_ = 0;
        last_refill_ = now;
    }
    refill(now);
    if (budget_bits_ < 0) return std::nullopt;
    queue_.pop_front();
    queued_bytes_ -= head.bytes;
    --queued_packets_;
    budget_bits_ -= static_cast<double>(head.bytes) * 8;
    if (probe_ && probe_->releasing) {
        auto& c = probe_->cluster;
        ++c.packets;
        c.bytes += head.bytes;
        probe_->last_popped = c.packets >= probe_->packets || queued_packets_ == 0;
    }
    return head;
}

void Pacer::note_sent(Time before, Time after) {
    if (!probe_ || !probe_->releasing) return;
    auto& c = probe_->cluster;
    if (c.packets == 1) c.first = before;
    c.last = after;
    if (probe_->last_popped) finish_probe();
}

void Pacer::finish_probe() {
    Cluster c = probe_->cluster;
    c.rate_bps = probe_->rate_bps;
    probe_.reset();
    // Back at the pacing rate, with what the probe left of the budget.
    budget_bits_ = std::min(budget_bits_, burst_bits());
    if (c.packets > 0) finished_ = c;
}

std::optional<Pacer::Cluster> Pacer::take_finished_probe() { return std::exchange(finished_, std::nullopt); }

void Pacer::charge(Time now, std::size_t bytes) {
    refill(now);
    budget_bits_ = std::max(budget_bits_ - static_cast<double>(bytes) * 8, -rate_bps() * kPacerMaxDebtSeconds);
}

void Pacer::start_probe(Time now, std::uint64_t rate_bps, std::size_t packets) {
    // A cluster no faster than what leaves anyway measures nothing, and
    // holding the queue for it only slows the stream.
    if (probe_ || packets == 0 || static_cast<double>(rate_bps) <= this->rate_bps()) return;
    refill(now);
    probe_ = Probe{.rate_bps = rate_bps, .packets = packets, .armed = now};
}

std::chrono::microseconds Pacer::queue_delay() const {
    const double seconds = static_cast<double>(queued_bytes_) * 8 / static_cast<double>(estimate_bps_);
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

std::deque<Pacer::Item> Pacer::clear() {
    std::deque<Item> out;
    out.swap(queue_);
    queued_bytes_ = 0;
    queued_packets_ = 0;
    probe_.reset();
    return out;
}

}  // namespace torvex_server::connection
