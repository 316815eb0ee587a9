#pragma once
// Helpers for the encoding tests: a log capture, an X screen that keeps
// changing (so encoders have something to spend bits on), frames collected
// from frame_broadcast, and a decoder that turns them back into pictures.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "gst_test_util.hpp"
#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"

namespace torvex_test {

namespace dc = torvex_server::desktop_capture;

// Collects log records for the life of the object.
class LogCapture {
public:
    LogCapture() : text_(std::make_shared<std::string>()) {
        torvex_base::log::capture_for_tests(text_);
        torvex_base::log::set_level(torvex_base::log::Level::debug);
    }
    ~LogCapture() { torvex_base::log::reset_sinks(); }
    std::string text() const {
        torvex_base::log::flush_all();
        return *text_;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    std::size_t count(const std::string& s) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    std::shared_ptr<std::string> text_;
};

// Paints random noise (or, with `noise` false, random rectangles) over the
// root window about every 15 ms until dropped.
class ScreenPainter {
public:
    explicit ScreenPainter(std::string display, bool noise = true)
        : thread_([this, display = std::move(display), noise] { run(display, noise); }) {}
    ~ScreenPainter() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(const std::string& display, bool noise) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        const int scr = DefaultScreen(d);
        const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
        GC gc = XCreateGC(d, RootWindow(d, scr), 0, nullptr);
        std::mt19937 rng(7);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
        while (!stop_) {
            if (noise) {
                for (auto& p : pixels) p = rng() & 0xffffff;
                XImage* img = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0,
                                           reinterpret_cast<char*>(pixels.data()), w, h, 32, w * 4);
                XPutImage(d, RootWindow(d, scr), gc, img, 0, 0, 0, 0, w, h);
                img->data = nullptr;
                XDestroyImage(img);
            } else {
                XSetForeground(d, gc, rng() & 0xffffff);
                XFillRectangle(d, RootWindow(d, scr), gc, static_cast<int>(rng() % w), static_cast<int>(rng() % h),
                               40, 40);
            }
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frames from a broadcast receiver, polled until `n` arrived or `wait` passed.
inline std::vector<dc::EncodedVideoFrame> collect(torvex_base::rt::BroadcastReceiver<dc::EncodedVideoFrame>& rx,
                                                  std::size_t n, std::chrono::milliseconds wait) {
    std::vector<dc::EncodedVideoFrame> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
        auto r = rx.try_recv();
        if (r) {
            out.push_back(std::move(*r));
        } else if (!r.error().lagged()) {
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return out;
}

// Everything that arrives within `wait`.
inline std::vector<dc::EncodedVideoFrame> collect_for(torvex_base::rt::BroadcastReceiver<dc::EncodedVideoFrame>& rx,
                                                      std::chrono::milliseconds wait) {
    return collect(rx, static_cast<std::size_t>(-1), wait);
}

inline std::size_t bytes_of(const std::vector<dc::EncodedVideoFrame>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.data->size();
    return n;
}

// Decodes frames of a codec (1 H.264, 2 AV1, 3 VP9) with GStreamer's own
// decoders; the size of the first decoded picture, or (0, 0).
inline std::pair<int, int> decoded_size(std::uint32_t codec, const std::vector<dc::EncodedVideoFrame>& frames) {
    const char* chain = codec == 1   ? "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264"
                        : codec == 2 ? "caps=video/x-av1,stream-format=obu-stream,alignment=tu ! av1parse ! av1dec"
                                     : "caps=video/x-vp9 ! vp9parse ! vp9dec";
    Pipeline p(std::string("appsrc name=src format=time ") + chain + " ! videoconvert ! appsink name=sink sync=false");
    if (p.play() == GST_STATE_CHANGE_FAILURE) return {0, 0};
    GstAppSrc* src = GST_APP_SRC(p.element("src"));
    for (const auto& f : frames) {
        GstBuffer* b = gst_buffer_new_memdup(f.data->data(), f.data->size());
        GST_BUFFER_PTS(b) = f.pts;
        gst_app_src_push_buffer(src, b);
    }
    gst_app_src_end_of_stream(src);
    Sample s(p.pull(std::chrono::seconds(20)));
    if (!s) return {0, 0};
    return sample_size(s.get());
}

}  // namespace torvex_test
