#pragma once
// One admitted viewer's connection: what build_peer_connection makes (the
// peer connection, its event handler and the signal task) and what
// supervise_connection runs and tears down (the media senders and the data
// channels).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/audio_packet.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/connection/peer_connection.hpp"
#include "torvex_server/connection/rtcp_readers.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"

namespace torvex_server::connection {

// The host's capture and service handles every connection is given.
struct ConnectionServices {
    std::shared_ptr<InputSink> input;
    desktop_capture::FrameSender frames;
    std::optional<desktop_capture::CommandChannel::Sender> capture_commands;
    std::shared_ptr<VideoViewerCount> video_viewer_count;
    // The capture's frame admission, which each video sender joins while it
    // streams (absent: the capture encodes every frame).
    std::shared_ptr<desktop_capture::FrameAdmission> frame_admission;
    AudioPacketSender audio;
    CursorSender cursor;
    std::shared_ptr<CursorSource> cursor_source;
    HostClipboardSender host_clipboard;
    std::shared_ptr<ClipboardSink> clipboard;
};

struct ConnectionParams {
    std::string session_id;
    std::vector<IceServer> ice_servers;
    std::optional<Nat1to1Config> nat_1to1;
    UdpPortRange port_range;
    std::chrono::milliseconds rtcp_liveness_timeout{15000};
    torvex_base::rt::CancellationToken connection_scope;
    SessionControllerSender controller;
    ConnectionServices services;
    std::string encoder_element;
    DisplayWatch display_watch;
    std::uint64_t pixel_rate = 0;
    std::uint32_t video_codec = 1;
    bool main_profile = false;
    bool input_allowed = false;
    bool clipboard_allowed = false;
    // The local addresses ICE may use; absent: the host's interfaces (their
    // usable addresses, loopback and link-local left out).
    std::optional<std::vector<std::string>> local_addresses;
};

struct TrackBinding {
    MediaKind kind = MediaKind::Video;
    std::uint32_t ssrc = 0;
};

// The connection's handler of webrtcbin's notifications, shared by the
// driver task and watch_turn_relay.
struct ConnectionEventHandler {
    std::string session_id;
    std::vector<std::string> turn_addresses;
    std::optional<Nat1to1Config> nat_1to1;
    SessionControllerSender controller;
    InboundSignalSender inbound;
    std::shared_ptr<InputSink> input;
    std::shared_ptr<torvex_base::rt::WatchSender<PeerState>> peer_state;
    std::shared_ptr<torvex_base::rt::WatchSender<bool>> ice_connected;
    torvex_base::rt::CancellationToken connection_scope;
    bool input_granted = false;
    std::atomic<bool> relay_seen{false};
    // mline → mid of the local description, for the candidates' "sdpMid".
    std::weak_ptr<PeerConnection> peer{};

    torvex_base::rt::asio::awaitable<void> on_local_candidate(LocalCandidateEvent ev);
    torvex_base::rt::asio::awaitable<void> on_ice_gathering_state(IceGatheringState s);
    torvex_base::rt::asio::awaitable<void> on_ice_connection_state(IceConnectionState s);
    torvex_base::rt::asio::awaitable<void> on_peer_connection_state(PeerState s);
    torvex_base::rt::asio::awaitable<void> on_peer_data_channel(std::shared_ptr<DataChannel> channel);
};

struct ViewerConnection {
    std::string session_id;
    std::vector<torvex_base::rt::JoinHandle<torvex_base::Status>> setup_tasks;
    // Only the signal task receives: once it has ended, sends fail.
    InboundSignalSender inbound;
    SessionControllerSender controller;
    std::shared_ptr<PeerConnection> peer;
    torvex_base::rt::CancellationToken connection_scope;
    ConnectionServices services;
    DisplayWatch display_watch;
    TrackBinding video;
    TrackBinding audio;
    torvex_base::rt::WatchReceiver<PeerState> peer_state;
    torvex_base::rt::WatchReceiver<bool> ice_connected;
    std::optional<torvex_base::rt::JoinHandle<torvex_base::Status>> signal_task;
    // The driver that hands webrtcbin's notifications to the event handler;
    // ends when the peer connection is closed.
    torvex_base::rt::JoinHandle<void> driver;
    bool clipboard_allowed = false;
    // The session's encoder changes, to the video RTCP reader's quality
    // controller; only that reader receives, so once it has ended they fail.
    EncoderChangeSender encoder_changes;
    // The connection's estimator and the inbound RTCP it reads.
    congestion::SharedBwe bandwidth;
    std::shared_ptr<rtcp_forward::RtcpForwarder> rtcp;
};

// Builds the connection of one admitted viewer (see the top of this file).
torvex_base::rt::asio::awaitable<torvex_base::Result<ViewerConnection>> build_peer_connection(ConnectionParams params);

// Runs the connection's tasks until its scope is cancelled or its signal
// task ends, then tears everything down and tells the session controller.
torvex_base::rt::asio::awaitable<void> supervise_connection(ViewerConnection connection);

// The signal task: the viewer's offer and candidates in, the answer out.
torvex_base::rt::asio::awaitable<torvex_base::Status> handle_signal_message(
    std::string session_id, torvex_base::rt::CancellationToken scope, InboundSignalReceiver inbound,
    std::shared_ptr<PeerConnection> peer, SessionControllerSender controller,
    std::optional<Nat1to1Config> nat_1to1 = std::nullopt);

// Reports once, 15 s after the start, when no relay candidate was gathered.
torvex_base::rt::asio::awaitable<void> watch_turn_relay(std::shared_ptr<ConnectionEventHandler> handler,
                                                        std::chrono::milliseconds after = std::chrono::seconds(15));

// The child tasks of the supervision.
torvex_base::rt::asio::awaitable<torvex_base::Status> run_video_track(
    std::shared_ptr<PeerConnection> peer, desktop_capture::FrameSender frames,
    std::optional<desktop_capture::CommandChannel::Sender> capture_commands, std::shared_ptr<VideoViewerCount> viewer_count, torvex_base::rt::WatchReceiver<bool> ice_connected,
    torvex_base::rt::WatchReceiver<PeerState> peer_state, torvex_base::rt::CancellationToken scope,
    std::shared_ptr<desktop_capture::FrameAdmission> admission = {});
torvex_base::rt::asio::awaitable<torvex_base::Status> run_audio_track(
    std::shared_ptr<PeerConnection> peer, AudioPacketSender audio, torvex_base::rt::WatchReceiver<bool> ice_connected,
    torvex_base::rt::WatchReceiver<PeerState> peer_state, torvex_base::rt::CancellationToken scope);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_display_channel(
    std::shared_ptr<PeerConnection> peer, torvex_base::rt::WatchReceiver<bool> ice_connected, DisplayWatch display,
    torvex_base::rt::CancellationToken scope);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_cursor_channel(
    std::shared_ptr<PeerConnection> peer, CursorSender cursors, std::shared_ptr<CursorSource> source,
    torvex_base::rt::WatchReceiver<bool> ice_connected, torvex_base::rt::WatchReceiver<PeerState> peer_state,
    torvex_base::rt::CancellationToken scope);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_clipboard_channel(
    std::shared_ptr<PeerConnection> peer, HostClipboardSender host_clipboard, std::shared_ptr<ClipboardSink> sink,
    torvex_base::rt::WatchReceiver<bool> ice_connected, torvex_base::rt::WatchReceiver<PeerState> peer_state,
    torvex_base::rt::CancellationToken scope);

// The clipboard channel's bound on one viewer message.
inline constexpr std::size_t kMaxClipboardMessageBytes = 5 * 1024 * 1024;

}  // namespace torvex_server::connection
