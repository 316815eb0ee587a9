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

torvex_desktop::linux::DisplayGeometry unscaled(int w, int h) {
    torvex_desktop::linux::DisplayGeometry g;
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

std::string caps_of(GstElement* pipeline, const char* name) {
    dc::ElementRef e = dc::child(pipeline, name);
    GstCaps* c = nullptr;
    g_object_get(e.get(), "caps", &c, nullptr);
    gchar* s = gst_caps_to_string(c);
    std::string out = s;
    g_free(s);
    gst_caps_unref(c);
    return out;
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
    auto swapped = dc::replace_encoder(*vp9, p.pipeline());
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    EXPECT_TRUE(log.contains("cross-codec swap: replacing parser h264parse → vp9parse")) << log.text();
    EXPECT_TRUE(log.contains("encoder now running at 30fps"));
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoEncoder), "vp9enc");
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), "vp9parse");
    EXPECT_EQ(caps_of(p.pipeline(), dc::kVideoCapsfilter2), "video/x-vp9, framerate=(fraction)30/1");
    (void)torvex_test::collect_for(rx_, 0ms);  // anything the old encoder left behind
    auto frames = torvex_test::collect(rx_, 6, 20s);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(320, 240));
    EXPECT_EQ(dc::active_encoder().factory, "vp9enc");

    // And back, with a setting changed: the element is replaced, never reconfigured.
    auto again = *h264;
    std::get<torvex_proto::EncoderConf::Encoder::Openh264>(again.encoder).rate_control = "no-such-mode";
    ASSERT_TRUE(dc::replace_encoder(again, p.pipeline()));
    EXPECT_TRUE(log.contains("encoder openh264enc property 'rate-control' has no value 'no-such-mode'; skipping"));
    EXPECT_EQ(factory_of(p.pipeline(), dc::kVideoParser), "h264parse");
    EXPECT_EQ(dc::active_encoder().profile, 1);
    (void)torvex_test::collect_for(rx_, 0ms);
    frames = torvex_test::collect(rx_, 6, 20s);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(torvex_test::decoded_size(1, frames), std::make_pair(320, 240));

    // A configuration without an encoder changes nothing.
    auto none = dc::replace_encoder(torvex_proto::EncoderConf{}, p.pipeline());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "encoder should be present");
    EXPECT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
}

TEST_F(VideoPipeline, AClosedViewerGateEncodesNothing) {
    torvex_test::ScreenPainter painter(x_->display(), false);
    auto conf = candidate("openh264enc");
    if (!conf) conf = dc::encoder_candidates().front();
    auto p = start(*conf, false);
    EXPECT_TRUE(torvex_test::collect_for(rx_, 1500ms).empty());
    dc::ElementRef gate = dc::child(p.pipeline(), dc::kViewerGate);
    dc::force_keyframe(p.pipeline());
    g_object_set(gate.get(), "drop", FALSE, nullptr);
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
