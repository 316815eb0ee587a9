/*
 * Turns one raw capture frame into a JPEG or PNG of a requested size within a byte limit.
 * encode_still drives the path: it checks the viewport and format, unpacks the frame to tight RGB,
 * resamples it in two one-dimensional passes and hands it to the codec. Both codecs write through
 * a BoundedSink, which stops them as soon as the output would pass the limit. Codec failures leave
 * libjpeg and libpng by longjmp, so the library calls sit in small functions whose callers own the
 * buffers. An output over the limit comes back as an empty optional, apart from real errors, and
 * that lets the JPEG path retry at lower quality.
 */
#include "torvex_server/still_capture/still_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cmath>

#include <jpeglib.h>
#include <png.h>

namespace torvex_server::still_capture {

using torvex_base::unexpected;

std::string StillError::text() const {
    switch (kind) {
        case Kind::NoFrame: return "no frame available";
        case Kind::FrameTooLarge: return "frame too large";
        case Kind::UnsupportedPixelFormat: {
            const char* name = format == GST_VIDEO_FORMAT_UNKNOWN ? nullptr : gst_video_format_to_string(format);
            return std::string("unsupported capture pixel format: ") + (name ? name : "UNKNOWN");
        }
        case Kind::InvalidViewport: return "invalid viewport";
        case Kind::EncodeFailed: return "image encode failed";
    }
    return "image encode failed";
}

// The numbers are byte offsets within a pixel: BGRx stores blue first, so red is at 2, green at 1
// and blue at 0. Formats with alpha share the entry of their padded twin, so alpha is dropped
// rather than blended.
std::optional<PackedLayout> packed_layout(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_RGBx: case GST_VIDEO_FORMAT_RGBA: return PackedLayout{4, 0, 1, 2};
        case GST_VIDEO_FORMAT_BGRx: case GST_VIDEO_FORMAT_BGRA: return PackedLayout{4, 2, 1, 0};
        case GST_VIDEO_FORMAT_xRGB: case GST_VIDEO_FORMAT_ARGB: return PackedLayout{4, 1, 2, 3};
        case GST_VIDEO_FORMAT_xBGR: case GST_VIDEO_FORMAT_ABGR: return PackedLayout{4, 3, 2, 1};
        case GST_VIDEO_FORMAT_RGB: return PackedLayout{3, 0, 1, 2};
        case GST_VIDEO_FORMAT_BGR: return PackedLayout{3, 2, 1, 0};
        default: return std::nullopt;
    }
}

torvex_base::Result<RgbImage, StillError> frame_to_rgb(const StillFrame& frame) {
    auto layout = packed_layout(frame.format);
    if (!layout) return unexpected(StillError{StillError::Kind::UnsupportedPixelFormat, frame.format});
    RgbImage out;
    out.width = frame.width;
    out.height = frame.height;
    // Widening to size_t first keeps the product out of 32-bit arithmetic. The zero fill is what
    // makes uncovered rows black.
    out.pixels.assign(std::size_t{frame.width} * frame.height * 3, 0);
    const std::size_t row_bytes = std::size_t{frame.width} * layout->bytes_per_pixel;
    // A stride below the row's width cannot hold a row; such data gives black.
    if (frame.stride < row_bytes || frame.stride == 0) return out;
    // Counts complete rows. With a height of 1080, a stride of 7680 and 7,680,000 bytes of data,
    // 1000 rows are converted and the last 80 stay black.
    const std::size_t rows = std::min<std::size_t>(frame.height, frame.data.size() / frame.stride);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = frame.data.data() + y * frame.stride;
        std::uint8_t* dst = out.pixels.data() + y * std::size_t{frame.width} * 3;
        for (std::size_t x = 0; x < frame.width; ++x, src += layout->bytes_per_pixel, dst += 3) {
            dst[0] = src[layout->r];
            dst[1] = src[layout->g];
            dst[2] = src[layout->b];
        }
    }
    return out;
}

namespace {

// Weight of a source sample at distance x, in units of the stretched pixel grid. It is 1 at 0,
// 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5, and zero from 2 on. The negative lobe sharpens, and
// also means that sums can leave the 0..255 range, which clamp_byte handles.
double catmull_rom(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The taps of one output pixel: the first source index and normalised weights.
struct Taps {
    // Together with `count`, gives the source range [first, first + count) for each output index.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<double> weights;  // `stride` per output pixel
    std::size_t stride = 0;
};

// Works out, for one axis, which source pixels feed each output pixel and with what weight.
// Shrinking 1920 to 960 gives scale 2, support 4 and stride 9; output 10 has its centre at 21 and
// reads sources 17 to 24. When enlarging, filter_scale stays at 1 and the support at 2. Both `in`
// and `out` must be at least 1.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(in) / out;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    Taps t;
    t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(t.stride * out, 0.0);
    for (std::uint32_t i = 0; i < out; ++i) {
        // Pixel centres lie at half positions, so the image is not shifted by a fraction of a
        // pixel when scaled.
        const double centre = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support + 0.5));
        auto hi = static_cast<std::int64_t>(std::floor(centre + support + 0.5));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        // Keeps a pixel's weights inside its own slot of `stride` entries.
        if (hi - lo > static_cast<std::int64_t>(t.stride)) hi = lo + static_cast<std::int64_t>(t.stride);
        if (hi <= lo) {  // a centre at the very edge: take the nearest pixel
            lo = std::min<std::int64_t>(static_cast<std::int64_t>(centre), in - 1);
            hi = lo + 1;
        }
        double* w = &t.weights[t.stride * i];
        double sum = 0.0;
        for (std::int64_t x = lo; x < hi; ++x) {
            // x + 0.5 is the source pixel's centre; dividing the distance by filter_scale widens
            // the kernel when shrinking.
            w[x - lo] = catmull_rom((static_cast<double>(x) - centre + 0.5) / filter_scale);
            sum += w[x - lo];
        }
        // Restores a sum of 1 where the image edge cuts off taps. When doubling, output 0 has its
        // centre at 0.25 and keeps the weights 0.867 and -0.070, a sum of 0.797; undivided, a
        // white edge of 255 would darken to 203.
        if (sum != 0.0)
            for (std::int64_t x = lo; x < hi; ++x) w[x - lo] /= sum;
        t.first[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = static_cast<std::uint32_t>(hi - lo);
    }
    return t;
}

// Rounds to nearest, so 127.5 gives 128. The negated test also sends NaN to 0, since converting it
// to an integer would be undefined.
std::uint8_t clamp_byte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

// One pass along rows (horizontal) or columns (vertical).
RgbImage resample_horizontal(const RgbImage& src, std::uint32_t width) {
    if (width == src.width) return src;
    // The taps depend on the column alone, so one table serves every row.
    Taps t = make_taps(src.width, width);
    RgbImage out;
    out.width = width;
    out.height = src.height;
    out.pixels.resize(std::size_t{width} * src.height * 3);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.width * 3;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 3;
        for (std::uint32_t i = 0; i < width; ++i) {
            const double* w = &t.weights[t.stride * i];
            double r = 0, g = 0, b = 0;
            const std::uint8_t* p = row + std::size_t{t.first[i]} * 3;
            for (std::uint32_t k = 0; k < t.count[i]; ++k, p += 3) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            dst[i * 3 + 0] = clamp_byte(r);
            dst[i * 3 + 1] = clamp_byte(g);
            dst[i * 3 + 2] = clamp_byte(b);
        }
    }
    return out;
}

// Adds up whole weighted source rows in `acc` instead of walking down each column, which reads
// memory in order. The weight is the same for all three channels, so the inner loop can treat the
// row as plain bytes.
RgbImage resample_vertical(const RgbImage& src, std::uint32_t height) {
    if (height == src.height) return src;
    Taps t = make_taps(src.height, height);
    RgbImage out;
    out.width = src.width;
    out.height = height;
    const std::size_t row_bytes = std::size_t{src.width} * 3;
    out.pixels.resize(row_bytes * height);
    std::vector<double> acc(row_bytes);
    for (std::uint32_t j = 0; j < height; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double* w = &t.weights[t.stride * j];
        for (std::uint32_t k = 0; k < t.count[j]; ++k) {
            const std::uint8_t* row = src.pixels.data() + (std::size_t{t.first[j]} + k) * row_bytes;
            const double wk = w[k];
            for (std::size_t c = 0; c < row_bytes; ++c) acc[c] += wk * row[c];
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t{j} * row_bytes;
        for (std::size_t c = 0; c < row_bytes; ++c) dst[c] = clamp_byte(acc[c]);
    }
    return out;
}

}  // namespace

// Each pass rounds and clamps to bytes, so the intermediate image is an ordinary RgbImage. An axis
// whose size does not change is passed through untouched.
RgbImage resample_catmull_rom(const RgbImage& src, std::uint32_t width, std::uint32_t height) {
    if (src.width == width && src.height == height) return src;
    // The pass order that keeps the intermediate image smaller.
    const std::uint64_t across_first = std::uint64_t{width} * src.height;
    const std::uint64_t down_first = std::uint64_t{src.width} * height;
    // For 1920x1080 to 640x480, going across first leaves 640 x 1080 = 691,200 pixels and going
    // down first 1920 x 480 = 921,600, so the horizontal pass runs first.
    if (across_first <= down_first) return resample_vertical(resample_horizontal(src, width), height);
    return resample_horizontal(resample_vertical(src, height), width);
}

namespace {

// An output buffer that refuses to grow beyond its limit.
struct BoundedSink {
    std::vector<std::uint8_t> bytes;
    std::uint64_t limit = 0;
    // Tells output that was too big from a codec failure once the encoder has bailed out.
    bool overflow = false;

    // Room for `n` more bytes; false (and overflow set) when that passes the limit.
    bool reserve_more(std::size_t n) {
        // Filling the limit exactly is allowed. The check comes before the insert, so `bytes`
        // stays within the limit.
        if (bytes.size() + n > limit) {
            overflow = true;
            return false;
        }
        return true;
    }
};

constexpr std::size_t kJpegChunk = 65536;

// `mgr` must stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that pointer to the whole struct.
struct JpegDest {
    jpeg_destination_mgr mgr;
    BoundedSink* sink;
    std::vector<std::uint8_t> chunk;
};

// Here too `mgr` has to come first, as cinfo->err is cast back to JpegErr.
struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    bool overflow;
};

// Replaces libjpeg's default handler, which ends the process. libjpeg does not expect this
// function to return, hence the jump back into run_jpeg.
void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
    std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

void jpeg_init_dest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
    d->mgr.next_output_byte = d->chunk.data();
    d->mgr.free_in_buffer = d->chunk.size();
}

// Moves `n` finished bytes of the chunk into the sink; false past the limit.
bool jpeg_flush_chunk(JpegDest* d, std::size_t n) {
    if (!d->sink->reserve_more(n)) return false;
    d->sink->bytes.insert(d->sink->bytes.end(), d->chunk.begin(), d->chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

// Called by libjpeg when the chunk is full. The whole chunk is taken regardless of free_in_buffer,
// which is the contract for this callback; the pointers are then reset so that the chunk is
// reused. Returning FALSE would mean suspending, so going over the limit jumps out instead.
boolean jpeg_empty_dest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
    if (!jpeg_flush_chunk(d, d->chunk.size())) {
        reinterpret_cast<JpegErr*>(cinfo->err)->overflow = true;
        std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
    }
    d->mgr.next_output_byte = d->chunk.data();
    d->mgr.free_in_buffer = d->chunk.size();
    return TRUE;
}

// Called from jpeg_finish_compress to flush the partly filled chunk: with 65,000 of its 65,536
// bytes free, 536 are moved. The limit can still be passed here, as a small file may reach the
// sink for the first time at this point.
void jpeg_term_dest(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
    if (!jpeg_flush_chunk(d, d->chunk.size() - d->mgr.free_in_buffer)) {
        reinterpret_cast<JpegErr*>(cinfo->err)->overflow = true;
        std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
    }
}

// The libjpeg calls, with nothing of their own to unwind between setjmp and longjmp.
bool run_jpeg(jpeg_compress_struct* cinfo, JpegErr* err, JpegDest* dest, const RgbImage& image, int quality) {
    // setjmp returns 0 on the direct call and 1 when a callback jumps back. Destroying is valid
    // even after an early failure, because encode_jpeg passes a zeroed cinfo.
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    // Set after jpeg_create_compress, which zeroes the struct apart from a few fields such as
    // `err`.
    cinfo->dest = &dest->mgr;
    cinfo->image_width = image.width;
    cinfo->image_height = image.height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    // Needs in_color_space already set, and resets quality and sampling, so the settings below
    // have to follow it.
    jpeg_set_defaults(cinfo);
    // Standard tables scaled by the IJG rule, clamped to baseline's 1..255.
    jpeg_set_quality(cinfo, quality, TRUE);
    // Standard Huffman tables allow a single pass; optimised ones would need a second pass over
    // the buffered image.
    cinfo->optimize_coding = FALSE;
    // 4:2:0 below 90, full chroma from 90 up.
    const int luma = quality < 90 ? 2 : 1;
    // Luma factors of 2 against chroma factors of 1 make one chroma sample cover 2x2 pixels; with
    // 1 against 1 nothing is subsampled.
    cinfo->comp_info[0].h_samp_factor = luma;
    cinfo->comp_info[0].v_samp_factor = luma;
    cinfo->comp_info[1].h_samp_factor = cinfo->comp_info[1].v_samp_factor = 1;
    cinfo->comp_info[2].h_samp_factor = cinfo->comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(cinfo, TRUE);
    const std::size_t row_bytes = std::size_t{image.width} * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        // The cast satisfies libjpeg's non-const row type; the pixels are just read.
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo->next_scanline * row_bytes);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

struct PngState {
    BoundedSink* sink;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    // png_error does not return: it goes through png_fail to the setjmp in run_png, so the insert
    // below is skipped.
    if (!s->sink->reserve_more(n)) png_error(png, "output over the byte budget");
    s->sink->bytes.insert(s->sink->bytes.end(), data, data + n);
}
void png_flush_nothing(png_structp) {}
void png_quiet_warning(png_structp, png_const_charp) {}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// `rows` comes from the caller because a longjmp must not skip a vector's destructor. The caller
// also destroys the png structs, on success and on failure alike.
bool run_png(png_structp png, png_infop info, const RgbImage& image, std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

torvex_base::Result<std::optional<std::vector<std::uint8_t>>, StillError> encode_jpeg(const RgbImage& image, int quality,
                                                                                    std::uint64_t max_bytes) {
    // libjpeg's side limit is slightly below kMaxViewportSide, so a very long viewport can pass
    // encode_still's check and still end here.
    if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
        return unexpected(StillError{StillError::Kind::EncodeFailed});
    BoundedSink sink;
    sink.limit = max_bytes;
    JpegDest dest{};
    dest.sink = &sink;
    dest.chunk.resize(kJpegChunk);
    dest.mgr.init_destination = jpeg_init_dest;
    dest.mgr.empty_output_buffer = jpeg_empty_dest;
    dest.mgr.term_destination = jpeg_term_dest;
    JpegErr err{};
    jpeg_compress_struct cinfo{};
    // Fills in every handler with its default, so the replacements must be assigned afterwards.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_quiet;
    err.overflow = false;
    if (!run_jpeg(&cinfo, &err, &dest, image, quality)) {
        // Empty optional rather than an error: the caller may try again at a lower quality.
        if (err.overflow || sink.overflow) return std::optional<std::vector<std::uint8_t>>();
        return unexpected(StillError{StillError::Kind::EncodeFailed});
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(sink.bytes));
}

torvex_base::Result<std::optional<std::vector<std::uint8_t>>, StillError> encode_png(const RgbImage& image,
                                                                                   std::uint64_t max_bytes) {
    if (image.width == 0 || image.height == 0) return unexpected(StillError{StillError::Kind::EncodeFailed});
    BoundedSink sink;
    sink.limit = max_bytes;
    PngState state{&sink};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet_warning);
    if (!png) return unexpected(StillError{StillError::Kind::EncodeFailed});
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return unexpected(StillError{StillError::Kind::EncodeFailed});
    }
    png_set_write_fn(png, &state, png_write_bytes, png_flush_nothing);
    // Pointers into the image's own pixels, one per row as png_write_image wants them; `image`
    // must outlive the run.
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 3);
    const bool ok = run_png(png, info, image, rows);
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        if (sink.overflow) return std::optional<std::vector<std::uint8_t>>();
        return unexpected(StillError{StillError::Kind::EncodeFailed});
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(sink.bytes));
}

// The image is stretched to exactly the viewport, without keeping the frame's aspect ratio.
// `quality` and `min_quality` matter for JPEG alone.
torvex_base::Result<EncodedStill, StillError> encode_still(const StillFrame& frame, std::uint32_t viewport_width,
                                                           std::uint32_t viewport_height, StillFormat format,
                                                           std::uint32_t quality, std::uint64_t max_bytes,
                                                           std::uint32_t min_quality) {
    // Runs before the large buffers are allocated. 8192x4096 is exactly 33,554,432 pixels and
    // passes; one more row is refused.
    if (viewport_width < 1 || viewport_width > kMaxViewportSide || viewport_height < 1 ||
        viewport_height > kMaxViewportSide ||
        std::uint64_t{viewport_width} * viewport_height > kMaxViewportPixels)
        return unexpected(StillError{StillError::Kind::InvalidViewport});
    // Tested ahead of the size, so an empty frame in an unsupported format reports its format.
    if (!packed_layout(frame.format))
        return unexpected(StillError{StillError::Kind::UnsupportedPixelFormat, frame.format});
    // make_taps divides an axis into source pixels and computes in - 1, so it needs at least one.
    if (frame.width == 0 || frame.height == 0) return unexpected(StillError{StillError::Kind::EncodeFailed});
    auto rgb = frame_to_rgb(frame);
    if (!rgb) return unexpected(rgb.error());
    RgbImage image = resample_catmull_rom(*rgb, viewport_width, viewport_height);
    rgb->pixels = {};

    std::vector<std::uint8_t> bytes;
    if (format == StillFormat::Jpeg) {
        std::uint32_t q = quality == 0 ? 1 : std::min<std::uint32_t>(quality, 100);
        const std::uint32_t floor = min_quality == 0 ? 1 : std::min<std::uint32_t>(min_quality, 100);
        // Re-encodes the same resampled image, 10 quality steps lower each time. Starting at 85
        // with a floor of 60 it tries 85, 75, 65 and 60, then reports FrameTooLarge. A starting
        // quality at or below the floor gets a single attempt.
        for (;;) {
            auto attempt = encode_jpeg(image, static_cast<int>(q), max_bytes);
            if (!attempt) return unexpected(attempt.error());
            if (*attempt) {
                bytes = std::move(**attempt);
                break;
            }
            if (q <= floor) return unexpected(StillError{StillError::Kind::FrameTooLarge});
            // The test for q < 10 prevents unsigned wrap-around; q strictly falls until it meets
            // the floor, which ends the loop.
            q = std::max(floor, q < 10 ? 0u : q - 10);
        }
    } else {
        // PNG is lossless and has no quality to lower, so one attempt decides.
        auto png = encode_png(image, max_bytes);
        if (!png) return unexpected(png.error());
        if (!*png) return unexpected(StillError{StillError::Kind::FrameTooLarge});
        bytes = std::move(**png);
    }
    EncodedStill out;
    out.bytes = std::move(bytes);
    out.captured_at_ms = frame.captured_at_ms;
    out.width = viewport_width;
    out.height = viewport_height;
    out.source_width = frame.width;
    out.source_height = frame.height;
    return out;
}

}  // namespace torvex_server::still_capture
