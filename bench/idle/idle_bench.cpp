// What the desktop capture costs while nobody watches: the capture service as
// the host runs it (first encoder candidate that starts, at its frame-rate
// ceiling), with a viewer count of 0 from the start, on a 1920x1080 Xvfb of
// its own showing a still picture. After a warm-up it measures, over the
// window, the CPU of this process and of the X server (utime + stime from
// /proc/<pid>/stat) and counts the buffers that leave the screen source.
//
// Usage: torvex_idle_bench [--seconds 30] [--warmup 3]
// Prints one line: seconds=… grabs=… cpu_process=… cpu_x=… cpu_total=… (CPU
// in % of one core).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../common/bench_common.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_testenv/x_server.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace rt = torvex_base::rt;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const torvex_bench::Args args(argc, argv, "torvex_idle_bench [--seconds S] [--warmup S]");
    const double seconds = args.number("seconds", 30);
    const double warmup = args.number("warmup", 3);

    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(torvex_base::log::Level::warn);
    torvex_testenv::Xvfb xvfb({kWidth, kHeight, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // A still picture: what an unattended desktop mostly shows.
    auto painter = torvex_bench::start_painter("static", xvfb.display(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));

    rt::Runtime runtime;
    runtime.start();
    rt::CancellationToken scope;
    auto frames = rt::broadcast<dc::EncodedVideoFrame>(8);
    auto viewers = rt::watch<std::uint64_t>(0);
    dc::CommandChannel commands(8);
    torvex_display::linux::DisplayGeometry g;
    g.output_width = g.native_width = kWidth;
    g.output_height = g.native_height = kHeight;
    auto [geometry_tx, geometry_rx] = rt::watch(g);
    auto grabs = std::make_shared<std::atomic<std::uint64_t>>(0);
    dc::SourcePadAttach count = [grabs](GstPad* pad) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, grabs.get(), nullptr);
    };
    dc::DesktopCaptureContext ctx{frames.first, commands, count, viewers.second, commands, nullptr,
                                  std::move(geometry_rx), false};
    auto capture = rt::spawn(runtime.executor(), dc::run_desktop_capture(std::move(ctx), scope.child()));

    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const std::uint64_t grabs0 = grabs->load();
    const double self0 = torvex_bench::self_cpu_seconds(), x0 = torvex_bench::process_cpu_seconds(xvfb.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self1 = torvex_bench::self_cpu_seconds(), x1 = torvex_bench::process_cpu_seconds(xvfb.pid());
    const std::uint64_t grabs1 = grabs->load();

    scope.cancel();
    (void)capture.blocking_join();
    runtime.stop();

    const double cpu_process = 100.0 * (self1 - self0) / wall;
    const double cpu_x = 100.0 * (x1 - x0) / wall;
    std::printf("seconds=%.1f grabs=%llu grabs_per_s=%.2f cpu_process=%.3f cpu_x=%.3f cpu_total=%.3f\n", wall,
                static_cast<unsigned long long>(grabs1 - grabs0), static_cast<double>(grabs1 - grabs0) / wall,
                cpu_process, cpu_x, cpu_process + cpu_x);
    return 0;
}
