#pragma once
// The machine-wide capture services of host access: whether the machine has
// a display it can serve, the desktop-capture capability, and the start and
// stop of the capture run every served instance shares (GStreamer, a GLib
// main loop thread and the input, desktop video, audio, cursor and clipboard
// tasks, with the queues and broadcasts between them and the hubs).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/cursor_capture/cursor_capture.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_server/input_capture/input_command.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_server/session_hub/session_hub.hpp"
#include "torvex_server/still_capture/still_capture.hpp"

namespace torvex_desktop_core::capture {

inline constexpr std::string_view kLogTarget = "torvex_desktop_core::capture";
// The capability report's warning goes out under host access.
inline constexpr std::string_view kHostAccessLogTarget = "torvex_desktop_core::host_access";

// Queue and broadcast sizes of one capture run.
inline constexpr std::size_t kInputQueueCapacity = 64;
inline constexpr std::size_t kVideoBroadcastCapacity = 16;
inline constexpr std::size_t kDesktopQueueCapacity = 8;
inline constexpr std::size_t kAudioBroadcastCapacity = 8;
inline constexpr std::size_t kAudioQueueCapacity = 4;
inline constexpr std::size_t kCursorBroadcastCapacity = 8;
inline constexpr std::size_t kCursorQueueCapacity = 1;
inline constexpr std::size_t kClipboardBroadcastCapacity = 4;
inline constexpr std::size_t kClipboardQueueCapacity = 8;

// The pause between two display probes, and how many are made.
inline constexpr std::chrono::milliseconds kProbePause{40};
inline constexpr int kProbeAttempts = 3;

using DisplayProbe = std::function<torvex_base::Result<torvex_display::linux::DisplayGeometry>()>;

// The display probe with retries: the first monitor's capture geometry, or
// the text of the last failure. `probe` is replaced only by tests.
torvex_base::rt::asio::awaitable<torvex_base::Result<torvex_display::linux::DisplayGeometry, std::string>>
retry_with_delay(DisplayProbe probe = torvex_display::linux::capture_geometry);

// "desktop_capture" with the display session kind when a servable display
// exists, else nothing (with a warning). Never fails.
torvex_base::rt::asio::awaitable<std::vector<torvex_compute_core::CapabilityEntry>> host_capabilities();

// The running capture services. Move-only; the sending ends and the display
// handle are copied into every hub.
struct CapturePipelines {
    std::vector<torvex_base::rt::JoinHandle<void>> tasks;  // input, desktop video, audio, cursor, clipboard
    torvex_server::input_capture::InputCommandChannel::Sender input;
    torvex_server::desktop_capture::FrameSender video;
    torvex_server::desktop_capture::CommandChannel::Sender desktop;
    // The desktop capture's shared records: its viewer count and its
    // still-frame latch (the negotiated size reaches the hubs through `display`).
    std::shared_ptr<torvex_server::connection::VideoViewerCount> video_viewers;
    // The viewers' send queues, asked before the desktop capture encodes a frame.
    std::shared_ptr<torvex_server::desktop_capture::FrameAdmission> frame_admission;
    std::shared_ptr<torvex_server::still_capture::StillLatch> still_latch;
    torvex_server::connection::AudioPacketSender audio;
    torvex_server::connection::CursorSender cursor;
    torvex_server::cursor_capture::CursorRequests::Sender cursor_requests;
    torvex_server::connection::HostClipboardSender clipboard;
    torvex_server::clipboard_capture::ClipboardCommandChannel::Sender clipboard_commands;
    // The probed geometry, the geometry channel every capture task follows,
    // and the capture's negotiated frame size.
    std::shared_ptr<torvex_server::display::DisplayContext> display;
    torvex_base::rt::CancellationToken token;
    std::shared_ptr<GMainLoop> main_loop;

    // What a hub hands its connections: the broadcasts and the desktop queue
    // (the per-connection sinks come from host_channels()).
    torvex_server::connection::ConnectionServices connection_services() const;
    torvex_server::session_hub::HostServiceChannels host_channels() const;
    std::shared_ptr<const torvex_server::request_plane::RequestPlaneHandles> request_plane() const;
};

// Probes the display, initialises GStreamer, starts the GLib main loop thread
// and the five capture tasks on the calling task's executor. Fails with "no
// servable display: {}" or "cannot initialize GStreamer: {}", leaving
// nothing running.
torvex_base::rt::asio::awaitable<torvex_base::Result<CapturePipelines, std::string>> start_capture_pipelines();

// Cancels the capture tasks, waits for each to end (no time limit), then
// quits the main loop. Never fails.
torvex_base::rt::asio::awaitable<void> stop_capture_pipelines(CapturePipelines capture);

}  // namespace torvex_desktop_core::capture
