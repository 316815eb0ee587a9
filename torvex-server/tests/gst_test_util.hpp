#pragma once
// Helpers for the GStreamer tests: one-time init, pipelines from a description,
// samples pulled from an appsink, bus errors, and root-window drawing.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_server/x11_capture/screen_source.hpp"
#include "torvex_test_support/x_server.hpp"

namespace torvex_test {

inline void gst_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        torvex_server::x11_capture::register_x11_screen_src();
        // Frees GStreamer's process-wide state, so leak checks see only ours.
        std::atexit([] { gst_deinit(); });
    });
}

// One bus error: its domain/code and the debug text.
struct BusError {
    GQuark domain = 0;
    int code = 0;
    std::string message;
    std::string debug;
};

inline std::optional<BusError> take_error(GstBus* bus, std::chrono::milliseconds wait) {
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(wait.count()) * GST_MSECOND,
                                                 GST_MESSAGE_ERROR);
    if (!msg) return std::nullopt;
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    BusError out{err->domain, err->code, err->message ? err->message : "", dbg ? dbg : ""};
    g_error_free(err);
    g_free(dbg);
    gst_message_unref(msg);
    return out;
}

// A pipeline from a gst-launch description, torn down when dropped.
class Pipeline {
public:
    explicit Pipeline(const std::string& description) {
        gst_setup();
        GError* err = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &err);
        if (err) {
            std::string m = err->message;
            g_error_free(err);
            throw std::runtime_error("pipeline does not parse: " + m);
        }
        bus_ = gst_element_get_bus(pipeline_);
    }
    ~Pipeline() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(bus_);
        gst_object_unref(pipeline_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* get() const { return pipeline_; }
    GstBus* bus() const { return bus_; }
    GstElement* element(const char* name) const {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
        if (e) gst_object_unref(e);  // the pipeline keeps it
        return e;
    }
    GstStateChangeReturn play() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING); }

    // The next sample of the appsink "sink", or nullptr after `wait`.
    GstSample* pull(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        return gst_app_sink_try_pull_sample(GST_APP_SINK(element("sink")),
                                            static_cast<GstClockTime>(wait.count()) * GST_MSECOND);
    }

private:
    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
};

struct SampleDeleter {
    void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using Sample = std::unique_ptr<GstSample, SampleDeleter>;

inline std::pair<int, int> sample_size(GstSample* s) {
    const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    int w = 0, h = 0;
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    return {w, h};
}

inline std::string sample_format(GstSample* s) {
    const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    const char* f = gst_structure_get_string(st, "format");
    return f ? f : "";
}

// A deterministic test picture: the BGRx pixel of root position (x, y).
inline std::uint32_t pattern_pixel(int x, int y) {
    const std::uint32_t b = static_cast<std::uint32_t>(x * 7 + y * 13) & 0xff;
    const std::uint32_t g = static_cast<std::uint32_t>(x ^ y) & 0xff;
    const std::uint32_t r = static_cast<std::uint32_t>(y * 3 + (x >> 8) * 50) & 0xff;
    return (r << 16) | (g << 8) | b;
}

// Paints pattern_pixel over the whole root window of `display`.
inline void paint_pattern(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    const int scr = DefaultScreen(d);
    const int w = DisplayWidth(d, scr);
    const int h = DisplayHeight(d, scr);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = pattern_pixel(x, y);
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), w, h, 32, w * 4);
    GC gc = XCreateGC(d, RootWindow(d, scr), 0, nullptr);
    XPutImage(d, RootWindow(d, scr), gc, img, 0, 0, 0, 0, w, h);
    XSync(d, False);
    XFreeGC(d, gc);
    img->data = nullptr;  // owned by `pixels`
    XDestroyImage(img);
    XCloseDisplay(d);
}

// Counts mismatches of a BGRx frame against the pattern at root offset (ox, oy).
inline int pattern_mismatches(GstSample* s, int ox, int oy) {
    auto [w, h] = sample_size(s);
    GstBuffer* buf = gst_sample_get_buffer(s);
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return -1;
    int bad = 0;
    const auto* px = reinterpret_cast<const std::uint32_t*>(map.data);
    if (map.size != static_cast<gsize>(w) * h * 4) bad = -1;
    for (int y = 0; bad >= 0 && y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((px[static_cast<std::size_t>(y) * w + x] & 0xffffff) != pattern_pixel(x + ox, y + oy)) ++bad;
    gst_buffer_unmap(buf, &map);
    return bad;
}

// Collects the screen source's GStreamer log lines (category torvexx11src).
class SourceLog {
public:
    SourceLog() {
        gst_setup();
        gst_debug_set_threshold_for_name("torvexx11src", GST_LEVEL_DEBUG);
        gst_debug_add_log_function(&SourceLog::on_log, this, nullptr);
    }
    ~SourceLog() { gst_debug_remove_log_function_by_data(this); }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

private:
    static void on_log(GstDebugCategory* cat, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                       GstDebugMessage* message, gpointer data) {
        if (std::string(gst_debug_category_get_name(cat)) != "torvexx11src") return;
        auto* self = static_cast<SourceLog*>(data);
        std::lock_guard lock(self->mu_);
        self->text_ += gst_debug_level_get_name(level);
        self->text_ += " ";
        self->text_ += gst_debug_message_get(message);
        self->text_ += "\n";
    }
    std::mutex mu_;
    std::string text_;
};

}  // namespace torvex_test
