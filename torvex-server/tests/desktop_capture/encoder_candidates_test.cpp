// Encoder candidates, presets and the guarded property setter, on the real
// GStreamer elements this installation has.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "gst_test_util.hpp"
#include "torvex_server/desktop_capture/hooks.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "desktop_capture/video_test_util.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
using torvex_proto::EncoderConf;

std::set<std::string> g_present;
bool fake_present(const char* f) { return g_present.count(f) > 0; }

std::vector<std::string> names(const std::vector<EncoderConf>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.emplace_back(dc::encoder_factory_name(c));
    return out;
}

TEST(EncoderCandidates, FollowTheOrderOfPreferenceAndTheirGates) {
    torvex_test::LogCapture log;
    g_present = {"vtenc_h264", "nvautogpuh264enc", "mfh264enc", "vah264lpenc", "vah264enc",
                 "openh264enc", "av1enc", "av1parse", "vp9enc", "vp9parse"};
    EXPECT_EQ(names(dc::encoder_candidates_for(1, 26, &fake_present)),
              (std::vector<std::string>{"vtenc_h264", "nvautogpuh264enc", "mfh264enc", "vah264lpenc", "vah264enc",
                                        "openh264enc", "av1enc", "vp9enc"}));
    EXPECT_FALSE(log.contains("predates"));
    EXPECT_EQ(names(dc::encoder_candidates_for(1, 24, &fake_present)),
              (std::vector<std::string>{"vtenc_h264", "mfh264enc", "vah264lpenc", "vah264enc", "openh264enc", "av1enc",
                                        "vp9enc"}));
    EXPECT_EQ(log.count("GStreamer 1.24 predates the 1.26 NVENC property rename; skipping nvautogpuh264enc rather "
                        "than running it untuned"),
              1u);
    // Parsers gate AV1 and VP9 only.
    g_present = {"openh264enc", "av1enc", "vp9enc"};
    EXPECT_EQ(names(dc::encoder_candidates_for(1, 22, &fake_present)), (std::vector<std::string>{"openh264enc"}));
    g_present = {};
    EXPECT_TRUE(dc::encoder_candidates_for(1, 22, &fake_present).empty());
}

TEST(EncoderCandidates, ThisInstallationOffersItsSoftwareEncodersWithPresets) {
    torvex_test::gst_setup();
    const auto list = dc::encoder_candidates();
    EXPECT_EQ(names(list), (std::vector<std::string>{"openh264enc", "av1enc", "vp9enc"}));
    for (const auto& c : list) {
        const auto& info = dc::kind_info(*dc::encoder_kind(c));
        EXPECT_EQ(c.bitrate, info.preset_bitrate_kbps);
        EXPECT_EQ(static_cast<std::uint32_t>(c.codec), info.codec);
    }
}

TEST(EncoderPresets, ApplyWithoutASkipOnTheRealElements) {
    torvex_test::gst_setup();
    for (const auto& conf : dc::encoder_candidates()) {
        SCOPED_TRACE(std::string(dc::encoder_factory_name(conf)));
        torvex_test::LogCapture log;
        auto enc = dc::make_video_encoder(conf, conf.bitrate);
        ASSERT_TRUE(enc) << enc.error().to_string();
        EXPECT_STREQ(GST_OBJECT_NAME(enc->get()), "video_encoder");
        EXPECT_FALSE(log.contains("skipping")) << log.text();
    }
}

TEST(EncoderPresets, BitratesReachEachPropertyInItsUnit) {
    torvex_test::gst_setup();
    struct Case {
        dc::VideoEncoderKind kind;
        const char* property;
        std::int64_t expected;
    };
    for (const Case& c : {Case{dc::VideoEncoderKind::Openh264, "bitrate", 5000000},
                          Case{dc::VideoEncoderKind::Av1enc, "target-bitrate", 5000},
                          Case{dc::VideoEncoderKind::Vp9, "target-bitrate", 5000000}}) {
        auto enc = dc::make_video_encoder(dc::encoder_preset(c.kind), 5000);
        ASSERT_TRUE(enc);
        GValue v = G_VALUE_INIT;
        g_object_get_property(G_OBJECT(enc->get()), c.property, &v);
        const std::int64_t got = G_VALUE_HOLDS_INT(&v) ? g_value_get_int(&v) : g_value_get_uint(&v);
        g_value_unset(&v);
        EXPECT_EQ(got, c.expected) << dc::kind_info(c.kind).factory;
    }
    // The other five encoders take kbit/s.
    for (auto kind : {dc::VideoEncoderKind::Nvh264, dc::VideoEncoderKind::VtencH264, dc::VideoEncoderKind::Mfh264,
                      dc::VideoEncoderKind::Vah264, dc::VideoEncoderKind::Vah264lp}) {
        auto settings = dc::encoder_settings(dc::encoder_preset(kind), 5000);
        auto it = std::find_if(settings.begin(), settings.end(),
                               [](const auto& s) { return std::strcmp(s.property, "bitrate") == 0; });
        ASSERT_NE(it, settings.end());
        EXPECT_EQ(std::get<std::uint32_t>(it->value), 5000u);
    }
    EXPECT_EQ(dc::kbps_to_bps(4294968), 4294967295u);
}

TEST(EncoderPresets, RefusedSettingsAreSkippedWithTheirReason) {
    torvex_test::gst_setup();
    torvex_test::LogCapture log;
    auto conf = dc::encoder_preset(dc::VideoEncoderKind::Openh264);
    std::get<EncoderConf::Encoder::Openh264>(conf.encoder).rate_control = "sometimes";
    std::get<EncoderConf::Encoder::Openh264>(conf.encoder).qp_max = 100;
    auto enc = dc::make_video_encoder(conf, 2000);
    ASSERT_TRUE(enc);
    EXPECT_TRUE(log.contains("encoder openh264enc property 'rate-control' has no value 'sometimes'; skipping"));
    EXPECT_TRUE(log.contains("encoder openh264enc property 'qp-max' rejects (guint) 100 as out of its declared range; "
                             "skipping"))
        << log.text();
    guint bitrate = 0;
    g_object_get(enc->get(), "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, 2000000u);  // the rest still applied

    EXPECT_FALSE(dc::apply_encoder_preset(enc->get(), "rc-lookahead", std::uint32_t{0}));
    EXPECT_TRUE(log.contains("encoder openh264enc does not expose property 'rc-lookahead'; skipping"));
    EXPECT_FALSE(dc::apply_encoder_preset(enc->get(), "bitrate", std::int32_t{5}));
    EXPECT_TRUE(log.contains("encoder openh264enc property 'bitrate' is guint, but the preset offers gint; skipping"));

    // vp9enc's signed bitrate: a saturated product arrives as -1 and is refused.
    auto vp9 = dc::make_video_encoder(dc::encoder_preset(dc::VideoEncoderKind::Vp9), 4294968);
    ASSERT_TRUE(vp9);
    EXPECT_TRUE(log.contains("encoder vp9enc property 'target-bitrate' rejects (gint) -1 as out of its declared range"))
        << log.text();

    EXPECT_FALSE(dc::make_video_encoder(EncoderConf{}, 1000));
    auto missing = dc::make_video_encoder(dc::encoder_preset(dc::VideoEncoderKind::Vah264), 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string().rfind("unable to make vah264enc element: ", 0), 0u);
}

TEST(EncoderPresets, ParsersByCodec) {
    torvex_test::gst_setup();
    for (std::uint32_t codec : {1u, 2u, 3u}) {
        auto p = dc::make_video_parser(codec);
        ASSERT_TRUE(p);
        EXPECT_EQ(GST_OBJECT_NAME(gst_element_get_factory(p->get())), dc::parser_factory(codec));
        EXPECT_STREQ(GST_OBJECT_NAME(p->get()), "video_parser");
    }
    auto h = dc::make_video_parser(1);
    gint interval = 0;
    g_object_get(h->get(), "config-interval", &interval, nullptr);
    EXPECT_EQ(interval, -1);
}

TEST(CaptureHooks, PeakPropertiesPerEncoder) {
    auto p = dc::peak_setting("openh264enc", 6000);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->property, "max-bitrate");
    EXPECT_EQ(p->value, 6000000u);
    EXPECT_EQ(dc::peak_setting("vah264enc", 6000)->value, 600u);
    EXPECT_EQ(dc::peak_setting("vah264lpenc", 9)->value, 1u);
    EXPECT_STREQ(dc::peak_setting("nvautogpuh264enc", 6000)->property, "vbv-buffer-size");
    EXPECT_EQ(dc::peak_setting("mfh264enc", 6000)->value, 6000u);
    EXPECT_FALSE(dc::peak_setting("vtenc_h264", 6000));
    EXPECT_FALSE(dc::peak_setting("vp9enc", 6000));
    EXPECT_FALSE(dc::peak_setting("av1enc", 6000));
}

// A bin holding just what the hooks look up.
struct HookBin {
    explicit HookBin(dc::VideoEncoderKind kind) : bin(dc::adopt_element(gst_bin_new(nullptr))) {
        auto enc = dc::make_video_encoder(dc::encoder_preset(kind), 1000);
        gst_bin_add(GST_BIN(bin.get()), enc->get());
        GstElement* raw = gst_element_factory_make("capsfilter", dc::kVideoCapsfilter);
        g_object_set(raw, "caps", dc::make_capture_caps("NV12", 30, std::make_pair(640, 480)).get(), nullptr);
        gst_bin_add(GST_BIN(bin.get()), raw);
        gst_bin_add(GST_BIN(bin.get()), gst_element_factory_make("capsfilter", dc::kVideoCapsfilter2));
    }
    template <class T>
    T get(const char* property) {
        T v{};
        g_object_get(dc::child(bin.get(), dc::kVideoEncoder).get(), property, &v, nullptr);
        return v;
    }
    std::string caps(const char* name) {
        GstCaps* c = nullptr;
        g_object_get(dc::child(bin.get(), name).get(), "caps", &c, nullptr);
        gchar* s = gst_caps_to_string(c);
        std::string out = s;
        g_free(s);
        gst_caps_unref(c);
        return out;
    }
    dc::ElementRef bin;
};

TEST(CaptureHooks, BitrateCommandsUseEachEncodersPropertyAndUnit) {
    torvex_test::gst_setup();
    torvex_test::LogCapture log;
    HookBin vp9(dc::VideoEncoderKind::Vp9);
    dc::set_encoder_bitrate(vp9.bin.get(), 2500, 5000, true);
    EXPECT_EQ(vp9.get<gint>("target-bitrate"), 2500000);
    EXPECT_TRUE(log.contains("encoder vp9enc peak pinned at 5000 kbps"));
    EXPECT_TRUE(log.contains("encoder vp9enc bitrate → 2500 kbps"));
    HookBin av1(dc::VideoEncoderKind::Av1enc);
    dc::set_encoder_bitrate(av1.bin.get(), 2500, 5000, false);
    EXPECT_EQ(av1.get<guint>("target-bitrate"), 2500u);
    HookBin h264(dc::VideoEncoderKind::Openh264);
    dc::set_encoder_bitrate(h264.bin.get(), 3000, 6000, true);
    EXPECT_EQ(h264.get<guint>("bitrate"), 3000000u);
    EXPECT_EQ(h264.get<guint>("max-bitrate"), 6000000u);
    dc::ElementRef empty = dc::adopt_element(gst_bin_new(nullptr));
    dc::set_encoder_bitrate(empty.get(), 1, 1, true);
    EXPECT_TRUE(log.contains("could not find video_encoder element for bitrate update"));
    dc::force_keyframe(empty.get());
    EXPECT_TRUE(log.contains("could not find video_encoder element for keyframe request"));
}

TEST(CaptureHooks, FrameRateChangesRewriteBothCapsfilters) {
    torvex_test::gst_setup();
    torvex_test::LogCapture log;
    dc::publish_active_encoder(1, false, 30, "openh264enc");
    HookBin bin(dc::VideoEncoderKind::Openh264);
    ASSERT_TRUE(dc::set_capture_framerate(bin.bin.get(), 60));
    EXPECT_TRUE(log.contains("60fps requested, above the 30fps this encoder is measured to sustain — honouring it; "
                             "expect dropped frames"));
    EXPECT_EQ(bin.caps(dc::kVideoCapsfilter),
              "video/x-raw, format=(string)NV12, framerate=(fraction)60/1, width=(int)640, height=(int)480");
    EXPECT_EQ(bin.caps(dc::kVideoCapsfilter2),
              "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, "
              "profile=(string)constrained-baseline, framerate=(fraction)60/1");
    EXPECT_TRUE(log.contains("updated capsfilter framerate to 60fps"));

    // Raw caps without a format get I420.
    g_object_set(dc::child(bin.bin.get(), dc::kVideoCapsfilter).get(), "caps",
                 dc::CapsRef(gst_caps_from_string("video/x-raw")).get(), nullptr);
    ASSERT_TRUE(dc::set_capture_framerate(bin.bin.get(), 15));
    EXPECT_EQ(bin.caps(dc::kVideoCapsfilter), "video/x-raw, format=(string)I420, framerate=(fraction)15/1");

    // Beyond any pacing: both capsfilters are bounded at 120 fps.
    for (std::int32_t huge : {121, 100000, 2147483647}) {
        SCOPED_TRACE(huge);
        ASSERT_TRUE(dc::set_capture_framerate(bin.bin.get(), huge));
        EXPECT_EQ(bin.caps(dc::kVideoCapsfilter), "video/x-raw, format=(string)I420, framerate=(fraction)120/1");
        EXPECT_NE(bin.caps(dc::kVideoCapsfilter2).find("framerate=(fraction)120/1"), std::string::npos);
    }

    dc::ElementRef empty = dc::adopt_element(gst_bin_new(nullptr));
    auto r = dc::set_capture_framerate(empty.get(), 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "could not find video_capsfilter element");
}

TEST(CaptureHooks, EncodedCapsPerCodecAndTheSourceRegion) {
    torvex_test::gst_setup();
    auto text = [](dc::CapsRef c) {
        gchar* s = gst_caps_to_string(c.get());
        std::string out = s;
        g_free(s);
        return out;
    };
    EXPECT_EQ(text(dc::build_encoded_caps(2, 30, true)),
              "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu, framerate=(fraction)30/1");
    EXPECT_EQ(text(dc::build_encoded_caps(3, 30, true)), "video/x-vp9, framerate=(fraction)30/1");
    EXPECT_NE(text(dc::build_encoded_caps(1, 60, true)).find("profile=(string)main"), std::string::npos);
    dc::CapsRef prev(gst_caps_from_string("video/x-raw, width=(int)1920, height=(string)tall"));
    EXPECT_EQ(text(dc::build_capture_caps(prev.get(), "NV12", 60)),
              "video/x-raw, format=(string)NV12, framerate=(fraction)60/1, width=(int)1920");

    dc::ElementRef src = dc::adopt_element(GST_ELEMENT(g_object_new(
        torvex_server::x11_capture::x11_screen_src_get_type(), nullptr)));
    dc::set_source_region(src.get(), torvex_display::linux::MonitorInfo{1280, 1024, 1920, 0, 1, false});
    guint sx = 0, sy = 0, ex = 0, ey = 0;
    g_object_get(src.get(), "startx", &sx, "starty", &sy, "endx", &ex, "endy", &ey, nullptr);
    EXPECT_EQ(std::make_tuple(sx, sy, ex, ey), std::make_tuple(1920u, 0u, 3199u, 1023u));
}

}  // namespace
