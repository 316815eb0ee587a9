#pragma once
// The values a viewer connection exchanges with the session side and keeps
// for itself: signals in and out, ICE servers, the 1:1 NAT setting and the
// states it publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvex_base/rt.hpp"

namespace torvex_server::connection {

inline constexpr std::string_view kLogTarget = "torvex_server::connection";

// What the session side and the connection's own handlers send into the
// connection's signal task (capacity 4).
struct OfferSignal {
    std::string description_json;  // the viewer's session description as JSON text
};
struct IceSignal {
    std::optional<std::string> candidate_json;  // one viewer candidate as JSON text
};
struct CloseSignal {};
using InboundSignal = std::variant<OfferSignal, IceSignal, CloseSignal>;
using InboundSignalChannel = torvex_base::rt::Channel<InboundSignal>;
using InboundSignalSender = InboundSignalChannel::Sender;
using InboundSignalReceiver = InboundSignalChannel::Receiver;
inline constexpr std::size_t kInboundSignalCapacity = 4;

// What a connection tells the session controller.
struct AnswerCommand {
    std::string session_id;
    std::string answer_json;
    // The answering connection's scope: the session's current connection
    // may be a successor by the time the answer is handled.
    torvex_base::rt::CancellationToken connection;
};
struct LocalIceCommand {
    std::string session_id;
    std::optional<std::string> candidate_json;  // absent: end of candidates
};
struct ConnectionClosedCommand {
    std::string session_id;
};
using SessionControllerCommand = std::variant<AnswerCommand, LocalIceCommand, ConnectionClosedCommand>;
using SessionControllerSender = torvex_base::rt::Channel<SessionControllerCommand>;

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
};

enum class NatCandidateType : std::uint8_t { Unspecified = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };
std::string_view nat_candidate_type_name(NatCandidateType t);

struct Nat1to1Config {
    std::vector<std::string> external_ips;
    NatCandidateType candidate_type = NatCandidateType::Unspecified;
};

struct UdpPortRange {
    std::uint16_t low = 23900;
    std::uint16_t high = 23999;
};

// Peer connection state: 0 unspecified, 1 new, 2 connecting, 3 connected,
// 4 disconnected, 5 failed, 6 closed.
enum class PeerState : std::uint8_t {
    Unspecified = 0, New = 1, Connecting = 2, Connected = 3, Disconnected = 4, Failed = 5, Closed = 6
};
std::string_view peer_state_name(PeerState s);
inline bool is_ended(PeerState s) { return static_cast<std::uint8_t>(s) > 4; }

enum class IceConnectionState : std::uint8_t {
    Unspecified = 0, New = 1, Checking = 2, Connected = 3, Completed = 4, Disconnected = 5, Failed = 6, Closed = 7
};
std::string_view ice_connection_state_name(IceConnectionState s);

enum class IceGatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

// 1 H.264, 2 AV1, 3 VP9; 0 counts as H.264 and anything above 3 as VP9.
enum class VideoCodec : std::uint8_t { H264 = 1, AV1 = 2, VP9 = 3 };
inline VideoCodec video_codec_from_value(std::uint32_t v) {
    if (v <= 1) return VideoCodec::H264;
    if (v == 2) return VideoCodec::AV1;
    return VideoCodec::VP9;
}

}  // namespace torvex_server::connection
