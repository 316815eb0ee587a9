#pragma once
// RtcpForwarder: every inbound RTCP message of a viewer connection, as the
// stack hands it over, parsed and passed on in order to the reader of each
// stream it concerns (the video and the audio sender's RTCP).

#include <cstdint>
#include <span>

#include "torvex_base/rt.hpp"
#include "torvex_server/rtcp_forward/rtcp_packets.hpp"

namespace torvex_server::rtcp_forward {

inline constexpr std::string_view kLogTarget = "torvex_server::rtcp_forward";

using RtcpChannel = torvex_base::rt::Channel<RtcpBatch>;
inline constexpr std::size_t kRtcpQueueCapacity = 64;

class RtcpForwarder {
public:
    RtcpForwarder(std::uint32_t video_ssrc, std::uint32_t audio_ssrc, std::size_t capacity = kRtcpQueueCapacity);

    // One inbound compound RTCP message; safe from any thread. A reader that
    // has fallen a whole queue behind loses its oldest batch.
    void inbound(std::span<const std::uint8_t> message);
    // No more RTCP (the peer connection is gone): the readers' reads fail
    // once they have drained what is queued.
    void close();

    RtcpChannel video() const { return video_; }
    RtcpChannel audio() const { return audio_; }

private:
    static void deliver(RtcpChannel& channel, RtcpBatch batch);
    std::uint32_t video_ssrc_;
    std::uint32_t audio_ssrc_;
    RtcpChannel video_;
    RtcpChannel audio_;
};

}  // namespace torvex_server::rtcp_forward
