#pragma once
// The X11 work behind the screen source element: the display connection and
// its checks, the capture region, frame reads through MIT-SHM (or core
// GetImage) and following RandR screen changes. Private to torvex_server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gst/gst.h>
#include <xcb/xcb.h>

#include "torvex_server/x11_capture/capture_error.hpp"
#include "torvex_display/linux/x_errors.hpp"

GST_DEBUG_CATEGORY_EXTERN(torvexx11src_debug);

namespace torvex_server::x11_capture {

class ShmPool;

enum class PixelFormat { Bgrx, Rgbx };

// "BGRx" / "RGBx" as GStreamer names them.
const char* format_caps_name(PixelFormat f);
// "Bgrx" / "Rgbx" as the start line names them.
const char* format_debug_name(PixelFormat f);

// What the element's properties hold.
struct Settings {
    std::uint32_t startx = 0;
    std::uint32_t starty = 0;
    std::uint32_t endx = 0;  // inclusive; 0: the root's last column
    std::uint32_t endy = 0;  // inclusive; 0: the root's last row
    bool follow_monitor = false;
};

// A rectangle of the root window.
struct Region {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool operator==(const Region&) const = default;
    // "Region { x: X, y: Y, width: W, height: H }"
    std::string to_string() const;
    std::uint64_t frame_bytes() const { return std::uint64_t{width} * height * 4; }
};

// Frame slots: the running time cut into slots of fps_d / fps_n seconds,
// computed with 128-bit intermediates and truncating division.
std::uint64_t frame_slot(std::uint64_t running_ns, std::int32_t fps_n, std::int32_t fps_d);
std::uint64_t slot_start(std::uint64_t slot, std::int32_t fps_n, std::int32_t fps_d);

// The region the settings select within a root window of the given size, or
// the whole root when they do not fit (`outside` tells which).
Region clamp_region(std::uint16_t root_width, std::uint16_t root_height, const Settings& s, bool* outside);

// The X11 capture of one started element.
struct Capture {
    torvex_display::linux::XDisplay display;  // owns the connection
    xcb_connection_t* conn = nullptr;
    PixelFormat format = PixelFormat::Bgrx;
    Region region;
    std::shared_ptr<ShmPool> shm;  // absent: core GetImage
    std::optional<std::pair<std::int32_t, std::int32_t>> fps;
    std::optional<std::uint64_t> last_slot;
    xcb_window_t root = 0;
    bool following = false;
    int randr_event_base = -1;

    ~Capture();
};

// Connects to DISPLAY, checks the root visual, sets up MIT-SHM 1.2 (or falls
// back to core GetImage) and computes the region.
CaptureResult<std::unique_ptr<Capture>> open_capture(const Settings& settings);

// The settings' region on the current root window (a GetGeometry round trip).
CaptureResult<Region> region_within(xcb_connection_t* conn, xcb_window_t root, const Settings& settings);

// Whether RandR screen-change events are now selected on the root window.
bool select_screen_changes(Capture& capture);

// Takes the queued X events without blocking; true when a RandR screen change
// was among them.
CaptureResult<bool> drain_events(Capture& capture);

// After a screen change: the rectangle of the monitor now at the region's
// origin when it differs from the region; nothing when nothing moves.
CaptureResult<std::optional<Region>> monitor_at_origin(Capture& capture);

// One frame read: a buffer, or a new region the caps must follow first.
struct FrameRead {
    GstBuffer* buffer = nullptr;  // owned by the caller
    std::optional<Region> moved_to;
};

// Reads the region into a new buffer. On a Match or Value refusal (the root
// shrank) the region is clamped to the root again and returned in moved_to.
CaptureResult<FrameRead> read_frame(Capture& capture, const Settings& settings, GstObject* element);

}  // namespace torvex_server::x11_capture
