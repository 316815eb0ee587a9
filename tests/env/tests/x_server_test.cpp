/*
 * Starts Xvfb and Xorg dummy servers and looks at them as a client would, through Xlib and the
 * xrandr tool. A typical test notes the display, pid and listening sockets while the server runs,
 * lets the object go, and then checks that the pid is gone and that those sockets no longer
 * listen. The sockets have to be collected before the stop, since they are what tells the old
 * server from a new one on the same display number.
 */
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "pid_gone.hpp"

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/x_server.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

using torvex_testenv_tests::pid_gone;

// The sockets of `display`, each checked to belong to server `pid`. A stopped
// server is judged by these: its display number may already serve a server
// that a parallel test started.
std::vector<std::uint64_t> served_by(const std::string& display, pid_t pid) {
    // The checks here are EXPECTs because a fatal gtest assertion needs a function that returns
    // void. The list comes back even when one fails.
    auto sockets = tt::x_display_sockets(display);
    EXPECT_FALSE(sockets.empty()) << display;
    for (auto inode : sockets) EXPECT_TRUE(tt::process_holds_socket(pid, inode)) << display << " socket " << inode;
    return sockets;
}

// None of a stopped server's sockets still listens on its display (a new
// server there has sockets of its own: inode numbers are not reused soon).
bool closed(const std::string& display, const std::vector<std::uint64_t>& sockets) {
    // With noted sockets 11 and 12, a display now served by 40 and 41 counts as closed, while one
    // that still shows 12 does not. A display without sockets is closed too.
    for (auto inode : tt::x_display_sockets(display)) {
        if (std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) return false;
    }
    return true;
}

// The defaults stand for a display that could not be opened.
struct DisplayFacts {
    bool shm = false, randr = false, xtest = false, xfixes = false;
    int width = 0, height = 0, depth = 0;
};

// Opens a new connection for each call. Xlib keeps the screen size it was told at connection time,
// so an old connection would go on reporting the size from before a mode switch.
DisplayFacts query(const std::string& display) {
    DisplayFacts f;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        // Needed because the all-false facts returned here would satisfy a test that expects an
        // extension to be missing.
        ADD_FAILURE() << "cannot open " << display;
        return f;
    }
    // XQueryExtension insists on places for these three numbers; the answer used is its return
    // value.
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
    // `args` is taken by value, so putting the command in front leaves the caller's list alone.
    args.insert(args.begin(), {"xrandr", "-display", display});
    return tt::run_command(args);
}

}  // namespace

TEST(Xvfb, HasTheExtensionsAndScreenAskedFor) {
    pid_t pid = 0;
    std::string display;
    std::vector<std::uint64_t> sockets;
    {
        // The inner block ends the server's life at its closing brace, so the checks after it see
        // a stopped server.
        tt::Xvfb x({.width = 1280, .height = 720});
        display = x.display();
        pid = x.pid();
        EXPECT_EQ(x.env().at("DISPLAY"), display);
        auto f = query(display);
        EXPECT_TRUE(f.shm && f.randr && f.xtest && f.xfixes);
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 720);
        EXPECT_EQ(f.depth, 24);
        sockets = served_by(display, pid);
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_TRUE(closed(display, sockets));
}

TEST(Xvfb, CanRunWithoutShm) {
    tt::Xvfb x({.shm = false});
    auto f = query(x.display());
    EXPECT_FALSE(f.shm);
    EXPECT_TRUE(f.randr && f.xtest && f.xfixes);
    // The width was not asked for, so this pins the default. It also shows that turning off one
    // option leaves the others as they were.
    EXPECT_EQ(f.width, 1920);
}

TEST(Xvfb, TwoInstancesRunSideBySide) {
    std::optional<tt::Xvfb> a, b;
    // Starting at the same time makes the two compete for a display number. The differing sizes
    // then show that each display leads to the server that was asked for.
    std::thread ta([&] { a.emplace(tt::XvfbOptions{.width = 800, .height = 600}); });
    std::thread tb([&] { b.emplace(tt::XvfbOptions{.width = 1024, .height = 768}); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->display(), b->display());
    EXPECT_EQ(query(a->display()).width, 800);
    EXPECT_EQ(query(b->display()).width, 1024);
    pid_t pa = a->pid();
    std::string da = a->display();
    auto sockets_a = served_by(da, pa);
    auto sockets_b = served_by(b->display(), b->pid());
    a.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(closed(da, sockets_a));
    EXPECT_TRUE(b->running());
    // The same inodes as before mean that b still listens on its original sockets and was not
    // disturbed by the stop of a.
    EXPECT_EQ(served_by(b->display(), b->pid()), sockets_b);
    EXPECT_TRUE(tt::x_display_answers(b->display()));
}

TEST(XorgDummy, OffersDummyOutputWhoseModesChange) {
    pid_t pid = 0;
    std::string display;
    std::vector<std::uint64_t> sockets;
    {
        tt::XorgDummy x;
        display = x.display();
        pid = x.pid();
        auto f = query(display);
        EXPECT_TRUE(f.shm && f.randr && f.xtest && f.xfixes);
        // The size before any mode is chosen, which the test with two instances relies on as well.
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
        // The numbers are the pixel clock in MHz, then the horizontal and vertical timings. 85.25
        // MHz over a full frame of 1784 x 798 gives about 59.9 frames a second.
        ASSERT_TRUE(r.ok()) << r.describe();
        // A new mode belongs to no output at first. It has to be added to DUMMY0 before --output
        // can select it, so the three calls must keep this order.
        r = xrandr(display, {"--addmode", "DUMMY0", "1368x768_60.00"});
        ASSERT_TRUE(r.ok()) << r.describe();
        r = xrandr(display, {"--output", "DUMMY0", "--mode", "1368x768_60.00"});
        ASSERT_TRUE(r.ok()) << r.describe();
        // Asks the server again instead of trusting xrandr's exit status, which says nothing about
        // the resulting size.
        f = query(display);
        EXPECT_EQ(f.width, 1368);
        EXPECT_EQ(f.height, 768);
        r = xrandr(display, {"--output", "DUMMY0", "--mode", "1920x1080"});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(query(display).width, 1920);
        sockets = served_by(display, pid);
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_TRUE(closed(display, sockets));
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
    // Still the starting size, so the switch on a did not reach b.
    EXPECT_EQ(query(b->display()).width, 2048);
    pid_t pa = a->pid(), pb = b->pid();
    a.reset();
    b.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(pid_gone(pb));
}
