#pragma once
// Finds the link's capacity above the estimate quickly: now and then the
// pacer sends a cluster of media packets at a higher rate, and the viewer's
// transport-wide feedback says how far apart they arrived. A link that
// carries the cluster at its rate has at least that much room; one that
// spreads it out has the rate it spread it to. The result raises the
// estimate (never lowers it: that is the delay and loss side's business).
//
// When: twice at the start (three and six times the first estimate), then
// again at twice a result that came back near its probe's rate, and every
// `interval` while the estimate is below what the encoder can use. A result
// that raised the estimate which the delay or loss side then takes back
// within `verify` (a reading the link did not bear: arrival times read in
// batches by a busy viewer look like room) doubles the interval, up to
// `max_interval`; one that holds brings it back. Only a result a good step
// above the estimate raises it. One cluster at a time; each is judged once
// its packets have all been reported, or forgotten after `timeout`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "torvex_server/congestion/shared_bwe.hpp"
#include "torvex_server/congestion/twcc_feed.hpp"

namespace torvex_server::congestion {

struct ProbeRequest {
    std::uint64_t rate_bps = 0;
    std::size_t packets = 0;
};

// A cluster that left: every packet whose send time (the stack's clock, ns)
// lies in [first_ns, last_ns] belongs to it.
struct ProbeCluster {
    std::uint64_t first_ns = 0;
    std::uint64_t last_ns = 0;
    std::uint64_t rate_bps = 0;
};

// One cluster's packets as the feedback reported them.
struct ProbePacket {
    std::uint64_t send_ns = 0;
    std::optional<std::uint64_t> arrival_ns;
    std::uint64_t size = 0;
};

// What the link carried of a cluster, bit/s; nothing when the cluster says
// too little (too few packets received, or no spread to measure).
std::optional<std::uint64_t> probe_result(std::span<const ProbePacket> packets);

class ProbeController {
public:
    struct Settings {
        std::size_t cluster_packets = 15;
        std::chrono::milliseconds interval{2000};
        // Kept short: while the interval is long the estimate cannot find
        // capacity that came back (a shaped link back at 8 Mbit/s after 20 s
        // at 2 saw its first probe 20 s later, the interval having doubled
        // to 32 s), and a sender on a busy machine sees more raises taken
        // back than its link would give it.
        std::chrono::milliseconds max_interval{8000};
        std::chrono::milliseconds verify{2000};
        std::chrono::milliseconds timeout{1000};
        // A result raises the estimate only from this much above it.
        double min_step = 1.15;
    };

    explicit ProbeController(SharedBwe estimator) : ProbeController(std::move(estimator), Settings{}) {}
    ProbeController(SharedBwe estimator, Settings settings) : estimator_(std::move(estimator)), settings_(settings) {}

    // The most the encoder can use, bit/s: no probe goes above it.
    void set_max_rate(std::uint64_t bps);

    // Asked by the pacer when it has media to send and no probe under way.
    std::optional<ProbeRequest> next(Instant now);
    // The pacer sent the cluster of the last request.
    void sent(Instant now, ProbeCluster cluster);
    // A feedback message's results (after the estimator has had them).
    // Returns the result of a cluster judged in it, if any.
    std::optional<std::uint64_t> on_feedback(Instant now, std::span<const TwccPacket> packets);

private:
    struct Pending {
        ProbeCluster cluster;
        Instant sent_at{};
        std::map<std::uint16_t, ProbePacket> packets{};  // by transport-wide sequence number
        bool complete = false;
    };

    SharedBwe estimator_;
    Settings settings_;
    std::mutex mu_;
    std::uint64_t max_rate_ = 0;
    int start_probes_ = 0;  // of the two at the start, how many were sent
    std::optional<std::uint64_t> start_estimate_;
    std::optional<std::uint64_t> further_;  // the next probe's rate, right away
    std::optional<Instant> last_probe_;
    std::optional<Pending> pending_;
    std::chrono::milliseconds interval_{0};  // 0: the settings'
    std::optional<std::pair<Instant, std::uint64_t>> raised_;  // when, and to what, a result raised the estimate
};

}  // namespace torvex_server::congestion
