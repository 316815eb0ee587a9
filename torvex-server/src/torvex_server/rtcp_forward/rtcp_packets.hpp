#pragma once
// The RTCP packets the host reacts to, parsed from one inbound compound RTCP
// message (after SRTCP): receiver reports, transport-wide feedback, REMB,
// picture loss and full intra requests; everything else is kept as "other".

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace torvex_server::rtcp_forward {

struct ReceptionReport {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0;  // of 256
    std::int32_t cumulative_lost = 0;
    std::uint32_t highest_sequence = 0;  // extended: cycles << 16 | highest received
    std::uint32_t last_sender_report = 0;  // middle 32 bits of its NTP time; 0: none received yet
    std::uint32_t delay_since_sender_report = 0;  // 1/65536 s
};
struct ReceiverReport {
    std::uint32_t sender_ssrc = 0;
    std::vector<ReceptionReport> reports;
};
struct TransportFeedback {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
};
struct Remb {
    std::uint32_t sender_ssrc = 0;
    std::uint64_t bitrate = 0;  // bit/s
    std::vector<std::uint32_t> ssrcs;
};
struct PictureLoss {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
};
struct FullIntraRequest {
    std::uint32_t sender_ssrc = 0;
    std::vector<std::uint32_t> ssrcs;  // one per FCI entry
};
struct OtherRtcp {
    std::uint8_t packet_type = 0;
    std::uint8_t format = 0;  // the header's count / feedback format field
    std::vector<std::uint32_t> ssrcs;  // the media SSRC of a feedback packet, if any
};
using RtcpPacket = std::variant<ReceiverReport, TransportFeedback, Remb, PictureLoss, FullIntraRequest, OtherRtcp>;
using RtcpBatch = std::vector<RtcpPacket>;

// The packets of one compound message, in order. Parsing stops at the first
// malformed packet (wrong version, length past the end, a body too short for
// its type); what came before it is kept.
RtcpBatch parse_compound(std::span<const std::uint8_t> data);

// The packet as the stream sent with `ssrc` sees it: absent when it does not
// concern that stream; a receiver report keeps only that stream's reception
// reports. Transport-wide feedback concerns every stream of the transport.
std::optional<RtcpPacket> for_stream(const RtcpPacket& packet, std::uint32_t ssrc);

}  // namespace torvex_server::rtcp_forward
