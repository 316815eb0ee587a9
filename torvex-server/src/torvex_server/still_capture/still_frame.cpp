/*
 * Copies the first plane of a mapped GStreamer buffer into memory of its own and reads the frame
 * size from CAPS events. The copy is checked against the plane and the buffer size before a byte
 * is read, and it keeps stride and format so that a later step can unpack the rows. Neither
 * function keeps a reference to the GStreamer objects it is given.
 */
#include "torvex_server/still_capture/still_frame.hpp"

#include <chrono>
#include <cstring>

#include "torvex_base/log.hpp"

namespace torvex_server::still_capture {

namespace {
constexpr std::string_view kTarget = "torvex_server::still_capture";
}

std::uint64_t wall_clock_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<StillFrame> copy_still_frame(GstCaps* caps, GstBuffer* buffer) {
    if (!caps || !buffer) return std::nullopt;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) return std::nullopt;
    GstVideoFrame frame;
    // From here on, each way out has to unmap the frame.
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return std::nullopt;
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const std::uint64_t height = static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(&frame));
    const std::uint64_t plane_bytes =
        stride > 0 ? static_cast<std::uint64_t>(stride) * static_cast<std::uint32_t>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0))
                   : 0;
    // The mapped memory bounds what may be read, whatever the caps claim.
    const std::uint64_t mapped = gst_buffer_get_size(buffer);
    // Computed in 64 bits: 1080 rows with a stride of 7680 need 8,294,400 bytes.
    const std::uint64_t wanted = stride > 0 ? height * static_cast<std::uint64_t>(stride) : 0;
    // A negative stride means rows stored bottom-up, which a forward copy from the plane pointer
    // cannot handle.
    if (stride <= 0 || plane_bytes < wanted || mapped < wanted) {
        gst_video_frame_unmap(&frame);
        torvex_base::log::warn(kTarget, "still latch saw a truncated plane; dropping the frame");
        return std::nullopt;
    }
    StillFrame out;
    const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    // Must happen before the unmap, after which `src` is no longer valid. Planar formats lose
    // their other planes here, but `format` still names them, so packed_layout rejects such
    // frames.
    out.data.assign(src, src + wanted);
    out.width = static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(&frame));
    out.height = static_cast<std::uint32_t>(height);
    out.stride = static_cast<std::size_t>(stride);
    out.format = GST_VIDEO_FRAME_FORMAT(&frame);
    // The time of the copy, not the buffer's own timestamp.
    out.captured_at_ms = wall_clock_ms();
    gst_video_frame_unmap(&frame);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> caps_event_size(GstEvent* event) {
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return std::nullopt;
    GstCaps* caps = nullptr;
    // The caps stay owned by the event, so they are not unreferenced here, unlike those on_buffer
    // gets from the pad.
    gst_event_parse_caps(event, &caps);
    GstVideoInfo info;
    if (!caps || !gst_video_info_from_caps(&info, caps)) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                          static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)));
}

}  // namespace torvex_server::still_capture
