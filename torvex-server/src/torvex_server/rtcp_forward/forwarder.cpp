#include "torvex_server/rtcp_forward/forwarder.hpp"

#include "torvex_base/log.hpp"

namespace torvex_server::rtcp_forward {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;

RtcpForwarder::RtcpForwarder(std::uint32_t video_ssrc, std::uint32_t audio_ssrc, std::size_t capacity)
    : video_ssrc_(video_ssrc), audio_ssrc_(audio_ssrc), video_(capacity), audio_(capacity) {}

void RtcpForwarder::deliver(RtcpChannel& channel, RtcpBatch batch) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto sent = channel.try_send(batch);
        if (sent || sent.error() != rt::ChannelError::Full) return;
        (void)channel.try_recv();
        log::debug(kLogTarget, "RTCP reader behind; oldest batch dropped");
    }
}

void RtcpForwarder::inbound(std::span<const std::uint8_t> message) {
    const RtcpBatch packets = parse_compound(message);
    RtcpBatch video, audio;
    for (const auto& p : packets) {
        if (auto v = for_stream(p, video_ssrc_)) video.push_back(std::move(*v));
        // Transport-wide feedback is the video reader's alone.
        if (std::holds_alternative<TransportFeedback>(p)) continue;
        if (auto a = for_stream(p, audio_ssrc_)) audio.push_back(std::move(*a));
    }
    if (!video.empty()) deliver(video_, std::move(video));
    if (!audio.empty()) deliver(audio_, std::move(audio));
}

void RtcpForwarder::close() {
    video_.close();
    audio_.close();
}

}  // namespace torvex_server::rtcp_forward
