// Capture benchmark: ONE screen source per process, named on the command
// line, on its own Xvfb at 1920x1080 whose content a separate painter process
// draws (bench/run.sh alternates the sources between rounds and compares them).
//
// Sources: torvex (the host's torvexx11screensrc) and ximagesrc
// (use-damage=false show-pointer=false), each into fakesink sync=false.
//
// Modes:
//   cost  the source runs unpaced (a frame rate far above what it can
//         deliver), so buffers leave its pad back to back: the gaps between
//         consecutive buffers are the per-frame capture cost (median, p99).
//   cpu   the source runs paced at --fps: frames delivered, the delay from
//         the capture timestamp (PTS + base time) to the buffer leaving the
//         source pad, and CPU in % of one core of this process and of the X
//         server (the copy into shared memory happens there), the painter's
//         reported apart.
//
// Usage: torvex_capture_bench --source torvex|ximagesrc --mode cost|cpu
//          [--content static|object|repaint|scroll] [--seconds 3] [--fps 60]
//          [--painter-cpus LIST]
// The last output line starts with "RESULT" and holds every figure as key=value.

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_common.hpp"
#include "torvex_server/x11_capture/screen_source.hpp"
#include "torvex_testenv/x_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "torvex_capture_bench --source torvex|ximagesrc --mode cost|cpu [--content static|object|repaint|scroll] "
    "[--seconds S] [--fps N] [--painter-cpus LIST]";

struct Arrivals {
    std::mutex mu;
    bool window = false;
    GstClock* clock = nullptr;
    GstClockTime base = 0;
    std::vector<Clock::time_point> times;
    std::vector<double> from_capture_ms;
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* a = static_cast<Arrivals*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto now = Clock::now();
    std::lock_guard lock(a->mu);
    if (!a->window) return GST_PAD_PROBE_OK;
    a->times.push_back(now);
    if (a->clock && GST_BUFFER_PTS_IS_VALID(b))
        a->from_capture_ms.push_back(
            static_cast<double>(GST_CLOCK_DIFF(a->base + GST_BUFFER_PTS(b), gst_clock_get_time(a->clock))) / 1e6);
    return GST_PAD_PROBE_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const torvex_bench::Args args(argc, argv, kUsage);
    const std::string source = args.get("source", ""), mode = args.get("mode", "");
    const std::string content = args.get("content", "scroll");
    const double seconds = args.number("seconds", 3);
    const int fps = static_cast<int>(args.number("fps", 60));
    std::string element;
    if (source == "torvex") element = "torvexx11screensrc";
    else if (source == "ximagesrc") element = "ximagesrc use-damage=false show-pointer=false";
    else args.fail("unknown source " + source);
    if (mode != "cost" && mode != "cpu") args.fail("unknown mode " + mode);
    if (std::find(torvex_bench::contents().begin(), torvex_bench::contents().end(), content) ==
        torvex_bench::contents().end())
        args.fail("unknown content " + content);

    gst_init(nullptr, nullptr);
    torvex_server::x11_capture::register_x11_screen_src();
    torvex_testenv::Xvfb xvfb(torvex_testenv::XvfbOptions{1920, 1080, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto painter = torvex_bench::start_painter(content, xvfb.display(), args.get("painter-cpus", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the painter's first picture

    const int rate = mode == "cost" ? 100000 : fps;
    const std::string desc =
        element + " name=src ! video/x-raw,framerate=" + std::to_string(rate) + "/1 ! fakesink sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline || err) args.fail("cannot build " + desc + ": " + (err ? err->message : "?"));
    Arrivals arrivals;
    {
        GstElement* s = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstPad* pad = gst_element_get_static_pad(s, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &arrivals, nullptr);
        gst_object_unref(pad);
        gst_object_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // negotiation, first segment
    {
        std::lock_guard lock(arrivals.mu);
        arrivals.clock = gst_element_get_clock(pipeline);
        arrivals.base = gst_element_get_base_time(pipeline);
    }
    const pid_t painter_pid = painter.pid();
    const double self0 = torvex_bench::self_cpu_seconds(), x0 = torvex_bench::process_cpu_seconds(xvfb.pid()),
                 paint0 = torvex_bench::process_cpu_seconds(painter_pid);
    const auto t0 = Clock::now();
    {
        std::lock_guard lock(arrivals.mu);
        arrivals.window = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard lock(arrivals.mu);
        arrivals.window = false;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self1 = torvex_bench::self_cpu_seconds(), x1 = torvex_bench::process_cpu_seconds(xvfb.pid()),
                 paint1 = torvex_bench::process_cpu_seconds(painter_pid);

    bool failed = false;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        std::fprintf(stderr, "%s failed: %s\n", source.c_str(), e->message);
        g_error_free(e);
        gst_message_unref(m);
        failed = true;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    std::lock_guard lock(arrivals.mu);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(arrivals.times[i] - arrivals.times[i - 1]).count());
    const double got_fps = static_cast<double>(arrivals.times.size()) / wall;
    const double self_pct = 100 * (self1 - self0) / wall, x_pct = 100 * (x1 - x0) / wall,
                 paint_pct = 100 * (paint1 - paint0) / wall;
    const double gap_median = torvex_bench::percentile(gaps, 0.5), gap_p99 = torvex_bench::percentile(gaps, 0.99);
    const double cap_median = torvex_bench::percentile(arrivals.from_capture_ms, 0.5),
                 cap_p99 = torvex_bench::percentile(arrivals.from_capture_ms, 0.99);

    std::printf("%s, mode %s, content %s, 1920x1080 BGRx, %.1f s window%s\n", source.c_str(), mode.c_str(),
                content.c_str(), wall, failed ? " (FAILED)" : "");
    if (mode == "cost") {
        std::printf("  cost per frame (gap between back-to-back buffers): median %.3f ms  p99 %.3f ms  (%.1f fps)\n",
                    gap_median, gap_p99, got_fps);
    } else {
        std::printf("  %.1f of %d fps; capture timestamp -> source pad: median %.3f ms  p99 %.3f ms\n", got_fps, fps,
                    cap_median, cap_p99);
    }
    std::printf("  CPU %% of one core: process %.1f + X server %.1f = %.1f; painter %.1f (apart)\n", self_pct, x_pct,
                self_pct + x_pct, paint_pct);
    std::printf("RESULT source=%s mode=%s content=%s fps=%d window_s=%.2f failed=%d frames=%zu got_fps=%.2f "
                "gap_median=%.4f gap_p99=%.4f cap_median=%.4f cap_p99=%.4f cpu_process=%.2f cpu_x=%.2f "
                "cpu_total=%.2f cpu_painter=%.2f\n",
                source.c_str(), mode.c_str(), content.c_str(), rate, wall, failed ? 1 : 0, arrivals.times.size(),
                got_fps, gap_median, gap_p99, cap_median, cap_p99, self_pct, x_pct, self_pct + x_pct, paint_pct);
    std::fflush(stdout);
    if (arrivals.clock) gst_object_unref(arrivals.clock);
    return failed ? 1 : 0;
}
