#pragma once
// The host's own converter from the screen's 32-bit RGB to the encoders'
// 4:2:0 (I420 or NV12): a GStreamer element of type "TorvexYuvConvert" that
// turns each frame in one SIMD pass (libyuv), reading the screen source's
// shared-memory image where it lies. It does what the general converter did
// in the desktop pipeline at a fraction of its cost.
//
// Input: video/x-raw BGRx or RGBx. Output: video/x-raw I420 or NV12, the same
// size and rate, colorimetry as yuv_colorimetry() says.

#include <cstdint>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace torvex_server::x11_capture {

// What the output holds: limited range with the BT.601 matrix (the one the
// SIMD converters compute), while the transfer and the primaries stay the
// screen's own, sRGB with BT.709 primaries, since only the matrix is applied.
// Browsers decode a stream that carries no colour description with BT.601
// too, so the matrix is the one every viewer agrees on.
GstVideoColorimetry yuv_colorimetry();
// The same as GStreamer's caps text.
const char* yuv_colorimetry_name();

// The element's GType, registered on first use (thread-safe).
GType yuv_convert_get_type();

// The element factory name; the capture plug-in that
// register_x11_screen_src() registers (screen_source.hpp) provides it.
inline constexpr const char* kYuvConvertFactory = "torvexyuvconvert";

// Converts a mapped 32-bit RGB frame (BGRx or RGBx) into a mapped I420 or NV12
// frame of the same size, each with its own strides. Odd sizes keep their
// last column and row (the chroma of an edge pair averages what is there).
// False when the formats or the sizes do not fit.
bool convert_frame(const GstVideoFrame* in, GstVideoFrame* out);

}  // namespace torvex_server::x11_capture
