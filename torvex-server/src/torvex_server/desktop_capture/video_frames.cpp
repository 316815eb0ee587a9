#include "torvex_server/desktop_capture/video_frames.hpp"

#include <gst/app/gstappsink.h>
#include <time.h>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/log_target.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using torvex_base::Result;
using torvex_base::unexpected;

std::optional<EncodedVideoFrame> frame_from_buffer(GstBuffer* buffer) {
    EncodedVideoFrame f;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        f.pts = GST_BUFFER_PTS(buffer);
    } else {
        log::warn(kLogTarget, "Video frame missing PTS timestamp, defaulting to 0");
    }
    f.dts = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : f.pts;
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) f.duration = GST_BUFFER_DURATION(buffer);
    f.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        log::error(kLogTarget, fmt::format("error mapping readable buffer: {}", "the buffer cannot be mapped for reading"));
        return std::nullopt;
    }
    f.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return f;
}

std::uint64_t monotonic_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
// Now as the element's running time and as CLOCK_MONOTONIC.
struct Now {
    GstClockTime running;
    std::uint64_t monotonic;
};
std::optional<Now> now_of(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return std::nullopt;
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime clock_now = gst_clock_get_time(clock);
    const std::uint64_t mono = monotonic_now_ns();
    gst_object_unref(clock);
    if (!GST_CLOCK_TIME_IS_VALID(base) || !GST_CLOCK_TIME_IS_VALID(clock_now) || clock_now < base) return std::nullopt;
    return Now{clock_now - base, mono};
}
}  // namespace

std::optional<std::uint64_t> monotonic_time(GstElement* element, GstClockTime at) {
    const auto now = now_of(element);
    if (!now || !GST_CLOCK_TIME_IS_VALID(at) || at > now->running) return std::nullopt;
    const std::uint64_t age = now->running - at;
    if (age > now->monotonic) return std::nullopt;
    return now->monotonic - age;
}

std::optional<GstClockTime> running_time(GstElement* element, std::uint64_t at) {
    const auto now = now_of(element);
    if (!now || at > now->monotonic) return std::nullopt;
    const std::uint64_t age = now->monotonic - at;
    if (age > now->running) return std::nullopt;
    return now->running - age;
}

GstFlowReturn pull_video_sample(GstElement* appsink, const FrameSender& frames) {
    // Counted before the pull: with nobody watching, no copy and no send.
    const bool anyone = frames.receiver_count() > 0;
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(appsink));
    if (!anyone) {
        if (sample) gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    if (!sample) {
        log::error(kLogTarget, fmt::format("error pulling sample from appsink: {}",
                                           gst_app_sink_is_eos(GST_APP_SINK(appsink)) ? "end of stream" : "no sample"));
        return GST_FLOW_EOS;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) {
        gst_sample_unref(sample);
        log::error(kLogTarget, "error pulling sample buffer");
        return GST_FLOW_ERROR;
    }
    auto frame = frame_from_buffer(buffer);
    // The encoder keeps the source's PTS: the capture time as running time on
    // this pipeline's clock (its segment starts at 0).
    if (frame && GST_BUFFER_PTS_IS_VALID(buffer)) frame->captured_at = monotonic_time(appsink, GST_BUFFER_PTS(buffer));
    gst_sample_unref(sample);
    if (!frame) return GST_FLOW_ERROR;
    auto sent = frames.send(std::move(*frame));
    if (!sent)
        log::error(kLogTarget, fmt::format("Failed to broadcast video frame: {}", rt::error_text(sent.error())));
    return GST_FLOW_OK;
}

namespace {

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    return pull_video_sample(GST_ELEMENT(sink), *static_cast<FrameSender*>(data));
}

void drop_sender(gpointer data) { delete static_cast<FrameSender*>(data); }

}  // namespace

void attach_frame_handler(GstElement* appsink, FrameSender frames) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new FrameSender(std::move(frames)), &drop_sender);
}

namespace {
// The viewer's video sender logs what its receiver drops under its own target.
constexpr std::string_view kViewerLogTarget = "torvex_server::connection";
}  // namespace

void FrameReceiver::await_keyframe() {
    skipped_ += backlog_.size();
    backlog_.clear();
    kept_ = 0;
    if (awaiting_keyframe_) return;
    awaiting_keyframe_ = true;
    if (keyframe_needed_) keyframe_needed_();
}

void FrameReceiver::push(EncodedVideoFrame frame) {
    if (awaiting_keyframe_) {
        if (!frame.keyframe) {
            ++skipped_;
            return;
        }
        awaiting_keyframe_ = false;
    }
    backlog_.push_back(std::move(frame));
}

// The broadcast overwrote frames before this receiver read them: the frames
// after the gap refer to lost ones, and the frames before it would only
// delay the viewer further.
void FrameReceiver::lost(std::uint64_t missed) {
    log::error(kViewerLogTarget, fmt::format("desktop broadcast lagged: {}", missed));
    skipped_ += missed;
    await_keyframe();
}

void FrameReceiver::apply_lag_rule() {
    if (kept_ > 0 || backlog_.size() <= kMaxFramesBehind) return;
    log::warn(kViewerLogTarget, fmt::format("video buffer overrun: {} frames queued", backlog_.size()));
    std::size_t first_key = 0;
    while (first_key < backlog_.size() && !backlog_[first_key].keyframe) ++first_key;
    const bool rescued = first_key < backlog_.size();
    const std::size_t dropped = rescued ? first_key : backlog_.size();
    log::info(kViewerLogTarget, fmt::format("dropped {} video frames due to buffer overrun (keyframe rescued: {})",
                                            dropped, rescued));
    if (!rescued) {
        await_keyframe();
        return;
    }
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(first_key));
    skipped_ += first_key;
    kept_ = backlog_.size();
}

void FrameReceiver::drain() {
    for (;;) {
        auto r = rx_.try_recv();
        if (r) {
            push(std::move(*r));
            continue;
        }
        if (r.error().lagged()) {
            lost(r.error().missed);
            continue;
        }
        if (r.error().closed()) closed_ = true;
        break;
    }
    apply_lag_rule();
}

rt::asio::awaitable<Result<void, rt::ChannelError>> FrameReceiver::ready() {
    while (backlog_.empty()) {
        if (closed_) co_return unexpected(rt::ChannelError::Closed);
        auto r = co_await rx_.recv();
        if (r) {
            push(std::move(*r));
        } else if (r.error().lagged()) {
            lost(r.error().missed);
            continue;
        } else {
            closed_ = true;
            continue;
        }
        drain();
    }
    co_return Result<void, rt::ChannelError>();
}

std::optional<ReceivedFrame> FrameReceiver::try_take() {
    drain();
    if (backlog_.empty()) return std::nullopt;
    ReceivedFrame out{std::move(backlog_.front()), skipped_};
    backlog_.pop_front();
    if (kept_ > 0) --kept_;
    skipped_ = 0;
    return out;
}

rt::asio::awaitable<Result<ReceivedFrame, rt::ChannelError>> FrameReceiver::recv() {
    // A take can come back empty after ready(): the drain before it may find
    // the broadcast overran this receiver and drop everything.
    for (;;) {
        auto r = co_await ready();
        if (!r) co_return unexpected(r.error());
        if (auto f = try_take()) co_return std::move(*f);
    }
}

}  // namespace torvex_server::desktop_capture
