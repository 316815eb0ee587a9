// Encoding benchmark: ONE pipeline per process, named on the command line, on
// its own Xvfb at 1920x1080 whose content a separate painter process draws
// (bench/run.sh alternates the pipelines between rounds and compares them).
//
// Pipelines:
//   torvex         the host's desktop pipeline (build_video_pipeline), with
//                  the still-frame latch on its source pad as the host has it
//   stock          ximagesrc use-damage=false ! videoconvert n-threads=4
//                  (what the host's pipeline ran before it had a converter
//                  of its own) to the same format and colorimetry as the
//                  host's converter puts out ! the same encoder element,
//                  preset and queue
//   stock-1thread  the same with the converter's default single thread (a
//                  second reference only)
//
// Per run, over a measuring window after a warm-up:
// - latency from the capture timestamp (the buffer's PTS + the pipeline's
//   base time, on the pipeline clock) to the encoded sample at the appsink;
//   and, labelled apart, from the buffer leaving the source pad;
// - frames: slots of the frame rate the source never produced a frame for,
//   frames captured, lost between the source and the encoder, lost in the
//   encoder (its own frame skipping), encoded. The source is stopped with EOS
//   and the pipeline drained before counting, so a frame in flight at the
//   stop is not a loss;
// - CPU in % of one core: this process, the X server, and the painter apart;
// - encoded kbit/s.
//
// Usage: torvex_encode_bench --pipeline torvex|stock|stock-1thread
//          [--content static|object|repaint|scroll] [--encoder FACTORY]
//          [--seconds 5] [--warmup 2] [--fps 30] [--painter-cpus LIST]
// The last output line starts with "RESULT" and holds every figure as key=value.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../common/bench_common.hpp"
#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/still_capture/still_capture.hpp"
#include "torvex_server/x11_capture/yuv_convert.hpp"
#include "torvex_testenv/x_server.hpp"

namespace dc = torvex_server::desktop_capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "torvex_encode_bench --pipeline torvex|stock|stock-1thread [--content static|object|repaint|scroll] "
    "[--encoder FACTORY] [--seconds S] [--warmup S] [--fps N] [--painter-cpus LIST]";

struct Frame {
    Clock::time_point left_source;
    bool reached_encoder = false;
    bool encoded = false;
};

struct Tally {
    std::mutex mu;
    std::condition_variable ended;
    bool eos = false;  // the sink has seen the end of the stream
    bool window = false;  // source buffers are tracked while set
    GstClock* clock = nullptr;
    GstClockTime base = 0;
    std::map<GstClockTime, Frame> frames;  // by PTS
    std::vector<double> from_capture_ms, from_source_pad_ms;
    std::uint64_t bytes = 0, keyframes = 0, untracked_at_sink = 0;
};

GstPadProbeReturn at_source(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<Tally*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto now = Clock::now();
    std::lock_guard lock(t->mu);
    if (t->window && GST_BUFFER_PTS_IS_VALID(b)) t->frames[GST_BUFFER_PTS(b)].left_source = now;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn at_encoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* t = static_cast<Tally*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(t->mu);
    if (auto it = t->frames.find(GST_BUFFER_PTS(b)); it != t->frames.end()) it->second.reached_encoder = true;
    return GST_PAD_PROBE_OK;
}

GstFlowReturn at_sink(GstAppSink* sink, gpointer data) {
    auto* t = static_cast<Tally*>(data);
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_OK;
    const auto now = Clock::now();
    GstBuffer* b = gst_sample_get_buffer(s);
    {
        std::lock_guard lock(t->mu);
        const GstClockTime clock_now = t->clock ? gst_clock_get_time(t->clock) : GST_CLOCK_TIME_NONE;
        auto it = b ? t->frames.find(GST_BUFFER_PTS(b)) : t->frames.end();
        if (it != t->frames.end() && !it->second.encoded) {
            it->second.encoded = true;
            t->bytes += gst_buffer_get_size(b);
            if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) ++t->keyframes;
            if (GST_CLOCK_TIME_IS_VALID(clock_now))
                t->from_capture_ms.push_back(
                    static_cast<double>(GST_CLOCK_DIFF(t->base + GST_BUFFER_PTS(b), clock_now)) / 1e6);
            t->from_source_pad_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second.left_source).count());
        } else if (b && t->window) {
            ++t->untracked_at_sink;
        }
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
}

// The drain ends at the sink: the host's pipeline keeps only errors on its
// bus (it runs for as long as the host serves), so an EOS message never
// reaches the bus there.
void at_sink_eos(GstAppSink*, gpointer data) {
    auto* t = static_cast<Tally*>(data);
    std::lock_guard lock(t->mu);
    t->eos = true;
    t->ended.notify_all();
}

struct Built {
    GstElement* pipeline = nullptr;  // owned
    GstElement* source = nullptr;
    GstElement* convert = nullptr;
    GstElement* encoder = nullptr;
    GstElement* sink = nullptr;
    std::optional<dc::VideoPipeline> host;  // keeps the host pipeline
    std::shared_ptr<torvex_server::still_capture::StillLatch> latch;
};

Built build(const std::string& which, const torvex_proto::EncoderConf& conf, std::uint32_t fps,
            const torvex_bench::Args& args) {
    const auto& info = dc::kind_info(*dc::encoder_kind(conf));
    Built b;
    if (which == "torvex") {
        torvex_display::linux::DisplayGeometry g;
        g.output_width = g.native_width = 1920;
        g.output_height = g.native_height = 1080;
        b.latch = torvex_server::still_capture::StillLatch::create();
        auto latch = b.latch;
        auto built = dc::build_video_pipeline(conf, g, fps, [latch](GstPad* pad) { latch->attach(pad); }, true, false);
        if (!built) args.fail("host pipeline failed: " + built.error().to_string());
        b.pipeline = GST_ELEMENT(gst_object_ref(built->pipeline()));
        b.sink = built->sink();
        b.host.emplace(std::move(*built));
        b.source = dc::child(b.pipeline, dc::kVideoSource).release();
        b.convert = dc::child(b.pipeline, dc::kVideoConvert).release();
        b.encoder = dc::child(b.pipeline, dc::kVideoEncoder).release();
        return b;
    }
    if (which != "stock" && which != "stock-1thread") args.fail("unknown pipeline " + which);
    // The same picture as the host's: its converter's format and colorimetry.
    const std::string threads = which == "stock" ? " n-threads=4" : "";
    const std::string raw = fmt::format(
        "ximagesrc name=src use-damage=false show-pointer=false ! video/x-raw,framerate={}/1 ! "
        "videoconvert name=convert{} ! video/x-raw,format={},colorimetry={} ! queue name=q max-size-buffers=2 "
        "max-size-time=0 max-size-bytes=0 leaky=downstream",
        fps, threads, info.raw_format, torvex_server::x11_capture::yuv_colorimetry_name());
    GError* err = nullptr;
    b.pipeline = gst_parse_launch(raw.c_str(), &err);
    if (err) args.fail(std::string("stock pipeline does not parse: ") + err->message);
    gst_object_ref_sink(b.pipeline);
    auto enc = dc::make_video_encoder(conf, conf.bitrate);
    auto parser = dc::make_video_parser(info.codec);
    if (!enc || !parser) args.fail("encoder or parser missing");
    GstElement* sink = gst_element_factory_make("appsink", "sink");
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "emit-signals", FALSE, "async", FALSE,
                 nullptr);
    b.encoder = GST_ELEMENT(gst_object_ref(enc->get()));
    gst_bin_add_many(GST_BIN(b.pipeline), enc->get(), parser->get(), sink, nullptr);
    GstElement* q = gst_bin_get_by_name(GST_BIN(b.pipeline), "q");
    if (!gst_element_link_many(q, enc->get(), parser->get(), sink, nullptr)) args.fail("stock pipeline does not link");
    gst_object_unref(q);
    b.sink = sink;
    b.source = gst_bin_get_by_name(GST_BIN(b.pipeline), "src");
    b.convert = gst_bin_get_by_name(GST_BIN(b.pipeline), "convert");
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const torvex_bench::Args args(argc, argv, kUsage);
    const std::string which = args.get("pipeline", "");
    const std::string content = args.get("content", "scroll");
    const double seconds = args.number("seconds", 5), warmup = args.number("warmup", 2);
    const auto fps = static_cast<std::uint32_t>(args.number("fps", 30));
    if (std::find(torvex_bench::contents().begin(), torvex_bench::contents().end(), content) ==
        torvex_bench::contents().end())
        args.fail("unknown content " + content);

    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(torvex_base::log::Level::warn);
    torvex_testenv::Xvfb xvfb({1920, 1080, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto painter = torvex_bench::start_painter(content, xvfb.display(), args.get("painter-cpus", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the painter's first picture

    std::optional<torvex_proto::EncoderConf> conf;
    const std::string wanted = args.get("encoder", "");
    for (const auto& c : dc::encoder_candidates()) {
        if (wanted.empty() || dc::kind_info(*dc::encoder_kind(c)).factory == wanted) {
            conf = c;
            break;
        }
    }
    if (!conf) args.fail("no encoder " + (wanted.empty() ? std::string("at all") : wanted));
    const auto& info = dc::kind_info(*dc::encoder_kind(*conf));

    // Built on a thread of its own: the monitor query the host's pipeline
    // makes keeps an X connection per thread, which then closes with that
    // thread rather than after this process's X server is gone.
    Built b;
    std::thread([&] { b = build(which, *conf, fps, args); }).join();
    Tally tally;
    {
        GstPad* pad = gst_element_get_static_pad(b.source, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &at_source, &tally, nullptr);
        gst_object_unref(pad);
        pad = gst_element_get_static_pad(b.encoder, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &at_encoder, &tally, nullptr);
        gst_object_unref(pad);
        GstAppSinkCallbacks cb{};
        cb.new_sample = &at_sink;
        cb.eos = &at_sink_eos;
        gst_app_sink_set_callbacks(GST_APP_SINK(b.sink), &cb, &tally, nullptr);
    }
    if (GST_STATE(b.pipeline) != GST_STATE_PLAYING) gst_element_set_state(b.pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    {
        std::lock_guard lock(tally.mu);
        tally.clock = gst_element_get_clock(b.pipeline);
        tally.base = gst_element_get_base_time(b.pipeline);
        if (!tally.clock) args.fail("the pipeline did not start");
    }

    const pid_t painter_pid = painter.pid();
    const double self0 = torvex_bench::self_cpu_seconds(), x0 = torvex_bench::process_cpu_seconds(xvfb.pid()),
                 paint0 = torvex_bench::process_cpu_seconds(painter_pid);
    const auto t0 = Clock::now();
    {
        std::lock_guard lock(tally.mu);
        tally.window = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard lock(tally.mu);
        tally.window = false;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self1 = torvex_bench::self_cpu_seconds(), x1 = torvex_bench::process_cpu_seconds(xvfb.pid()),
                 paint1 = torvex_bench::process_cpu_seconds(painter_pid);

    // Drain: the source ends its stream and everything captured so far goes
    // through the encoder before the frames are counted.
    gst_element_send_event(b.pipeline, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(b.pipeline);
    bool drained = false;
    for (const auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
        {
            std::unique_lock lock(tally.mu);
            if (tally.ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return tally.eos; })) {
                drained = true;
                break;
            }
        }
        if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            std::fprintf(stderr, "pipeline error: %s\n", e->message);
            g_error_free(e);
            gst_message_unref(m);
            break;
        }
    }
    gst_object_unref(bus);
    const std::string converter = torvex_bench::describe_converter(b.convert);
    std::string encoded_caps = "none";
    if (GstPad* pad = gst_element_get_static_pad(b.encoder, "src")) {
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            gchar* text = gst_caps_to_string(caps);
            encoded_caps = text;
            g_free(text);
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
    }
    gst_element_set_state(b.pipeline, GST_STATE_NULL);

    std::lock_guard lock(tally.mu);
    std::uint64_t captured = tally.frames.size(), before_encoder = 0, in_encoder = 0, encoded = 0;
    std::set<std::int64_t> slots;
    for (const auto& [pts, f] : tally.frames) {
        slots.insert(std::llround(static_cast<double>(pts) * fps / 1e9));
        if (f.encoded) ++encoded;
        else if (f.reached_encoder) ++in_encoder;
        else ++before_encoder;
    }
    const std::uint64_t never_produced =
        slots.empty() ? 0 : static_cast<std::uint64_t>(*slots.rbegin() - *slots.begin() + 1) - slots.size();
    const double self_pct = 100 * (self1 - self0) / wall, x_pct = 100 * (x1 - x0) / wall,
                 paint_pct = 100 * (paint1 - paint0) / wall;
    const double kbps = static_cast<double>(tally.bytes) * 8 / 1000 / wall;

    std::printf("%s, %s at %u kbit/s, content %s, 1920x1080 at %u fps, %.1f s window\n", which.c_str(), info.factory,
                conf->bitrate, content.c_str(), fps, wall);
    std::printf("  converter: %s\n", converter.c_str());
    std::printf("  encoder output: %s\n", encoded_caps.c_str());
    std::printf("  latency capture timestamp -> encoded: median %.2f ms  p99 %.2f ms\n",
                torvex_bench::percentile(tally.from_capture_ms, 0.5), torvex_bench::percentile(tally.from_capture_ms, 0.99));
    std::printf("  latency source pad -> encoded:        median %.2f ms  p99 %.2f ms\n",
                torvex_bench::percentile(tally.from_source_pad_ms, 0.5),
                torvex_bench::percentile(tally.from_source_pad_ms, 0.99));
    std::printf("  frames: %llu slots never produced, %llu captured, %llu lost before the encoder, %llu lost in the "
                "encoder, %llu encoded%s\n",
                static_cast<unsigned long long>(never_produced), static_cast<unsigned long long>(captured),
                static_cast<unsigned long long>(before_encoder), static_cast<unsigned long long>(in_encoder),
                static_cast<unsigned long long>(encoded), drained ? "" : " (NOT DRAINED)");
    std::printf("  CPU %% of one core: process %.1f + X server %.1f = %.1f; painter %.1f (apart)\n", self_pct, x_pct,
                self_pct + x_pct, paint_pct);
    std::printf("  %.0f kbit/s, %llu keyframes\n", kbps, static_cast<unsigned long long>(tally.keyframes));
    std::printf("RESULT pipeline=%s content=%s encoder=%s fps=%u window_s=%.2f drained=%d converter=%s "
                "lat_capture_median=%.3f lat_capture_p99=%.3f lat_pad_median=%.3f lat_pad_p99=%.3f "
                "never_produced=%llu captured=%llu lost_before_encoder=%llu lost_in_encoder=%llu encoded=%llu "
                "cpu_process=%.2f cpu_x=%.2f cpu_total=%.2f cpu_painter=%.2f kbps=%.0f keyframes=%llu\n",
                which.c_str(), content.c_str(), info.factory, fps, wall, drained ? 1 : 0, converter.c_str(),
                torvex_bench::percentile(tally.from_capture_ms, 0.5), torvex_bench::percentile(tally.from_capture_ms, 0.99),
                torvex_bench::percentile(tally.from_source_pad_ms, 0.5),
                torvex_bench::percentile(tally.from_source_pad_ms, 0.99), static_cast<unsigned long long>(never_produced),
                static_cast<unsigned long long>(captured), static_cast<unsigned long long>(before_encoder),
                static_cast<unsigned long long>(in_encoder), static_cast<unsigned long long>(encoded), self_pct, x_pct,
                self_pct + x_pct, paint_pct, kbps, static_cast<unsigned long long>(tally.keyframes));
    std::fflush(stdout);
    if (tally.clock) gst_object_unref(tally.clock);
    for (GstElement* e : {b.source, b.convert, b.encoder})
        if (e) gst_object_unref(e);
    b.host.reset();
    gst_object_unref(b.pipeline);
    return drained ? 0 : 1;
}
