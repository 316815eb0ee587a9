// The video and audio senders: encoded units from the host's broadcasts to
// the connection's tracks, once ICE has connected.
#include <deque>

#include "torvex_base/log.hpp"
#include "torvex_server/connection/broadcast_wait.hpp"
#include "torvex_server/connection/ice_gate.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Status;
using torvex_base::unexpected;

namespace {

inline constexpr std::size_t kMaxAudioQueued = 4;

// The sender's share in the viewer count, returned however the loop ends.
class ViewerGuard {
public:
    explicit ViewerGuard(std::shared_ptr<VideoViewerCount> count) : count_(std::move(count)) {
        if (count_) count_->raise();
    }
    ~ViewerGuard() {
        if (count_) count_->lower();
    }
    ViewerGuard(const ViewerGuard&) = delete;
    ViewerGuard& operator=(const ViewerGuard&) = delete;

private:
    std::shared_ptr<VideoViewerCount> count_;
};

}  // namespace

rt::asio::awaitable<Status> run_video_track(std::shared_ptr<PeerConnection> peer, desktop_capture::FrameSender frames,
                                            std::optional<desktop_capture::CommandChannel::Sender> capture_commands,
                                            std::shared_ptr<VideoViewerCount> viewer_count,
                                            rt::WatchReceiver<bool> ice_connected,
                                            rt::WatchReceiver<PeerState> peer_state, rt::CancellationToken scope,
                                            std::shared_ptr<desktop_capture::FrameAdmission> admission) {
    if (!co_await wait_for_ice(ice_connected, scope)) co_return Status{};
    auto pt = peer->negotiated_payload_type(MediaKind::Video);
    if (!pt) co_return unexpected(pt.error());
    auto receiver = desktop_capture::FrameReceiver::subscribe(frames);
    // A receiver that had to drop frames gives nothing until a keyframe comes,
    // and an encoder with a long keyframe interval may not send one for a long
    // time: ask the capture for one, within the connection's limit.
    receiver.on_keyframe_needed([weak = std::weak_ptr<PeerConnection>(peer), commands = std::move(capture_commands)] {
        if (auto p = weak.lock()) {
            if (p->request_keyframe()) return;
        }
        if (!commands) return;
        if (auto sent = commands->try_send(desktop_capture::ForceKeyframe{}); !sent) {
            log::warn(kLogTarget, fmt::format("could not ask the capture for a keyframe: {}", rt::error_text(sent.error())));
        }
    });
    ViewerGuard guard(viewer_count);
    // While it streams, the capture asks this connection's send queue before
    // it encodes a frame.
    desktop_capture::FrameAdmission::Ticket admitted;
    if (admission) {
        admitted = admission->join([weak = std::weak_ptr<PeerConnection>(peer)] {
            auto p = weak.lock();
            return !p || p->video_room();
        });
    }
    for (;;) {
        auto r = co_await rt::select(scope.cancelled(), receiver.recv());
        if (r.index() == 0) break;
        auto received = std::move(std::get<1>(r));
        if (!received) break;  // the capture has ended
        if (is_ended(*peer_state.borrow())) break;
        if (auto sent = peer->write_video(received->frame); !sent) {
            log::error(kLogTarget, fmt::format("Error while sending video track {}", sent.error().to_string()));
        }
    }
    log::info(kLogTarget, "exiting video stream");
    co_return Status{};
}

rt::asio::awaitable<Status> run_audio_track(std::shared_ptr<PeerConnection> peer, AudioPacketSender audio,
                                            rt::WatchReceiver<bool> ice_connected,
                                            rt::WatchReceiver<PeerState> peer_state, rt::CancellationToken scope) {
    if (!co_await wait_for_ice(ice_connected, scope)) co_return Status{};
    auto pt = peer->negotiated_payload_type(MediaKind::Audio);
    if (!pt) co_return unexpected(pt.error());
    auto receiver = audio.subscribe();
    std::deque<EncodedAudioPacket> queued;
    for (;;) {
        // What is queued for this receiver; beyond 4, only the newest is kept.
        for (;;) {
            auto next = receiver.try_recv();
            if (next) {
                queued.push_back(std::move(*next));
                continue;
            }
            if (next.error().lagged()) {
                log::error(kLogTarget, fmt::format("audio broadcast lagged: {}", next.error().missed));
                continue;
            }
            break;
        }
        if (queued.size() > kMaxAudioQueued) {
            log::error(kLogTarget, fmt::format("audio buffer overrun: {} frames queued", queued.size()));
            const std::size_t dropped = queued.size() - 1;
            queued.erase(queued.begin(), queued.end() - 1);
            log::info(kLogTarget, fmt::format("dropped {} audio frames to recover from lag", dropped));
        }
        EncodedAudioPacket packet;
        if (!queued.empty()) {
            packet = std::move(queued.front());
            queued.pop_front();
        } else {
            // A lag goes back to the drain above, which applies the overrun rule.
            const auto lagged = [](std::uint64_t missed) {
                log::error(kLogTarget, fmt::format("audio broadcast lagged: {}", missed));
                return false;
            };
            auto got = co_await next_broadcast(receiver, scope, lagged);
            if (!got) {
                if (got.error().lagged()) continue;
                break;  // cancelled or closed
            }
            packet = std::move(*got);
        }
        if (is_ended(*peer_state.borrow())) break;
        if (auto sent = peer->write_audio(packet); !sent) {
            log::error(kLogTarget, fmt::format("error while sending audio track {}", sent.error().to_string()));
        }
    }
    log::info(kLogTarget, "exiting audio stream");
    co_return Status{};
}

}  // namespace torvex_server::connection
