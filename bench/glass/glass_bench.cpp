// Glass-to-glass benchmark: a 1920x1080 Xvfb whose screen keeps changing,
// with the wall-clock time drawn along its top as a block code at 60 Hz; one
// sender at 30 fps H.264 (openh264 at the host's preset) to Chromium on
// loopback, which reads the code back from every presented frame and reports
// its expected display time minus the draw time.
//
//   torvex: the host's desktop pipeline onto a frame broadcast and the
//           host's viewer connection.
//   stock:  ximagesrc use-damage=false ! videoconvert (to the host's
//           format and colorimetry) ! <the same encoder, same settings> !
//           rtph264pay ! webrtcbin, answering the same page.
//
//   hostaccess: the whole host as the daemon serves it (host access through
//           the composite executor, its capture services, NATS signalling
//           with the platform's credentials), the page's session created
//           with the owner's grant and its signalling relayed over NATS.
//           Its encoder takes the quality controller's bitrates; the stage
//           probes and element settings are not reachable from outside.
//
// One sender per process (bench/glass/run.sh alternates them). Besides the
// whole path it times the stages it can see: draw -> the encoder's input
// (the code is read back from the raw frame there), the encoder, draw -> the
// frame's last packet received by the viewer, the viewer's decoding, and
// received -> displayed. Prints one line "RESULT {json}": latency median and
// p95 over the run and over its first and last part (30 s, or half a shorter
// run), frame rates, stage medians, CPU (the sender's process without the
// painter thread, the captured display's X server, the painter) in cores,
// and the converter's and encoder's settings as read back from the elements.
//
// Usage: torvex_glass_bench torvex|stock|hostaccess [seconds, default 120]
//          [--warmup S, default 10] [--part S, default 30] [--painter-cpus LIST]
//          [--viewer-cpus LIST]
//   The figures are taken over `seconds` after `warmup` seconds from the
//   first presented frame (per-second medians of the whole path cover both).
//   The process (and the captured display's X server it starts) keeps the
//   CPUs it was started on; the painter thread and the viewer (Node and
//   headless Chromium) are pinned to the lists given.

#include <fcntl.h>
#include <nice/agent.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_common.hpp"
#include "connection/quiet_services.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/hooks.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/desktop_capture/video_gst.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/latency_stamp.hpp"
#include "torvex_server/x11_capture/yuv_convert.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/x_server.hpp"
#include "host_access_sender.hpp"

// Last: its macros (Status, None) would rename names of the headers above.
#include <X11/Xlib.h>

extern "C" char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace dc = torvex_server::desktop_capture;
namespace stamp = torvex_server::latency_stamp;
using torvex_bench::percentile;
using torvex_bench::process_cpu_seconds;
using torvex_bench::self_cpu_seconds;

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr guint kMtu = 1200;  // the host's
constexpr guint kMinPort = 40000, kMaxPort = 40100;

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "%s\nusage: torvex_glass_bench torvex|stock|hostaccess [seconds] [--warmup S] [--part S] [--painter-cpus LIST] "
                 "[--viewer-cpus LIST]\n",
                 why.c_str());
    std::exit(2);
}

// A taskset-style CPU list ("1-3,6").
std::optional<cpu_set_t> cpu_list(const std::string& text) {
    if (text.empty()) return std::nullopt;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        unsigned lo = 0, hi = 0;
        char extra = 0;
        if (std::sscanf(part.c_str(), "%u-%u%c", &lo, &hi, &extra) == 2) {
        } else if (std::sscanf(part.c_str(), "%u%c", &lo, &extra) == 1) {
            hi = lo;
        } else {
            usage("bad CPU list " + text);
        }
        if (hi < lo || hi >= CPU_SETSIZE) usage("bad CPU list " + text);
        for (unsigned c = lo; c <= hi; ++c) CPU_SET(c, &set);
        at = end + 1;
    }
    return set;
}

// The calling thread pinned to `cpus` for the scope's life; processes started
// meanwhile keep them.
class PinnedScope {
public:
    explicit PinnedScope(const std::optional<cpu_set_t>& cpus) : active_(cpus.has_value()) {
        if (!active_) return;
        sched_getaffinity(0, sizeof saved_, &saved_);
        sched_setaffinity(0, sizeof *cpus, &*cpus);
    }
    ~PinnedScope() {
        if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedScope(const PinnedScope&) = delete;
    PinnedScope& operator=(const PinnedScope&) = delete;

private:
    bool active_;
    cpu_set_t saved_{};
};

double thread_cpu_seconds(pthread_t t) {
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Milliseconds from a stamp time to a later one, modulo the stamp's wrap.
double stamp_ms(std::uint32_t from, std::uint32_t to) { return static_cast<double>(to - from) / 10.0; }

// The screen: random rectangles below the code, the code redrawn each 1/60 s.
class Painter {
public:
    Painter(std::string display, std::optional<cpu_set_t> cpus)
        : thread_([this, display, cpus] {
              if (cpus) pthread_setaffinity_np(pthread_self(), sizeof *cpus, &*cpus);
              run(display);
          }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }
    double cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }

private:
    void run(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        const int scr = DefaultScreen(d);
        const Window root = RootWindow(d, scr);
        GC gc = XCreateGC(d, root, 0, nullptr);
        std::mt19937 rng(1);
        auto next = Clock::now();
        while (!stop_) {
            for (int i = 0; i < 30; ++i) {
                XSetForeground(d, gc, rng() & 0xffffff);
                XFillRectangle(d, root, gc, static_cast<int>(rng() % 1800), 48 + static_cast<int>(rng() % 900), 120,
                               120);
            }
            const auto code = stamp::stamp_code(stamp::stamp_time(std::chrono::system_clock::now()));
            for (int i = 0; i < stamp::kBlocks; ++i) {
                const bool one = (code[i / 8] >> (7 - i % 8)) & 1;
                XSetForeground(d, gc, one ? 0xffffff : 0x000000);
                XFillRectangle(d, root, gc, i * stamp::kBlock, 0, stamp::kBlock, stamp::kBlock);
            }
            XSync(d, False);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// bench/glass/viewer.js under Node, JSON lines over pipes.
class Viewer {
public:
    explicit Viewer(std::function<void(const Json&)> on_event) : on_event_(std::move(on_event)) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(torvex_test::paths::source_dir()) + "/bench/glass/viewer.js";
        char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[65536];
            for (;;) {
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    Json j = Json::parse(buf.substr(0, nl), nullptr, false);
                    buf.erase(0, nl + 1);
                    if (!j.is_discarded()) on_event_(j);
                }
            }
            close(fd);
        });
    }
    ~Viewer() {
        send({{"cmd", "quit"}});
        close(to_);
        int status = 0;
        const auto deadline = Clock::now() + 10s;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        reader_.join();
    }
    void send(const Json& cmd) {
        const std::string line = cmd.dump() + "\n";
        std::lock_guard lock(mu_);
        (void)!write(to_, line.data(), line.size());
    }

private:
    std::function<void(const Json&)> on_event_;
    pid_t pid_ = 0;
    int to_ = -1;
    std::mutex mu_;
    std::thread reader_;
};

// A figure with the time (seconds from the start of the run) it was taken at.
struct Timed {
    double at;
    double ms;
};

// What the viewer reports, from its first presented frame on.
struct ViewerSamples {
    std::mutex mu;
    std::vector<Timed> glass, to_received, decode, received_to_shown;
    std::size_t presented = 0, unread = 0, decoded = 0, received = 0, dropped = 0, lost = 0, nacks = 0,
                retransmitted = 0, plis = 0, jitter_buffer_frames = 0;
    double jitter_buffer_s = 0;
    std::optional<Clock::time_point> first;
    // Seconds after the first presented frame: the reports that count are
    // those in (from, to], each covering the second before it.
    double from = 0, to = 0;
    std::size_t reports = 0;
    bool closed = false;  // past the end of the run

    void add(const Json& ev) {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        if (closed) return;
        if (!first && ev.value("presented", 0) > 0) first = now;
        if (!first) return;
        const double at = std::chrono::duration<double>(now - *first).count();
        for (const auto& f : ev["f"]) {
            if (!f.is_array() || f.size() != 4) continue;
            if (f[0].is_number()) glass.push_back({at, f[0].get<double>()});
            if (f[1].is_number()) to_received.push_back({at, f[1].get<double>()});
            if (f[2].is_number()) decode.push_back({at, f[2].get<double>()});
            if (f[3].is_number()) received_to_shown.push_back({at, f[3].get<double>()});
        }
        if (at <= from || at > to) return;
        ++reports;
        presented += ev.value("presented", 0);
        unread += ev.value("unread", 0);
        decoded += ev.value("decoded", 0);
        received += ev.value("received", 0);
        dropped += ev.value("dropped", 0);
        lost += std::max(0, ev.value("lost", 0));
        nacks += ev.value("nacks", 0);
        retransmitted += ev.value("retransmitted", 0);
        plis += ev.value("plis", 0);
        jitter_buffer_s += ev.value("jitter_buffer_s", 0.0);
        jitter_buffer_frames += ev.value("jitter_buffer_frames", 0);
    }
};

// The sender's own stages, from probes on the encoder's pads: the code read
// back from each raw frame at the encoder's input gives its draw time.
struct EncoderStages {
    std::mutex mu;
    bool recording = false;
    Clock::time_point started;
    std::map<GstClockTime, std::pair<Clock::time_point, std::optional<std::uint32_t>>> in_flight;  // by PTS
    std::map<GstClockTime, Clock::time_point> encoded_at;  // by PTS
    std::vector<Timed> to_encoder, encode, to_encoded, to_runtime;
    std::size_t unread = 0, encoded = 0;
    std::uint64_t bytes = 0;

    static GstPadProbeReturn on_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<EncoderStages*>(data);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        const auto now = Clock::now();
        const std::uint32_t now_units = stamp::stamp_time(std::chrono::system_clock::now());
        std::optional<std::uint32_t> drawn;
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            GstVideoInfo vinfo;
            if (gst_video_info_from_caps(&vinfo, caps)) {
                GstVideoFrame frame;
                if (gst_video_frame_map(&frame, &vinfo, buf, GST_MAP_READ)) {
                    const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
                    const auto rows = static_cast<std::size_t>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0));
                    drawn = stamp::read_stamp(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                              stride, stride * rows, GST_VIDEO_FRAME_WIDTH(&frame));
                    gst_video_frame_unmap(&frame);
                }
            }
            gst_caps_unref(caps);
        }
        std::lock_guard lock(self->mu);
        if (!self->recording) return GST_PAD_PROBE_OK;
        const double at = std::chrono::duration<double>(now - self->started).count();
        if (drawn) self->to_encoder.push_back({at, stamp_ms(*drawn, now_units)});
        else ++self->unread;
        self->in_flight[GST_BUFFER_PTS(buf)] = {now, drawn};
        while (self->in_flight.size() > 64) self->in_flight.erase(self->in_flight.begin());
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn on_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<EncoderStages*>(data);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        const auto now = Clock::now();
        const std::uint32_t now_units = stamp::stamp_time(std::chrono::system_clock::now());
        std::lock_guard lock(self->mu);
        if (!self->recording) return GST_PAD_PROBE_OK;
        ++self->encoded;
        self->bytes += gst_buffer_get_size(buf);
        self->encoded_at[GST_BUFFER_PTS(buf)] = now;
        while (self->encoded_at.size() > 64) self->encoded_at.erase(self->encoded_at.begin());
        auto it = self->in_flight.find(GST_BUFFER_PTS(buf));
        if (it == self->in_flight.end()) return GST_PAD_PROBE_OK;
        const double at = std::chrono::duration<double>(now - self->started).count();
        self->encode.push_back({at, std::chrono::duration<double, std::milli>(now - it->second.first).count()});
        if (it->second.second) self->to_encoded.push_back({at, stamp_ms(*it->second.second, now_units)});
        self->in_flight.erase(it);
        return GST_PAD_PROBE_OK;
    }
    // A frame taken off the frame broadcast by a task on the runtime, as the
    // connection's video track takes it.
    void on_runtime(std::uint64_t pts) {
        const auto now = Clock::now();
        std::lock_guard lock(mu);
        if (!recording) return;
        auto it = encoded_at.find(pts);
        if (it == encoded_at.end()) return;
        to_runtime.push_back({std::chrono::duration<double>(now - started).count(),
                              std::chrono::duration<double, std::milli>(now - it->second).count()});
        encoded_at.erase(it);
    }
    void attach(GstElement* encoder) {
        GstPad* sink = gst_element_get_static_pad(encoder, "sink");
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_input, this, nullptr);
        gst_object_unref(sink);
        GstPad* src = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_output, this, nullptr);
        gst_object_unref(src);
    }
};

std::string current_caps(GstElement* element, const char* pad_name) {
    std::string out = "none";
    if (!element) return out;
    if (GstPad* pad = gst_element_get_static_pad(element, pad_name)) {
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            gchar* text = gst_caps_to_string(caps);
            out = text;
            g_free(text);
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
    }
    return out;
}

// ---- the stock sender ------------------------------------------------------

// Wired as the working stock sender answering Chromium: payload type and
// transport-wide-cc id from the offer, the SSRC in the RTP caps (webrtcbin
// writes the answer's a=ssrc and RTX group from them, and the payloader has
// no caps of its own before the first SPS), the offered profile-level-id in
// the answer, NACK with RTX, ICE on 127.0.0.1 only, as the host's.
struct Stock {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* convert = nullptr;
    GstElement* encoder = nullptr;
    Viewer* viewer = nullptr;
    EncoderStages* stages = nullptr;
    torvex_proto::EncoderConf conf;

    static void on_candidate(GstElement*, guint mline, gchar* cand, gpointer data) {
        auto* self = static_cast<Stock*>(data);
        self->viewer->send({{"cmd", "candidate"}, {"init", {{"candidate", cand}, {"sdpMLineIndex", mline}}}});
    }

    struct Offered {
        int pt = -1;
        std::string profile_level_id;
        int twcc = -1;
    };
    // The offer's constrained-baseline, packetization-mode 1 H.264 payload
    // type (the host's choice for its preset) and the video m-line's
    // transport-wide-cc extension id.
    static Offered offered(const std::string& sdp) {
        Offered o;
        const auto video = sdp.find("m=video");
        if (video == std::string::npos) return o;
        const auto next = sdp.find("\nm=", video + 1);
        const std::string m = sdp.substr(video, next == std::string::npos ? std::string::npos : next - video);
        std::regex fmtp(R"(a=fmtp:(\d+) ([^\r\n]*))");
        for (auto it = std::sregex_iterator(m.begin(), m.end(), fmtp); it != std::sregex_iterator(); ++it) {
            const std::string params = (*it)[2];
            std::smatch plid;
            if (params.find("packetization-mode=1") == std::string::npos ||
                !std::regex_search(params, plid, std::regex("profile-level-id=(42e0[0-9a-fA-F]{2})")))
                continue;
            const int pt = std::stoi((*it)[1]);
            // Only an H264 rtpmap: an RTX payload's fmtp has no profile.
            if (m.find("a=rtpmap:" + std::to_string(pt) + " H264/90000") == std::string::npos) continue;
            o.pt = pt;
            o.profile_level_id = plid[1];
            break;
        }
        std::smatch ext;
        if (std::regex_search(m, ext, std::regex(std::string(R"(a=extmap:(\d+) )") + kTwccUri)))
            o.twcc = std::stoi(ext[1]);
        return o;
    }

    static GstCaps* rtp_caps(const Offered& o, guint ssrc) {
        GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                            G_TYPE_INT, o.pt, "packetization-mode", G_TYPE_STRING, "1", "ssrc",
                                            G_TYPE_UINT, ssrc, nullptr);
        if (o.twcc > 0) {
            const std::string field = "extmap-" + std::to_string(o.twcc);
            gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kTwccUri, nullptr);
        }
        return caps;
    }

    // The answer as sent: its H.264 format line gets the offered
    // profile-level-id, as the host's answer carries it. It cannot go into
    // the codec preferences here: rtph264pay takes their level as a ceiling
    // for the stream it accepts, and a 1080p30 stream (level 4) is above the
    // offered 3.1. The host's payloader is fed through an appsrc whose caps
    // carry no level, so the host can put it in its preferences.
    static std::string with_profile_level_id(std::string sdp, const Offered& o) {
        const std::string line = "a=fmtp:" + std::to_string(o.pt) + " ";
        const auto at = sdp.find(line);
        if (at == std::string::npos) return sdp;
        const auto end = sdp.find_first_of("\r\n", at);
        if (sdp.substr(at, end - at).find("profile-level-id=") != std::string::npos) return sdp;
        sdp.insert(end, ";profile-level-id=" + o.profile_level_id);
        return sdp;
    }

    void offer(const std::string& sdp_text) {
        const Offered o = offered(sdp_text);
        if (o.pt < 0) {
            std::fprintf(stderr, "the offer has no constrained-baseline H.264\n");
            std::_Exit(1);
        }
        std::uint32_t ssrc = 0;
        while (ssrc == 0) ssrc = std::random_device{}();
        const auto& info = dc::kind_info(*dc::encoder_kind(conf));
        const std::string raw = "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! "
                                "videoconvert name=convert n-threads=4 ! video/x-raw,format=" +
                                std::string(info.raw_format) + ",colorimetry=" +
                                torvex_server::x11_capture::yuv_colorimetry_name() +
                                " ! queue name=q max-size-buffers=2 max-size-time=0 max-size-bytes=0 leaky=downstream";
        GError* err = nullptr;
        pipeline = gst_parse_launch(raw.c_str(), &err);
        if (err) throw std::runtime_error(err->message);
        convert = gst_bin_get_by_name(GST_BIN(pipeline), "convert");
        webrtc = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);
        auto enc = dc::make_video_encoder(conf, conf.bitrate);
        auto parser = dc::make_video_parser(info.codec);
        if (!enc || !parser) throw std::runtime_error("encoder or parser missing");
        encoder = GST_ELEMENT(gst_object_ref(enc->get()));
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(o.pt), "ssrc", ssrc, "mtu", kMtu, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        if (o.twcc > 0) {
            if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri)) {
                gst_rtp_header_extension_set_id(ext, static_cast<guint>(o.twcc));
                g_signal_emit_by_name(pay, "add-extension", ext);
                gst_object_unref(ext);
            }
        }
        GstElement* cf = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* caps = rtp_caps(o, ssrc);
        g_object_set(cf, "caps", caps, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), enc->get(), parser->get(), pay, cf, webrtc, nullptr);
        GstElement* q = gst_bin_get_by_name(GST_BIN(pipeline), "q");
        if (!gst_element_link_many(q, enc->get(), parser->get(), pay, cf, nullptr)) throw std::runtime_error("link");
        gst_object_unref(q);
        if (stages) stages->attach(encoder);
        GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
        GstPad* src = gst_element_get_static_pad(cf, "src");
        gst_pad_link(src, sink);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        g_object_set(trans, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "do-nack", TRUE, nullptr);
        gst_object_unref(trans);
        gst_object_unref(src);
        gst_object_unref(sink);
        gst_caps_unref(caps);
        g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), this);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            g_object_set(ice, "min-rtp-port", kMinPort, "max-rtp-port", kMaxPort, nullptr);
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                NiceAddress addr;
                nice_address_init(&addr);
                if (nice_address_set_from_string(&addr, "127.0.0.1")) nice_agent_add_local_address(agent, &addr);
                g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
            gst_object_unref(ice);
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);

        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
        auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(desc);
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
        gst_promise_wait(p);
        GstWebRTCSessionDescription* reply = nullptr;
        gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &reply, nullptr);
        gst_promise_unref(p);
        if (!reply) throw std::runtime_error("no answer");
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc, "set-local-description", reply, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
        gchar* text = gst_sdp_message_as_text(reply->sdp);
        const std::string sent = with_profile_level_id(text, o);
        g_free(text);
        if (std::getenv("GLASS_DEBUG")) std::fprintf(stderr, "answer:\n%s\n", sent.c_str());
        viewer->send({{"cmd", "answer"}, {"sdp", sent}});
        gst_webrtc_session_description_free(reply);
    }
    void candidate(const Json& init) {
        if (!webrtc || init.is_null()) return;
        g_signal_emit_by_name(webrtc, "add-ice-candidate", init["sdpMLineIndex"].get<guint>(),
                              init["candidate"].get<std::string>().c_str());
    }
    ~Stock() {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        if (convert) gst_object_unref(convert);
        if (encoder) gst_object_unref(encoder);
    }
};

// Median and p95 of the figures taken within (from, to] seconds; null for none.
Json summary(const std::vector<Timed>& v, double from, double to) {
    std::vector<double> ms;
    for (const auto& t : v) {
        if (t.at > from && t.at <= to) ms.push_back(t.ms);
    }
    if (ms.empty()) return {{"n", 0}, {"median", nullptr}, {"p95", nullptr}};
    return {{"n", ms.size()}, {"median", percentile(ms, 0.5)}, {"p95", percentile(ms, 0.95)}};
}

// The median of each second's figures, in order (0 for a second without any).
Json per_second(const std::vector<Timed>& v, double seconds) {
    std::vector<std::vector<double>> by(static_cast<std::size_t>(std::ceil(seconds)));
    for (const auto& t : v) {
        const auto i = static_cast<std::size_t>(std::max(0.0, t.at));
        if (i < by.size()) by[i].push_back(t.ms);
    }
    Json out = Json::array();
    for (auto& s : by) out.push_back(std::round(percentile(s, 0.5) * 10) / 10);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("which sender?");
    const std::string mode = argv[1];
    if (mode != "torvex" && mode != "stock" && mode != "hostaccess") usage("unknown sender " + mode);
    double seconds = 120.0, warmup = 10.0, part_s = 30.0;
    std::string painter_cpus, viewer_cpus;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            if (i + 1 >= argc) usage("missing value for " + a);
            const std::string v = argv[++i];
            if (a == "--painter-cpus") painter_cpus = v;
            else if (a == "--viewer-cpus") viewer_cpus = v;
            else if (a == "--warmup") {
                char* end = nullptr;
                warmup = std::strtod(v.c_str(), &end);
                if (!end || *end || warmup < 0) usage("--warmup needs a number of seconds");
            } else if (a == "--part") {
                char* end = nullptr;
                part_s = std::strtod(v.c_str(), &end);
                if (!end || *end || part_s <= 0) usage("--part needs a positive number of seconds");
            }
            else usage("bad argument " + a + " " + v);
        } else {
            char* end = nullptr;
            seconds = std::strtod(a.c_str(), &end);
            if (!end || *end || seconds <= 0) usage("seconds must be a positive number");
        }
    }
    unsetenv("TORVEX_LATENCY_STAMP");  // the code drawn on the screen is the one measured
    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(std::getenv("GLASS_DEBUG") ? torvex_base::log::Level::debug
                                                           : torvex_base::log::Level::warn);

    torvex_proto::EncoderConf conf;
    bool found = false;
    for (const auto& c : dc::encoder_candidates()) {
        if (std::string(dc::kind_info(*dc::encoder_kind(c)).factory) == "openh264enc") {
            conf = c;
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "openh264enc is not available\n");
        return 1;
    }

    ViewerSamples samples;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Json> events;
    auto on_event = [&](const Json& ev) {
        if (ev["type"] == "samples") {
            if (std::getenv("GLASS_DEBUG")) std::fprintf(stderr, "%s\n", ev.dump().substr(0, 300).c_str());
            samples.add(ev);
            return;
        }
        if (ev["type"] == "error") std::fprintf(stderr, "viewer: %s\n", ev["text"].dump().c_str());
        std::lock_guard lock(mu);
        events.push_back(ev);
        cv.notify_all();
    };
    auto next_event = [&]() -> Json {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !events.empty(); });
        Json j = std::move(events.front());
        events.pop_front();
        return j;
    };

    // The viewer first, on its own CPUs: Node and Chromium keep them.
    std::optional<Viewer> viewer;
    {
        PinnedScope pinned(cpu_list(viewer_cpus));
        viewer.emplace(on_event);
    }
    auto xserver = torvex_test::XServer::xvfb("1920x1080x24");
    const std::string xdisplay = xserver->display();
    const pid_t xpid = xserver->pid();
    setenv("DISPLAY", xdisplay.c_str(), 1);
    // Optional: it goes before the X server it draws on when host access owns that.
    std::optional<Painter> painter_slot;
    painter_slot.emplace(xdisplay, cpu_list(painter_cpus));
    Painter& painter = *painter_slot;

    rt::Runtime runtime;
    runtime.start();
    rt::CancellationToken scope;
    conn::SessionControllerSender controller{64};
    torvex_test::QuietServices quiet;
    auto display = rt::watch<std::optional<conn::DisplayState>>(std::nullopt);
    std::optional<dc::VideoPipeline> desktop;
    dc::ElementRef desktop_convert, desktop_encoder;
    std::optional<conn::InboundSignalSender> inbound;
    rt::JoinHandle<void> supervisor;
    rt::JoinHandle<void> watcher;
    std::thread pump;
    std::thread keyframe;
    // The capture's commands as the desktop capture applies them, but for
    // the bitrate: the encoder stays at its preset on both sides, so the
    // quality controller's targets are only counted.
    dc::CommandChannel capture_commands(16);
    std::thread capture;
    std::atomic<std::uint64_t> keyframes_asked{0}, bitrates_ignored{0};
    std::atomic<std::uint32_t> last_target_kbps{0};
    EncoderStages stages;
    Stock stock;
    stock.conf = conf;
    stock.viewer = &*viewer;
    stock.stages = &stages;

    std::optional<torvex_bench::HostAccessSender> host_access;
    const auto t0 = Clock::now();
    if (mode == "hostaccess") {
        try {
            host_access.emplace(std::move(xserver), [&](const Json& cmd) { viewer->send(cmd); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "host access: %s\n", e.what());
            return 1;
        }
    }
    if (mode == "torvex") {
        torvex_display::linux::DisplayGeometry g;
        g.output_width = g.native_width = 1920;
        g.output_height = g.native_height = 1080;
        auto built = dc::build_video_pipeline(conf, g, 30, {}, true, false);
        if (!built) {
            std::fprintf(stderr, "desktop pipeline: %s\n", built.error().to_string().c_str());
            return 1;
        }
        desktop.emplace(std::move(*built));
        desktop_convert = dc::child(desktop->pipeline(), dc::kVideoConvert);
        desktop_encoder = dc::child(desktop->pipeline(), dc::kVideoEncoder);
        stages.attach(desktop_encoder.get());
        dc::attach_frame_handler(desktop->sink(), quiet.frames.first);
        gst_element_set_state(desktop->pipeline(), GST_STATE_PLAYING);
        conn::ConnectionParams params{
            .session_id = "bench",
            .ice_servers = {},
            .nat_1to1 = std::nullopt,
            .port_range = {kMinPort, kMaxPort},
            .connection_scope = scope,
            .controller = controller,
            .services = [&] {
                auto s = quiet.services();
                s.capture_commands = capture_commands;
                return s;
            }(),
            .encoder_element = "openh264enc",
            .display_watch = display.first.subscribe(),
            .pixel_rate = 1920ull * 1080 * 30,
            .video_codec = 1,
            .main_profile = false,
            .input_allowed = false,
            .clipboard_allowed = false,
            .local_addresses = std::vector<std::string>{"127.0.0.1"},
        };
        auto conn_built = runtime.block_on(conn::build_peer_connection(std::move(params)));
        if (!conn_built || !*conn_built) {
            std::fprintf(stderr, "connection did not build\n");
            return 1;
        }
        inbound.emplace((**conn_built).inbound);
        auto watch_broadcast = [](rt::BroadcastReceiver<dc::EncodedVideoFrame> receiver, rt::CancellationToken scope,
                                  EncoderStages* stages) -> rt::asio::awaitable<void> {
            for (;;) {
                auto r = co_await rt::select(scope.cancelled(), receiver.recv());
                if (r.index() == 0) co_return;
                auto got = std::move(std::get<1>(r));
                if (got) stages->on_runtime(got->pts);
                else if (!got.error().lagged()) co_return;
            }
        };
        watcher = rt::spawn(runtime.executor(), watch_broadcast(quiet.frames.first.subscribe(), scope, &stages));
        supervisor = rt::spawn(runtime.executor(), conn::supervise_connection(std::move(**conn_built)));
        pump = std::thread([&] {
            for (;;) {
                auto cmd = controller.blocking_recv();
                if (!cmd) return;
                if (auto* a = std::get_if<conn::AnswerCommand>(&*cmd)) {
                    const Json answer = Json::parse(a->answer_json)["sdp"];
                    if (std::getenv("GLASS_DEBUG"))
                        std::fprintf(stderr, "answer:\n%s\n", answer.get<std::string>().c_str());
                    viewer->send({{"cmd", "answer"}, {"sdp", answer}});
                } else if (auto* i = std::get_if<conn::LocalIceCommand>(&*cmd); i && i->candidate_json) {
                    viewer->send({{"cmd", "candidate"}, {"init", Json::parse(*i->candidate_json)}});
                }
            }
        });
        capture = std::thread([&] {
            for (;;) {
                auto cmd = capture_commands.blocking_recv();
                if (!cmd) return;
                if (std::holds_alternative<dc::ForceKeyframe>(*cmd)) {
                    ++keyframes_asked;
                    dc::force_keyframe(desktop->pipeline());
                } else if (auto* b = std::get_if<dc::SetBitrate>(&*cmd)) {
                    ++bitrates_ignored;
                    last_target_kbps = b->target_kbps;
                }
            }
        });
        // What the desktop capture does for a first viewer: a keyframe.
        keyframe = std::thread([&] {
            while (!scope.is_cancelled()) {
                if (quiet.viewers->value() > 0) {
                    dc::force_keyframe(desktop->pipeline());
                    return;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    viewer->send({{"cmd", "start"}});
    std::atomic<bool> offered{false};
    std::thread signals([&] {
        for (;;) {
            Json ev = next_event();
            if (ev["type"] == "stop") return;
            if (ev["type"] == "offer") {
                offered = true;
                if (mode == "stock") {
                    try {
                        stock.offer(ev["sdp"].get<std::string>());
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "stock sender: %s\n", e.what());
                        std::_Exit(1);
                    }
                } else if (host_access) {
                    host_access->offer(ev["sdp"].get<std::string>());
                } else {
                    Json d = {{"type", "offer"}, {"sdp", ev["sdp"]}};
                    (void)inbound->blocking_send(conn::OfferSignal{d.dump()});
                }
            } else if (ev["type"] == "candidate") {
                if (mode == "stock") {
                    stock.candidate(ev["init"]);
                } else if (host_access) {
                    host_access->candidate(ev["init"]);
                } else {
                    conn::IceSignal s;
                    if (!ev["init"].is_null()) s.candidate_json = ev["init"].dump();
                    (void)inbound->blocking_send(std::move(s));
                }
            }
        }
    });
    // The run starts `warmup` seconds after the first presented frame: the
    // viewer's jitter buffer grows at the start and takes seconds to come
    // down (the per-second medians in the output show it from the first
    // frame on).
    Clock::time_point first;
    while (true) {
        {
            std::lock_guard lock(samples.mu);
            if (samples.first) {
                first = *samples.first;
                samples.from = warmup;
                samples.to = warmup + seconds + 0.5;
                break;
            }
        }
        if (Clock::now() - t0 > 90s) {
            std::fprintf(stderr, "no frame presented within 90 s (offered: %d)\n", offered ? 1 : 0);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto after = [&](double s) {
        return first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    std::this_thread::sleep_until(after(warmup));
    const auto started = Clock::now();
    {
        std::lock_guard lock(stages.mu);
        stages.started = started;
        stages.recording = true;
    }
    const double cpu1 = self_cpu_seconds(), paint1 = painter.cpu_seconds(), x1 = process_cpu_seconds(xpid);
    const std::size_t rss1 = torvex_test::host_access::e2e::resources().rss_kib;
    std::this_thread::sleep_until(after(warmup + seconds));
    {
        std::lock_guard lock(stages.mu);
        stages.recording = false;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double paint = (painter.cpu_seconds() - paint1) / wall;
    const double cpu = (self_cpu_seconds() - cpu1) / wall - paint;
    const double xcpu = (process_cpu_seconds(xpid) - x1) / wall;
    const std::size_t rss2 = torvex_test::host_access::e2e::resources().rss_kib;
    // The viewer reports each second what it presented in the second before.
    std::this_thread::sleep_for(1100ms);
    {
        std::lock_guard lock(samples.mu);
        samples.closed = true;
    }

    GstElement* convert = mode == "stock" ? stock.convert : desktop_convert.get();
    GstElement* encoder = mode == "stock" ? stock.encoder : desktop_encoder.get();
    const double part = std::min(part_s, seconds / 2);
    Json out;
    {
        std::lock_guard lock(samples.mu);
        std::lock_guard lock2(stages.mu);
        // The viewer's figures reach it up to a second after the frame.
        const double from = warmup, end = samples.to, stage_end = seconds;
        const double viewer_s = std::max<double>(1, static_cast<double>(samples.reports));
        out = {{"sender", mode},
               {"seconds", seconds},
               {"warmup_s", warmup},
               {"part_s", part},
               {"glass", summary(samples.glass, from, end)},
               {"glass_first", summary(samples.glass, from, from + part)},
               {"viewer_reports", samples.reports},
               {"glass_last", summary(samples.glass, end - part, end)},
               {"glass_per_second", per_second(samples.glass, warmup + seconds + 1)},
               {"presented_fps", static_cast<double>(samples.presented) / viewer_s},
               {"decoded_fps", static_cast<double>(samples.decoded) / viewer_s},
               {"received_fps", static_cast<double>(samples.received) / viewer_s},
               {"viewer_dropped", samples.dropped},
               {"packets_lost", samples.lost},
               {"nacks", samples.nacks},
               {"retransmitted", samples.retransmitted},
               {"plis", samples.plis},
               {"jitter_buffer_ms",
                samples.jitter_buffer_frames
                    ? 1000 * samples.jitter_buffer_s / static_cast<double>(samples.jitter_buffer_frames)
                    : 0.0},
               {"unread", samples.unread},
               {"stages",
                {{"draw_to_encoder", summary(stages.to_encoder, -1, stage_end)},
                 {"encode", summary(stages.encode, -1, stage_end)},
                 {"draw_to_encoded", summary(stages.to_encoded, -1, stage_end)},
                 {"encoded_to_runtime", summary(stages.to_runtime, -1, stage_end)},
                 {"draw_to_received", summary(samples.to_received, from, end)},
                 {"decode", summary(samples.decode, from, end)},
                 {"received_to_displayed", summary(samples.received_to_shown, from, end)}}},
               // Not reachable through host access: null, not zero.
               {"encoded_fps", host_access ? Json() : Json(static_cast<double>(stages.encoded) / wall)},
               {"encoder_unread", stages.unread},
               {"kbps", host_access ? Json() : Json(static_cast<double>(stages.bytes) * 8 / 1000 / wall)},
               {"keyframes_asked", keyframes_asked.load()},
               {"bitrate_targets_not_applied", bitrates_ignored.load()},
               {"last_target_kbps", last_target_kbps.load()},
               {"cpu_sender", cpu},
               {"cpu_x", xcpu},
               {"cpu_painter", paint},
               {"rss_start_kib", rss1},
               {"rss_end_kib", rss2},
               {"loadavg", [] {
                    double l[3] = {0, 0, 0};
                    getloadavg(l, 3);
                    return l[0];
                }()},
               {"converter", convert ? torvex_bench::describe_converter(convert) : "not reachable"},
               {"encoder", encoder ? torvex_bench::describe_settings(encoder) : "not reachable"},
               {"encoder_caps", encoder ? current_caps(encoder, "src") : "not reachable"}};
    }
    std::printf("RESULT %s\n", out.dump().c_str());
    std::fflush(stdout);
    {
        std::lock_guard lock(mu);
        events.push_back(Json{{"type", "stop"}});
        cv.notify_all();
    }
    signals.join();
    scope.cancel();
    if (supervisor.valid()) (void)supervisor.blocking_join();
    if (watcher.valid()) (void)watcher.blocking_join();
    controller.close();
    if (pump.joinable()) pump.join();
    if (keyframe.joinable()) keyframe.join();
    capture_commands.close();
    if (capture.joinable()) capture.join();
    viewer.reset();
    painter_slot.reset();
    host_access.reset();
    if (desktop) gst_element_set_state(desktop->pipeline(), GST_STATE_NULL);
    runtime.stop();
    runtime.join();
    return 0;
}
