// The host's side of the shaped-link benchmark: one process with a 1920x1080
// Xvfb whose content keeps changing (the picture both sides of the benchmark
// draw, see below), the desktop capture service as the host runs it (first
// encoder candidate that starts, its viewer gate, its bitrate and keyframe
// commands) and one viewer connection with its estimator and quality
// controller. Signalling goes over stdin/stdout as JSON lines, so it never
// crosses the shaped link; the media go over the address given.
//
// Commands (stdin):  {cmd:"offer", sdp} {cmd:"candidate", init} {cmd:"quit"}
// Events (stdout):   {type:"answer", sdp} {type:"candidate", init}
//                    {type:"encoder", name} {type:"bitrate", target_kbps, peak_kbps}
//                    {type:"bwe", estimate, target, acked, sent, delay_rate, loss_rate, loss_steps,
//                     rtt_ms, encoded, left_out, hypothesis, trend, threshold_ms} (every 250 ms)
//
// Usage: torvex_shaped_host --address A [--ports LO-HI]

#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_common.hpp"
#include "connection/quiet_services.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_testenv/x_server.hpp"

// Last: its macros (Status, None) would rename names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace dc = torvex_server::desktop_capture;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::mutex g_out_mu;
void emit(const Json& j) {
    const std::string line = j.dump() + "\n";
    std::lock_guard lock(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The picture, the same algorithm as the anchor's canvas (bench/shaped/driver.js):
// xorshift32 from 0x2545F491; a 128x128 tile of faint noise (each channel
// 120 + 0..15) made once; then every 1/30 s, 24 flat 120x120 rectangles of
// random colour and 12 copies of the tile, each at a random place. About a
// third of the screen changes in every frame. The faint noise is what makes
// the encoder's output follow its quantiser: nearly free when coarse, far more
// than the link carries when fine, so either sender can fill any capacity
// and still keep its frame rate at a low one.
class Painter {
public:
    explicit Painter(std::string display) : thread_([this, display] { run(display); }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    void run(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        const int scr = DefaultScreen(d);
        const Window root = RootWindow(d, scr);
        GC gc = XCreateGC(d, root, 0, nullptr);
        constexpr int kTile = 128;
        auto* pixels = static_cast<char*>(std::malloc(kTile * kTile * 4));
        XImage* tile = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0, pixels, kTile, kTile,
                                    32, 0);
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < kTile; ++x) {
                const std::uint32_t v = next();
                XPutPixel(tile, x, y, ((120u + (v & 15)) << 16) | ((120u + ((v >> 4) & 15)) << 8) | (120u + ((v >> 8) & 15)));
            }
        auto due = Clock::now();
        while (!stop_) {
            for (int i = 0; i < 24; ++i) {
                const int x = static_cast<int>(next() % (kWidth - 120));
                const int y = static_cast<int>(next() % (kHeight - 120));
                XSetForeground(d, gc, next() & 0xffffff);
                XFillRectangle(d, root, gc, x, y, 120, 120);
            }
            for (int i = 0; i < 12; ++i) {
                const int x = static_cast<int>(next() % (kWidth - kTile));
                const int y = static_cast<int>(next() % (kHeight - kTile));
                XPutImage(d, root, gc, tile, 0, 0, x, y, kTile, kTile);
            }
            XSync(d, False);
            due += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(due);
        }
        XDestroyImage(tile);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::uint32_t state_ = 0x2545F491u;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    torvex_bench::Args args(argc, argv, "torvex_shaped_host --address A [--ports LO-HI]");
    const std::string address = args.get("address", "");
    const std::string ports = args.get("ports", "40000-40100");
    if (address.empty()) args.fail("--address is needed");
    const auto dash = ports.find('-');
    if (dash == std::string::npos) args.fail("--ports needs LO-HI");
    const auto lo = static_cast<std::uint16_t>(std::stoi(ports.substr(0, dash)));
    const auto hi = static_cast<std::uint16_t>(std::stoi(ports.substr(dash + 1)));

    std::signal(SIGPIPE, SIG_IGN);
    gst_init(nullptr, nullptr);
    torvex_base::log::set_level(torvex_base::log::Level::warn);
    // The controller's and the capture's own lines, to stderr (the run's log).
    torvex_base::log::set_target_level("torvex_server::quality_controller", torvex_base::log::Level::info);
    torvex_base::log::set_target_level("torvex_server::desktop_capture", torvex_base::log::Level::info);
    // The connection's debug lines carry every receiver report's loss.
    torvex_base::log::set_target_level("torvex_server::connection", torvex_base::log::Level::debug);
    torvex_testenv::Xvfb xvfb({kWidth, kHeight, 24, true});
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Painter painter(xvfb.display());

    rt::Runtime runtime;
    runtime.start();
    rt::CancellationToken scope;
    rt::CancellationToken capture_scope;

    // The desktop capture service, fed through a relay that reports every
    // bitrate command the connection's controller sends.
    torvex_test::QuietServices quiet;  // the broadcasts; capture commands set below
    auto& frames = quiet.frames;
    auto& viewers = quiet.viewers;
    dc::CommandChannel service_commands(16);
    dc::CommandChannel connection_commands(16);
    torvex_display::linux::DisplayGeometry g;
    g.output_width = g.native_width = kWidth;
    g.output_height = g.native_height = kHeight;
    auto [geometry_tx, geometry_rx] = rt::watch(g);
    // The frame gate the product puts before the encoder: each streaming
    // video sender joins it, and a frame no viewer's send queue has room for
    // is left out before it is encoded, as in the host.
    auto admission = dc::FrameAdmission::create();
    dc::DesktopCaptureContext ctx{frames.first,          service_commands, {}, viewers->subscribe(),
                                  service_commands,      nullptr,          std::move(geometry_rx), false};
    ctx.admission = admission;
    auto capture = rt::spawn(runtime.executor(), dc::run_desktop_capture(std::move(ctx), capture_scope.child()));
    std::thread relay([&] {
        for (;;) {
            auto cmd = connection_commands.blocking_recv();
            if (!cmd) return;
            if (auto* b = std::get_if<dc::SetBitrate>(&*cmd)) {
                emit({{"type", "bitrate"}, {"target_kbps", b->target_kbps}, {"peak_kbps", b->peak_kbps}});
            }
            if (!service_commands.blocking_send(std::move(*cmd))) return;
        }
    });

    // The connection is told the encoder the service runs: the first candidate.
    const auto candidates = dc::encoder_candidates();
    if (candidates.empty()) {
        std::fprintf(stderr, "no video encoder\n");
        return 1;
    }
    const std::string encoder(dc::encoder_factory_name(candidates.front()));
    emit({{"type", "encoder"}, {"name", encoder}});
    const std::uint32_t rate = dc::encoder_framerate_ceiling(candidates.front());

    conn::SessionControllerSender controller{64};
    auto display = rt::watch<std::optional<conn::DisplayState>>(std::nullopt);
    conn::ConnectionParams params{
        .session_id = "shaped",
        .ice_servers = {},
        .nat_1to1 = std::nullopt,
        .port_range = {lo, hi},
        .connection_scope = scope,
        .controller = controller,
        .services = [&] {
            auto s = quiet.services();
            s.capture_commands = connection_commands;
            s.frame_admission = admission;
            return s;
        }(),
        .encoder_element = encoder,
        .display_watch = display.first.subscribe(),
        .pixel_rate = static_cast<std::uint64_t>(kWidth) * kHeight * rate,
        .video_codec = 1,
        .main_profile = false,
        .input_allowed = false,
        .clipboard_allowed = false,
        .local_addresses = std::vector<std::string>{address},
    };
    auto built = runtime.block_on(conn::build_peer_connection(std::move(params)));
    if (!built || !*built) {
        std::fprintf(stderr, "connection did not build\n");
        return 1;
    }
    auto inbound = (**built).inbound;
    auto bandwidth = (**built).bandwidth;
    auto supervisor = rt::spawn(runtime.executor(), conn::supervise_connection(std::move(**built)));

    std::thread answers([&] {
        for (;;) {
            auto cmd = controller.blocking_recv();
            if (!cmd) return;
            if (auto* a = std::get_if<conn::AnswerCommand>(&*cmd)) {
                emit({{"type", "answer"}, {"sdp", Json::parse(a->answer_json)["sdp"]}});
            } else if (auto* i = std::get_if<conn::LocalIceCommand>(&*cmd); i && i->candidate_json) {
                emit({{"type", "candidate"}, {"init", Json::parse(*i->candidate_json)}});
            }
        }
    });
    std::atomic<bool> done{false};
    // Frames the encoder put out, counted off the frame broadcast.
    auto encoded_rx = frames.first.subscribe();
    std::uint64_t encoded = 0;
    std::thread sampler([&] {
        while (!done) {
            for (;;) {
                auto r = encoded_rx.try_recv();
                if (r) {
                    ++encoded;
                    continue;
                }
                if (r.error().lagged()) {
                    encoded += r.error().missed;
                    continue;
                }
                break;
            }
            const auto s = bandwidth.snapshot();
            Json j = {{"type", "bwe"},
                      {"estimate", s.estimate},
                      {"target", s.state.target},
                      {"delay_rate", s.state.delay_based_rate},
                      {"loss_rate", s.state.loss_based_estimate},
                      {"loss_steps", s.state.loss_decisions},
                      {"rtt_ms", std::chrono::duration<double, std::milli>(s.state.round_trip).count()}};
            j["acked"] = s.acked_rate ? Json(*s.acked_rate) : Json(nullptr);
            j["sent"] = s.sent_rate ? Json(*s.sent_rate) : Json(nullptr);
            j["capacity"] = s.state.link_capacity ? Json(*s.state.link_capacity) : Json(nullptr);
            // Where the frames went and what the delay side read.
            j["encoded"] = encoded;
            j["left_out"] = admission->left_out();
            j["hypothesis"] = std::string(torvex_server::congestion::name(s.state.hypothesis));
            j["trend"] = s.state.previous_trend;
            j["threshold_ms"] = s.state.threshold_ms;
            emit(j);
            std::this_thread::sleep_for(250ms);
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        Json m = Json::parse(line, nullptr, false);
        if (m.is_discarded()) continue;
        if (m["cmd"] == "quit") break;
        if (m["cmd"] == "offer") {
            Json d = {{"type", "offer"}, {"sdp", m["sdp"]}};
            (void)inbound.blocking_send(conn::OfferSignal{d.dump()});
        } else if (m["cmd"] == "candidate") {
            conn::IceSignal s;
            if (!m["init"].is_null()) s.candidate_json = m["init"].dump();
            (void)inbound.blocking_send(std::move(s));
        }
    }
    done = true;
    sampler.join();
    scope.cancel();
    (void)supervisor.blocking_join();
    controller.close();
    answers.join();
    connection_commands.close();
    relay.join();
    capture_scope.cancel();
    (void)capture.blocking_join();
    runtime.stop();
    runtime.join();
    return 0;
}
