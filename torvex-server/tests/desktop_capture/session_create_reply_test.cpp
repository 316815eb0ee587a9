// The session-create reply's content and refusal forms.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/session_create_reply.hpp"
#include "torvex_testenv/x_server.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
using torvex_proto::Bytes;

Bytes bytes(std::initializer_list<int> b) {
    Bytes out;
    for (int v : b) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(SessionCreateReply, RefusalsCarryOnlyTheirTextAndCode) {
    auto r = dc::refuse_session(dc::SessionRefusal::NoCredentials);
    Bytes expected = bytes({0x4a, 23});
    const std::string text = "no credentials provided";
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0x50);
    expected.push_back(1);
    EXPECT_EQ(torvex_proto::encode_session_create_reply(r), expected);
    struct Case {
        dc::SessionRefusal why;
        const char* text;
        int code;
    };
    for (const Case& c : {Case{dc::SessionRefusal::InvalidCredentials, "invalid credentials", 1},
                          Case{dc::SessionRefusal::BadRequest, "bad request: no grant", 1},
                          Case{dc::SessionRefusal::AuthUnavailable, "authentication service unavailable", 2},
                          Case{dc::SessionRefusal::EncoderChangePending, "an encoder change has not finished; try again", 2},
                          Case{dc::SessionRefusal::Declined, "the host declined the session", 3},
                          Case{dc::SessionRefusal::NoResponse, "the host did not respond", 4}}) {
        auto f = dc::refuse_session(c.why, "no grant");
        EXPECT_EQ(f.error, c.text);
        EXPECT_EQ(f.error_code, c.code);
        EXPECT_FALSE(f.ok);
        EXPECT_TRUE(f.platform.empty());
        EXPECT_FALSE(f.screen_conf);
    }
}

dc::ReplyInputs inputs() {
    dc::ReplyInputs in;
    in.session_id = "s-1";
    in.screen_configurations[0] = {{{0, 60}, {1, 30}}, 1920, 1080};
    in.screen_configurations[1] = {{{0, 60}}, 1280, 720};
    in.monitors = std::vector<torvex_display::linux::MonitorInfo>{{1920, 1080, 0, 0, 0, true},
                                                                   {1280, 720, -1920, 0, 1, false}};
    in.encoders = {dc::encoder_preset(dc::VideoEncoderKind::Openh264), dc::encoder_preset(dc::VideoEncoderKind::Vp9)};
    in.host_ice_servers = {{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt}};
    return in;
}

TEST(SessionCreateReply, CarriesSizesMonitorsEncodersRateAndIceServers) {
    auto in = inputs();
    in.capture_size = std::make_pair(1280, 720);
    dc::DisplaySettings display;
    display.encoder_index = 1;
    display.monitor_index = 1;
    auto r = dc::build_session_create_reply(in, display);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.platform, "linux");
    EXPECT_EQ(r.session_id, "s-1");
    ASSERT_EQ(r.sizes.size(), 2u);
    EXPECT_EQ(r.sizes[0], (torvex_proto::ScreenSize{1920, 1080, {{0, 60}, {1, 30}}}));
    ASSERT_TRUE(r.screen_conf);
    EXPECT_EQ(r.screen_conf->index, 1u);  // the key of the capture size
    EXPECT_EQ(r.screen_conf->rate, 30u);  // the first encoder's ceiling, now recorded
    EXPECT_EQ(display.framerate, 30u);
    EXPECT_EQ(r.encoders, in.encoders);
    EXPECT_EQ(r.encoder_index, 1u);
    ASSERT_EQ(r.monitors.size(), 2u);
    EXPECT_EQ(r.monitors[1], (torvex_proto::Monitor{false, 1280, 720, -1920, 0, 1}));
    EXPECT_EQ(r.monitor_index, 1u);
    EXPECT_EQ(r.ice_servers, in.host_ice_servers);

    // The request's own ICE servers win; a running pipeline's rate is recorded first.
    in.request_ice_servers = {{{"turn:127.0.0.1:3478"}, "u", ""}};
    in.pipeline_framerate = 24;
    display.framerate = 0;
    r = dc::build_session_create_reply(in, display);
    EXPECT_EQ(r.ice_servers, in.request_ice_servers);
    EXPECT_EQ(r.screen_conf->rate, 24u);
}

TEST(SessionCreateReply, FallsBackForTheSizeKeyAndRate) {
    auto in = inputs();
    in.encoders.clear();
    in.monitors = torvex_base::unexpected(torvex_base::Error("no X server"));
    in.current_size_index = 0;
    dc::DisplaySettings display;
    auto r = dc::build_session_create_reply(in, display);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.monitors.empty());
    EXPECT_TRUE(r.encoders.empty());
    EXPECT_EQ(r.screen_conf->rate, 30u);
    EXPECT_EQ(r.screen_conf->index, 0u);
    // Field 3 is written even when both its values are 0.
    const Bytes wire = torvex_proto::encode_session_create_reply(r);
    const Bytes field3 = bytes({0x1a, 0x02, 0x10, 30});
    EXPECT_NE(std::search(wire.begin(), wire.end(), field3.begin(), field3.end()), wire.end());

    // Per monitor: one size per monitor at {0: 30, 1: 60}; the recorded key.
    in = inputs();
    display = {};
    display.per_monitor = true;
    display.size_key = 1;
    display.framerate = 60;
    r = dc::build_session_create_reply(in, display);
    EXPECT_EQ(r.sizes[1], (torvex_proto::ScreenSize{1280, 720, {{0, 30}, {1, 60}}}));
    EXPECT_EQ(r.screen_conf->index, 1u);
    EXPECT_EQ(r.screen_conf->rate, 60u);
}

// Session creations run at once on several threads: each must see the X
// screen's whole size table, never one another's half-built copy.
TEST(SessionCreateReply, ConcurrentCreationsEachSeeTheWholeScreenTable) {
    torvex_testenv::XorgDummy server;
    torvex_testenv::ScopedEnv env({{"DISPLAY", server.display()}});
    const auto expected = dc::gather_reply_inputs().screen_configurations;
    ASSERT_GT(expected.size(), 3u) << "the dummy server offers several standard sizes";

    std::atomic<int> torn{0};
    auto create_many = [&] {
        for (int i = 0; i < 300; ++i) {
            if (dc::gather_reply_inputs().screen_configurations != expected) ++torn;
        }
    };
    std::thread a(create_many), b(create_many), c(create_many);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(torn.load(), 0) << "replies listed a table another creation was rebuilding";
}

}  // namespace
