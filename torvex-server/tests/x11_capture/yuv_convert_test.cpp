// The host's RGB to 4:2:0 converter: what it turns the screen into, for
// regions of every kind of size and offset captured from a real X server
// (odd widths and heights, one pixel, the root's last corner), in both of its
// output layouts and from both 32-bit inputs, checked against the BT.601
// limited-range arithmetic its caps announce.

#include "torvex_server/x11_capture/yuv_convert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "gst_test_util.hpp"

namespace {

using namespace torvex_server::x11_capture;
using torvex_test::Pipeline;
using torvex_test::Sample;
using torvex_test::XServer;

struct Rgb {
    int r, g, b;
};

Rgb pattern_rgb(int x, int y) {
    const std::uint32_t p = torvex_test::pattern_pixel(x, y);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// BT.601, limited range, in the real numbers.
double luma(const Rgb& c) { return 16.0 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0; }
double cb(const Rgb& c) { return 128.0 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0; }
double cr(const Rgb& c) { return 128.0 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0; }

// Pixels of a mapped I420 or NV12 frame off the BT.601 values of the
// picture `at` (frame coordinates) by more than the tolerance (1 for luma, 2
// for chroma, which is the mean of the 2x2 block, cut at the edges).
template <class At>
int mismatches(const GstVideoFrame* f, At at) {
    const int w = GST_VIDEO_FRAME_WIDTH(f), h = GST_VIDEO_FRAME_HEIGHT(f);
    const bool nv12 = GST_VIDEO_FRAME_FORMAT(f) == GST_VIDEO_FORMAT_NV12;
    auto byte = [f](int plane, int x, int y) {
        return static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, plane))[y * GST_VIDEO_FRAME_PLANE_STRIDE(f, plane) + x];
    };
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::abs(byte(0, x, y) - luma(at(x, y))) > 1.01) ++bad;
    for (int cy = 0; cy < (h + 1) / 2; ++cy)
        for (int cx = 0; cx < (w + 1) / 2; ++cx) {
            double r = 0, g = 0, b = 0;
            int n = 0;
            for (int y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                for (int x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x) {
                    const Rgb c = at(x, y);
                    r += c.r, g += c.g, b += c.b, ++n;
                }
            const Rgb mean{static_cast<int>(r / n + 0.5), static_cast<int>(g / n + 0.5), static_cast<int>(b / n + 0.5)};
            const int u = nv12 ? byte(1, 2 * cx, cy) : byte(1, cx, cy);
            const int v = nv12 ? byte(1, 2 * cx + 1, cy) : byte(2, cx, cy);
            if (std::abs(u - cb(mean)) > 2.01 || std::abs(v - cr(mean)) > 2.01) ++bad;
        }
    return bad;
}

struct RegionCase {
    int x, y, w, h;
    const char* format;
};

// Regions of a 640x480 root: whole, odd on both axes, one pixel (next to the
// origin and at the last corner), narrow and tall, short and wide, a width
// whose chroma row needs padding (an end edge of 0 means the root's last
// column or row, so a one-pixel region at the origin cannot be asked for).
constexpr RegionCase kRegions[] = {
    {0, 0, 640, 480, "I420"}, {100, 50, 321, 241, "I420"}, {1, 1, 1, 1, "I420"},  {639, 479, 1, 1, "I420"},
    {3, 7, 3, 5, "I420"},     {600, 2, 33, 477, "I420"},   {17, 9, 255, 3, "I420"}, {101, 33, 322, 2, "I420"},
    {100, 50, 321, 241, "NV12"}, {5, 5, 7, 9, "NV12"},     {0, 0, 640, 480, "NV12"},
};

TEST(YuvConvert, CapturedRegionsOfEverySizeConvertWithTheMatrixTheirCapsName) {
    torvex_test::gst_setup();
    auto x = XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    torvex_test::paint_pattern(x->display());
    for (const auto& c : kRegions) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.w << "x" << c.h << " at " << c.x << "," << c.y);
        Pipeline p(fmt::format("torvexx11screensrc startx={} starty={} endx={} endy={} ! video/x-raw,framerate=30/1 ! "
                               "{} ! video/x-raw,format={} ! appsink name=sink sync=false max-buffers=2 drop=true",
                               c.x, c.y, c.x + c.w - 1, c.y + c.h - 1, kYuvConvertFactory, c.format));
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        Sample s(p.pull());
        ASSERT_TRUE(s);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s.get())));
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.w);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), c.h);
        EXPECT_STREQ(GST_VIDEO_INFO_NAME(&info), c.format);
        const GstVideoColorimetry want = yuv_colorimetry();
        EXPECT_TRUE(gst_video_colorimetry_is_equal(&info.colorimetry, &want));
        GstVideoFrame f;
        ASSERT_TRUE(gst_video_frame_map(&f, &info, gst_sample_get_buffer(s.get()), GST_MAP_READ));
        EXPECT_EQ(mismatches(&f, [&](int fx, int fy) { return pattern_rgb(fx + c.x, fy + c.y); }), 0);
        gst_video_frame_unmap(&f);
    }
}

TEST(YuvConvert, TheCapsAnnounceLimitedRangeBt601WithTheScreensTransferAndPrimaries) {
    torvex_test::gst_setup();
    const GstVideoColorimetry c = yuv_colorimetry();
    EXPECT_EQ(c.range, GST_VIDEO_COLOR_RANGE_16_235);
    EXPECT_EQ(c.matrix, GST_VIDEO_COLOR_MATRIX_BT601);
    EXPECT_EQ(c.transfer, GST_VIDEO_TRANSFER_SRGB);
    EXPECT_EQ(c.primaries, GST_VIDEO_COLOR_PRIMARIES_BT709);
    GstVideoColorimetry parsed;
    ASSERT_TRUE(gst_video_colorimetry_from_string(&parsed, yuv_colorimetry_name()));
    EXPECT_TRUE(gst_video_colorimetry_is_equal(&parsed, &c));
}

// RGBx (bytes R, G, B, x) and BGRx of the same picture give the same planes;
// sizes and formats that do not fit are refused rather than overrun.
TEST(YuvConvert, BothInputOrdersGiveTheSamePlanesAndMisfitsAreRefused) {
    torvex_test::gst_setup();
    for (auto [w, h] : {std::pair{7, 5}, std::pair{16, 2}, std::pair{1, 3}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        GstVideoInfo bgrx, rgbx, i420;
        gst_video_info_set_format(&bgrx, GST_VIDEO_FORMAT_BGRx, w, h);
        gst_video_info_set_format(&rgbx, GST_VIDEO_FORMAT_RGBx, w, h);
        gst_video_info_set_format(&i420, GST_VIDEO_FORMAT_I420, w, h);
        std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
        std::vector<Rgb> picture(static_cast<std::size_t>(w * h));
        for (auto& c : picture) c = {static_cast<int>(rng() & 0xff), static_cast<int>(rng() & 0xff), static_cast<int>(rng() & 0xff)};
        GstBuffer* in_b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&bgrx), nullptr);
        GstBuffer* in_r = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&rgbx), nullptr);
        GstBuffer* out_b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&i420), nullptr);
        GstBuffer* out_r = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&i420), nullptr);
        GstVideoFrame fb, fr, ob, orr;
        ASSERT_TRUE(gst_video_frame_map(&fb, &bgrx, in_b, GST_MAP_WRITE));
        ASSERT_TRUE(gst_video_frame_map(&fr, &rgbx, in_r, GST_MAP_WRITE));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgb& c = picture[static_cast<std::size_t>(y * w + x)];
                auto* pb = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&fb, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&fb, 0) + x * 4;
                auto* pr = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&fr, 0)) + y * GST_VIDEO_FRAME_PLANE_STRIDE(&fr, 0) + x * 4;
                pb[0] = static_cast<std::uint8_t>(c.b), pb[1] = static_cast<std::uint8_t>(c.g), pb[2] = static_cast<std::uint8_t>(c.r), pb[3] = 0;
                pr[0] = static_cast<std::uint8_t>(c.r), pr[1] = static_cast<std::uint8_t>(c.g), pr[2] = static_cast<std::uint8_t>(c.b), pr[3] = 0;
            }
        ASSERT_TRUE(gst_video_frame_map(&ob, &i420, out_b, GST_MAP_READWRITE));
        ASSERT_TRUE(gst_video_frame_map(&orr, &i420, out_r, GST_MAP_READWRITE));
        EXPECT_TRUE(convert_frame(&fb, &ob));
        EXPECT_TRUE(convert_frame(&fr, &orr));
        EXPECT_EQ(mismatches(&ob, [&](int x, int y) { return picture[static_cast<std::size_t>(y * w + x)]; }), 0);
        EXPECT_EQ(mismatches(&orr, [&](int x, int y) { return picture[static_cast<std::size_t>(y * w + x)]; }), 0);
        // A frame of another size, and an input that is not 32-bit RGB.
        GstVideoInfo other;
        gst_video_info_set_format(&other, GST_VIDEO_FORMAT_I420, w + 2, h);
        GstBuffer* other_b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&other), nullptr);
        GstVideoFrame of;
        ASSERT_TRUE(gst_video_frame_map(&of, &other, other_b, GST_MAP_WRITE));
        EXPECT_FALSE(convert_frame(&fb, &of));
        EXPECT_FALSE(convert_frame(&ob, &orr));
        for (GstVideoFrame* f : {&fb, &fr, &ob, &orr, &of}) gst_video_frame_unmap(f);
        for (GstBuffer* b : {in_b, in_r, out_b, out_r, other_b}) gst_buffer_unref(b);
    }
}

}  // namespace
