// Cursor capture under Xvfb: a test client shows a cursor of known shape and
// hotspot; the records carry its image, hotspot and the mapped position.

#include <gtest/gtest.h>

#include <thread>

#include "torvex_base/log.hpp"
#include "torvex_server/cursor_capture/cursor_capture.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/x_server.hpp"
#include "torvex_testenv/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::cursor_capture;
namespace rt = torvex_base::rt;
using torvex_display::linux::DisplayGeometry;

// A window over the whole screen with an 8x8 cursor: rows 0-3 foreground
// (red), rows 4-5 background (blue), rows 6-7 outside the mask; hotspot (2, 5).
class CursorWindow {
public:
    explicit CursorWindow(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        Window root = DefaultRootWindow(dpy_);
        win_ = XCreateSimpleWindow(dpy_, root, 0, 0, 640, 480, 0, 0, 0);
        XMapWindow(dpy_, win_);
        unsigned char source[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
        unsigned char mask[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0};
        Pixmap s = XCreateBitmapFromData(dpy_, win_, reinterpret_cast<char*>(source), 8, 8);
        Pixmap m = XCreateBitmapFromData(dpy_, win_, reinterpret_cast<char*>(mask), 8, 8);
        XColor fg{}, bg{};
        fg.red = 0xffff;
        bg.blue = 0xffff;
        fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
        Cursor c = XCreatePixmapCursor(dpy_, s, m, &fg, &bg, 2, 5);
        XDefineCursor(dpy_, win_, c);
        XSync(dpy_, False);
    }
    ~CursorWindow() { XCloseDisplay(dpy_); }
    void warp(int x, int y) {
        XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    Window win_;
};

TEST(CursorCapture, RecordsCarryTheShapeHotspotAndMappedPosition) {
    auto server = torvex_test::XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    CursorWindow window(server->display());
    window.warp(300, 201);

    rt::Runtime runtime;
    runtime.start();
    auto [btx, brx] = rt::broadcast<torvex_server::connection::CursorMessage>(kCursorBroadcastCapacity);
    CursorRequests requests(1);
    DisplayGeometry g;
    g.scale = 2.0;
    g.x = 100;
    auto [gtx, grx] = rt::watch(g);
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), run_cursor_capture(btx, requests, grx, token.child()));

    auto wait_record = [&](auto pred) -> std::optional<CursorData> {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = brx.try_recv();
            if (!r) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // What a viewer's "cursor_data" channel receives, read back.
            auto wire = torvex_proto::decode<torvex_proto::CursorData>(std::span<const std::uint8_t>(*r->encoded));
            EXPECT_TRUE(wire);
            if (!wire) continue;
            CursorData c;
            c.id = wire->id;
            c.hotx = wire->hotx;
            c.hoty = wire->hoty;
            c.width = wire->width;
            c.height = wire->height;
            c.x = wire->x;
            c.y = wire->y;
            c.colors = std::make_shared<const std::vector<std::uint8_t>>(wire->colors);
            if (pred(c)) return c;
        }
        return std::nullopt;
    };
    auto c = wait_record([](const CursorData& c) { return c.width == 8; });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->height, 8);
    EXPECT_EQ(c->hotx, 2);
    EXPECT_EQ(c->hoty, 5);
    EXPECT_EQ(c->x, 100);  // (300 - 100) / 2
    EXPECT_EQ(c->y, 100);  // 201 / 2, truncated
    ASSERT_EQ(c->colors->size(), 8u * 8 * 4);
    auto px = [&](int row, int col) {
        const auto* p = c->colors->data() + 4 * (row * 8 + col);
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(5, 7), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(px(7, 3), (std::array<int, 4>{0, 0, 0, 0}));

    // A request gets the latest record at once; a move shows at the next tick.
    auto [tx, rx] = rt::oneshot<std::optional<CursorData>>();
    ASSERT_TRUE(requests.blocking_send(std::move(tx)));
    auto latest = rx.blocking_recv();
    ASSERT_TRUE(latest);
    ASSERT_TRUE(*latest);
    EXPECT_EQ((*latest)->id, c->id);
    EXPECT_EQ(*(*latest)->colors, *c->colors);
    window.warp(40, 10);  // left of the captured origin
    auto moved = wait_record([](const CursorData& c) { return c.x < 0; });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, -30);
    EXPECT_EQ(moved->y, 5);
    token.cancel();
    ASSERT_TRUE(task.blocking_join());
}

TEST(CursorCapture, NothingBeforeTheFirstCaptureAndTheWireForm) {
    // No display: requests are answered with nothing, nothing is broadcast.
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"DISPLAY", ":65002"}});
    rt::Runtime runtime;
    runtime.start();
    auto [btx, brx] = rt::broadcast<torvex_server::connection::CursorMessage>(kCursorBroadcastCapacity);
    CursorRequests requests(1);
    auto [gtx, grx] = rt::watch(DisplayGeometry{});
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), run_cursor_capture(btx, requests, grx, token.child()));
    std::this_thread::sleep_for(300ms);
    auto [tx, rx] = rt::oneshot<std::optional<CursorData>>();
    ASSERT_TRUE(requests.blocking_send(std::move(tx)));
    auto latest = rx.blocking_recv();
    ASSERT_TRUE(latest);
    EXPECT_FALSE(*latest);
    EXPECT_FALSE(brx.try_recv());
    token.cancel();
    ASSERT_TRUE(task.blocking_join());

    // Negative positions are ten-byte varints, hotspots zigzag; a 0x0 cursor
    // leaves out width, height and colours.
    CursorData d;
    d.id = 1;
    d.hotx = 1;
    d.x = -1;
    auto bytes = encode_cursor_data(d);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x08, 0x01, 0x10, 0x02, 0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0x01}));
    unsigned long px[2] = {0x00ffffffUL, 0x80402010UL};
    EXPECT_EQ(convert_cursor_pixels(px, 2), (std::vector<std::uint8_t>{0, 0, 0, 0, 0x40, 0x20, 0x10, 0x80}));

    DisplayGeometry g;
    g.scale = 2.0;
    g.x = 1920;
    EXPECT_EQ(frame_position(2500, 301, g), (std::pair<std::int32_t, std::int32_t>{290, 150}));
    g.scale = 1.0;
    EXPECT_EQ(frame_position(2500, 301, g), (std::pair<std::int32_t, std::int32_t>{580, 301}));
}

// Log records for the life of the object.
class Lines {
public:
    Lines() : text_(std::make_shared<std::string>()) { torvex_base::log::capture_for_tests(text_); }
    ~Lines() { torvex_base::log::reset_sinks(); }
    std::size_t count(const std::string& s) const {
        torvex_base::log::flush_all();
        std::size_t n = 0;
        for (auto p = text_->find(s); p != std::string::npos; p = text_->find(s, p + 1)) ++n;
        return n;
    }

private:
    std::shared_ptr<std::string> text_;
};

TEST(CursorCapture, AConnectionAsksForTheLatestCursorThroughTheRequestChannel) {
    rt::Runtime runtime;
    runtime.start();
    Lines lines;
    auto [requests, capture_end] = rt::channel<LatestCursorRequest>(1);
    RequestCursorSource source(requests);
    CursorData d;
    d.id = 7;
    d.width = 1;
    d.height = 1;
    d.colors = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
    torvex_test::JoinedThread capture(
        [&d, rx = std::move(capture_end)] {
            auto first = rx.blocking_recv();  // answered with a record
            if (first) (void)std::move(*first).send(d);
            auto second = rx.blocking_recv();  // answered with nothing yet
            if (second) (void)std::move(*second).send(std::nullopt);
            { auto third = rx.blocking_recv(); }  // dropped unanswered
            // and the capture ends, its receiving side with it
        },
        [&] { requests.close(); });
    auto latest = torvex_test::run_within(runtime, source.latest_cursor(), 5s);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest->encoded, encode_cursor_data(d));
    auto none = torvex_test::run_within(runtime, source.latest_cursor(), 5s);
    EXPECT_FALSE(none);
    auto dropped = torvex_test::run_within(runtime, source.latest_cursor(), 5s);
    EXPECT_FALSE(dropped);
    capture.join();
    // The capture has gone: nothing, at once.
    auto gone = torvex_test::run_within(runtime, source.latest_cursor(), 2s);
    EXPECT_FALSE(gone);
    EXPECT_EQ(lines.count("failed to get latest cursor: channel closed"), 1u);
    EXPECT_EQ(lines.count("failed to send latest cursor command: channel closed"), 1u);
    EXPECT_EQ(lines.count("torvex_server::cursor_capture"), 2u);
}

// The task holds both ends of its request channel and nothing else does:
// once it has ended, a connection's request fails at once instead of
// waiting for an answer that never comes. Its cancellation, the ordinary
// end of serving, is a debug line only.
TEST(CursorCapture, RequestsFailAtOnceOnceTheTaskHasEnded) {
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"DISPLAY", ":65002"}});
    Lines lines;
    torvex_base::log::set_level(torvex_base::log::Level::debug);
    rt::Runtime runtime;
    runtime.start();
    auto [btx, brx] = rt::broadcast<torvex_server::connection::CursorMessage>(kCursorBroadcastCapacity);
    std::optional<CursorRequests> requests(std::in_place, 1);
    RequestCursorSource source(*requests);
    auto [gtx, grx] = rt::watch(DisplayGeometry{});
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), run_cursor_capture(btx, std::move(*requests), grx, token.child()));
    requests.reset();
    // Running: answered (with nothing, there is no display).
    auto before = torvex_test::run_within(runtime, source.latest_cursor(), 5s);
    EXPECT_FALSE(before);
    token.cancel();
    ASSERT_TRUE(task.blocking_join());
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto after = torvex_test::run_within(runtime, source.latest_cursor(), 5s);
        EXPECT_FALSE(after);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    torvex_base::log::set_level(torvex_base::log::Level::info);
    EXPECT_EQ(lines.count("debug torvex_server::cursor_capture: premature exit from cursor capture loop"), 1u);
    EXPECT_EQ(lines.count("premature exit"), 1u);
}

}  // namespace
