#pragma once
// Still images from raw frames: conversion of a packed RGB capture frame to
// 8-bit RGB, Catmull-Rom resampling to the size the requester asks for, and
// JPEG (falling quality until the file fits the byte budget) or PNG encoding.
// Blocking and CPU-heavy: run it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gst/video/video.h>

#include "torvex_base/result.hpp"
#include "torvex_server/still_capture/still_frame.hpp"

namespace torvex_server::still_capture {

enum class StillFormat { Jpeg, Png };

// Largest side of a requested image.
inline constexpr std::uint32_t kMaxViewportSide = 65535;
// Largest requested image, in pixels (an 8K frame fits). Sides within the
// per-side bound can still ask for a 12 GB buffer; this keeps the working
// buffers of one request near 100 MB, checked before any of them exists.
inline constexpr std::uint64_t kMaxViewportPixels = 33'554'432;

struct EncodedStill {
    std::vector<std::uint8_t> bytes;
    std::uint64_t captured_at_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
};

struct StillError {
    enum class Kind { NoFrame, FrameTooLarge, UnsupportedPixelFormat, InvalidViewport, EncodeFailed };
    Kind kind;
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;  // with UnsupportedPixelFormat

    // "frame too large", "unsupported capture pixel format: I420", ...
    std::string text() const;
    bool operator==(const StillError&) const = default;
};

// 8-bit RGB pixels, rows top to bottom without padding.
struct RgbImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Byte layout of a packed RGB capture format: bytes per pixel and where red,
// green and blue sit; nothing for any other format.
struct PackedLayout {
    unsigned bytes_per_pixel;
    unsigned r, g, b;
};
std::optional<PackedLayout> packed_layout(GstVideoFormat format);

// The frame as 8-bit RGB; rows the data does not cover stay black.
torvex_base::Result<RgbImage, StillError> frame_to_rgb(const StillFrame& frame);

// Separable Catmull-Rom (a = -0.5) resampling to exactly width x height; when
// shrinking, the kernel is widened by the scale factor so that every source
// pixel contributes.
RgbImage resample_catmull_rom(const RgbImage& src, std::uint32_t width, std::uint32_t height);

// Encodes at one quality (1..100); nothing when the file would exceed
// `max_bytes` (the output never grows beyond that), EncodeFailed on a codec error.
torvex_base::Result<std::optional<std::vector<std::uint8_t>>, StillError> encode_jpeg(const RgbImage& image, int quality,
                                                                                    std::uint64_t max_bytes);
torvex_base::Result<std::optional<std::vector<std::uint8_t>>, StillError> encode_png(const RgbImage& image,
                                                                                   std::uint64_t max_bytes);

// The whole still: viewport check, conversion, resampling and the format's
// size fitting.
torvex_base::Result<EncodedStill, StillError> encode_still(const StillFrame& frame, std::uint32_t viewport_width,
                                                           std::uint32_t viewport_height, StillFormat format,
                                                           std::uint32_t quality, std::uint64_t max_bytes,
                                                           std::uint32_t min_quality);

}  // namespace torvex_server::still_capture
