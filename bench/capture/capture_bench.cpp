// Capture benchmark: the screen source against GStreamer's ximagesrc
// (use-damage=false) on one Xvfb at 1920x1080, in one run.
//
// 1. Cost per frame: each source runs unpaced (a frame rate far above what it
//    can deliver), so consecutive buffers are back-to-back captures; the gaps
//    between them at the source pad are the per-frame cost.
// 2. CPU share at 30 and 60 fps: each source runs paced for a few seconds; the
//    CPU time of this process and of the Xvfb process (the copy into shared
//    memory happens in the server) over the wall time.
//
// Usage: torvex_capture_bench [seconds per paced run, default 5]

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "torvex_server/x11_capture/screen_source.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/x_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
    std::string label;
    std::string description;  // gst-launch form of the source element
};

// CPU seconds of another process, from /proc/<pid>/stat (utime + stime).
double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> times;
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* a = static_cast<Arrivals*>(data);
    std::lock_guard lock(a->mu);
    a->times.push_back(Clock::now());
    return GST_PAD_PROBE_OK;
}

struct Run {
    std::vector<double> gaps_ms;
    double seconds = 0;
    std::size_t frames = 0;
    double self_cpu = 0;
    double server_cpu = 0;
    bool failed = false;
};

Run run(const Source& src, int fps, double seconds, pid_t server) {
    const std::string desc = src.description + " name=src ! video/x-raw,framerate=" + std::to_string(fps) +
                             "/1 ! fakesink sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    Run out;
    if (!pipeline || err) {
        std::fprintf(stderr, "cannot build %s: %s\n", desc.c_str(), err ? err->message : "?");
        if (err) g_error_free(err);
        out.failed = true;
        return out;
    }
    Arrivals arrivals;
    GstElement* s = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstPad* pad = gst_element_get_static_pad(s, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &arrivals, nullptr);
    gst_object_unref(pad);
    gst_object_unref(s);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // warm up: negotiation, first segments
    {
        std::lock_guard lock(arrivals.mu);
        arrivals.times.clear();
    }
    const double cpu0 = self_cpu_seconds();
    const double srv0 = process_cpu_seconds(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto t1 = Clock::now();
    const double cpu1 = self_cpu_seconds();
    const double srv1 = process_cpu_seconds(server);

    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        std::fprintf(stderr, "%s failed: %s\n", src.label.c_str(), e->message);
        g_error_free(e);
        gst_message_unref(m);
        out.failed = true;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    std::lock_guard lock(arrivals.mu);
    for (std::size_t i = 1; i < arrivals.times.size(); ++i) {
        if (arrivals.times[i] > t1) break;
        out.gaps_ms.push_back(std::chrono::duration<double, std::milli>(arrivals.times[i] - arrivals.times[i - 1]).count());
    }
    out.frames = out.gaps_ms.size();
    out.seconds = std::chrono::duration<double>(t1 - t0).count();
    out.self_cpu = cpu1 - cpu0;
    out.server_cpu = srv1 - srv0;
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    gst_init(&argc, &argv);
    torvex_server::x11_capture::register_x11_screen_src();

    torvex_testenv::Xvfb xvfb(torvex_testenv::XvfbOptions{1920, 1080, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    torvex_testenv::run_command({"xsetroot", "-solid", "#3366aa"}, xvfb.env());

    const std::vector<Source> sources = {
        {"torvex", "torvexx11screensrc"},
        {"ximagesrc", "ximagesrc use-damage=false show-pointer=false"},
    };

    std::printf("capture benchmark: 1920x1080 BGRx on Xvfb %s, %u cores\n\n", xvfb.display().c_str(),
                std::thread::hardware_concurrency());

    std::printf("cost per frame (unpaced, %.0f s each)\n", seconds);
    std::printf("%-10s %8s %10s %10s %10s\n", "source", "frames", "fps", "median ms", "p99 ms");
    double median[2] = {0, 0};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Run r = run(sources[i], 100000, seconds, xvfb.pid());
        median[i] = percentile(r.gaps_ms, 0.5);
        std::printf("%-10s %8zu %10.1f %10.3f %10.3f%s\n", sources[i].label.c_str(), r.frames,
                    static_cast<double>(r.frames) / r.seconds, median[i], percentile(r.gaps_ms, 0.99),
                    r.failed ? "  (failed)" : "");
    }
    if (median[1] > 0) std::printf("median cost ratio torvex/ximagesrc: %.2f\n", median[0] / median[1]);

    std::printf("\nCPU share, paced (%.0f s each; %% of one core)\n", seconds);
    std::printf("%-10s %4s %8s %10s %10s %10s\n", "source", "fps", "got fps", "process %", "Xvfb %", "total %");
    for (int fps : {30, 60}) {
        double total[2] = {0, 0};
        for (std::size_t i = 0; i < sources.size(); ++i) {
            Run r = run(sources[i], fps, seconds, xvfb.pid());
            const double self = 100.0 * r.self_cpu / r.seconds;
            const double server = 100.0 * r.server_cpu / r.seconds;
            total[i] = self + server;
            std::printf("%-10s %4d %8.1f %10.1f %10.1f %10.1f%s\n", sources[i].label.c_str(), fps,
                        static_cast<double>(r.frames) / r.seconds, self, server, total[i],
                        r.failed ? "  (failed)" : "");
        }
        if (total[1] > 0) std::printf("total CPU ratio torvex/ximagesrc at %d fps: %.2f\n", fps, total[0] / total[1]);
    }
    return 0;
}
