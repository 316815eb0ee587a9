#include <signal.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/x_server.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct DisplayFacts {
    bool shm = false, randr = false, xtest = false, xfixes = false;
    int width = 0, height = 0, depth = 0;
};

DisplayFacts query(const std::string& display) {
    DisplayFacts f;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        ADD_FAILURE() << "cannot open " << display;
        return f;
    }
    int op, ev, err;
    f.shm = XQueryExtension(d, "MIT-SHM", &op, &ev, &err);
    f.randr = XQueryExtension(d, "RANDR", &op, &ev, &err);
    f.xtest = XQueryExtension(d, "XTEST", &op, &ev, &err);
    f.xfixes = XQueryExtension(d, "XFIXES", &op, &ev, &err);
    f.width = DisplayWidth(d, DefaultScreen(d));
    f.height = DisplayHeight(d, DefaultScreen(d));
    f.depth = DefaultDepth(d, DefaultScreen(d));
    XCloseDisplay(d);
    return f;
}

tt::CommandResult xrandr(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"xrandr", "-display", display});
    return tt::run_command(args);
}

}  // namespace

TEST(Xvfb, HasTheExtensionsAndScreenAskedFor) {
    pid_t pid = 0;
    std::string display;
    {
        tt::Xvfb x({.width = 1280, .height = 720});
        display = x.display();
        pid = x.pid();
        EXPECT_EQ(x.env().at("DISPLAY"), display);
        auto f = query(display);
        EXPECT_TRUE(f.shm && f.randr && f.xtest && f.xfixes);
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 720);
        EXPECT_EQ(f.depth, 24);
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_FALSE(tt::x_display_answers(display));
}

TEST(Xvfb, CanRunWithoutShm) {
    tt::Xvfb x({.shm = false});
    auto f = query(x.display());
    EXPECT_FALSE(f.shm);
    EXPECT_TRUE(f.randr && f.xtest && f.xfixes);
    EXPECT_EQ(f.width, 1920);
}

TEST(Xvfb, TwoInstancesRunSideBySide) {
    std::optional<tt::Xvfb> a, b;
    std::thread ta([&] { a.emplace(tt::XvfbOptions{.width = 800, .height = 600}); });
    std::thread tb([&] { b.emplace(tt::XvfbOptions{.width = 1024, .height = 768}); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->display(), b->display());
    EXPECT_EQ(query(a->display()).width, 800);
    EXPECT_EQ(query(b->display()).width, 1024);
    pid_t pa = a->pid();
    a.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(b->running());
    EXPECT_TRUE(tt::x_display_answers(b->display()));
}

TEST(XorgDummy, OffersDummyOutputWhoseModesChange) {
    pid_t pid = 0;
    std::string display;
    {
        tt::XorgDummy x;
        display = x.display();
        pid = x.pid();
        auto f = query(display);
        EXPECT_TRUE(f.shm && f.randr && f.xtest && f.xfixes);
        EXPECT_EQ(f.width, 2048);
        EXPECT_EQ(f.height, 1536);

        auto q = xrandr(display, {"--query"});
        ASSERT_TRUE(q.ok()) << q.describe();
        EXPECT_NE(q.out.find("DUMMY0 connected"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find("maximum 32767 x 32767"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find("1920x1080"), std::string::npos) << q.out;

        // A mode of our own, as a CVT modeline gives it, then back to a standard one.
        auto r = xrandr(display, {"--newmode", "1368x768_60.00", "85.25", "1368", "1440", "1576", "1784", "768", "771",
                                  "781", "798", "-hsync", "+vsync"});
        ASSERT_TRUE(r.ok()) << r.describe();
        r = xrandr(display, {"--addmode", "DUMMY0", "1368x768_60.00"});
        ASSERT_TRUE(r.ok()) << r.describe();
        r = xrandr(display, {"--output", "DUMMY0", "--mode", "1368x768_60.00"});
        ASSERT_TRUE(r.ok()) << r.describe();
        f = query(display);
        EXPECT_EQ(f.width, 1368);
        EXPECT_EQ(f.height, 768);
        r = xrandr(display, {"--output", "DUMMY0", "--mode", "1920x1080"});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(query(display).width, 1920);
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_FALSE(tt::x_display_answers(display));
}

TEST(XorgDummy, TwoInstancesRunSideBySide) {
    std::optional<tt::XorgDummy> a, b;
    std::thread ta([&] { a.emplace(); });
    std::thread tb([&] { b.emplace(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->display(), b->display());
    // A mode switch on one leaves the other as it was.
    auto r = xrandr(a->display(), {"--output", "DUMMY0", "--mode", "1024x768"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(query(a->display()).width, 1024);
    EXPECT_EQ(query(b->display()).width, 2048);
    pid_t pa = a->pid(), pb = b->pid();
    a.reset();
    b.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(pid_gone(pb));
}
