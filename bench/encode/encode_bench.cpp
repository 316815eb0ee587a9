// Encoding benchmark: for every encoder this installation offers, the host's
// desktop pipeline at 1920x1080 and 30 fps against the same encoder behind
// GStreamer's stock `ximagesrc ! videoconvert`, in one run under one Xvfb
// whose screen keeps changing. Per pipeline: capture-to-encoded latency
// (a buffer leaving the source pad to its encoded access unit reaching the
// appsink, median and p99), frames dropped on the way, CPU cores used (this
// process plus the X server) and encoded bytes per second.
//
// Usage: torvex_encode_bench [seconds per pipeline, default 60]

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/x_server.hpp"

#include <X11/Xlib.h>
#undef None
#undef Status

namespace dc = torvex_server::desktop_capture;
using Clock = std::chrono::steady_clock;

namespace {

// Moving content: 60 rectangles of 120x120 repainted every ~16 ms.
class Painter {
public:
    explicit Painter(std::string display) : thread_([this, display] { run(display); }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        const int scr = DefaultScreen(d);
        GC gc = XCreateGC(d, RootWindow(d, scr), 0, nullptr);
        std::mt19937 rng(1);
        while (!stop_) {
            for (int i = 0; i < 60; ++i) {
                XSetForeground(d, gc, rng() & 0xffffff);
                XFillRectangle(d, RootWindow(d, scr), gc, static_cast<int>(rng() % 1800),
                               static_cast<int>(rng() % 960), 120, 120);
            }
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double child_cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string cur;
    for (char c : s.substr(p + 2)) {
        if (c == ' ') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

struct Probe {
    std::mutex mu;
    std::map<GstClockTime, Clock::time_point> captured;  // pts -> when it left the source
    std::vector<double> latencies_ms;
    std::uint64_t frames_in = 0, frames_out = 0, bytes = 0;
    bool measuring = false;
};

GstPadProbeReturn on_source(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* p = static_cast<Probe*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(p->mu);
    if (!p->measuring) return GST_PAD_PROBE_OK;
    ++p->frames_in;
    p->captured[GST_BUFFER_PTS(b)] = Clock::now();
    return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* p = static_cast<Probe*>(data);
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_OK;
    const auto now = Clock::now();
    GstBuffer* b = gst_sample_get_buffer(s);
    {
        std::lock_guard lock(p->mu);
        if (p->measuring) {
            auto it = p->captured.find(GST_BUFFER_PTS(b));
            if (it != p->captured.end()) {
                ++p->frames_out;
                p->bytes += gst_buffer_get_size(b);
                p->latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                p->captured.erase(p->captured.begin(), std::next(it));
            }
        }
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
}

struct Figures {
    double median_ms = 0, p99_ms = 0, cores = 0, bytes_per_s = 0, fps = 0;
    std::uint64_t in = 0, dropped = 0;
};

Figures measure(GstElement* pipeline, GstElement* source, GstElement* sink, double seconds, pid_t xvfb) {
    Probe probe;
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_source, &probe, nullptr);
    gst_object_unref(pad);
    GstAppSinkCallbacks cb{};
    cb.new_sample = &on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &probe, nullptr);
    if (GST_STATE(pipeline) != GST_STATE_PLAYING) gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up
    const double cpu0 = process_cpu_s() + child_cpu_s(xvfb);
    const auto t0 = Clock::now();
    {
        std::lock_guard lock(probe.mu);
        probe.measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard lock(probe.mu);
        probe.measuring = false;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = process_cpu_s() + child_cpu_s(xvfb);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Figures f;
    std::lock_guard lock(probe.mu);
    auto& l = probe.latencies_ms;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        f.median_ms = l[l.size() / 2];
        f.p99_ms = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    }
    f.in = probe.frames_in;
    f.dropped = probe.frames_in > probe.frames_out ? probe.frames_in - probe.frames_out : 0;
    f.cores = (cpu1 - cpu0) / wall;
    f.bytes_per_s = static_cast<double>(probe.bytes) / wall;
    f.fps = static_cast<double>(probe.frames_out) / wall;
    return f;
}

void print(const char* what, const char* encoder, const Figures& f) {
    std::printf("%-8s %-12s latency median %6.1f ms  p99 %6.1f ms  captured %5llu  dropped %4llu  %5.1f fps  "
                "cores %.2f  %8.0f B/s (%.0f kbit/s)\n",
                what, encoder, f.median_ms, f.p99_ms, static_cast<unsigned long long>(f.in),
                static_cast<unsigned long long>(f.dropped), f.fps, f.cores, f.bytes_per_s, f.bytes_per_s * 8 / 1000);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(torvex_base::log::Level::warn);
    torvex_testenv::Xvfb xvfb({1920, 1080, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Painter painter(xvfb.display());

    torvex_desktop::linux::DisplayGeometry g;
    g.output_width = g.native_width = 1920;
    g.output_height = g.native_height = 1080;
    for (const auto& conf : dc::encoder_candidates()) {
        const auto& info = dc::kind_info(*dc::encoder_kind(conf));
        std::printf("== %s at its preset %u kbit/s, %.0f s per pipeline\n", info.factory, conf.bitrate, seconds);
        {
            auto built = dc::build_video_pipeline(conf, g, 30, {}, true, false);
            if (!built) {
                std::printf("torvex pipeline failed: %s\n", built.error().to_string().c_str());
                continue;
            }
            dc::ElementRef src = dc::child(built->pipeline(), dc::kVideoSource);
            print("torvex", info.factory, measure(built->pipeline(), src.get(), built->sink(), seconds, xvfb.pid()));
        }
        {
            const std::string raw = fmt::format(
                "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
                "video/x-raw,format={} ! queue name=q max-size-buffers=2 max-size-time=0 max-size-bytes=0 "
                "leaky=downstream",
                info.raw_format);
            GError* err = nullptr;
            GstElement* pipeline = gst_parse_launch(raw.c_str(), &err);
            if (err) {
                std::printf("stock pipeline does not parse: %s\n", err->message);
                g_error_free(err);
                continue;
            }
            auto enc = dc::make_video_encoder(conf, conf.bitrate);
            auto parser = dc::make_video_parser(info.codec);
            GstElement* sink = gst_element_factory_make("appsink", "sink");
            g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
            gst_bin_add_many(GST_BIN(pipeline), enc->get(), parser->get(), sink, nullptr);
            GstElement* q = gst_bin_get_by_name(GST_BIN(pipeline), "q");
            gst_element_link_many(q, enc->get(), parser->get(), sink, nullptr);
            gst_object_unref(q);
            GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
            print("stock", info.factory, measure(pipeline, src, sink, seconds, xvfb.pid()));
            gst_object_unref(src);
            gst_object_unref(pipeline);
        }
    }
    return 0;
}
