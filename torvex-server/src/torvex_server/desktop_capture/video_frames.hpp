#pragma once
// Encoded video on its way to the viewers: one EncodedVideoFrame per encoded
// access unit, sent on one broadcast channel (`frame_broadcast`) that every
// viewer connection reads, and the appsink callback that feeds it.
//
// A viewer that falls more than kMaxFramesBehind frames behind skips to the
// newest frame but keeps the keyframe it skipped, so that it can still
// decode: FrameReceiver wraps the runtime's broadcast receiver with that rule.

#include <cstddef>
#include <cstdint>
#include <deque>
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
};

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

// One frame handed to a viewer and how many frames were skipped right before
// it (a viewer that skipped delta frames without a keyframe needs one).
struct ReceivedFrame {
    EncodedVideoFrame frame;
    std::uint64_t skipped = 0;
};

// A viewer's receiver of frame_broadcast.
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

private:
    // Moves everything the channel holds into the backlog, then applies the
    // lag rule.
    void drain();
    void push(EncodedVideoFrame frame);
    void apply_lag_rule();

    torvex_base::rt::BroadcastReceiver<EncodedVideoFrame> rx_;
    std::deque<EncodedVideoFrame> backlog_;
    std::uint64_t skipped_ = 0;  // skipped since the last frame taken
    bool closed_ = false;
};

}  // namespace torvex_server::desktop_capture
