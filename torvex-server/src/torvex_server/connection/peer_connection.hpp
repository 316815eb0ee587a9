#pragma once
// The WebRTC stack of one viewer connection: a GStreamer pipeline holding one
// webrtcbin, answering the viewer's offer, with one video and one Opus track
// fed from appsrc elements (the encoded frames come from the shared capture).
//
// webrtcbin's notifications arrive on GStreamer's threads; they are queued,
// in order, as PeerEvent values that the connection's driver task hands to
// its event handler one at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/audio_packet.hpp"
#include "torvex_server/connection/data_channel.hpp"
#include "torvex_server/connection/signal_json.hpp"
#include "torvex_server/congestion/probe_controller.hpp"
#include "torvex_server/congestion/twcc_feed.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"

typedef struct _GstElement GstElement;

namespace torvex_server::connection {

struct LocalCandidateEvent {
    std::uint32_t mline = 0;
    std::string candidate;  // "candidate:..." as webrtcbin writes it
};
struct IceConnectionEvent {
    IceConnectionState state;
};
struct IceGatheringEvent {
    IceGatheringState state;
};
struct PeerStateEvent {
    PeerState state;
};
struct PeerDataChannelEvent {
    std::shared_ptr<DataChannel> channel;
};
using PeerEvent =
    std::variant<LocalCandidateEvent, IceConnectionEvent, IceGatheringEvent, PeerStateEvent, PeerDataChannelEvent>;
using PeerEventChannel = torvex_base::rt::Channel<PeerEvent>;
inline constexpr std::size_t kPeerEventCapacity = 1024;
// The media sections a viewer's offer may have; more are refused unanswered.
inline constexpr unsigned kMaxOfferedMediaSections = 16;

enum class MediaKind : std::uint8_t { Video, Audio };

// Where the viewer's feedback goes. Called on GStreamer's threads, also
// after the connection is gone until the peer connection is closed.
struct FeedbackHooks {
    // The per-packet results of each transport-wide feedback message.
    std::function<void(std::vector<congestion::TwccPacket>)> on_twcc;
    // Each inbound RTCP message, as received.
    std::function<void(std::span<const std::uint8_t>)> on_rtcp;
    // The peer connection was closed: no more feedback.
    std::function<void()> on_closed;
    // The bit rate that media and retransmissions together may use (absent:
    // no bound); retransmissions get what media leaves of it.
    std::function<std::uint64_t()> send_rate;
    // The video pacer asks whether to probe now, and reports each probe
    // cluster that has left (its send times on the stack's clock).
    std::function<std::optional<congestion::ProbeRequest>(congestion::Instant)> next_probe;
    std::function<void(congestion::Instant, congestion::ProbeCluster)> probe_sent;
    // The video pacer left an encoded frame out: a keyframe is needed to go
    // on. Returns whether one was asked for (a rate limit may hold it back).
    std::function<bool()> request_keyframe;
};

struct PeerConnectionOptions {
    std::vector<IceServer> ice_servers;
    // The addresses ICE binds (empty: every interface), all on `port`.
    std::vector<std::string> local_addresses;
    std::uint16_t port = 0;
    VideoCodec video_codec = VideoCodec::H264;
    bool main_profile = false;
};

// The fmtp line the host offers for a video codec.
std::string video_fmtp(VideoCodec codec, bool main_profile);
std::string_view video_mime(VideoCodec codec);

class PeerConnection {
public:
    // Builds the pipeline and sets it playing. Fails with webrtcbin's or a
    // missing element's error.
    static torvex_base::Result<std::shared_ptr<PeerConnection>> create(const PeerConnectionOptions& options,
                                                                       PeerEventChannel events);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The track's branch (appsrc, payloader, caps) linked to webrtcbin.
    torvex_base::Status bind_track(MediaKind kind, std::uint32_t ssrc);

    // Set before the viewer's offer is applied.
    void set_feedback_hooks(FeedbackHooks hooks);

    // An offer is first matched against the tracks: each takes the viewer's
    // payload type and transport-wide-cc extension id for its codec.
    torvex_base::rt::asio::awaitable<torvex_base::Status> set_remote_description(SessionDescription description);
    torvex_base::rt::asio::awaitable<torvex_base::Result<SessionDescription>> create_answer();
    torvex_base::rt::asio::awaitable<torvex_base::Status> set_local_description(SessionDescription description);
    std::optional<SessionDescription> local_description() const;
    bool has_remote_description() const;
    torvex_base::Status add_ice_candidate(const CandidateInit& candidate);

    // Payload type the viewer negotiated for the track; an error when its
    // offer had none for the track's codec.
    torvex_base::Result<std::uint8_t> negotiated_payload_type(MediaKind kind) const;

    // Hands one encoded unit to the track (no copy of the bytes).
    torvex_base::Status write_video(const desktop_capture::EncodedVideoFrame& frame);
    torvex_base::Status write_audio(const EncodedAudioPacket& packet);
    // What waits in the video pacer, as a share of its bound (0 when the
    // track is not bound).
    double video_backlog() const;
    // Whether the video pacer would take another frame without going over
    // its bound (true when the track is not bound).
    bool video_room() const;
    // Asks for a keyframe through the feedback hooks (within their limit):
    // whether one was asked for; nothing when no hook takes such requests.
    std::optional<bool> request_keyframe() const;

    // A host-created channel: ordered, reliable, no sub-protocol, negotiated in band.
    torvex_base::rt::asio::awaitable<torvex_base::Result<std::shared_ptr<DataChannel>>> create_data_channel(
        std::string label);

    // Watches the viewer's traffic once it has started: after `disconnected`
    // of silence the ICE and peer states go to disconnected, after
    // `failed` more to failed (which ends the connection); traffic in
    // between brings them back to connected. Ends with the scope, the
    // close, or the failure it reports.
    torvex_base::rt::asio::awaitable<torvex_base::Status> watch_liveness(std::chrono::milliseconds disconnected,
                                                                        std::chrono::milliseconds failed,
                                                                        torvex_base::rt::CancellationToken scope);

    // Stops the pipeline (on the blocking pool) and ends the event stream.
    torvex_base::rt::asio::awaitable<void> close();

    // Pipelines of viewer connections that exist (for leak checks).
    static std::size_t live_pipelines();

    // The connection's pipeline (owned by the connection), for inspection.
    GstElement* pipeline() const;

    struct Impl;

private:
    explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace torvex_server::connection
