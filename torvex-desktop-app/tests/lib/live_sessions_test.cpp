#include "torvex_desktop_app_lib/live_sessions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_app.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_desktop_app_lib {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

TEST(IndicatorPlacement, BottomRightCornerOfTheWorkArea) {
    struct Case {
        MonitorArea monitor;
        double w, h;
        int x, y;
    };
    const Case cases[] = {
        {{0, 0, 3840, 2112, 2}, 340, 56, 3136, 1976},
        {{0, 0, 3840, 2112, 2}, 44, 44, 3728, 2000},
        {{1920, 0, 1920, 1050, 1}, 340, 56, 3488, 982},
        {{1920, 0, 1920, 1050, 1}, 44, 44, 3784, 994},
        // 12 x 1.25 = 15, 340 x 1.25 = 425, 56 x 1.25 = 70
        {{0, 0, 1600, 900, 1.25}, 340, 56, 1160, 815},
    };
    for (const auto& c : cases) {
        auto p = indicator_placement(c.monitor, c.w, c.h);
        ASSERT_TRUE(p.position);
        EXPECT_EQ(p.position->first, c.x);
        EXPECT_EQ(p.position->second, c.y);
        EXPECT_EQ(p.width, c.w);
    }
    EXPECT_FALSE(indicator_placement(std::nullopt, 340, 56).position);
}

TEST(IndicatorPlacement, RoundingHalfAwayFromZeroAndSaturating) {
    EXPECT_EQ(round_to_int(2.5), 3);
    EXPECT_EQ(round_to_int(-2.5), -3);
    EXPECT_EQ(round_to_int(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(round_to_int(-1e300), std::numeric_limits<int>::min());
    EXPECT_EQ(round_to_int(std::nan("")), 0);
}

class LiveSessionLoop : public ::testing::Test {
protected:
    LiveSessionLoop() {
        runtime.start();
        app = std::make_shared<FakeApp>(runtime.executor());
        app->own_monitor = MonitorArea{0, 0, 3840, 2112, 2};
        feeds = SupervisorFeeds::create({}, "", {}, "");
    }
    ~LiveSessionLoop() override {
        runtime.stop();
        runtime.join();
    }
    bool wait_call(const std::string& what, std::chrono::milliseconds t = 5s) {
        return torvex_testenv::wait_until(
            [&] {
                std::lock_guard lock(app->mu);
                return std::find(app->calls.begin(), app->calls.end(), what) != app->calls.end();
            },
            t);
    }
    torvex_base::rt::Runtime runtime;
    std::shared_ptr<FakeApp> app;
    std::shared_ptr<SupervisorFeeds> feeds;
};

TEST_F(LiveSessionLoop, ExpandsCollapsesAndHidesTheIndicator) {
    torvex_base::rt::spawn(runtime.executor(), run_live_session_loop(app, feeds, 300ms));
    ASSERT_TRUE(wait_call("hide indicator"));
    EXPECT_EQ(app->payloads_of(kSessionsEvent), std::vector<std::string>{"[]"});
    EXPECT_TRUE(wait_call("tooltip Torvex"));
    app->take_calls();

    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s1", std::nullopt, 5}}; });
    ASSERT_TRUE(wait_call("move indicator 3136,1976"));
    auto calls = app->take_calls();
    std::vector<std::string> window_calls;
    for (auto& c : calls)
        if (c.find("indicator") != std::string::npos) window_calls.push_back(c);
    EXPECT_EQ(window_calls, (std::vector<std::string>{"show indicator", "size indicator 340x56", "move indicator 3136,1976"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "tooltip Torvex: being viewed (1)"), calls.end());
    EXPECT_EQ(app->payloads_of(kSessionsEvent).back(), R"([{"session_id":"s1","viewer":null,"since_unix_ms":5}])");

    // No change for the delay: collapsed in the same corner, neither shown nor hidden.
    ASSERT_TRUE(wait_call("move indicator 3728,2000"));
    calls = app->take_calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"size indicator 44x44", "move indicator 3728,2000"}));

    // A second session grows it back.
    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s1", std::nullopt, 5}, LiveSession{"s2", "Bo", 6}}; });
    ASSERT_TRUE(wait_call("move indicator 3136,1976"));
    app->take_calls();

    // Changes closer than the delay keep it expanded.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(150ms);
        feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s2", "Bo", 6}}; });
    }
    std::this_thread::sleep_for(100ms);
    calls = app->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "size indicator 44x44"), 0);

    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{}; });
    ASSERT_TRUE(wait_call("hide indicator"));
    EXPECT_EQ(app->payloads_of(kSessionsEvent).back(), "[]");
}

TEST_F(LiveSessionLoop, WithoutTheWindowOrAMonitorTheEventAndTrayGoOn) {
    app->windows = {"main"};
    app->own_monitor.reset();
    torvex_base::rt::spawn(runtime.executor(), run_live_session_loop(app, feeds, 100ms));
    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s1", "Ann", 1}}; });
    ASSERT_TRUE(wait_call("tooltip Torvex: being viewed (1)"));
    std::this_thread::sleep_for(300ms);
    for (auto& c : app->take_calls()) EXPECT_EQ(c.find("indicator"), std::string::npos) << c;

    // A window but no monitor at all: resized, not moved.
    FakeApp lone(runtime.executor());
    place_indicator_window(lone, 340, 56);
    EXPECT_EQ(lone.take_calls(), std::vector<std::string>{"size indicator 340x56"});
    // Its own monitor unknown: the primary one.
    lone.primary = MonitorArea{1920, 0, 1920, 1050, 1};
    place_indicator_window(lone, 44, 44);
    EXPECT_EQ(lone.take_calls(), (std::vector<std::string>{"size indicator 44x44", "move indicator 3784,994"}));
}

}  // namespace
}  // namespace torvex_desktop_app_lib
