#pragma once
// The two tasks that drain the viewer's RTCP: the audio reader only drains;
// the video reader answers picture-loss and full-intra requests with a
// keyframe (at most one a second), feeds receiver-report loss to the
// estimator, runs the quality controller after each transport-wide feedback
// and loss update, resets it when the session switches encoder, and tears
// the connection down when the viewer has sent no RTCP for the liveness
// timeout.

#include <chrono>
#include <memory>
#include <string>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_server/rtcp_forward/forwarder.hpp"

namespace torvex_server::connection {

using EncoderChangeChannel = torvex_base::rt::Channel<quality_controller::EncoderChange>;
inline constexpr std::size_t kEncoderChangeCapacity = 4;

struct VideoRtcpReader {
    std::string session_id;
    quality_controller::QualityController controller;
    std::chrono::milliseconds liveness_timeout{15000};
    torvex_base::rt::CancellationToken connection_scope;
    rtcp_forward::RtcpChannel rtcp;  // the video sender's RTCP
    EncoderChangeChannel encoder_changes;
    std::shared_ptr<InputSink> input;
    InboundSignalChannel inbound;
    bool input_enabled = false;
};

torvex_base::rt::asio::awaitable<void> run_video_rtcp_reader(VideoRtcpReader reader);
torvex_base::rt::asio::awaitable<void> run_audio_rtcp_reader(torvex_base::rt::CancellationToken scope,
                                                             rtcp_forward::RtcpChannel rtcp);

}  // namespace torvex_server::connection
