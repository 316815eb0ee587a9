#pragma once
// The program's own X11 screen source: a live GStreamer push source of type
// "TorvexX11ScreenSrc" that captures a rectangle of the X11 root window through
// MIT-SHM (or core GetImage) without grabbing the server, paced on the
// pipeline clock to the negotiated frame rate.
//
// Properties: "startx", "starty", "endx", "endy" (uint 0..32767, inclusive
// edges; 0 for endx/endy means the root's last column/row) and
// "follow-monitor" (move the region to the monitor at its origin when RandR
// reports a screen change). Output: video/x-raw BGRx or RGBx, the region's
// size, pixel-aspect-ratio 1/1.

#include <gst/gst.h>

namespace torvex_server::x11_capture {

// The element's GType, registered on first use (thread-safe).
GType x11_screen_src_get_type();

// The element factory name the in-process plug-in registers.
inline constexpr const char* kX11ScreenSrcFactory = "torvexx11screensrc";

// Registers the element type and a static in-process plug-in that makes it
// available as kX11ScreenSrcFactory (gst_element_factory_make, parse-launch),
// with the converter the desktop pipeline puts after it (yuv_convert.hpp).
// Call after gst_init; repeated calls do nothing.
void register_x11_screen_src();

// Whether the source grabs at all. An idle source grabs nothing: its
// streaming thread waits, once negotiated, until the source is made busy
// again or one frame is asked for; a flush or a state change still ends the
// wait at once. The setting belongs to the element and outlives its restarts.
// Both calls do nothing on any other element.
void set_source_idle(GstElement* source, bool idle);
// One frame from an idle source, as soon as it can pace one (a busy source
// produces its next frame anyway). Requests made before that frame is read
// are served by it.
void request_source_frame(GstElement* source);

}  // namespace torvex_server::x11_capture
