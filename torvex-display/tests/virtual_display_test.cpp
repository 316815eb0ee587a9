#include "torvex_display/linux/virtual_display.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torvex_test_support/x_server.hpp"

namespace {

using namespace torvex_display::linux;

// Runs f on a fresh thread, so it gets a fresh per-thread X connection.
template <class F>
auto on_new_thread(F f) {
    std::optional<decltype(f())> out;
    std::thread([&] { out.emplace(f()); }).join();
    return std::move(*out);
}

class SessionEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY"}) {
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
            ::unsetenv(n);
        }
    }
    void TearDown() override {
        for (const char* n : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY"}) ::unsetenv(n);
        for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name, v->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SessionEnv, DetectsTheSessionKindInOrder) {
    struct Case {
        std::optional<std::string> wayland, xdg, display;
        DisplaySessionKind want;
    };
    const Case cases[] = {
        {"", std::nullopt, ":0", DisplaySessionKind::X11},          // empty WAYLAND_DISPLAY does not count
        {"wayland-0", std::nullopt, ":0", DisplaySessionKind::Wayland},
        {std::nullopt, "X11", std::nullopt, DisplaySessionKind::None},  // case-sensitive
        {std::nullopt, "x11", std::nullopt, DisplaySessionKind::X11},
        {std::nullopt, "wayland", ":0", DisplaySessionKind::Wayland},
        {std::nullopt, "tty", ":1", DisplaySessionKind::X11},      // unknown type falls through to DISPLAY
        {std::nullopt, std::nullopt, "", DisplaySessionKind::None},
        {std::nullopt, std::nullopt, std::nullopt, DisplaySessionKind::None},
        {"\xff\xfe", std::nullopt, std::nullopt, DisplaySessionKind::None},  // not text: absent
        {std::nullopt, std::nullopt, "\xc3(", DisplaySessionKind::None},
    };
    for (const auto& c : cases) {
        set("WAYLAND_DISPLAY", c.wayland);
        set("XDG_SESSION_TYPE", c.xdg);
        set("DISPLAY", c.display);
        EXPECT_EQ(detect_session_type(), c.want)
            << c.wayland.value_or("<unset>") << " / " << c.xdg.value_or("<unset>") << " / "
            << c.display.value_or("<unset>");
    }
}

TEST_F(SessionEnv, GeometryRefusesSessionsItCannotCapture) {
    set("WAYLAND_DISPLAY", "wayland-0");
    set("DISPLAY", ":0");
    auto g = capture_geometry();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().to_string(), "no display session this build can capture (detected: wayland)");
    set("WAYLAND_DISPLAY", std::nullopt);
    set("DISPLAY", std::nullopt);
    g = capture_geometry();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().to_string(), "no display session this build can capture (detected: none)");
}

TEST(CaptureGeometry, CapsTheOutputAt1080Rows) {
    struct Case {
        int w, h;
        int ow, oh;
        double scale;
    };
    const Case cases[] = {
        {3840, 2160, 1920, 1080, 2.0},
        {3440, 1440, 2576, 1080, 1440.0 / 1080.0},  // 2580 rounded down to a multiple of 8
        {1920, 1081, 1912, 1080, 1081.0 / 1080.0},  // 1918.22 -> 1918 -> 1912
        {1366, 768, 1366, 768, 1.0},                // below the cap: no rounding to 8
        {2560, 1440, 1920, 1080, 1440.0 / 1080.0},
        {1920, 1080, 1920, 1080, 1.0},
    };
    for (const auto& c : cases) {
        MonitorInfo m{c.w, c.h, 1920, 40, 3, false};
        auto g = geometry_for_monitor(m);
        EXPECT_EQ(g.output_width, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(g.output_height, c.oh) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(g.scale, c.scale) << c.w << "x" << c.h;
        EXPECT_EQ(g.native_width, c.w);
        EXPECT_EQ(g.native_height, c.h);
        EXPECT_EQ(g.x, 1920);
        EXPECT_EQ(g.y, 40);
        EXPECT_EQ(g.monitor_index, 3);
    }
}

TEST(Monitors, ListsTheActiveMonitorsOfXvfb) {
    auto x = torvex_test::XServer::xvfb("1600x900x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    auto monitors = on_new_thread([] { return list_monitors(); });
    ASSERT_TRUE(monitors) << monitors.error().to_string();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0], (MonitorInfo{1600, 900, 0, 0, 0, (*monitors)[0].primary}));
    auto g = on_new_thread([] { return capture_geometry(); });
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(g->output_width, 1600);
    EXPECT_EQ(g->output_height, 900);
    EXPECT_DOUBLE_EQ(g->scale, 1.0);
}

// Threads that each open a connection of their own to ask for the monitors,
// then end together as a pool's do at shutdown, closing them all at once:
// the extension library's shared record of the displays must stay whole
// (made twice at once, one leaked; freed twice at once, the process aborted
// with a double free; the sanitizer run reports either).
TEST(Monitors, ThreadsEndingTogetherEachCloseTheirConnectionOnce) {
    auto x = torvex_test::XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    constexpr int kRounds = 100;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> asked{0};
        std::atomic<int> answered{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                if (list_monitors()) answered.fetch_add(1);
                asked.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
            });
        }
        while (asked.load() < kThreads) std::this_thread::yield();
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_EQ(answered.load(), kThreads) << "round " << round;
    }
}

TEST(Monitors, ReportsMonitorsInTheServerOrderWithPrimaryFlag) {
    auto x = torvex_test::XServer::xorg_dummy();
    ASSERT_EQ(x->run("xrandr --output DUMMY0 --mode 1920x1080"), 0);
    ASSERT_EQ(x->run("xrandr --setmonitor left 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(x->run("xrandr --setmonitor right 960/254x1080/286+960+0 none"), 0);
    torvex_test::ScopedDisplayEnv env(x->display());
    auto monitors = on_new_thread([] { return list_monitors(); });
    ASSERT_TRUE(monitors) << monitors.error().to_string();
    ASSERT_EQ(monitors->size(), 3u);
    int primaries = 0;
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        EXPECT_EQ((*monitors)[i].index, static_cast<int>(i));
        primaries += (*monitors)[i].primary;
    }
    EXPECT_EQ(primaries, 1);  // DUMMY0 is the primary output
    auto has = [&](MonitorInfo want) {
        for (auto m : *monitors) {
            if (m.x == want.x && m.y == want.y && m.width == want.width && m.height == want.height) return true;
        }
        return false;
    };
    EXPECT_TRUE(has({960, 1080, 0, 0, 0, false}));
    EXPECT_TRUE(has({960, 1080, 960, 0, 0, false}));
    EXPECT_TRUE(has({1920, 1080, 0, 0, 0, false}));
    // The geometry takes the first monitor of the list, primary or not.
    auto g = on_new_thread([] { return capture_geometry(); });
    ASSERT_TRUE(g);
    EXPECT_EQ(g->native_width, (*monitors)[0].width);
    EXPECT_EQ(g->x, (*monitors)[0].x);
}

TEST(Monitors, ARefusedConnectionIsRetriedOnTheNextCall) {
    // One thread throughout: its failed open must not stick.
    std::thread([] {
        {
            torvex_test::ScopedDisplayEnv env(":32000");  // nobody serves this display
            auto r = list_monitors();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "the X server refused this process a display connection");
        }
        auto x = torvex_test::XServer::xvfb("1024x768x24");
        torvex_test::ScopedDisplayEnv env(x->display());
        auto r = list_monitors();
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->at(0).width, 1024);
    }).join();
}

TEST(Monitors, AServerThatWentAwayIsReplacedByTheNextOne) {
    std::thread([] {
        auto first = torvex_test::XServer::xvfb("800x600x24");
        const std::string gone = first->display();
        {
            torvex_test::ScopedDisplayEnv env(gone);
            ASSERT_TRUE(list_monitors());
            first->kill_now();
            // Nobody serves the display any more: a failure, and the process lives on.
            auto r = list_monitors();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "the X server refused this process a display connection");
        }
        auto second = torvex_test::XServer::xvfb("640x480x24");
        torvex_test::ScopedDisplayEnv env(second->display());
        auto r = list_monitors();
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->at(0).width, 640);
    }).join();
}

// An X server restarted on the same display: the thread's connection to the
// old one is dead, and the very next query must already answer from the new
// one (a failed query makes the next pipeline capture the whole root).
TEST(Monitors, TheFirstQueryAfterAnXServerRestartAnswers) {
    std::thread([] {
        auto x = torvex_test::XServer::xvfb_restartable("800x600x24");
        torvex_test::ScopedDisplayEnv env(x->display());
        ASSERT_TRUE(list_monitors());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            x->restart();
            auto r = list_monitors();
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ(r->at(0).width, 800);
            EXPECT_EQ(r->at(0).height, 600);
        }
    }).join();
}

}  // namespace
