// Screen content for the benchmarks, in a process of its own so that its CPU
// is never counted on either side of a comparison. Paints the display named
// by DISPLAY until it is killed:
//   static   a full-screen picture drawn once
//   object   the same picture, with a 96x96 square crossing it (60 Hz)
//   repaint  every pixel changes every frame (expanding zone-plate rings, 60 fps)
//   scroll   a colour-bar picture scrolling sideways by 8 pixels a frame (60 fps)
//
// Usage: torvex_bench_painter static|object|repaint|scroll

#include <gst/gst.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Vertical bars of eight colours with a horizontal gradient band: content the
// encoder has to spend bits on, but which never changes by itself.
void draw_picture(Display* d, Drawable root, GC gc, int w, int h) {
    static const unsigned long bars[] = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000,
                                         0xc000c0, 0xc00000, 0x0000c0, 0x101010};
    for (int i = 0; i < 8; ++i) {
        XSetForeground(d, gc, bars[i]);
        XFillRectangle(d, root, gc, i * w / 8, 0, static_cast<unsigned>(w / 8 + 1), static_cast<unsigned>(h * 2 / 3));
    }
    for (int x = 0; x < w; x += 4) {
        const unsigned long v = static_cast<unsigned long>(x * 255 / w);
        XSetForeground(d, gc, (v << 16) | ((255 - v) << 8) | (v / 2));
        XFillRectangle(d, root, gc, x, h * 2 / 3, 4, static_cast<unsigned>(h - h * 2 / 3));
    }
}

int paint_with_x(bool moving) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "painter: cannot open the display\n");
        return 1;
    }
    const int scr = DefaultScreen(d);
    const Window root = RootWindow(d, scr);
    const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // The picture is kept in a pixmap too, to restore what the square uncovers.
    const Pixmap picture = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                         static_cast<unsigned>(DefaultDepth(d, scr)));
    draw_picture(d, picture, gc, w, h);
    XCopyArea(d, picture, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
    XSync(d, False);
    if (!moving) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // The square bounces inside the picture; the area it leaves is copied back
    // from the pixmap, so only two small rectangles change a frame.
    constexpr int kSide = 96;
    int x = 100, y = 100, dx = 7, dy = 5;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        XCopyArea(d, picture, root, gc, x, y, kSide, kSide, x, y);
        x += dx;
        y += dy;
        if (x < 0 || x + kSide > w) dx = -dx, x += 2 * dx;
        if (y < 0 || y + kSide > h) dy = -dy, y += 2 * dy;
        XSetForeground(d, gc, 0xffe000);
        XFillRectangle(d, root, gc, x, y, kSide, kSide);
        XSync(d, False);
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
}

int paint_with_gst(const std::string& pattern, int w, int h) {
    const std::string desc = "videotestsrc is-live=true " + pattern + " ! video/x-raw,format=BGRx,width=" +
                             std::to_string(w) + ",height=" + std::to_string(h) +
                             ",framerate=60/1 ! ximagesink sync=true force-aspect-ratio=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (err) {
        std::fprintf(stderr, "painter: %s\n", err->message);
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        std::fprintf(stderr, "painter: %s\n", e->message);
        g_error_free(e);
    }
    return 1;  // it only ends on a failure
}

}  // namespace

int main(int argc, char** argv) {
    const std::string content = argc > 1 ? argv[1] : "";
    if (content == "static") return paint_with_x(false);
    if (content == "object") return paint_with_x(true);
    if (content != "repaint" && content != "scroll") {
        std::fprintf(stderr, "usage: %s static|object|repaint|scroll\n", argv[0]);
        return 2;
    }
    gst_init(&argc, &argv);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "painter: cannot open the display\n");
        return 1;
    }
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    return paint_with_gst(content == "repaint" ? "pattern=zone-plate kx2=20 ky2=20 kt=1" : "pattern=smpte horizontal-speed=8", w, h);
}
