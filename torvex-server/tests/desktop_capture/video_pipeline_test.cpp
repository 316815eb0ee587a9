// The desktop pipeline under Xvfb with the encoders this installation has:
// every candidate encodes a stream that decodes back to the capture size,
// keyframes come on request, bitrate changes reach the output, the encoder
// can be swapped while the pipeline stays, and a closed gate encodes nothing.

#include <gtest/gtest.h>

#include <chrono>

#include "torvex_server/desktop_capture/hooks.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/encoder_replacement.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "desktop_capture/video_test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace dc = torvex_server::desktop_capture;
namespace rt = torvex_base::rt;
using torvex_test::XServer;

torvex_display::linux::DisplayGeometry unscaled(int w, int h) {
    torvex_display::linux::DisplayGeometry g;
    g.output_width = g.native_width = w;
    g.output_height = g.native_height = h;
    return g;
}

std::optional<torvex_proto::EncoderConf> candidate(const char* factory) {
    for (auto& c : dc::encoder_candidates())
        if (dc::encoder_factory_name(c) == factory) return c;
    return std::nullopt;
}

std::string factory_of(GstElement* pipeline, const char* name) {
    dc::ElementRef e = dc::child(pipeline, name);
    if (!e) return "";
    GstElementFactory* f = gst_element_get_factory(e.get());
    return f ? GST_OBJECT_NAME(f) : "";
}

// The caps as text; takes the reference.
std::string caps_text(GstCaps* c) {
    if (!c) return "";
    gchar* s = gst_caps_to_string(c);
    std::string out = s;
    g_free(s);
    gst_caps_unref(c);
    return out;
}

std::string caps_of(GstElement* pipeline, const char* name) {
    dc::ElementRef e = dc::child(pipeline, name);
    GstCaps* c = nullptr;
    g_object_get(e.get(), "caps", &c, nullptr);
    return caps_text(c);
}

// The caps the capture's frames leave with.
std::string sink_caps(dc::VideoPipeline& p) {
    GstPad* pad = gst_element_get_static_pad(p.sink(), "sink");
    GstCaps* c = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    return caps_text(c);
}

class VideoPipeline : public ::testing::Test {
protected:
    // One server for the suite: the monitor list keeps one X connection per
    // thread, and a server started anew could reuse the display number.
    static void SetUpTestSuite() {
        torvex_test::gst_setup();
        server_ = XServer::xvfb("320x240x24").release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        x_ = server_;
        env_.emplace(x_->display());
    }
    // A running pipeline whose frames reach `rx_`.
    dc::VideoPipeline start(const torvex_proto::EncoderConf& conf, bool viewer = true) {
        auto built = dc::build_video_pipeline(conf, unscaled(320, 240), dc::encoder_framerate_ceiling(conf), {},
                                              viewer, false);
        EXPECT_TRUE(built) << built.error().to_string();
        dc::attach_frame_handler(built->sink(), tx_);
        return std::move(*built);
    }

    static inline XServer* server_ = nullptr;
    XServer* x_ = nullptr;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    std::pair<dc::FrameSender, rt::BroadcastReceiver<dc::EncodedVideoFrame>> channel_ =
        rt::broadcast<dc::EncodedVideoFrame>(512);
    dc::FrameSender& tx_ = channel_.first;
    rt::BroadcastReceiver<dc::EncodedVideoFrame>& rx_ = channel_.second;
};

TEST_F(VideoPipeline, EveryCandidateEncodesAStreamThatDecodesToTheCaptureSize) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    const auto candidates = dc::encoder_candidates();
    ASSERT_FALSE(candidates.empty());
    for (const auto& conf : candidates) {
        SCOPED_TRACE(std::string(dc::encoder_factory_name(conf)));
        const auto kind = *dc::encoder_kind(conf);
        const auto& info = dc::kind_info(kind);
        {
            auto p = start(conf);
            auto frames = torvex_test::collect(rx_, 8, 20s);
            ASSERT_GE(frames.size(), 8u);
            EXPECT_TRUE(frames.front().keyframe);
            EXPECT_GT(frames.back().pts, frames.front().pts);
            EXPECT_EQ(torvex_test::decoded_size(info.codec, frames), std::make_pair(320, 240));
            // VP9 and AV1 leave as the profile the viewer connection answers
            // with (profile 0, 8-bit 4:2:0): some browsers decode no other.
            if (info.codec != 1) {
                const std::string caps = sink_caps(p);
                EXPECT_NE(caps.find(info.codec == 2 ? "profile=(string)main" : "profile=(string)0"), std::string::npos)
                    << caps;
                if (info.codec == 2) {
                    EXPECT_NE(caps.find("chroma-format=(string)4:2:0"), std::string::npos) << caps;
                }
            }
            const auto active = dc::active_encoder();
            EXPECT_EQ(active.factory, std::string(info.factory));
            EXPECT_EQ(active.codec, info.codec);
            EXPECT_EQ(active.framerate_ceiling, info.framerate_ceiling);
            EXPECT_EQ(active.profile, dc::uses_main_profile(kind) ? 2 : 1);
            EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), dc::parser_factory(info.codec));
            EXPECT_EQ(caps_of(p.pipeline(), dc::kVideoCapsfilter),
                      fmt::format("video/x-raw, format=(string){}, framerate=(fraction){}/1", info.raw_format,
                                  info.framerate_ceiling));
        }
        (void)torvex_test::collect_for(rx_, 0ms);
    }
}

// The decoded picture shows the screen: the colours of each quadrant, and
// after a repaint the new colours (a black, stale or wrong-region frame fails).
TEST_F(VideoPipeline, EveryCandidateEncodesThePictureOnTheScreen) {
    const auto candidates = dc::encoder_candidates();
    ASSERT_FALSE(candidates.empty());
    for (const auto& conf : candidates) {
        SCOPED_TRACE(std::string(dc::encoder_factory_name(conf)));
        const auto codec = dc::kind_info(*dc::encoder_kind(conf)).codec;
        torvex_test::paint_quadrants(x_->display(), torvex_test::kQuadrantsA);
        {
            auto p = start(conf);
            auto frames = torvex_test::collect(rx_, 10, 20s);
            ASSERT_EQ(frames.size(), 10u);
            const auto first = torvex_test::decode_last(codec, frames);
            ASSERT_EQ(std::make_pair(first.width, first.height), std::make_pair(320, 240));
            const auto seen = torvex_test::quadrant_colours(first);
            for (std::size_t q = 0; q < 4; ++q)
                EXPECT_TRUE(torvex_test::near(seen[q], torvex_test::kQuadrantsA[q])) << q << ": " << seen[q];

            torvex_test::paint_quadrants(x_->display(), torvex_test::kQuadrantsB);
            // Frames made while the first batch was decoded wait in the
            // receiver: a time span, not a count, reaches past the repaint.
            auto more = torvex_test::collect_for(rx_, 1200ms);
            ASSERT_GE(more.size(), 20u);
            frames.insert(frames.end(), more.begin(), more.end());
            const auto later = torvex_test::quadrant_colours(torvex_test::decode_last(codec, frames));
            for (std::size_t q = 0; q < 4; ++q)
                EXPECT_TRUE(torvex_test::near(later[q], torvex_test::kQuadrantsB[q])) << q << ": " << later[q];
        }
        (void)torvex_test::collect_for(rx_, 0ms);
    }
}

// The pipeline runs for as long as the host serves and nothing drains its
// bus: what is posted there must not pile up, while the errors and the
// application message an encoder replacement waits for still arrive.
TEST_F(VideoPipeline, ItsBusKeepsOnlyTheMessagesAnEncoderReplacementReads) {
    auto conf = candidate("openh264enc");
    if (!conf) GTEST_SKIP() << "needs openh264enc";
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto p = start(*conf);
    // Frames through the parser to the sink: its tags, the state changes,
    // the stream start and the latency have all been posted by now.
    ASSERT_EQ(torvex_test::collect(rx_, 30, 20s).size(), 30u);
    dc::set_encoder_bitrate(p.pipeline(), 300, 300, true);
    ASSERT_EQ(torvex_test::collect(rx_, 30, 20s).size(), 30u);
    gst_element_post_message(p.pipeline(), gst_message_new_application(GST_OBJECT(p.pipeline()),
                                                                       gst_structure_new_empty("probe")));
    GST_ELEMENT_ERROR(p.sink(), STREAM, FAILED, ("probe error"), (nullptr));
    GstBus* bus = gst_element_get_bus(p.pipeline());
    std::vector<std::string> queued;
    while (GstMessage* m = gst_bus_pop(bus)) {
        queued.push_back(GST_MESSAGE_TYPE_NAME(m));
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    EXPECT_EQ(queued, (std::vector<std::string>{"application", "error"}));
}

TEST_F(VideoPipeline, AForcedKeyframeArrivesWithinAFewFrames) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    for (const char* factory : {"openh264enc", "vp9enc"}) {
        SCOPED_TRACE(factory);
        auto conf = candidate(factory);
        if (!conf) continue;
        auto p = start(*conf);
        auto warmup = torvex_test::collect(rx_, 10, 20s);
        ASSERT_EQ(warmup.size(), 10u);
        // Neither preset makes keyframes of its own this soon.
        for (std::size_t i = 1; i < warmup.size(); ++i) EXPECT_FALSE(warmup[i].keyframe) << i;
        dc::force_keyframe(p.pipeline());
        auto after = torvex_test::collect(rx_, 10, 20s);
        ASSERT_EQ(after.size(), 10u);
        // The queue in front of the encoder holds at most two frames.
        const auto first_key = std::find_if(after.begin(), after.end(), [](const auto& f) { return f.keyframe; });
        EXPECT_NE(first_key, after.end());
        EXPECT_LE(first_key - after.begin(), 4);
    }
}

TEST_F(VideoPipeline, ABitrateChangeShowsInTheOutputRate) {
    torvex_test::ScreenPainter painter(x_->display(), true);
    // vp9enc's preset caps its quantizer at 46, which keeps noise above any
    // low target; openh264enc follows the target.
    for (const char* factory : {"openh264enc"}) {
        SCOPED_TRACE(factory);
        auto conf = candidate(factory);
        if (!conf) continue;
        conf->bitrate = 4000;
        auto p = start(*conf);
        (void)torvex_test::collect_for(rx_, 1000ms);  // rate control settles
        const auto high = torvex_test::bytes_of(torvex_test::collect_for(rx_, 1500ms));
        torvex_test::LogCapture log;
        dc::set_encoder_bitrate(p.pipeline(), 300, 300, true);
        EXPECT_TRUE(log.contains(fmt::format("encoder {} bitrate → 300 kbps", factory))) << log.text();
        (void)torvex_test::collect_for(rx_, 1000ms);
        const auto low = torvex_test::bytes_of(torvex_test::collect_for(rx_, 1500ms));
        // 4000 kbit/s against 300: allow the rate control a wide margin.
        EXPECT_GT(high, 3 * low) << "high=" << high << " low=" << low;
        EXPECT_LT(low * 8 * 2 / 3, 300'000u * 3) << low;  // bits per second, within 3x of the target
    }
}

TEST_F(VideoPipeline, ALiveCodecSwapKeepsFramesFlowingAndStartsWithAKeyframe) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto h264 = candidate("openh264enc");
    auto vp9 = candidate("vp9enc");
    if (!h264 || !vp9) GTEST_SKIP() << "needs openh264enc and vp9enc";
    auto p = start(*h264);
    ASSERT_EQ(torvex_test::collect(rx_, 5, 20s).size(), 5u);

    torvex_test::LogCapture log;
    (void)torvex_test::collect_for(rx_, 0ms);
    auto swapped = dc::replace_encoder(*vp9, p.pipeline());
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    EXPECT_TRUE(log.contains("cross-codec swap: replacing parser h264parse → vp9parse")) << log.text();
    EXPECT_TRUE(log.contains("encoder now running at 30fps"));
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoEncoder), "vp9enc");
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), "vp9parse");
    EXPECT_EQ(caps_of(p.pipeline(), dc::kVideoCapsfilter2), "video/x-vp9, framerate=(fraction)30/1");
    auto frames = torvex_test::of_codec(torvex_test::collect(rx_, 10, 20s), 3);
    ASSERT_GE(frames.size(), 6u);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(320, 240));
    EXPECT_EQ(dc::active_encoder().factory, "vp9enc");

    // And back, with a setting changed: the element is replaced, never reconfigured.
    auto again = *h264;
    std::get<torvex_proto::EncoderConf::Encoder::Openh264>(again.encoder).rate_control = "no-such-mode";
    (void)torvex_test::collect_for(rx_, 0ms);
    ASSERT_TRUE(dc::replace_encoder(again, p.pipeline()));
    EXPECT_TRUE(log.contains("encoder openh264enc property 'rate-control' has no value 'no-such-mode'; skipping"));
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), "h264parse");
    EXPECT_EQ(dc::active_encoder().profile, 1);
    frames = torvex_test::of_codec(torvex_test::collect(rx_, 10, 20s), 1);
    ASSERT_GE(frames.size(), 6u);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(torvex_test::decoded_size(1, frames), std::make_pair(320, 240));

    // A configuration without an encoder changes nothing.
    auto none = dc::replace_encoder(torvex_proto::EncoderConf{}, p.pipeline());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "encoder should be present");
    EXPECT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
}

// The target bitrate property of the running encoder, as a 64-bit number.
std::int64_t encoder_bitrate(GstElement* pipeline) {
    dc::ElementRef e = dc::child(pipeline, dc::kVideoEncoder);
    const char* property = factory_of(pipeline, dc::kVideoEncoder) == "openh264enc" ? "bitrate" : "target-bitrate";
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), property);
    GValue v = G_VALUE_INIT, wide = G_VALUE_INIT;
    g_value_init(&v, pspec->value_type);
    g_object_get_property(G_OBJECT(e.get()), property, &v);
    g_value_init(&wide, G_TYPE_INT64);
    g_value_transform(&v, &wide);
    const std::int64_t out = g_value_get_int64(&wide);
    g_value_unset(&v);
    g_value_unset(&wide);
    return out;
}

// A configuration that leaves the bitrate at 0 means "not given": the new
// encoder takes the remembered bitrate, else its kind's preset, and encodes.
TEST_F(VideoPipeline, AReplacementWithoutABitrateTakesTheRememberedOrThePresetOne) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto h264 = candidate("openh264enc");
    auto vp9 = candidate("vp9enc");
    if (!h264 || !vp9) GTEST_SKIP() << "needs openh264enc and vp9enc";
    struct Case {
        dc::VideoEncoderKind kind;
        std::uint32_t bitrate;
        std::optional<std::uint32_t> remembered;
        std::int64_t expected;  // the element's own unit
    };
    const Case cases[] = {
        {dc::VideoEncoderKind::Openh264, 0, std::nullopt, 12000 * 1000},
        {dc::VideoEncoderKind::Openh264, 0, 800, 800 * 1000},
        {dc::VideoEncoderKind::Openh264, 3000, 800, 3000 * 1000},
        {dc::VideoEncoderKind::Vp9, 0, std::nullopt, 10000 * 1000},
    };
    auto p = start(*vp9);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << dc::kind_info(c.kind).factory << " bitrate " << c.bitrate);
        auto conf = dc::encoder_preset(c.kind);
        conf.bitrate = c.bitrate;
        (void)torvex_test::collect_for(rx_, 0ms);
        auto r = dc::replace_encoder(conf, p.pipeline(), c.remembered);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(encoder_bitrate(p.pipeline()), c.expected);
        auto frames = torvex_test::of_codec(torvex_test::collect(rx_, 10, 20s), dc::kind_info(c.kind).codec);
        ASSERT_GE(frames.size(), 5u);
        EXPECT_EQ(torvex_test::decoded_size(dc::kind_info(c.kind).codec, frames), std::make_pair(320, 240));
        EXPECT_EQ(dc::active_encoder().factory, std::string(dc::kind_info(c.kind).factory));
    }
}

// A replacement that cannot be made, or whose encoder refuses to start, leaves
// the running encoder (and its parser and caps) streaming and the record true.
TEST_F(VideoPipeline, AFailedReplacementKeepsTheRunningEncoder) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto vp9 = candidate("vp9enc");
    if (!vp9 || !candidate("openh264enc") || !candidate("av1enc")) GTEST_SKIP() << "needs vp9enc, openh264enc, av1enc";
    auto p = start(*vp9);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    dc::ElementRef running = dc::child(p.pipeline(), dc::kVideoEncoder);
    const std::string raw_caps = caps_of(p.pipeline(), dc::kVideoCapsfilter);
    const std::string encoded_caps = caps_of(p.pipeline(), dc::kVideoCapsfilter2);

    struct Case {
        const char* what;
        torvex_proto::EncoderConf conf;
        const char* hide;    // a factory taken away for the case
        std::string error;   // the start of the error text
        bool restarted;      // the pipeline was touched and put back
    };
    std::vector<Case> cases;
    if (auto absent = torvex_test::absent_encoder_kind())
        cases.push_back({"absent encoder", dc::encoder_preset(*absent), nullptr,
                         fmt::format("unable to make {} element", dc::kind_info(*absent).factory), false});
    cases.push_back({"absent parser", dc::encoder_preset(dc::VideoEncoderKind::Av1enc), "av1parse",
                     "unable to make av1parse element", false});
    auto refused = dc::encoder_preset(dc::VideoEncoderKind::Openh264);
    // A peak below the target: openh264 refuses to initialise once frames arrive.
    std::get<torvex_proto::EncoderConf::Encoder::Openh264>(refused.encoder).max_bitrate = 1000;
    cases.push_back({"encoder that does not start", refused, nullptr, "encoder openh264enc did not start", true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<torvex_test::HiddenFactory> hidden;
        if (c.hide) {
            hidden.emplace(c.hide);
            ASSERT_TRUE(hidden->hidden());
        }
        (void)torvex_test::collect_for(rx_, 0ms);
        auto r = dc::replace_encoder(c.conf, p.pipeline());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();

        dc::ElementRef now = dc::child(p.pipeline(), dc::kVideoEncoder);
        EXPECT_EQ(now.get(), running.get());
        EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), "vp9parse");
        EXPECT_EQ(caps_of(p.pipeline(), dc::kVideoCapsfilter), raw_caps);
        EXPECT_EQ(caps_of(p.pipeline(), dc::kVideoCapsfilter2), encoded_caps);
        EXPECT_EQ(dc::active_encoder().factory, "vp9enc");
        auto frames = torvex_test::collect(rx_, 10, 20s);
        ASSERT_EQ(frames.size(), 10u);
        if (c.restarted) {
            // The encoder put back starts its stream anew, and it decodes.
            frames = torvex_test::since_last_keyframe(std::move(frames));
            ASSERT_TRUE(frames.front().keyframe);
            EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(320, 240));
        }
    }
}

TEST_F(VideoPipeline, AClosedViewerGateEncodesNothing) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto conf = candidate("openh264enc");
    if (!conf) conf = dc::encoder_candidates().front();
    auto p = start(*conf, false);
    EXPECT_TRUE(torvex_test::collect_for(rx_, 1500ms).empty());
    ASSERT_TRUE(dc::set_viewer_gate(p.pipeline(), true));
    auto frames = torvex_test::collect(rx_, 3, 20s);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames.front().keyframe);
}

TEST_F(VideoPipeline, AConfigurationWithoutAnEncoderFailsAndLeavesTheRecord) {
    auto conf = dc::encoder_candidates().front();
    { auto p = start(conf); }
    const auto before = dc::active_encoder();
    auto built = dc::build_video_pipeline(torvex_proto::EncoderConf{}, unscaled(320, 240), 30, {}, true, false);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "encoder preset is not present");
    EXPECT_EQ(dc::active_encoder().factory, before.factory);
}

TEST_F(VideoPipeline, AScaledGeometryFixesTheOutputSizeAndTheSourceTakesThePrimaryMonitor) {
    auto conf = dc::encoder_candidates().front();
    auto g = unscaled(160, 120);
    g.scale = 2.0;
    torvex_test::LogCapture log;
    bool attached = false;
    auto built = dc::build_video_pipeline(conf, g, 30, [&](GstPad* pad) { attached = GST_IS_PAD(pad); }, true, false);
    ASSERT_TRUE(built);
    EXPECT_TRUE(attached);
    dc::attach_frame_handler(built->sink(), tx_);
    EXPECT_NE(caps_of(built->pipeline(), dc::kVideoCapsfilter).find("width=(int)160, height=(int)120"),
              std::string::npos);
    EXPECT_TRUE(log.contains("region 320x240 at (0, 0)")) << log.text();
    auto frames = torvex_test::collect(rx_, 3, 20s);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(torvex_test::decoded_size(dc::kind_info(*dc::encoder_kind(conf)).codec, frames),
              std::make_pair(160, 120));
}

}  // namespace
