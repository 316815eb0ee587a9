#include "torvex_server/clipboard_capture/png_codec.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>

namespace torvex_server::clipboard_capture {

using torvex_base::unexpected;

namespace {

struct MemoryReader {
    const Bytes* data;
    std::size_t pos = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (n > r->data->size() - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void quiet_warning(png_structp, png_const_charp) {}

}  // namespace

std::optional<PngHeader> read_png_header(const Bytes& png) {
    if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
    if (!p) return std::nullopt;
    png_infop info = png_create_info_struct(p);
    if (!info) {
        png_destroy_read_struct(&p, nullptr, nullptr);
        return std::nullopt;
    }
    MemoryReader reader{&png};
    PngHeader h;
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(p, &reader, read_from_memory);
    // The header alone: no limit on the image's claimed size applies here.
    png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
    png_read_info(p, info);
    h.width = png_get_image_width(p, info);
    h.height = png_get_image_height(p, info);
    h.bit_depth = png_get_bit_depth(p, info);
    h.channels = png_get_channels(p, info);
    png_destroy_read_struct(&p, &info, nullptr);

    unsigned __int128 bits = static_cast<unsigned __int128>(h.width) * h.channels * h.bit_depth;
    unsigned __int128 row = (bits + 7) / 8;
    unsigned __int128 total = row * h.height;
    if (total <= std::numeric_limits<std::uint64_t>::max()) h.stored_bytes = static_cast<std::uint64_t>(total);
    return h;
}

torvex_base::Result<RgbaImage, PngDecodeFailure> decode_png_rgba(const Bytes& png, std::uint64_t limit) {
    auto header = read_png_header(png);
    if (!header || !header->stored_bytes) return unexpected(PngDecodeFailure{PngDecodeError::Malformed, 0});
    if (*header->stored_bytes > limit) return unexpected(PngDecodeFailure{PngDecodeError::TooLarge, *header->stored_bytes});
    std::uint64_t rgba = std::uint64_t{header->width} * header->height * 4;
    if (rgba > limit) return unexpected(PngDecodeFailure{PngDecodeError::TooLarge, rgba});

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return unexpected(PngDecodeFailure{PngDecodeError::Malformed, 0});
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.assign(static_cast<std::size_t>(rgba), 0);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return unexpected(PngDecodeFailure{PngDecodeError::Malformed, 0});
    }
    return out;
}

torvex_base::Result<Bytes, std::string> encode_png_rgba(const Bytes& pixels, std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t{width} * height * 4 != pixels.size()) return unexpected(std::string("pixel count does not match the size"));
    if (width == 0 || height == 0) return unexpected(std::string("an image needs at least one pixel"));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        return unexpected(std::string(image.message));
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        return unexpected(std::string(image.message));
    out.resize(size);
    return out;
}

}  // namespace torvex_server::clipboard_capture
