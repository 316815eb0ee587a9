// build_peer_connection and the driver that hands webrtcbin's notifications
// to the connection's event handler.
#include <algorithm>
#include <random>

#include "torvex_base/log.hpp"
#include "torvex_server/connection/ice_settings.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

std::uint32_t random_u32() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

// Notifications one at a time, in the order webrtcbin gave them.
rt::asio::awaitable<void> drive(PeerEventChannel events, std::shared_ptr<ConnectionEventHandler> handler) {
    for (;;) {
        auto ev = co_await events.recv();
        if (!ev) co_return;
        if (auto* c = std::get_if<LocalCandidateEvent>(&*ev)) {
            co_await handler->on_local_candidate(std::move(*c));
        } else if (auto* i = std::get_if<IceConnectionEvent>(&*ev)) {
            co_await handler->on_ice_connection_state(i->state);
        } else if (auto* g = std::get_if<IceGatheringEvent>(&*ev)) {
            co_await handler->on_ice_gathering_state(g->state);
        } else if (auto* p = std::get_if<PeerStateEvent>(&*ev)) {
            co_await handler->on_peer_connection_state(p->state);
        } else if (auto* d = std::get_if<PeerDataChannelEvent>(&*ev)) {
            co_await handler->on_peer_data_channel(std::move(d->channel));
        }
    }
}

}  // namespace

rt::asio::awaitable<Result<ViewerConnection>> build_peer_connection(ConnectionParams params) {
    auto ex = co_await rt::asio::this_coro::executor;
    // The signal task keeps the only receiving end, the rest send.
    auto [inbound, inbound_rx] = rt::channel<InboundSignal>(kInboundSignalCapacity);
    check_nat_1to1(params.nat_1to1);

    const VideoCodec codec = video_codec_from_value(params.video_codec);
    log::info(kLogTarget, fmt::format("offering {} with fmtp: {}", video_mime(codec), video_fmtp(codec, params.main_profile)));

    std::vector<std::string> turn_addresses;
    for (const auto& s : params.ice_servers) {
        for (const auto& u : s.urls) {
            if (u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0) turn_addresses.push_back(u);
        }
    }

    std::vector<InterfaceAddress> addresses;
    if (params.local_addresses) {
        for (const auto& a : *params.local_addresses) addresses.push_back({a, a.find(':') != std::string::npos});
    } else if (auto listed = usable_local_addresses()) {
        addresses = std::move(*listed);
    } else {
        log::warn(kLogTarget, fmt::format("could not enumerate local interfaces for ICE: {}", listed.error().to_string()));
    }
    auto sockets = choose_ice_sockets(params.port_range, addresses, random_u32());
    if (!sockets) co_return unexpected(sockets.error());

    auto [peer_state_tx, peer_state_rx] = rt::watch<PeerState>(PeerState::New);
    auto [ice_tx, ice_rx] = rt::watch<bool>(false);

    auto handler = std::shared_ptr<ConnectionEventHandler>(new ConnectionEventHandler{
        .session_id = params.session_id,
        .turn_addresses = turn_addresses,
        .nat_1to1 = params.nat_1to1,
        .controller = params.controller,
        .inbound = inbound,
        .input = params.services.input,
        .peer_state = std::make_shared<rt::WatchSender<PeerState>>(std::move(peer_state_tx)),
        .ice_connected = std::make_shared<rt::WatchSender<bool>>(std::move(ice_tx)),
        .connection_scope = params.connection_scope,
        .input_granted = params.input_allowed,
    });
    if (!turn_addresses.empty()) rt::spawn(ex, watch_turn_relay(handler));

    PeerConnectionOptions options;
    options.ice_servers = params.ice_servers;
    options.local_addresses = sockets->addresses;
    options.port = sockets->port;
    options.video_codec = codec;
    options.main_profile = params.main_profile;
    PeerEventChannel events(kPeerEventCapacity);
    auto peer = PeerConnection::create(options, events);
    if (!peer) co_return unexpected(peer.error());
    handler->peer = *peer;
    auto driver = rt::spawn(ex, drive(events, handler));

    TrackBinding video{MediaKind::Video, random_u32()};
    if (auto bound = (*peer)->bind_track(MediaKind::Video, video.ssrc); !bound) {
        co_await (*peer)->close();
        co_return unexpected(bound.error());
    }
    TrackBinding audio{MediaKind::Audio, random_u32()};
    if (auto bound = (*peer)->bind_track(MediaKind::Audio, audio.ssrc); !bound) {
        co_await (*peer)->close();
        co_return unexpected(bound.error());
    }

    // The viewer's feedback: transport-wide results to the estimator, RTCP to
    // the readers; the first bitrate goes out before the video reader starts.
    congestion::SharedBwe bandwidth;
    auto twcc = std::make_shared<congestion::TwccFeed>(bandwidth);
    auto rtcp = std::make_shared<rtcp_forward::RtcpForwarder>(video.ssrc, audio.ssrc);
    auto probes = std::make_shared<congestion::ProbeController>(bandwidth);
    auto keyframes = std::make_shared<quality_controller::KeyframeLimit>();
    (*peer)->set_feedback_hooks(FeedbackHooks{
        .on_twcc = [twcc, probes](std::vector<congestion::TwccPacket> packets) {
            const auto now = congestion::Clock::now();
            twcc->on_feedback(now, packets);
            if (auto found = probes->on_feedback(now, packets)) {
                log::debug(kLogTarget, fmt::format("probe measured {} bit/s", *found));
            }
        },
        .on_rtcp = [rtcp](std::span<const std::uint8_t> message) { rtcp->inbound(message); },
        .on_closed = [rtcp] { rtcp->close(); },
        // Media and retransmissions together within the estimate: past it
        // retransmissions only feed the congestion that lost the packets.
        // Never below the encoder's floor, though: the encoder writes no less
        // than that, so pacing under it (an estimate a busy machine's own
        // delays pull down) would only leave frame after frame out until the
        // next keyframe.
        .send_rate =
            [bandwidth] {
                return std::max<std::uint64_t>(bandwidth.estimate(),
                                               std::uint64_t{quality_controller::QualityController::kMinKbps} * 1000);
            },
        .next_probe = [probes](congestion::Instant now) { return probes->next(now); },
        .probe_sent = [probes](congestion::Instant now, congestion::ProbeCluster c) { probes->sent(now, c); },
        // The send queue had to leave an encoded frame out (a viewer far
        // slower than the others of the same encode): its decoder needs a
        // keyframe, asked for within the connection's one-a-second limit that
        // the viewer's own requests share.
        .request_keyframe =
            [commands = params.services.capture_commands, keyframes] {
                if (!commands || !keyframes->take(congestion::Clock::now())) return false;
                if (auto sent = commands->try_send(desktop_capture::ForceKeyframe{}); !sent) {
                    log::warn(kLogTarget,
                              fmt::format("could not ask the capture for a keyframe: {}", rt::error_text(sent.error())));
                }
                return true;
            },
    });
    auto controller = co_await quality_controller::QualityController::create(
        params.encoder_element, params.pixel_rate, bandwidth, params.services.capture_commands);
    controller.keyframes = keyframes;
    // Probes go no higher than the encoder can use; the target comes down
    // when the send queue grows.
    controller.set_ceiling_listener([probes](std::uint64_t bps) { probes->set_max_rate(bps); });
    controller.set_send_backlog([weak = std::weak_ptr<PeerConnection>(*peer)] {
        auto p = weak.lock();
        return p ? p->video_backlog() : 0.0;
    });
    // The video reader keeps the only receiving end.
    auto [encoder_changes, encoder_changes_rx] = rt::channel<quality_controller::EncoderChange>(kEncoderChangeCapacity);
    std::vector<rt::JoinHandle<torvex_base::Status>> readers;
    {
        VideoRtcpReader reader{
            .session_id = params.session_id,
            .controller = std::move(controller),
            .liveness_timeout = params.rtcp_liveness_timeout,
            .connection_scope = params.connection_scope,
            .rtcp = rtcp->video(),
            .encoder_changes = std::move(encoder_changes_rx),
            .input = params.services.input,
            .inbound = inbound,
            .input_enabled = params.input_allowed,
            .peer_state = handler->peer_state->subscribe(),
        };
        auto video_reader = [](VideoRtcpReader r) -> rt::asio::awaitable<torvex_base::Status> {
            co_await run_video_rtcp_reader(std::move(r));
            co_return torvex_base::Status{};
        };
        auto audio_reader = [](rt::CancellationToken scope,
                               rtcp_forward::RtcpChannel ch) -> rt::asio::awaitable<torvex_base::Status> {
            co_await run_audio_rtcp_reader(std::move(scope), std::move(ch));
            co_return torvex_base::Status{};
        };
        readers.push_back(rt::spawn(ex, video_reader(std::move(reader))));
        readers.push_back(rt::spawn(ex, audio_reader(params.connection_scope, rtcp->audio())));
    }

    auto signal = rt::spawn(ex, handle_signal_message(params.session_id, params.connection_scope, std::move(inbound_rx), *peer,
                                                      params.controller, params.nat_1to1));
    std::vector<rt::JoinHandle<torvex_base::Status>> setup_tasks = std::move(readers);
    setup_tasks.push_back(
        rt::spawn(ex, (*peer)->watch_liveness(kIceDisconnectedTimeout, kIceFailedTimeout, params.connection_scope)));

    ViewerConnection out{
        .session_id = std::move(params.session_id),
        .setup_tasks = std::move(setup_tasks),
        .inbound = inbound,
        .controller = std::move(params.controller),
        .peer = std::move(*peer),
        .connection_scope = std::move(params.connection_scope),
        .services = std::move(params.services),
        .display_watch = std::move(params.display_watch),
        .video = video,
        .audio = audio,
        .peer_state = std::move(peer_state_rx),
        .ice_connected = std::move(ice_rx),
        .signal_task = std::move(signal),
        .driver = std::move(driver),
        .clipboard_allowed = params.clipboard_allowed,
        .encoder_changes = std::move(encoder_changes),
        .bandwidth = std::move(bandwidth),
        .rtcp = std::move(rtcp),
    };
    co_return out;
}

}  // namespace torvex_server::connection
