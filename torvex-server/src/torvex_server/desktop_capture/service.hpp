#pragma once
// The desktop capture service: the one long-lived task that owns the desktop
// video pipeline while the host serves. It starts the first encoder candidate
// that runs, hands encoded frames to frame_broadcast, closes the viewer gate
// while nobody watches (opening it after a keyframe request), and applies
// reconfiguration commands one at a time: screen configuration, monitor,
// encoder, frame rate, bitrate, keyframe and codec.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <glib.h>

#include "torvex_base/rt.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_server/desktop_capture/frame_admission.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"

namespace torvex_server::desktop_capture {

// The abandon flag of an encoder change: who got to it first.
enum AbandonState : std::uint8_t { kAbandonOpen = 0, kAbandonClaimed = 1, kAbandonGivenUp = 2 };
using AbandonFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

// A requester that stops waiting calls this: true when it gave up before the
// service claimed the change (the change will not run), false when the change
// is already under way.
bool give_up_encoder_change(const AbandonFlag& flag);

struct Configure {
    std::unique_ptr<torvex_proto::ConfigureScreen> message;
    std::optional<torvex_base::rt::OneshotSender<std::monostate>> ack;  // sent once, after handling
    AbandonFlag abandon;                                                // encoder changes only; may be null
};
struct SetBitrate {
    std::uint32_t target_kbps = 0;
    std::uint32_t peak_kbps = 0;
};
struct ForceKeyframe {};
struct SetCodec {
    torvex_proto::VideoCodec codec = torvex_proto::VideoCodec::Unspecified;
};

using DesktopCaptureCommand = std::variant<Configure, SetBitrate, ForceKeyframe, SetCodec>;
using CommandChannel = torvex_base::rt::Channel<DesktopCaptureCommand>;

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// The (width, height) of the frames the screen source produces; nothing
// before its first negotiation.
using NegotiatedSize = std::optional<std::pair<std::int32_t, std::int32_t>>;

struct DesktopCaptureContext {
    FrameSender frames;
    CommandChannel::Sender commands_sender;
    SourcePadAttach still_latch;
    torvex_base::rt::WatchReceiver<std::uint64_t> viewers;
    CommandChannel::Receiver commands;
    std::shared_ptr<GMainLoop> main_loop;  // may be null
    torvex_base::rt::WatchReceiver<torvex_display::linux::DisplayGeometry> geometry;
    bool follow_monitor = false;
    // Written each time the screen source negotiates another size, whether or
    // not a viewer watches; dropped when the service ends, which tells its
    // receivers that the capture has gone. May be absent.
    std::optional<torvex_base::rt::WatchSender<NegotiatedSize>> negotiated_size{};
    // The viewers' send queues, asked before each frame is encoded (absent:
    // every frame is).
    std::shared_ptr<FrameAdmission> admission{};
};

// Runs until `token` is cancelled or the command channel is closed and
// drained. Never fails: every failure is logged. Blocking pipeline work runs
// on the runtime's blocking pool, one operation at a time.
torvex_base::rt::asio::awaitable<void> run_desktop_capture(DesktopCaptureContext context,
                                                           torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::desktop_capture
