// The colours a viewer decodes. The H.264 parameter sets get the desktop
// pipeline's colour description written in, with every other field kept (read
// back with GStreamer's own parser) and the pictures decoding to the same
// bytes; and known colour bars drawn on an X server at a desktop's size come
// out of the host's pipeline, encoded and decoded, as the colours that were
// drawn, decoded as a browser does (the matrix the stream names, BT.601 when
// it names none).

#include <gtest/gtest.h>

// The H.264 parser is GStreamer's unstable API, on purpose here.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/codecparsers/gsth264parser.h>

#include <chrono>
#include <cmath>

#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/h264_colour.hpp"
#include "torvex_server/desktop_capture/hooks.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/x11_capture/yuv_convert.hpp"
#include "desktop_capture/video_test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace dc = torvex_server::desktop_capture;
namespace rt = torvex_base::rt;
using Bytes = std::vector<std::uint8_t>;

// The access units an encoder makes of a few test frames.
std::vector<Bytes> encode(const std::string& encoder, int w, int h, const char* colorimetry) {
    torvex_test::Pipeline p(fmt::format(
        "videotestsrc num-buffers=3 pattern=smpte ! video/x-raw,format=I420,width={},height={},framerate=30/1{} ! {} ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false max-buffers=0",
        w, h, colorimetry ? fmt::format(",colorimetry={}", colorimetry) : "", encoder));
    std::vector<Bytes> out;
    if (p.play() == GST_STATE_CHANGE_FAILURE) return out;
    for (;;) {
        torvex_test::Sample s(p.pull(10s));
        if (!s) break;
        GstBuffer* b = gst_sample_get_buffer(s.get());
        GstMapInfo map;
        if (!gst_buffer_map(b, &map, GST_MAP_READ)) break;
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
    }
    return out;
}

// The first SPS of an access unit, parsed by GStreamer's parser.
std::optional<GstH264SPS> parsed_sps(const Bytes& au) {
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    std::optional<GstH264SPS> out;
    GstH264NalUnit nalu;
    guint offset = 0;
    while (gst_h264_parser_identify_nalu(parser, au.data(), offset, au.size(), &nalu) == GST_H264_PARSER_OK ||
           nalu.size > 0) {
        if (nalu.type == GST_H264_NAL_SPS) {
            GstH264SPS sps;
            if (gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK) out = sps;
            break;
        }
        offset = nalu.offset + nalu.size;
        if (offset >= au.size()) break;
    }
    gst_h264_nal_parser_free(parser);
    return out;
}

// Every decoded I420 picture of a stream, as bytes.
std::vector<Bytes> decoded(const std::vector<Bytes>& aus) {
    torvex_test::Pipeline p(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264 ! "
        "video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=0");
    std::vector<Bytes> out;
    if (p.play() == GST_STATE_CHANGE_FAILURE) return out;
    GstAppSrc* src = GST_APP_SRC(p.element("src"));
    GstClockTime pts = 0;
    for (const auto& au : aus) {
        GstBuffer* b = gst_buffer_new_memdup(au.data(), au.size());
        GST_BUFFER_PTS(b) = pts;
        pts += GST_SECOND / 30;
        gst_app_src_push_buffer(src, b);
    }
    gst_app_src_end_of_stream(src);
    for (;;) {
        torvex_test::Sample s(p.pull(10s));
        if (!s) break;
        GstMapInfo map;
        GstBuffer* b = gst_sample_get_buffer(s.get());
        if (!gst_buffer_map(b, &map, GST_MAP_READ)) break;
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
    }
    return out;
}

const dc::VideoSignal kSignal = dc::video_signal_of(torvex_server::x11_capture::yuv_colorimetry());

void expect_same_stream_fields(const GstH264SPS& a, const GstH264SPS& b) {
    EXPECT_EQ(a.profile_idc, b.profile_idc);
    EXPECT_EQ(a.level_idc, b.level_idc);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.chroma_format_idc, b.chroma_format_idc);
    EXPECT_EQ(a.log2_max_frame_num_minus4, b.log2_max_frame_num_minus4);
    EXPECT_EQ(a.pic_order_cnt_type, b.pic_order_cnt_type);
    EXPECT_EQ(a.num_ref_frames, b.num_ref_frames);
    EXPECT_EQ(a.pic_width_in_mbs_minus1, b.pic_width_in_mbs_minus1);
    EXPECT_EQ(a.pic_height_in_map_units_minus1, b.pic_height_in_map_units_minus1);
    EXPECT_EQ(a.frame_cropping_flag, b.frame_cropping_flag);
    EXPECT_EQ(a.frame_crop_right_offset, b.frame_crop_right_offset);
    EXPECT_EQ(a.frame_crop_bottom_offset, b.frame_crop_bottom_offset);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

void expect_signal(const GstH264SPS& sps) {
    ASSERT_TRUE(sps.vui_parameters_present_flag);
    const GstH264VUIParams& v = sps.vui_parameters;
    EXPECT_TRUE(v.video_signal_type_present_flag);
    EXPECT_TRUE(v.colour_description_present_flag);
    EXPECT_EQ(v.video_full_range_flag, 0);
    EXPECT_EQ(v.colour_primaries, 1);          // BT.709
    EXPECT_EQ(v.transfer_characteristics, 13);  // sRGB
    EXPECT_EQ(v.matrix_coefficients, 6);        // BT.601
}

// openh264 writes no VUI at all: sizes with and without cropping.
struct EncoderCase {
    const char* encoder;
    int w, h;
    const char* colorimetry;
};
constexpr EncoderCase kEncoders[] = {
    {"openh264enc", 64, 48, nullptr}, {"openh264enc", 1920, 1080, nullptr}, {"openh264enc", 33, 17, nullptr},
};

TEST(H264Colour, TheSignalIsWrittenIntoTheParameterSetsAndNothingElseChanges) {
    torvex_test::gst_setup();
    for (const auto& c : kEncoders) {
        SCOPED_TRACE(::testing::Message() << c.encoder << " " << c.w << "x" << c.h);
        if (!gst_element_factory_find(c.encoder)) continue;
        const auto aus = encode(c.encoder, c.w, c.h, c.colorimetry);
        ASSERT_GE(aus.size(), 3u);
        const auto before = parsed_sps(aus.front());
        ASSERT_TRUE(before);
        EXPECT_FALSE(before->vui_parameters_present_flag && before->vui_parameters.video_signal_type_present_flag);
        std::vector<Bytes> rewritten;
        for (const auto& au : aus) {
            auto r = dc::access_unit_with_signal(au, kSignal);
            rewritten.push_back(r ? *r : au);
        }
        EXPECT_NE(rewritten.front(), aus.front());
        const auto after = parsed_sps(rewritten.front());
        ASSERT_TRUE(after);
        expect_same_stream_fields(*before, *after);
        expect_signal(*after);
        if (before->vui_parameters_present_flag) {
            const auto& a = before->vui_parameters;
            const auto& b = after->vui_parameters;
            EXPECT_EQ(a.timing_info_present_flag, b.timing_info_present_flag);
            EXPECT_EQ(a.num_units_in_tick, b.num_units_in_tick);
            EXPECT_EQ(a.time_scale, b.time_scale);
            EXPECT_EQ(a.bitstream_restriction_flag, b.bitstream_restriction_flag);
            EXPECT_EQ(a.max_dec_frame_buffering, b.max_dec_frame_buffering);
            EXPECT_EQ(a.num_reorder_frames, b.num_reorder_frames);
        }
        // What the product's own reader sees, and a second pass changes nothing.
        EXPECT_FALSE(dc::access_unit_with_signal(rewritten.front(), kSignal));
        const auto pictures = decoded(aus);
        ASSERT_EQ(pictures.size(), aus.size());
        EXPECT_EQ(decoded(rewritten), pictures);
    }
}

// A Baseline SPS for 320x240 whose VUI has a sample aspect ratio, timing
// (60/1, fixed) and bitstream restrictions but no signal type; one emulation
// prevention byte inside.
constexpr std::uint8_t kSpsWithVui[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x05, 0x07, 0xec, 0x04,
                                        0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0f, 0x23, 0xc2, 0x21, 0x1a, 0x80};

TEST(H264Colour, AVuiWithoutASignalTypeGetsOneBetweenItsOtherFields) {
    torvex_test::gst_setup();
    const Bytes au(std::begin(kSpsWithVui), std::end(kSpsWithVui));
    const auto before = parsed_sps(au);
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->vui_parameters_present_flag);
    ASSERT_FALSE(before->vui_parameters.video_signal_type_present_flag);
    const auto rewritten = dc::access_unit_with_signal(au, kSignal);
    ASSERT_TRUE(rewritten);
    const auto after = parsed_sps(*rewritten);
    ASSERT_TRUE(after);
    expect_same_stream_fields(*before, *after);
    expect_signal(*after);
    const auto& a = before->vui_parameters;
    const auto& b = after->vui_parameters;
    EXPECT_EQ(b.aspect_ratio_info_present_flag, 1);
    EXPECT_EQ(a.aspect_ratio_idc, b.aspect_ratio_idc);
    EXPECT_EQ(b.timing_info_present_flag, 1);
    EXPECT_EQ(b.num_units_in_tick, 1u);
    EXPECT_EQ(b.time_scale, 60u);
    EXPECT_EQ(b.fixed_frame_rate_flag, 1);
    EXPECT_EQ(b.bitstream_restriction_flag, 1);
    EXPECT_EQ(a.log2_max_mv_length_horizontal, b.log2_max_mv_length_horizontal);
    EXPECT_EQ(b.max_dec_frame_buffering, 1u);
    EXPECT_EQ(b.num_reorder_frames, 0u);
    EXPECT_FALSE(dc::access_unit_with_signal(*rewritten, kSignal));
}

TEST(H264Colour, AStreamThatNamesItsColoursKeepsThem) {
    torvex_test::gst_setup();
    if (!gst_element_factory_find("x264enc")) GTEST_SKIP() << "no x264enc";
    const auto aus = encode("x264enc", 64, 48, "bt709");
    ASSERT_FALSE(aus.empty());
    EXPECT_FALSE(dc::access_unit_with_signal(aus.front(), kSignal));
    const auto sps = parsed_sps(aus.front());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->vui_parameters.matrix_coefficients, 1);
}

// YUV to RGB as a browser shows it: limited range, the matrix the stream
// names (BT.709 for 1), BT.601 otherwise and when it names none.
torvex_test::Rgb to_rgb(int y, int u, int v, int matrix) {
    const double kr = matrix == 1 ? 0.2126 : 0.299, kb = matrix == 1 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const double yy = (y - 16) * 255.0 / 219.0, pb = (u - 128) * 255.0 / 224.0, pr = (v - 128) * 255.0 / 224.0;
    const double r = yy + 2 * (1 - kr) * pr, b = yy + 2 * (1 - kb) * pb;
    const double g = (yy - kr * r - kb * b) / kg;
    auto clip = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {clip(r), clip(g), clip(b)};
}

// Eight bars across the top half, eight greys and primaries across the bottom.
constexpr torvex_test::Rgb kBars[16] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
    {16, 16, 16},    {64, 64, 64},  {128, 128, 128}, {192, 192, 192}, {200, 30, 30}, {30, 200, 60}, {40, 60, 220}, {230, 220, 40},
};

// The host's pipeline at a desktop's size (where a decoder that guesses by
// size would take BT.709), its stream decoded to I420 and shown as above.
TEST(DecodedColours, ColourBarsOnTheScreenDecodeToTheirColours) {
    torvex_test::gst_setup();
    auto x = torvex_test::XServer::xvfb("1280x720x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    torvex_test::paint_grid(x->display(), kBars, 16, 8);
    std::optional<torvex_proto::EncoderConf> conf;
    for (auto& c : dc::encoder_candidates())
        if (dc::encoder_factory_name(c) == "openh264enc") conf = c;
    if (!conf) GTEST_SKIP() << "no openh264enc";
    auto [tx, rx] = rt::broadcast<dc::EncodedVideoFrame>(64);
    torvex_display::linux::DisplayGeometry g;
    g.output_width = g.native_width = 1280;
    g.output_height = g.native_height = 720;
    std::vector<dc::EncodedVideoFrame> frames;
    {
        auto built = dc::build_video_pipeline(*conf, g, 30, {}, true, false);
        ASSERT_TRUE(built) << built.error().to_string();
        dc::attach_frame_handler(built->sink(), tx);
        frames = torvex_test::collect(rx, 5, 20s);
    }
    ASSERT_GE(frames.size(), 5u);
    ASSERT_TRUE(frames.front().keyframe);
    std::vector<Bytes> aus;
    for (const auto& f : frames) aus.emplace_back(f.data->begin(), f.data->end());
    const auto sps = parsed_sps(aus.front());
    ASSERT_TRUE(sps);
    expect_signal(*sps);
    const int matrix = sps->vui_parameters_present_flag && sps->vui_parameters.colour_description_present_flag
                           ? sps->vui_parameters.matrix_coefficients
                           : 6;
    const auto pictures = decoded(aus);
    ASSERT_FALSE(pictures.empty());
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, 1280, 720);
    const Bytes& p = pictures.back();
    ASSERT_EQ(p.size(), GST_VIDEO_INFO_SIZE(&info));
    auto plane = [&](int i, int x, int y) {
        return static_cast<int>(p[GST_VIDEO_INFO_PLANE_OFFSET(&info, i) +
                                  static_cast<std::size_t>(y * GST_VIDEO_INFO_PLANE_STRIDE(&info, i) + x)]);
    };
    for (int i = 0; i < 16; ++i) {
        const int cx = (i % 8) * 160 + 80, cy = (i / 8) * 360 + 180;
        const auto seen = to_rgb(plane(0, cx, cy), plane(1, cx / 2, cy / 2), plane(2, cx / 2, cy / 2), matrix);
        EXPECT_TRUE(torvex_test::near(seen, kBars[i], 8)) << "bar " << i << ": " << seen << ", drawn " << kBars[i];
    }
}

}  // namespace
