#pragma once
// PNG files for the clipboard: 8-bit RGBA pixels to a PNG file and back, with
// the decoded size checked from the header before any pixel buffer exists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_server::clipboard_capture {

using Bytes = std::vector<std::uint8_t>;

// The most bytes a PNG may decode to.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 33'554'432;

struct RgbaImage {
    Bytes pixels;  // width x height x 4, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int channels = 0;
    // Bytes of the pixel rows as stored (row bytes x height); none on overflow.
    std::optional<std::uint64_t> stored_bytes;
};

std::optional<PngHeader> read_png_header(const Bytes& png);

enum class PngDecodeError { Malformed, TooLarge };

struct PngDecodeFailure {
    PngDecodeError kind;
    std::uint64_t decoded_bytes = 0;  // with TooLarge
};

// Decodes to 8-bit RGBA; TooLarge when the stored rows, or the RGBA pixels a
// conversion would make, exceed `limit`.
torvex_base::Result<RgbaImage, PngDecodeFailure> decode_png_rgba(const Bytes& png, std::uint64_t limit = kMaxDecodedImageBytes);

// An 8-bit RGBA PNG file; fails when the pixels do not match the size.
torvex_base::Result<Bytes, std::string> encode_png_rgba(const Bytes& pixels, std::uint32_t width, std::uint32_t height);

}  // namespace torvex_server::clipboard_capture
