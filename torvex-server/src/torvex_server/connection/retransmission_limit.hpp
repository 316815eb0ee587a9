#pragma once
// Keeps the retransmissions the host sends within a bit rate (the viewer's
// bandwidth estimate). A viewer behind a congested link asks again for every
// retransmission the link drops; answered without a bound, the retransmissions
// alone can be many times the link's capacity. What is over the budget is not
// sent: the viewer asks again or requests a keyframe.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace torvex_server::connection {

// A token bucket over bits: it refills at the rate it is given and holds at
// most a tenth of a second of it, never less than one full-size packet.
class RetransmissionBudget {
public:
    using Clock = std::chrono::steady_clock;
    bool admit(Clock::time_point now, std::size_t bytes, std::uint64_t rate_bps);

private:
    std::mutex mu_;
    double tokens_ = 0;
    bool started_ = false;
    Clock::time_point last_{};
};

struct RetransmissionLimit {
    // True for the SSRCs of the media streams; anything else leaving the
    // retransmission sender is a retransmission.
    std::function<bool(std::uint32_t)> is_media;
    // The budget in bit/s, read for each retransmission.
    std::function<std::uint64_t()> rate_bps;
};

// Applies the limit to what leaves `rtx_sender` (an rtprtxsend), from now on.
void limit_retransmissions(GstElement* rtx_sender, RetransmissionLimit limit);

}  // namespace torvex_server::connection
