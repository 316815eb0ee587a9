#pragma once
// The operations the desktop capture service applies to its running pipeline:
// keyframe requests, bitrate changes, frame-rate changes and the source region.
// Each finds its elements by instance name and keeps no state of its own.

#include <cstdint>
#include <optional>

#include <gst/gst.h>

#include "torvex_base/result.hpp"
#include "torvex_display/linux/virtual_display.hpp"

namespace torvex_server::desktop_capture {

// Asks "video_encoder" for a keyframe with all headers: a force-key-unit
// force-key-unit event on its sink pad, else on the element itself.
void force_keyframe(GstElement* pipeline);

// The target and, when `apply_peak`, the peak bitrate (kbit/s) of
// "video_encoder", in each kind's property and unit. Logged, never failing.
void set_encoder_bitrate(GstElement* pipeline, std::uint32_t target_kbps, std::uint32_t peak_kbps, bool apply_peak);

// The value set_encoder_bitrate gives the peak property of `factory`, in
// that property's unit; nothing for kinds without one.
struct PeakSetting {
    const char* property;
    std::uint32_t value;
};
std::optional<PeakSetting> peak_setting(const char* factory, std::uint32_t peak_kbps);

// The highest frame rate the capture is ever set to.
inline constexpr std::uint32_t kMaxCaptureFramerate = 120;

// Rewrites both capsfilters for a new frame rate (warns above the active
// encoder's ceiling but applies it, up to kMaxCaptureFramerate). Call with the
// pipeline stopped.
torvex_base::Result<void, torvex_base::Error> set_capture_framerate(GstElement* pipeline, std::int32_t framerate);

// Opens or closes the viewer gate, and the screen source's grabbing with it:
// what a closed gate would drop is never grabbed (a still request still gets
// a frame). Opening asks for a keyframe first, so that the first frame
// through is one. False when the pipeline has no gate.
bool set_viewer_gate(GstElement* pipeline, bool open);

// Points the X11 screen source at a monitor (read at its next start).
void set_source_region(GstElement* source, const torvex_display::linux::MonitorInfo& monitor);

}  // namespace torvex_server::desktop_capture
