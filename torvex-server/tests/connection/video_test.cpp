// Video from the host's frame broadcast decodes in headless Chromium.
#include "connection/session_fixture.hpp"

namespace torvex_test {
namespace {

struct CodecCase {
    const char* name;
    std::uint32_t codec;
    std::string (*encoder)();
    const char* mime;
};
// Its name in test listings, so that the listed test names stay the same
// from run to run.
inline void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class VideoDecodes : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoDecodes, AtTheCaptureSizeAndKeepsDecoding) {
    const auto& c = GetParam();
    SessionOptions o;
    o.codec = c.codec;
    o.encoder = c.encoder();
    o.width = 640;
    o.height = 360;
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
    // Decoded is not shown: the element must present frames, and keep doing so.
    const auto& ea = (*a)["element"];
    const auto& eb = (*b)["element"];
    EXPECT_GE(eb["readyState"].get<int>(), 2) << "element: " << eb.dump() << "\nvideo: " << (*b)["video"].dump();
    EXPECT_GT(eb["currentTime"].get<double>(), ea["currentTime"].get<double>() + 0.5) << "element: " << eb.dump();
    EXPECT_GT(eb["painted"].get<int>(), ea["painted"].get<int>() + 20) << "element: " << eb.dump();
    EXPECT_EQ(eb["videoWidth"], 640);
    EXPECT_EQ(s.viewers->value(), 1u);
    ASSERT_FALSE((*b)["audio"].is_null());
    EXPECT_GT((*b)["audio"]["packetsReceived"].get<int>(), 20);
    EXPECT_EQ((*b)["audio"]["codec"], "audio/opus");
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecodes,
                         ::testing::Values(CodecCase{"H264", 1, h264_encoder, "video/H264"},
                                           CodecCase{"VP9", 3, vp9_encoder, "video/VP9"},
                                           CodecCase{"AV1", 2, av1_encoder, "video/AV1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
