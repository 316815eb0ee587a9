// Glass-to-glass benchmark: a 1920x1080 Xvfb whose screen keeps changing,
// with the wall-clock time drawn along its top as a block code at 60 Hz; one
// sender at 30 fps H.264 (openh264 at the host's preset) to headless
// Chromium on loopback, which reads the code back from every presented frame
// and reports presentation time minus draw time.
//
//   torvex: the host's desktop pipeline onto a frame broadcast and the
//           host's viewer connection.
//   stock:  ximagesrc use-damage=false ! videoconvert ! <the same encoder,
//           same settings> ! rtph264pay ! webrtcbin, answering the same page.
//
// One sender per process (bench/glass/run.sh alternates them). Prints one
// JSON line of figures: latency median and p95 over the whole run and over
// its first and last 30 s, frames presented per second, frames whose code
// could not be read, and CPU (this process, Xvfb) in cores.
//
// Usage: torvex_glass_bench torvex|stock [seconds, default 120]

#include <fcntl.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_common.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/latency_stamp.hpp"
#include "torvex_testenv/x_server.hpp"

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

// The screen: random rectangles below the code, the code redrawn each 1/60 s.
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
        std::string script = std::string(TORVEX_SOURCE_DIR) + "/bench/glass/viewer.js";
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

struct Samples {
    std::mutex mu;
    std::vector<std::pair<double, double>> latency;  // (seconds since first frame, ms)
    std::size_t frames = 0;
    std::size_t unread = 0;
    std::optional<Clock::time_point> first;
    void add(const Json& ev) {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        if (!first && ev["frames"].get<std::size_t>() > 0) first = now;
        if (!first) return;
        const double at = std::chrono::duration<double>(now - *first).count();
        for (const auto& t : ev["t"]) latency.emplace_back(at, t.get<double>());
        frames += ev["frames"].get<std::size_t>();
        unread += ev["unread"].get<std::size_t>();
    }
};

// ---- the stock sender ------------------------------------------------------

struct Stock {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    Viewer* viewer = nullptr;
    torvex_proto::EncoderConf conf;

    static void on_candidate(GstElement*, guint mline, gchar* cand, gpointer data) {
        auto* self = static_cast<Stock*>(data);
        self->viewer->send({{"cmd", "candidate"}, {"init", {{"candidate", cand}, {"sdpMLineIndex", mline}}}});
    }

    // The offer's constrained-baseline, packetization-mode 1 H.264 payload type.
    static int h264_pt(const std::string& sdp) {
        std::regex fmtp(R"(a=fmtp:(\d+) ([^\r\n]*))");
        for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), fmtp); it != std::sregex_iterator(); ++it) {
            const std::string params = (*it)[2];
            if (params.find("packetization-mode=1") != std::string::npos &&
                params.find("profile-level-id=42e0") != std::string::npos) {
                return std::stoi((*it)[1]);
            }
        }
        return -1;
    }

    void offer(const std::string& sdp_text) {
        const int pt = h264_pt(sdp_text);
        const auto& info = dc::kind_info(*dc::encoder_kind(conf));
        const std::string raw = "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! "
                                "videoconvert n-threads=4 ! video/x-raw,format=" + std::string(info.raw_format) +
                                " ! queue name=q max-size-buffers=2 max-size-time=0 max-size-bytes=0 leaky=downstream";
        GError* err = nullptr;
        pipeline = gst_parse_launch(raw.c_str(), &err);
        if (err) throw std::runtime_error(err->message);
        webrtc = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);
        auto enc = dc::make_video_encoder(conf, conf.bitrate);
        auto parser = dc::make_video_parser(info.codec);
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        g_object_set(pay, "config-interval", -1, "pt", pt, "mtu", 1200u, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        GstElement* cf = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                            G_TYPE_INT, pt, "packetization-mode", G_TYPE_STRING, "1", nullptr);
        g_object_set(cf, "caps", caps, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), enc->get(), parser->get(), pay, cf, webrtc, nullptr);
        GstElement* q = gst_bin_get_by_name(GST_BIN(pipeline), "q");
        if (!gst_element_link_many(q, enc->get(), parser->get(), pay, cf, nullptr)) throw std::runtime_error("link");
        gst_object_unref(q);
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
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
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
        GstWebRTCSessionDescription* answer = nullptr;
        gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        gst_promise_unref(p);
        if (!answer) throw std::runtime_error("no answer");
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc, "set-local-description", answer, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        viewer->send({{"cmd", "answer"}, {"sdp", text}});
        g_free(text);
        gst_webrtc_session_description_free(answer);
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
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 120.0;
    if (mode != "torvex" && mode != "stock") {
        std::fprintf(stderr, "usage: torvex_glass_bench torvex|stock [seconds]\n");
        return 2;
    }
    unsetenv("TORVEX_LATENCY_STAMP");  // the code drawn on the screen is the one measured
    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(torvex_base::log::Level::warn);
    torvex_testenv::Xvfb xvfb({1920, 1080, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Painter painter(xvfb.display());
    // The viewer's own display, apart from the captured one.
    torvex_testenv::Xvfb viewer_display({1920, 1080, 24, true});
    setenv("GLASS_VIEWER_DISPLAY", viewer_display.display().c_str(), 1);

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

    Samples samples;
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

    rt::Runtime runtime;
    runtime.start();
    rt::CancellationToken scope;
    conn::SessionControllerSender controller{64};
    auto frames = rt::broadcast<dc::EncodedVideoFrame>(16);
    auto audio = rt::broadcast<conn::EncodedAudioPacket>(8);
    auto cursor = rt::broadcast<conn::CursorMessage>(8);
    auto clipboard = rt::broadcast<conn::ClipboardMessage>(8);
    auto display = rt::watch<std::optional<conn::DisplayState>>(std::nullopt);
    auto viewers = std::make_shared<conn::VideoViewerCount>();
    std::optional<dc::VideoPipeline> desktop;
    std::optional<conn::InboundSignalChannel> inbound;
    rt::JoinHandle<void> supervisor;
    std::thread pump;
    std::thread keyframe;
    Stock stock;
    stock.conf = conf;

    {
        Viewer viewer(on_event);
        stock.viewer = &viewer;
        const double cpu0 = self_cpu_seconds();
        const double x0 = process_cpu_seconds(xvfb.pid());
        const auto t0 = Clock::now();
        if (mode == "torvex") {
            torvex_desktop::linux::DisplayGeometry g;
            g.output_width = g.native_width = 1920;
            g.output_height = g.native_height = 1080;
            auto built = dc::build_video_pipeline(conf, g, 30, {}, true, false);
            if (!built) {
                std::fprintf(stderr, "desktop pipeline: %s\n", built.error().to_string().c_str());
                return 1;
            }
            desktop.emplace(std::move(*built));
            dc::attach_frame_handler(desktop->sink(), frames.first);
            gst_element_set_state(desktop->pipeline(), GST_STATE_PLAYING);
            conn::ConnectionParams params{
                .session_id = "bench",
                .ice_servers = {},
                .nat_1to1 = std::nullopt,
                .port_range = {40000, 40100},
                .connection_scope = scope,
                .controller = controller,
                .services = conn::ConnectionServices{
                    .input = nullptr,
                    .frames = frames.first,
                    .capture_commands = std::nullopt,
                    .video_viewer_count = viewers,
                    .audio = audio.first,
                    .cursor = cursor.first,
                    .cursor_source = nullptr,
                    .host_clipboard = clipboard.first,
                    .clipboard = nullptr,
                },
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
            supervisor = rt::spawn(runtime.executor(), conn::supervise_connection(std::move(**conn_built)));
            pump = std::thread([&] {
                for (;;) {
                    auto cmd = controller.blocking_recv();
                    if (!cmd) return;
                    if (auto* a = std::get_if<conn::AnswerCommand>(&*cmd)) {
                        viewer.send({{"cmd", "answer"}, {"sdp", Json::parse(a->answer_json)["sdp"]}});
                    } else if (auto* i = std::get_if<conn::LocalIceCommand>(&*cmd); i && i->candidate_json) {
                        viewer.send({{"cmd", "candidate"}, {"init", Json::parse(*i->candidate_json)}});
                    }
                }
            });
            // What the desktop capture does for a first viewer: a keyframe.
            keyframe = std::thread([&] {
                while (!scope.is_cancelled()) {
                    if (viewers->value() > 0) {
                        GstPad* pad = gst_element_get_static_pad(desktop->sink(), "sink");
                        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
                        gst_object_unref(pad);
                        return;
                    }
                    std::this_thread::sleep_for(2ms);
                }
            });
        }
        viewer.send({{"cmd", "start"}});
        bool offered = false;
        std::thread signals([&] {
            for (;;) {
                Json ev = next_event();
                if (ev["type"] == "stop") return;
                if (ev["type"] == "offer") {
                    offered = true;
                    if (mode == "stock") {
                        stock.offer(ev["sdp"].get<std::string>());
                    } else {
                        Json d = {{"type", "offer"}, {"sdp", ev["sdp"]}};
                        (void)inbound->blocking_send(conn::OfferSignal{d.dump()});
                    }
                } else if (ev["type"] == "candidate") {
                    if (mode == "stock") {
                        stock.candidate(ev["init"]);
                    } else {
                        conn::IceSignal s;
                        if (!ev["init"].is_null()) s.candidate_json = ev["init"].dump();
                        (void)inbound->blocking_send(std::move(s));
                    }
                }
            }
        });
        // The run starts with the first presented frame.
        while (true) {
            {
                std::lock_guard lock(samples.mu);
                if (samples.first) break;
            }
            if (Clock::now() - t0 > 90s) {
                std::fprintf(stderr, "no frame presented within 90 s (offered: %d)\n", offered ? 1 : 0);
                std::_Exit(1);
            }
            std::this_thread::sleep_for(50ms);
        }
        const auto started = Clock::now();
        const double cpu1 = self_cpu_seconds();
        const double x1 = process_cpu_seconds(xvfb.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = (self_cpu_seconds() - cpu1) / wall;
        const double xcpu = (process_cpu_seconds(xvfb.pid()) - x1) / wall;
        (void)cpu0;
        (void)x0;

        std::vector<double> all, first, last;
        std::size_t frames_seen, unread;
        {
            std::lock_guard lock(samples.mu);
            for (const auto& [at, ms] : samples.latency) {
                if (at > seconds) continue;
                all.push_back(ms);
                if (at < 30) first.push_back(ms);
                if (at >= seconds - 30) last.push_back(ms);
            }
            frames_seen = samples.frames;
            unread = samples.unread;
        }
        Json out = {{"sender", mode},
                    {"seconds", seconds},
                    {"samples", all.size()},
                    {"median_ms", percentile(all, 0.5)},
                    {"p95_ms", percentile(all, 0.95)},
                    {"first30_median_ms", percentile(first, 0.5)},
                    {"last30_median_ms", percentile(last, 0.5)},
                    {"fps", static_cast<double>(frames_seen) / wall},
                    {"unread_frames", unread},
                    {"cpu_cores", cpu},
                    {"xvfb_cores", xcpu}};
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
        {
            std::lock_guard lock(mu);
            events.push_back(Json{{"type", "stop"}});
            cv.notify_all();
        }
        signals.join();
        scope.cancel();
        if (supervisor.valid()) (void)supervisor.blocking_join();
        controller.close();
        if (pump.joinable()) pump.join();
        if (keyframe.joinable()) keyframe.join();
    }
    if (desktop) gst_element_set_state(desktop->pipeline(), GST_STATE_NULL);
    runtime.stop();
    runtime.join();
    return 0;
}
