#pragma once
// The colour description of an H.264 stream: a sequence parameter set that
// says nothing of its colours gets the video signal type of the desktop
// pipeline's 4:2:0 (range, primaries, transfer, matrix) written into its VUI,
// so that every decoder, not only those whose guess happens to match, shows
// the picture with the matrix it was made with. Encoders that write a signal
// type of their own keep it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace torvex_server::desktop_capture {

// The four codes of the VUI's video signal type (ISO/IEC 23091-2 numbering).
struct VideoSignal {
    bool full_range = false;
    std::uint8_t primaries = 2;  // 2: unspecified
    std::uint8_t transfer = 2;
    std::uint8_t matrix = 2;
};

VideoSignal video_signal_of(const GstVideoColorimetry& colorimetry);

// A sequence parameter set NAL unit (header byte included, emulation
// prevention in place) with `signal` written into its VUI; nothing when it
// already has a video signal type, or is not one the parser understands.
std::optional<std::vector<std::uint8_t>> sps_with_signal(std::span<const std::uint8_t> nal, const VideoSignal& signal);

// The signal type a sequence parameter set carries, when it carries one.
std::optional<VideoSignal> sps_signal(std::span<const std::uint8_t> nal);

// An access unit in byte-stream form with every sequence parameter set before
// its first slice rewritten as above; nothing when none changed.
std::optional<std::vector<std::uint8_t>> access_unit_with_signal(std::span<const std::uint8_t> au,
                                                                const VideoSignal& signal);

// Puts a probe on `pad` (encoded video leaving towards the sink) that writes
// `signal` into the H.264 parameter sets passing by while the pad's caps are
// H.264; other codecs pass untouched.
void install_h264_signal(GstPad* pad, const VideoSignal& signal);

}  // namespace torvex_server::desktop_capture
