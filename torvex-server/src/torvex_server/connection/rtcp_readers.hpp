#pragma once
// The two tasks that drain the viewer's RTCP: the audio reader only drains;
// the video reader answers picture-loss and full-intra requests with a
// keyframe (at most one a second), feeds receiver-report loss to the
// estimator, runs the quality controller after each transport-wide feedback
// and loss update, resets it when the session switches encoder, and tears
// the connection down when the viewer has sent no RTCP for the liveness
// timeout (counted from the connection's start of transport, so that a
// viewer that never sends any is torn down as well).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_server/rtcp_forward/forwarder.hpp"

namespace torvex_server::connection {

using EncoderChangeChannel = torvex_base::rt::Channel<quality_controller::EncoderChange>;
using EncoderChangeSender = EncoderChangeChannel::Sender;
using EncoderChangeReceiver = EncoderChangeChannel::Receiver;
inline constexpr std::size_t kEncoderChangeCapacity = 4;

// The middle 32 bits of the NTP time now (1/65536 s units), as the host's
// sender reports carry it: their clock is the system's real-time clock.
std::uint32_t ntp_middle_now();

// Counts what each reception report says was lost since the viewer's
// previous report on the same stream (from the extended highest sequence
// number and the cumulative lost count), and the round trip it implies.
class ReceptionLoss {
public:
    congestion::LossCount count(const rtcp_forward::ReceptionReport& r);
    // The round trip from the report's sender-report echo at NTP time `ntp_now`;
    // absent when it echoes none or the figure is not plausible.
    static std::optional<std::chrono::nanoseconds> round_trip(const rtcp_forward::ReceptionReport& r,
                                                              std::uint32_t ntp_now);

private:
    struct Last {
        std::uint32_t highest = 0;
        std::int32_t cumulative_lost = 0;
    };
    std::map<std::uint32_t, Last> last_;
};

struct VideoRtcpReader {
    std::string session_id;
    quality_controller::QualityController controller;
    std::chrono::milliseconds liveness_timeout{15000};
    torvex_base::rt::CancellationToken connection_scope;
    rtcp_forward::RtcpChannel rtcp;  // the video sender's RTCP
    EncoderChangeReceiver encoder_changes;
    std::shared_ptr<InputSink> input;
    InboundSignalSender inbound;
    bool input_enabled = false;
    std::function<std::uint32_t()> ntp_now = ntp_middle_now;
    // The connection's peer state. Once it is connected the liveness
    // deadline runs, first RTCP or not, and the estimate falls while no
    // feedback comes (absent: neither before the first RTCP).
    std::optional<torvex_base::rt::WatchReceiver<PeerState>> peer_state;
};

torvex_base::rt::asio::awaitable<void> run_video_rtcp_reader(VideoRtcpReader reader);
torvex_base::rt::asio::awaitable<void> run_audio_rtcp_reader(torvex_base::rt::CancellationToken scope,
                                                             rtcp_forward::RtcpChannel rtcp);

}  // namespace torvex_server::connection
