#pragma once
// Keeps what leaves the connection within the viewer's bandwidth estimate:
// media and retransmissions share one budget at the estimate's rate. Media
// always passes and is charged; a retransmission passes only when the budget
// has room left after the media, and only up to its own share of the rate.
// A viewer behind a congested link asks again for every retransmission the
// link drops; sent past the estimate, retransmissions only add to the loss
// that made the viewer ask, and the requests grow with it. What is over the
// budget is not sent: the viewer asks again or requests a keyframe.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace torvex_server::connection {

// Token buckets over bits, refilled at the rate they are given: the shared
// one holds at most a tenth of a second of the rate (never less than one
// full-size packet) and goes into debt for media down to one second of it;
// the retransmissions' own one refills at their share of the rate.
class SendBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRetransmissionShare = 0.5;

    void charge_media(Clock::time_point now, std::size_t bytes, std::uint64_t rate_bps);
    bool admit_retransmission(Clock::time_point now, std::size_t bytes, std::uint64_t rate_bps);

private:
    void refill(Clock::time_point now, double rate);

    std::mutex mu_;
    double tokens_ = 0;
    double retransmission_tokens_ = 0;
    bool started_ = false;
    Clock::time_point last_{};
};

struct RetransmissionLimit {
    // True for the SSRCs of the media streams; anything else leaving the
    // retransmission sender is a retransmission.
    std::function<bool(std::uint32_t)> is_media;
    // What media and retransmissions together may use, in bit/s, read for
    // each packet.
    std::function<std::uint64_t()> rate_bps;
    // Each retransmission let through, in bytes (may be empty).
    std::function<void(std::size_t)> on_retransmitted{};
};

// Applies the limit to what leaves `rtx_sender` (an rtprtxsend: media and
// retransmissions both), from now on.
void limit_retransmissions(GstElement* rtx_sender, RetransmissionLimit limit);

}  // namespace torvex_server::connection
