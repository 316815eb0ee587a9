// The session-create reply's refusal forms, and the display side's offer
// that an accepted creation's reply carries, under concurrent creations.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "torvex_display/linux/display.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_server/desktop_capture/session_create_reply.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_server/session_hub/session_directory.hpp"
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

// Session creations run at once on several threads: each offer lists the X
// screen's whole size table with its rates, never a half-built copy.
TEST(SessionCreateReply, ConcurrentCreationsEachSeeTheWholeScreenTable) {
    torvex_testenv::XorgDummy server;
    torvex_testenv::ScopedEnv env({{"DISPLAY", server.display()}});
    // What the capture's start reads in this mode.
    torvex_display::linux::clear_screen_configurations();
    torvex_display::linux::XGetScreenConfigurations();
    std::map<std::int32_t, torvex_proto::ScreenSize> expected;
    for (const auto& [index, conf] : torvex_display::linux::screen_configurations())
        expected[index] = torvex_proto::ScreenSize{conf.width, conf.height, {conf.rates.begin(), conf.rates.end()}};
    ASSERT_GT(expected.size(), 3u) << "the dummy server offers several standard sizes";

    torvex_server::display::DisplayContextOptions o;
    o.mode = torvex_server::display::DisplayMode::ScreenResize;
    // Assembled as host access assembles a hub's display side.
    auto display =
        torvex_server::session_hub::make_hub_display(std::make_shared<torvex_server::display::DisplayContext>(std::move(o)))
            .display;
    torvex_base::rt::Runtime runtime;
    runtime.start();
    std::atomic<int> torn{0};
    auto create_many = [&] {
        for (int i = 0; i < 50; ++i) {
            auto offer = runtime.block_on(display->display_offer());
            if (!offer || offer->sizes != expected) ++torn;
        }
    };
    std::thread a(create_many), b(create_many), c(create_many);
    a.join();
    b.join();
    c.join();
    runtime.stop();
    runtime.join();
    EXPECT_EQ(torn.load(), 0) << "offers listed a table another creation was rebuilding";
}

}  // namespace
