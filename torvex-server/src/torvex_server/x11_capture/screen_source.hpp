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

#include <glib-object.h>

namespace torvex_server::x11_capture {

// The element's GType, registered on first use (thread-safe).
GType x11_screen_src_get_type();

// The element factory name the in-process plug-in registers.
inline constexpr const char* kX11ScreenSrcFactory = "torvexx11screensrc";

// Registers the element type and a static in-process plug-in that makes it
// available as kX11ScreenSrcFactory (gst_element_factory_make, parse-launch).
// Call after gst_init; repeated calls do nothing.
void register_x11_screen_src();

}  // namespace torvex_server::x11_capture
