// Video from the host's frame broadcast decodes in headless Chromium.
#include "torvex_test_support/own_network.hpp"
#include "connection/session_fixture.hpp"

#include <regex>

namespace torvex_test {
namespace {

struct CodecCase {
    const char* name;
    std::uint32_t codec;
    std::string (*encoder)();
    const char* mime;
    Browser browser = Browser::Chromium;
};
// Its name in test listings, so that the listed test names stay the same
// from run to run.
inline void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

std::string answer_sdp(Session& s) {
    for (auto& c : s.commands()) {
        if (auto* a = std::get_if<torvex_server::connection::AnswerCommand>(&c)) {
            return Json::parse(a->answer_json)["sdp"].get<std::string>();
        }
    }
    return {};
}

// The video section of an SDP: from its m-line to the next one.
std::string video_section(const std::string& sdp) {
    const auto from = sdp.find("m=video");
    if (from == std::string::npos) return {};
    return sdp.substr(from, sdp.find("\nm=", from) - from);
}

class VideoDecodes : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoDecodes, AtTheCaptureSizeAndKeepsDecoding) {
    const auto& c = GetParam();
    // Firefox gathers no loopback candidate while the machine has another
    // interface up, and none at all with loopback alone: it runs in a
    // network namespace of the test's own and gathers on a veth end there,
    // so its traffic stays inside the namespace.
    static constexpr const char* kInNamespace = "TORVEX_TEST_OWN_NETNS";
    if (c.browser == Browser::Firefox) {
        if (!std::getenv(kInNamespace)) {
            EXPECT_EQ(run_in_own_network_namespace(kInNamespace), 0);
            return;
        }
        ASSERT_TRUE(bring_up_namespace_links("torvexv0", "198.18.0.1/30", "198.18.0.2"));
        setenv("TORVEX_FIREFOX_ICE_INTERFACE", "torvexv0", 1);
    }
    SessionOptions o;
    o.codec = c.codec;
    o.encoder = c.encoder();
    o.width = 640;
    o.height = 360;
    o.browser = c.browser;
    Session s(o);
    s.start();
    auto first = s.viewer.wait_for("first-frame", 20s);
    ASSERT_TRUE(first) << "no decoded frame; viewer saw:\n" << s.viewer.transcript();
    std::printf("offer to first decoded frame (%s): %.0f ms\n", c.name, (*first)["ms"].get<double>());
    auto a = s.viewer.stats();
    std::this_thread::sleep_for(1500ms);
    auto b = s.viewer.stats();
    ASSERT_TRUE(a && b);
    ASSERT_FALSE((*b)["video"].is_null());
    EXPECT_EQ((*b)["video"]["codec"], c.mime);
    EXPECT_EQ((*b)["video"]["frameWidth"], 640);
    EXPECT_EQ((*b)["video"]["frameHeight"], 360);
    EXPECT_GT((*b)["video"]["framesDecoded"].get<int>(), (*a)["video"]["framesDecoded"].get<int>() + 20);
    // The test encoder makes a keyframe every 15 frames: they go on decoding,
    // and none fails (a viewer that cannot decode one asks for another with
    // a picture loss indication, and counts it).
    EXPECT_GE((*b)["video"]["keyFramesDecoded"].get<int>(), (*a)["video"]["keyFramesDecoded"].get<int>() + 2)
        << (*b)["video"].dump();
    EXPECT_EQ((*b)["video"]["pliCount"], (*a)["video"]["pliCount"]) << (*b)["video"].dump();
    // Decoded is not shown: the element must present frames, and keep doing so.
    const auto& ea = (*a)["element"];
    const auto& eb = (*b)["element"];
    EXPECT_GE(eb["readyState"].get<int>(), 2) << "element: " << eb.dump() << "\nvideo: " << (*b)["video"].dump();
    EXPECT_GT(eb["currentTime"].get<double>(), ea["currentTime"].get<double>() + 0.5) << "element: " << eb.dump();
    EXPECT_GT(eb["painted"].get<int>(), ea["painted"].get<int>() + 20) << "element: " << eb.dump();
    EXPECT_EQ(eb["videoWidth"], 640);
    EXPECT_EQ(s.viewers->value(), 1u);

    // What the viewer was told about the stream: the media SSRC it binds its
    // track to is the one that is sent (the first of the RTX group, and not
    // 0), and an H.264 answer names the profile and level the viewer offered.
    const std::string video = video_section(answer_sdp(s));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(video, m, std::regex(R"(a=ssrc-group:FID (\d+) (\d+))"))) << video;
    EXPECT_NE(m[1].str(), "0") << video;
    EXPECT_NE(video.find("a=ssrc:" + m[1].str() + " "), std::string::npos) << video;
    if (std::string(c.mime) == "video/H264") {
        ASSERT_TRUE(std::regex_search(video, m, std::regex(R"(a=rtpmap:(\d+) H264/90000)"))) << video;
        std::smatch f;
        ASSERT_TRUE(std::regex_search(video, f, std::regex("a=fmtp:" + m[1].str() + " ([^\r\n]*)"))) << video;
        EXPECT_NE(f[1].str().find("packetization-mode=1"), std::string::npos) << f[1].str();
        // The viewer's offer pairs this payload type with 42e01f (constrained baseline).
        EXPECT_NE(f[1].str().find("profile-level-id=42e01f"), std::string::npos) << f[1].str();
    }
    ASSERT_FALSE((*b)["audio"].is_null());
    EXPECT_GT((*b)["audio"]["packetsReceived"].get<int>(), 20);
    EXPECT_EQ((*b)["audio"]["codec"], "audio/opus");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecodes,
                         ::testing::Values(CodecCase{"H264", 1, h264_encoder, "video/H264"},
                                           CodecCase{"VP9", 3, vp9_encoder, "video/VP9"},
                                           CodecCase{"AV1", 2, av1_encoder, "video/AV1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second engine with a depacketizer and decoders of its own. Firefox has no
// H.264 here: it decodes H.264 only through the OpenH264 plugin it downloads
// at run time, which Debian does not package.
INSTANTIATE_TEST_SUITE_P(Firefox, VideoDecodes,
                         ::testing::Values(CodecCase{"VP9", 3, vp9_encoder, "video/VP9", Browser::Firefox},
                                           CodecCase{"AV1", 2, av1_encoder, "video/AV1", Browser::Firefox}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
