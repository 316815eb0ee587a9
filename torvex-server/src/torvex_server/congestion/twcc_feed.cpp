#include "torvex_server/congestion/twcc_feed.hpp"

#include <algorithm>
#include <vector>

namespace torvex_server::congestion {

std::int64_t TwccFeed::unwrap(std::uint16_t seq) {
    if (!last_seen_) {
        last_seen_ = seq;
        return seq;
    }
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_seen_)));
    const std::int64_t out = *last_seen_ + delta;
    if (out > *last_seen_) last_seen_ = out;
    return out;
}

void TwccFeed::on_feedback(Instant now, std::span<const TwccPacket> packets) {
    struct Entry {
        std::int64_t seq;
        const TwccPacket* packet;
    };
    std::vector<Entry> entries;
    std::lock_guard lock(mu_);
    entries.reserve(packets.size());
    std::optional<std::int64_t> highest_received;
    for (const auto& p : packets) {
        const std::int64_t seq = unwrap(p.seqnum);
        entries.push_back({seq, &p});
        if (p.arrival_ns && (!highest_received || seq > *highest_received)) highest_received = seq;
    }
    if (!highest_received || (last_reported_ && *highest_received <= *last_reported_)) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });

    std::vector<PacketReport> reports;
    reports.reserve(entries.size());
    std::optional<std::int64_t> previous;
    for (const auto& e : entries) {
        if (last_reported_ && e.seq <= *last_reported_) continue;
        if (e.seq > *highest_received) break;
        if (previous && e.seq == *previous) continue;  // the same packet twice in one message
        previous = e.seq;
        if (!e.packet->send_ns) continue;  // the stack no longer holds it
        PacketReport r;
        r.send = Instant(std::chrono::nanoseconds(*e.packet->send_ns));
        r.size = e.packet->size;
        if (e.packet->arrival_ns) {
            r.received = true;
            r.arrival = std::chrono::nanoseconds(*e.packet->arrival_ns);
        }
        reports.push_back(r);
    }
    last_reported_ = *highest_received;
    estimator_.update(now, reports);
}

}  // namespace torvex_server::congestion
