#include "torvex_desktop_core/capture.hpp"

#include <gst/gst.h>
#include <fmt/format.h>

#include <thread>

#include "torvex_base/log.hpp"
#include "torvex_server/audio_capture/audio_capture.hpp"
#include "torvex_server/clipboard_capture/clipboard_capture.hpp"
#include "torvex_server/input_capture/input_capture.hpp"

namespace torvex_desktop_core::capture {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace dl = torvex_display::linux;
namespace dc = torvex_server::desktop_capture;
namespace conn = torvex_server::connection;
namespace ic = torvex_server::input_capture;
namespace cc = torvex_server::clipboard_capture;
namespace cur = torvex_server::cursor_capture;
namespace ac = torvex_server::audio_capture;
namespace display = torvex_server::display;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

// One probe on the blocking pool: listing monitors talks to the X server.
rt::asio::awaitable<Result<dl::DisplayGeometry, std::string>> probe_once(const DisplayProbe& probe) {
    auto job = [probe] { return probe(); };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return unexpected(done.error().to_string());
    if (!*done) co_return unexpected(done->error().to_string());
    co_return std::move(**done);
}

// A main loop on the default context, run by a thread of its own until it is
// quit; the thread holds its own reference.
std::shared_ptr<GMainLoop> start_main_loop() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread([held = g_main_loop_ref(loop)] {
        g_main_loop_run(held);
        g_main_loop_unref(held);
    }).detach();
    return std::shared_ptr<GMainLoop>(loop, dc::MainLoopUnref{});
}

// Quits the loop from inside it: a source on its context, so that a quit
// before the thread has entered the loop is not lost.
void quit_main_loop(const std::shared_ptr<GMainLoop>& loop) {
    if (!loop) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop.get()), [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
}

}  // namespace

rt::asio::awaitable<Result<dl::DisplayGeometry, std::string>> retry_with_delay(DisplayProbe probe) {
    auto first = co_await probe_once(probe);
    if (first) co_return std::move(*first);
    std::string last = first.error();
    for (int attempt = 2; attempt <= kProbeAttempts; ++attempt) {
        co_await rt::sleep(kProbePause);
        auto next = co_await probe_once(probe);
        if (next) {
            log::warn(kLogTarget,
                      fmt::format("the display probe failed with \"{}\" then succeeded on attempt {}; treating it as "
                                  "transient",
                                  last, attempt));
            co_return std::move(*next);
        }
        last = next.error();
    }
    co_return unexpected(std::move(last));
}

rt::asio::awaitable<std::vector<torvex_compute_core::CapabilityEntry>> host_capabilities() {
    auto probed = co_await retry_with_delay();
    const std::string kind(dl::session_kind_name(dl::detect_session_type()));
    if (!probed) {
        log::warn(kHostAccessLogTarget,
                  fmt::format("no servable display session (detected: {}): {}; not reporting desktop_capture", kind,
                              probed.error()));
        co_return std::vector<torvex_compute_core::CapabilityEntry>{};
    }
    co_return std::vector<torvex_compute_core::CapabilityEntry>{{"desktop_capture", kind}};
}

conn::ConnectionServices CapturePipelines::connection_services() const {
    return conn::ConnectionServices{
        .input = nullptr,
        .frames = video,
        .capture_commands = desktop,
        .video_viewer_count = video_viewers,
        .frame_admission = frame_admission,
        .audio = audio,
        .cursor = cursor,
        .cursor_source = nullptr,
        .host_clipboard = clipboard,
        .clipboard = nullptr,
    };
}

torvex_server::session_hub::HostServiceChannels CapturePipelines::host_channels() const {
    return torvex_server::session_hub::HostServiceChannels{input, clipboard_commands, cursor_requests};
}

std::shared_ptr<const torvex_server::request_plane::RequestPlaneHandles> CapturePipelines::request_plane() const {
    return std::make_shared<const torvex_server::request_plane::RequestPlaneHandles>(
        torvex_server::request_plane::RequestPlaneHandles{still_latch, input, clipboard_commands});
}

rt::asio::awaitable<Result<CapturePipelines, std::string>> start_capture_pipelines() {
    auto geometry = co_await retry_with_delay();
    if (!geometry) co_return unexpected(fmt::format("no servable display: {}", geometry.error()));

    GError* gst_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gst_error)) {
        std::string text = gst_error && gst_error->message ? gst_error->message : "unknown error";
        if (gst_error) g_error_free(gst_error);
        co_return unexpected(fmt::format("cannot initialize GStreamer: {}", text));
    }

    const auto executor = co_await rt::asio::this_coro::executor;
    auto main_loop = start_main_loop();

    // The display handle. The desktop capture writes the size it negotiates;
    // the hubs' display side reads it for every new connection's pixel rate.
    auto [size_tx, size_rx] = rt::watch<dc::NegotiatedSize>(std::nullopt);
    // The desktop capture's queue: the display side sends it what the
    // viewers ask for (screen configuration, encoder changes).
    dc::CommandChannel desktop(kDesktopQueueCapacity);
    display::DisplayContextOptions display_options;
    display_options.mode = display::DisplayMode::ScaledMonitor;
    display_options.geometry = *geometry;
    display_options.negotiated_size = std::move(size_rx);
    display_options.capture_commands = desktop.sender();
    auto context = std::make_shared<display::DisplayContext>(std::move(display_options));

    ic::InputChannels input{ic::InputCommandChannel(kInputQueueCapacity), context->geometry_channel().subscribe()};
    auto video = rt::broadcast<dc::EncodedVideoFrame>(kVideoBroadcastCapacity);
    ac::AudioCaptureCommands audio_commands(kAudioQueueCapacity);
    auto audio = rt::broadcast<conn::EncodedAudioPacket>(kAudioBroadcastCapacity);
    auto cursor = rt::broadcast<conn::CursorMessage>(kCursorBroadcastCapacity);
    cur::CursorRequests cursor_requests(kCursorQueueCapacity);
    auto clipboard = rt::broadcast<conn::ClipboardMessage>(kClipboardBroadcastCapacity);
    cc::ClipboardChannels clipboard_channels{clipboard.first, cc::ClipboardCommandChannel(kClipboardQueueCapacity)};

    CapturePipelines c{
        .tasks = {},
        .input = input.commands.sender(),
        .video = video.first,
        .desktop = desktop.sender(),
        .video_viewers = std::make_shared<conn::VideoViewerCount>(),
        .frame_admission = dc::FrameAdmission::create(),
        .still_latch = torvex_server::still_capture::StillLatch::create(),
        .audio = audio.first,
        .cursor = cursor.first,
        .cursor_requests = cursor_requests.sender(),
        .clipboard = clipboard.first,
        .clipboard_commands = clipboard_channels.commands.sender(),
        .display = context,
        .token = rt::CancellationToken(),
        .main_loop = main_loop,
    };

    c.tasks.push_back(rt::spawn(executor, ic::run_input_capture(std::move(input), c.token.child())));

    dc::DesktopCaptureContext video_context{
        .frames = video.first,
        .commands_sender = desktop.sender(),
        .still_latch = [latch = c.still_latch](GstPad* pad) { latch->attach(pad); },
        .viewers = c.video_viewers->subscribe(),
        .commands = desktop.receiver(),
        .main_loop = main_loop,
        .geometry = context->geometry_channel().subscribe(),
        .follow_monitor = false,
        .negotiated_size = std::move(size_tx),
        .admission = c.frame_admission,
    };
    c.tasks.push_back(rt::spawn(executor, dc::run_desktop_capture(std::move(video_context), c.token.child())));

    // Audio: the monitor of the sound server's default output.
    c.tasks.push_back(rt::spawn(executor, ac::run_audio_capture(ac::kDefaultMonitorDevice, audio.first,
                                                                std::move(audio_commands), main_loop.get(),
                                                                c.token.child())));

    c.tasks.push_back(rt::spawn(executor, cur::run_cursor_capture(cursor.first, std::move(cursor_requests),
                                                                  context->geometry_channel().subscribe(),
                                                                  c.token.child())));

    // The clipboard, with the input queue for the paste keystroke.
    c.tasks.push_back(
        rt::spawn(executor, cc::run_clipboard_capture(std::move(clipboard_channels), c.input, c.token.child())));

    log::info(kLogTarget, "host capture pipelines started");
    co_return std::move(c);
}

rt::asio::awaitable<void> stop_capture_pipelines(CapturePipelines capture) {
    capture.token.cancel();
    for (auto& task : capture.tasks) {
        if (task.valid()) (void)co_await task.join();
    }
    quit_main_loop(capture.main_loop);
    log::info(kLogTarget, "host capture pipelines stopped");
}

}  // namespace torvex_desktop_core::capture
