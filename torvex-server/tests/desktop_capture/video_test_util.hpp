#pragma once
// Helpers for the encoding tests: a log capture, an X screen that keeps
// changing (so encoders have something to spend bits on), frames collected
// from frame_broadcast, and a decoder that turns them back into pictures.

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "gst_test_util.hpp"
#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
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

// The frames from the last keyframe on: an encoder restarted with its
// pipeline begins with one, and these presets make no others this soon.
inline std::vector<dc::EncodedVideoFrame> since_last_keyframe(std::vector<dc::EncodedVideoFrame> frames) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].keyframe) start = i;
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(start));
    return frames;
}

// Whether an access unit looks like a codec's (1 H.264 byte stream with its
// start code, 2 AV1 starting with a temporal delimiter, 3 VP9 frame marker).
inline bool is_codec(const dc::EncodedVideoFrame& f, std::uint32_t codec) {
    const auto& d = *f.data;
    if (d.size() < 4) return false;
    const auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<std::uint8_t>(d[i])); };
    switch (codec) {
        case 1: return b(0) == 0 && b(1) == 0 && (b(2) == 1 || (b(2) == 0 && b(3) == 1));
        case 2: return b(0) == 0x12 && b(1) == 0;
        default: return (b(0) >> 6) == 2;
    }
}

// The frames from the first one of `codec` on: after a codec switch, frames
// the old encoder still had on their way come first.
inline std::vector<dc::EncodedVideoFrame> of_codec(std::vector<dc::EncodedVideoFrame> frames, std::uint32_t codec) {
    const auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return is_codec(f, codec); });
    frames.erase(frames.begin(), first);
    return frames;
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

struct Rgb {
    int r = 0, g = 0, b = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Each channel within `tolerance`.
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 40) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A decoded picture in RGBx.
struct Picture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> rgbx;

    // The mean colour of the 7x7 block around (x, y).
    Rgb at(int x, int y) const {
        long r = 0, g = 0, b = 0, n = 0;
        for (int yy = std::max(0, y - 3); yy <= std::min(height - 1, y + 3); ++yy)
            for (int xx = std::max(0, x - 3); xx <= std::min(width - 1, x + 3); ++xx) {
                const std::uint8_t* p = &rgbx[static_cast<std::size_t>(yy) * stride + static_cast<std::size_t>(xx) * 4];
                r += p[0], g += p[1], b += p[2], ++n;
            }
        if (n == 0) return {};
        return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
    }
};

// Decodes frames of a codec (1 H.264, 2 AV1, 3 VP9); the last picture, or an
// empty one when nothing decodes.
inline Picture decode_last(std::uint32_t codec, const std::vector<dc::EncodedVideoFrame>& frames) {
    const char* chain = codec == 1   ? "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264"
                        : codec == 2 ? "caps=video/x-av1,stream-format=obu-stream,alignment=tu ! av1parse ! av1dec"
                                     : "caps=video/x-vp9 ! vp9parse ! vp9dec";
    Pipeline p(std::string("appsrc name=src format=time ") + chain +
               " ! videoconvert ! video/x-raw,format=RGBx ! appsink name=sink sync=false max-buffers=0");
    Picture out;
    if (p.play() == GST_STATE_CHANGE_FAILURE) return out;
    GstAppSrc* src = GST_APP_SRC(p.element("src"));
    for (const auto& f : frames) {
        GstBuffer* b = gst_buffer_new_memdup(f.data->data(), f.data->size());
        GST_BUFFER_PTS(b) = f.pts;
        gst_app_src_push_buffer(src, b);
    }
    gst_app_src_end_of_stream(src);
    for (;;) {
        Sample s(p.pull(std::chrono::seconds(20)));
        if (!s) break;
        GstVideoInfo info;
        if (!gst_video_info_from_caps(&info, gst_sample_get_caps(s.get()))) break;
        GstBuffer* buf = gst_sample_get_buffer(s.get());
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_READ)) break;
        out.width = GST_VIDEO_INFO_WIDTH(&info);
        out.height = GST_VIDEO_INFO_HEIGHT(&info);
        out.stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        out.rgbx.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buf, &map);
    }
    return out;
}

// Four solid colours, one per quadrant of the screen: top left, top right,
// bottom left, bottom right.
using Quadrants = std::array<Rgb, 4>;
inline constexpr Quadrants kQuadrantsA{{{220, 30, 30}, {30, 200, 60}, {40, 60, 220}, {230, 220, 40}}};
inline constexpr Quadrants kQuadrantsB{{{240, 240, 240}, {200, 40, 200}, {20, 20, 20}, {40, 200, 200}}};

// Paints the root as a grid of `columns` solid cells a row, row by row,
// one colour a cell (the last cells reach the root's edges).
inline void paint_grid(const std::string& display, const Rgb* colours, int count, int columns) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    const int scr = DefaultScreen(d);
    const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
    const int rows = (count + columns - 1) / columns;
    GC gc = XCreateGC(d, RootWindow(d, scr), 0, nullptr);
    for (int i = 0; i < count; ++i) {
        const Rgb& c = colours[i];
        const int x0 = (i % columns) * w / columns, x1 = (i % columns + 1) * w / columns;
        const int y0 = (i / columns) * h / rows, y1 = (i / columns + 1) * h / rows;
        XSetForeground(d, gc, static_cast<unsigned long>((c.r << 16) | (c.g << 8) | c.b));
        XFillRectangle(d, RootWindow(d, scr), gc, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    }
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

inline void paint_quadrants(const std::string& display, const Quadrants& colours) {
    paint_grid(display, colours.data(), 4, 2);
}

// The colours of the four quadrants' centres of a picture.
inline Quadrants quadrant_colours(const Picture& p) {
    Quadrants out{};
    for (int q = 0; q < 4; ++q)
        out[static_cast<std::size_t>(q)] = p.at((q % 2) * p.width / 2 + p.width / 4, (q / 2) * p.height / 2 + p.height / 4);
    return out;
}

// Frames per second by their time stamps; 0 with fewer than two frames.
// The paced rate, from the median interval between time stamps: a loaded
// machine makes the source miss a slot now and then, which a mean over the
// whole run would count against the pacing.
inline double frame_rate(const std::vector<dc::EncodedVideoFrame>& frames) {
    if (frames.size() < 2 || frames.back().pts <= frames.front().pts) return 0.0;
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i].pts > frames[i - 1].pts) gaps.push_back(frames[i].pts - frames[i - 1].pts);
    if (gaps.empty()) return 0.0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return 1e9 / static_cast<double>(gaps[gaps.size() / 2]);
}

// Takes an element factory out of the registry for the life of the object,
// as on a host without that plug-in.
class HiddenFactory {
public:
    explicit HiddenFactory(const char* name)
        : feature_(gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY)) {
        if (feature_) gst_registry_remove_feature(gst_registry_get(), feature_);
    }
    ~HiddenFactory() {
        if (!feature_) return;
        gst_registry_add_feature(gst_registry_get(), feature_);
        gst_object_unref(feature_);
    }
    HiddenFactory(const HiddenFactory&) = delete;
    HiddenFactory& operator=(const HiddenFactory&) = delete;
    bool hidden() const { return feature_ != nullptr; }

private:
    GstPluginFeature* feature_;
};

// The first encoder kind whose factory this installation lacks.
inline std::optional<dc::VideoEncoderKind> absent_encoder_kind() {
    for (auto k : {dc::VideoEncoderKind::Vah264, dc::VideoEncoderKind::Vah264lp, dc::VideoEncoderKind::Mfh264,
                   dc::VideoEncoderKind::VtencH264, dc::VideoEncoderKind::Nvh264}) {
        GstElementFactory* f = gst_element_factory_find(dc::kind_info(k).factory);
        if (!f) return k;
        gst_object_unref(f);
    }
    return std::nullopt;
}

}  // namespace torvex_test
