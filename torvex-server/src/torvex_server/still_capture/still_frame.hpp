#pragma once
// Single raw frames taken from the video pipeline: the copy of one buffer's
// first plane and the raw size caps announce. Used by the still-frame latch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace torvex_server::still_capture {

// One captured raw frame, owned by whoever receives it.
struct StillFrame {
    std::vector<std::uint8_t> data;  // the first height x stride bytes of plane 0, row padding included
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;  // bytes from one row's start to the next in data
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    std::uint64_t captured_at_ms = 0;  // wall clock, ms since the epoch (0 before it)
};

// Copies plane 0 of `buffer` as `caps` describe it. Nothing when the caps are
// not raw video, the buffer does not map, or the plane is truncated (logged).
std::optional<StillFrame> copy_still_frame(GstCaps* caps, GstBuffer* buffer);

// The raw (width, height) a CAPS event announces; nothing for any other event
// or caps that are not raw video.
std::optional<std::pair<std::uint32_t, std::uint32_t>> caps_event_size(GstEvent* event);

// Wall-clock ms since the epoch, 0 for a clock before it.
std::uint64_t wall_clock_ms();

}  // namespace torvex_server::still_capture
