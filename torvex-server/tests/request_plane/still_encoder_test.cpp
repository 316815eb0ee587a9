// The still encoder: pixel formats, viewport bounds, Catmull-Rom resampling,
// the JPEG quality loop and its tables, PNG output and the byte budget.

#include "torvex_server/still_capture/still_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "image_decode.hpp"
#include "torvex_server/clipboard_capture/png_codec.hpp"

namespace {

using namespace torvex_server::still_capture;
using torvex_server::clipboard_capture::decode_png_rgba;

// One pixel in red, green, blue order whatever the frame layout, so frame generators, expected
// values and decoded PNG pixels can be compared directly.
struct Rgb {
    std::uint8_t r, g, b;
};

// A BGRx frame whose pixel (x, y) is fn(x, y), rows padded by 8 bytes.
template <class Fn>
StillFrame bgrx_frame(std::uint32_t w, std::uint32_t h, Fn fn) {
    // For a width of 3 the stride is 20 bytes, 12 of pixels and 8 of padding. The padding keeps
    // 0xEE and the unused fourth byte is 0x77, so code that assumes tight rows or reads the wrong
    // byte gives visibly wrong colours.
    StillFrame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4 + 8;
    f.format = GST_VIDEO_FORMAT_BGRx;
    f.captured_at_ms = 1234;
    f.data.assign(f.stride * h, 0xEE);
    // fn is called row by row, left to right, exactly once per pixel. noisy_frame relies on this
    // order because its generator carries state from call to call.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            Rgb c = fn(x, y);
            std::uint8_t* p = &f.data[y * f.stride + x * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0x77;
        }
    return f;
}

// A busy picture whose JPEG size falls steadily with the quality.
StillFrame noisy_frame(std::uint32_t w, std::uint32_t h) {
    // The fixed seed and the reference capture make the noise the same on every run. Tests that
    // compare sizes or bytes between separate encodes need that repeatability.
    unsigned seed = 12345;
    return bgrx_frame(w, h, [&](std::uint32_t x, std::uint32_t y) {
        seed = seed * 1103515245u + 12345u;
        // Six bits give noise from 0 to 63 on top of the gradients. The sums may pass 255 and wrap
        // in the casts, which adds hard edges.
        auto n = static_cast<std::uint8_t>((seed >> 16) & 0x3f);
        return Rgb{static_cast<std::uint8_t>(x * 3 + n), static_cast<std::uint8_t>(y * 5 + n),
                   static_cast<std::uint8_t>((x ^ y) + n)};
    });
}

// Decoded images hold four bytes per pixel without row padding. The alpha byte is skipped, and y
// is widened first so the index is computed in size_t.
Rgb png_pixel(const torvex_server::clipboard_capture::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
    return Rgb{p[0], p[1], p[2]};
}

// The tolerance applies to each channel separately, not to a total distance. The bytes promote to
// int before the subtraction, so negative differences work, and a tolerance of 0 means exact
// equality.
bool near(Rgb a, Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

TEST(StillEncoder, EveryPackedFormatGivesRgbInItsChannelOrder) {
    struct Case {
        GstVideoFormat format;
        // r, g and b are byte offsets inside a pixel. For xRGB they are 1, 2, 3 and byte 0 is
        // filler.
        unsigned bpp, r, g, b;
    };
    const Case cases[] = {
        {GST_VIDEO_FORMAT_RGBx, 4, 0, 1, 2}, {GST_VIDEO_FORMAT_BGRx, 4, 2, 1, 0}, {GST_VIDEO_FORMAT_xRGB, 4, 1, 2, 3},
        {GST_VIDEO_FORMAT_xBGR, 4, 3, 2, 1}, {GST_VIDEO_FORMAT_RGBA, 4, 0, 1, 2}, {GST_VIDEO_FORMAT_BGRA, 4, 2, 1, 0},
        {GST_VIDEO_FORMAT_ARGB, 4, 1, 2, 3}, {GST_VIDEO_FORMAT_ABGR, 4, 3, 2, 1}, {GST_VIDEO_FORMAT_RGB, 3, 0, 1, 2},
        {GST_VIDEO_FORMAT_BGR, 3, 2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(gst_video_format_to_string(c.format));
        StillFrame f;
        f.width = 3;
        f.height = 2;
        // This gives 17 bytes for four-byte formats and 14 for three-byte ones, so the stride is
        // neither the packed row length nor a multiple of four.
        f.stride = 3 * c.bpp + 5;  // padded rows
        f.format = c.format;
        f.data.assign(f.stride * 2, 0xAA);  // padding and alpha bytes: 0xAA
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 3; ++x) {
                std::uint8_t* p = &f.data[y * f.stride + x * c.bpp];
                // Red stays in 10 to 15, green in 100 to 105 and blue in 200 to 205, so a swapped
                // channel cannot match. The filler 0xAA is 170, outside all three ranges, and the
                // six pixels differ, which exposes a wrong row or column step.
                p[c.r] = static_cast<std::uint8_t>(10 + x + 3 * y);
                p[c.g] = static_cast<std::uint8_t>(100 + x + 3 * y);
                p[c.b] = static_cast<std::uint8_t>(200 + x + 3 * y);
            }
        // The viewport equals the frame size and PNG is lossless, so the decoded values can be
        // checked exactly.
        auto still = encode_still(f, 3, 2, StillFormat::Png, 0, 1 << 20, 0);
        ASSERT_TRUE(still) << still.error().text();
        auto img = decode_png_rgba(still->bytes);
        ASSERT_TRUE(img);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 3; ++x) {
                Rgb p = png_pixel(*img, x, y);
                EXPECT_EQ(p.r, 10 + x + 3 * y);
                EXPECT_EQ(p.g, 100 + x + 3 * y);
                EXPECT_EQ(p.b, 200 + x + 3 * y);
            }
    }
}

TEST(StillEncoder, FormatsOutsideThePackedRgbTableAreNamed) {
    const std::pair<GstVideoFormat, const char*> cases[] = {
        {GST_VIDEO_FORMAT_I420, "I420"}, {GST_VIDEO_FORMAT_NV12, "NV12"}, {GST_VIDEO_FORMAT_UNKNOWN, "UNKNOWN"}};
    for (auto [fmt, name] : cases) {
        // Only the format tag changes; the bytes remain a valid 4x4 BGRx frame, so the format is
        // the sole reason for the refusal.
        StillFrame f = bgrx_frame(4, 4, [](auto, auto) { return Rgb{1, 2, 3}; });
        f.format = fmt;
        auto r = encode_still(f, 4, 4, StillFormat::Jpeg, 80, 1 << 20, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string("unsupported capture pixel format: ") + name);
    }
}

TEST(StillEncoder, ViewportSidesAndAreaAreBoundedBeforeAnyWork) {
    StillFrame f = bgrx_frame(8, 8, [](auto, auto) { return Rgb{9, 9, 9}; });
    struct Case {
        std::uint32_t w, h;
        bool ok;
    };
    // 65535 is the largest accepted side and 65536 the first refused. The area case asks for
    // 67,108,864 pixels. The two accepted strips enlarge one axis of the 8x8 frame while shrinking
    // the other to a single pixel.
    const Case cases[] = {
        {0, 600, false},    {600, 0, false},       {65536, 1, false}, {70000, 1, false},
        {8192, 8192, false},  // within the per-side bound, over the area bound
        {65535, 1, true},   {1, 65535, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto r = encode_still(f, c.w, c.h, StillFormat::Png, 0, 1 << 24, 0);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->width, c.w);
            EXPECT_EQ(r->height, c.h);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "invalid viewport");
        }
    }
}

TEST(StillEncoder, AFrameOfTheViewportSizeIsCopiedUnchanged) {
    // The same function paints the frame and later supplies the expected pixels. Red wraps past
    // column 23, since 24 * 11 is 264 and becomes 8; the cast makes both uses agree.
    auto fn = [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<std::uint8_t>(x * 11), static_cast<std::uint8_t>(y * 7), static_cast<std::uint8_t>(x ^ y)};
    };
    StillFrame f = bgrx_frame(37, 23, fn);
    auto r = encode_still(f, 37, 23, StillFormat::Png, 0, 1 << 20, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->captured_at_ms, 1234u);
    EXPECT_EQ(r->source_width, 37u);
    EXPECT_EQ(r->source_height, 23u);
    auto img = decode_png_rgba(r->bytes);
    ASSERT_TRUE(img);
    // Mismatches are counted so that a broken copy gives one failure with a total, not up to 851
    // separate messages.
    int bad = 0;
    for (std::uint32_t y = 0; y < 23; ++y)
        for (std::uint32_t x = 0; x < 37; ++x)
            if (!near(png_pixel(*img, x, y), fn(x, y), 0)) ++bad;
    EXPECT_EQ(bad, 0);
}

TEST(StillEncoder, ResamplingStretchesTheWholeFrameAndAveragesWhenShrinking) {
    // Four vertical stripes of a 16:9 frame asked for as a square: each stripe
    // keeps a quarter of the width (a crop would lose the outer ones).
    const Rgb stripes[4] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {240, 240, 240}};
    StillFrame f = bgrx_frame(160, 90, [&](std::uint32_t x, std::uint32_t) { return stripes[x / 40]; });
    auto r = encode_still(f, 40, 40, StillFormat::Png, 0, 1 << 20, 0);
    ASSERT_TRUE(r);
    auto img = decode_png_rgba(r->bytes);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 40u);
    ASSERT_EQ(img->height, 40u);
    // Each 40-column stripe shrinks to 10 output columns. Columns 5, 15, 25 and 35 lie near the
    // stripe centres, where the widened kernel does not reach a neighbouring colour, and the three
    // rows cover top, middle and bottom.
    for (int i = 0; i < 4; ++i)
        for (std::uint32_t y : {0u, 20u, 39u}) EXPECT_TRUE(near(png_pixel(*img, 10 * i + 5, y), stripes[i], 2)) << i;

    // Shrunk by 8, a frame whose every eighth pair of columns is white: each
    // output pixel averages its whole 8-column cell (about a quarter white).
    // A kernel that was not widened would see only the white pair and alias.
    StillFrame sparse = bgrx_frame(64, 64, [](std::uint32_t x, std::uint32_t) {
        std::uint8_t v = (x % 8 == 3 || x % 8 == 4) ? 255 : 0;
        return Rgb{v, v, v};
    });
    auto small = encode_still(sparse, 8, 8, StillFormat::Png, 0, 1 << 20, 0);
    ASSERT_TRUE(small);
    auto s = decode_png_rgba(small->bytes);
    ASSERT_TRUE(s);
    // Two white columns of eight give 255 * 2 / 8, about 64. The tolerance leaves room for the
    // kernel's uneven weights, and the outermost columns are left out because their kernel runs
    // past the frame edge.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 1; x < 7; ++x) EXPECT_TRUE(near(png_pixel(*s, x, y), Rgb{64, 64, 64}, 12)) << x << "," << y;

    // Enlarging a flat image keeps it flat (weights sum to one, edges included).
    StillFrame flat = bgrx_frame(5, 3, [](auto, auto) { return Rgb{77, 144, 201}; });
    // The scale factors, 66.6 across and about 32.3 down, are not whole numbers, so the sampling
    // positions vary from pixel to pixel. A tolerance of 1 allows for rounding only.
    auto big = encode_still(flat, 333, 97, StillFormat::Png, 0, 1 << 22, 0);
    ASSERT_TRUE(big);
    auto b = decode_png_rgba(big->bytes);
    ASSERT_TRUE(b);
    int bad = 0;
    for (std::uint32_t y = 0; y < 97; ++y)
        for (std::uint32_t x = 0; x < 333; ++x)
            if (!near(png_pixel(*b, x, y), Rgb{77, 144, 201}, 1)) ++bad;
    EXPECT_EQ(bad, 0);
}

TEST(StillEncoder, JpegUsesTheScaledStandardTablesAndChromaByQuality) {
    StillFrame f = noisy_frame(64, 48);
    struct Case {
        std::uint32_t quality;
        int used;
        int luma_samp;  // 2: 4:2:0, 1: 4:4:4
    };
    // Qualities are clamped to 1 to 100, so 0 acts as 1 and 300 as 100. The pair 89 and 90 pins
    // the point where chroma stops being subsampled.
    const Case cases[] = {{0, 1, 2}, {1, 1, 2}, {50, 50, 2}, {89, 89, 2}, {90, 90, 1}, {100, 100, 1}, {250, 100, 1}, {300, 100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        // The budget must be roomy here: a first attempt that did not fit would be retried at a
        // lower quality, and the table check would see that one.
        auto r = encode_still(f, 64, 48, StillFormat::Jpeg, c.quality, 1 << 20, 0);
        ASSERT_TRUE(r) << r.error().text();
        auto d = torvex_test::decode_jpeg(r->bytes);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->width, 64u);
        EXPECT_EQ(d->height, 48u);
        EXPECT_EQ(d->luma_table, torvex_test::expected_luma_table(c.used));
        EXPECT_EQ(d->luma_h_samp, c.luma_samp);
        EXPECT_EQ(d->luma_v_samp, c.luma_samp);
    }
}

TEST(StillEncoder, JpegQualityFallsByTenToTheFloorUntilTheFileFits) {
    StillFrame f = noisy_frame(128, 96);
    // Sizes are measured on the unscaled RGB image. They match encode_still below only because the
    // viewport there is also 128x96, which leaves the pixels unchanged.
    RgbImage rgb = *frame_to_rgb(f);
    std::map<int, std::size_t> size;
    // Every quality from 1 to 100 is filled in because operator[] would silently insert a size of
    // 0 for a missing key and so turn a budget into nonsense.
    for (int q = 1; q <= 100; ++q) size[q] = (**encode_jpeg(rgb, q, 1 << 24)).size();
    // The cases below rely on the size rising with the quality.
    const int qs[] = {3, 5, 10, 15, 30, 35, 45, 50, 55, 65, 75, 85, 95, 100};
    // The list holds every quality the cases try or use as a budget. A strict rise means that a
    // budget of size[q] admits q and rejects all higher listed ones; without it the expected
    // results would mean nothing, hence the assert.
    for (std::size_t i = 0; i + 1 < std::size(qs); ++i) ASSERT_LT(size[qs[i]], size[qs[i + 1]]) << qs[i];

    struct Case {
        std::uint32_t quality, floor;
        std::uint64_t budget;
        int expect;  // the quality of the returned file; 0: "frame too large"
    };
    // A step that would pass below the floor lands on the floor: 35 goes to 30, not 25, and 5 goes
    // to 3. A floor above the start does not raise the quality, so 50 with floor 80 is tried at
    // 50. The last row clamps 120 to 100 before its first attempt.
    const Case cases[] = {
        {85, 30, size[45], 45},      // 85, 75, 65, 55, 45
        {85, 30, size[50], 45},      // 50 is not among them
        {85, 30, size[30], 30},      // ... 35, then the floor itself
        {85, 30, size[30] - 1, 0},   // the floor did not fit either
        {15, 3, size[5], 5},         // 15, 5
        {15, 3, size[10], 5},
        {15, 3, size[3], 3},         // 15, 5, 3
        {15, 3, size[3] - 1, 0},
        {95, 95, size[95] - 1, 0},   // one attempt
        {50, 80, size[50] - 1, 0},   // a floor above the start: one attempt
        {50, 80, size[50], 50},
        {120, 0, size[100], 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quality << "/" << c.floor << " budget " << c.budget);
        auto r = encode_still(f, 128, 96, StillFormat::Jpeg, c.quality, c.budget, c.floor);
        if (c.expect == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, StillError::Kind::FrameTooLarge);
            EXPECT_EQ(r.error().text(), "frame too large");
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_LE(r->bytes.size(), c.budget);
        auto d = torvex_test::decode_jpeg(r->bytes);
        ASSERT_TRUE(d);
        // The quantisation table inside the file shows which attempt was returned, so the test
        // checks the chosen quality and not just that the size fits.
        EXPECT_EQ(d->luma_table, torvex_test::expected_luma_table(c.expect));
    }
}

TEST(StillEncoder, PngIsPlainRgbWithCriticalChunksOnlyAndIsNotRetried) {
    StillFrame f = noisy_frame(50, 40);
    // Quality 5 with floor 90 is deliberately odd input. The later encode passes 0 for both and
    // must give identical bytes, which shows that PNG ignores them.
    auto r = encode_still(f, 50, 40, StillFormat::Png, 5, 1 << 20, 90);
    ASSERT_TRUE(r);
    auto chunks = torvex_test::png_chunks(r->bytes);
    ASSERT_TRUE(chunks);
    // IHDR, at least one IDAT and IEND make three the minimum, which also keeps the front, back
    // and middle checks meaningful.
    ASSERT_GE(chunks->types.size(), 3u);
    EXPECT_EQ(chunks->types.front(), "IHDR");
    EXPECT_EQ(chunks->types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < chunks->types.size(); ++i) EXPECT_EQ(chunks->types[i], "IDAT");
    EXPECT_EQ(chunks->bit_depth, 8);
    // Colour type 2 is truecolour without alpha, so the frame's fourth byte does not reach the
    // file.
    EXPECT_EQ(chunks->colour_type, 2);
    EXPECT_EQ(chunks->compression, 0);
    EXPECT_EQ(chunks->filter, 0);
    EXPECT_EQ(chunks->interlace, 0);

    // Deterministic, and the budget is a hard edge.
    auto exact = encode_still(f, 50, 40, StillFormat::Png, 0, r->bytes.size(), 0);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->bytes, r->bytes);
    // One byte less than the exact size must fail, since PNG has no lower quality to fall back to.
    auto over = encode_still(f, 50, 40, StillFormat::Png, 0, r->bytes.size() - 1, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, StillError::Kind::FrameTooLarge);
}

TEST(StillEncoder, AZeroByteBudgetIsAlwaysTooLarge) {
    // A tiny black frame compresses about as well as any picture can, yet no valid file is empty,
    // so both formats must report the error and not return empty bytes.
    StillFrame f = bgrx_frame(4, 4, [](auto, auto) { return Rgb{0, 0, 0}; });
    for (auto fmt : {StillFormat::Jpeg, StillFormat::Png}) {
        auto r = encode_still(f, 4, 4, fmt, 100, 0, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StillError::Kind::FrameTooLarge);
    }
}

}  // namespace
