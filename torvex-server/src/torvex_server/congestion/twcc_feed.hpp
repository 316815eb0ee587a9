#pragma once
// Feeds the estimator from the stack's per-packet results of transport-wide
// feedback: each sent packet the feedback covers, with its send time, the
// viewer's arrival time (absent when lost) and its size. Results arrive once
// per feedback message and may repeat or overlap earlier ones; the estimator
// is given each packet once, in sequence order, up to the newest one any
// feedback marked received.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "torvex_server/congestion/shared_bwe.hpp"

namespace torvex_server::congestion {

struct TwccPacket {
    std::uint16_t seqnum = 0;
    std::optional<std::uint64_t> send_ns;     // the host's send clock; absent: no longer known
    std::optional<std::uint64_t> arrival_ns;  // the viewer's clock; absent when lost
    std::uint64_t size = 0;
};

class TwccFeed {
public:
    explicit TwccFeed(SharedBwe estimator) : estimator_(std::move(estimator)) {}

    // One feedback message's results, `now` being when it was received; safe
    // from any thread.
    void on_feedback(Instant now, std::span<const TwccPacket> packets);

private:
    std::int64_t unwrap(std::uint16_t seq);

    SharedBwe estimator_;
    std::mutex mu_;
    std::optional<std::int64_t> last_seen_;      // unwrapped
    std::optional<std::int64_t> last_reported_;  // unwrapped
};

}  // namespace torvex_server::congestion
