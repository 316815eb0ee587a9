#pragma once
// Encoded video on its way to the viewers: one EncodedVideoFrame per encoded
// access unit, sent on one broadcast channel (`frame_broadcast`) that every
// viewer connection reads, and the appsink callback that feeds it.
//
// A viewer that falls more than kMaxFramesBehind frames behind skips ahead
// without breaking its decoder: FrameReceiver wraps the runtime's broadcast
// receiver with that rule.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gst/gst.h>

#include "torvex_base/result.hpp"
#include <boost/asio/awaitable.hpp>

#include "torvex_base/rt_broadcast.hpp"

namespace torvex_server::desktop_capture {

struct EncodedVideoFrame {
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // shared by every receiver, never changed
    std::uint64_t pts = 0;                                    // ns; 0 when the buffer had none
    std::uint64_t dts = 0;                                    // ns; the pts when the buffer had none
    std::optional<std::uint64_t> duration;                    // ns
    bool keyframe = false;                                    // not a delta unit
    // CLOCK_MONOTONIC ns at which the screen source took the frame (its PTS
    // on the capture pipeline's clock); nothing when that is unknown.
    std::optional<std::uint64_t> captured_at{};
};

// CLOCK_MONOTONIC now, ns.
std::uint64_t monotonic_now_ns();
// Between a running time on the clock of a playing element's pipeline and
// CLOCK_MONOTONIC, through how long ago it was on that clock (so the two
// pipelines need not share a clock). Nothing without a clock, or for a time
// after now (monotonic_time) or before the element's start (running_time).
std::optional<std::uint64_t> monotonic_time(GstElement* element, GstClockTime at);
std::optional<GstClockTime> running_time(GstElement* element, std::uint64_t at);

using FrameSender = torvex_base::rt::BroadcastSender<EncodedVideoFrame>;

inline constexpr std::size_t kMaxFramesBehind = 4;

// The frame from an encoded buffer: one copy of its bytes. Nothing when the
// buffer cannot be mapped (logged "error mapping readable buffer: {}").
std::optional<EncodedVideoFrame> frame_from_buffer(GstBuffer* buffer);

// The appsink's new-sample handler: with no receiver it pulls and drops the
// sample; otherwise it broadcasts the sample as one EncodedVideoFrame.
GstFlowReturn pull_video_sample(GstElement* appsink, const FrameSender& frames);

// Installs pull_video_sample as the appsink's new-sample callback; the
// callback owns a copy of `frames`, released with the appsink (or the next
// installation).
void attach_frame_handler(GstElement* appsink, FrameSender frames);

// One frame handed to a viewer and how many frames were dropped or lost
// right before it. A frame with `skipped` above 0 is always a keyframe.
struct ReceivedFrame {
    EncodedVideoFrame frame;
    std::uint64_t skipped = 0;
};

// A viewer's receiver of frame_broadcast. Frames come out in order; a frame
// is only ever left out together with everything up to the next keyframe, so
// what comes out always decodes:
// - more than kMaxFramesBehind frames queued: the frames before the first
//   queued keyframe are dropped; that keyframe comes next and every frame
//   queued behind it is kept (the rule is not applied again until they are
//   taken);
// - no keyframe queued: everything queued is dropped, and so is every frame
//   after it until a keyframe arrives;
// - the broadcast overwrote frames this receiver had not read: likewise,
//   everything up to the next keyframe is dropped.
// While it waits for a keyframe the receiver gives nothing; the viewer
// needs one from the encoder (on_keyframe_needed).
class FrameReceiver {
public:
    explicit FrameReceiver(torvex_base::rt::BroadcastReceiver<EncodedVideoFrame> rx) : rx_(std::move(rx)) {}
    // A receiver that starts at the next frame sent.
    static FrameReceiver subscribe(const FrameSender& frames) { return FrameReceiver(frames.subscribe()); }

    // Waits until a frame is ready to take (at once when one is). Cancel-safe:
    // a wait that loses a select loses no frame. Closed when the capture has
    // ended and everything was taken.
    torvex_base::rt::asio::awaitable<torvex_base::Result<void, torvex_base::rt::ChannelError>> ready();

    // The next frame, without waiting; nothing when none is ready.
    std::optional<ReceivedFrame> try_take();

    // ready() then try_take(): the next frame, or Closed.
    torvex_base::rt::asio::awaitable<torvex_base::Result<ReceivedFrame, torvex_base::rt::ChannelError>> recv();

    // Whether the receiver is holding frames back until a keyframe arrives.
    bool needs_keyframe() const noexcept { return awaiting_keyframe_; }
    // Called, on the thread that takes frames, each time the receiver starts
    // waiting for a keyframe (the encoder may never send one unasked).
    void on_keyframe_needed(std::function<void()> request) { keyframe_needed_ = std::move(request); }

private:
    // Moves everything the channel holds into the backlog, then applies the
    // lag rule.
    void drain();
    void push(EncodedVideoFrame frame);
    void lost(std::uint64_t missed);
    void apply_lag_rule();
    void await_keyframe();

    torvex_base::rt::BroadcastReceiver<EncodedVideoFrame> rx_;
    std::deque<EncodedVideoFrame> backlog_;
    std::size_t kept_ = 0;          // frames at the backlog's head that the rule has already let through
    std::uint64_t skipped_ = 0;     // dropped or lost since the last frame taken
    bool awaiting_keyframe_ = false;
    bool closed_ = false;
    std::function<void()> keyframe_needed_;
};

}  // namespace torvex_server::desktop_capture
