#pragma once
// A viewer's requests to change the host's display, served on the session
// message loop: screen size and rate, monitor, frame rate, viewport and
// encoder. Size changes go through the X screen helpers, capture changes
// through the desktop capture's command channel; the wait for the capture's
// acknowledgement and the encoder change itself run in tasks of their own so
// the loop goes on serving.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_server/session/display_seam.hpp"

namespace torvex_server::display {

using session::ViewerReply;

// What an encoder-change admission sees of the hub's sessions, taken with
// the sessions map locked; the map stays locked until `sessions_guard` is
// released.
struct SessionsForEncoderChange {
    torvex_base::rt::MutexGuard sessions_guard;
    std::size_t other_sessions = 0;                  // entries of other ids, connected or not
    std::vector<QualityResetSender> quality_resets;  // of every session with a connection, the requester's too
};

// The session hub as an encoder change needs it.
class SessionDirectory {
public:
    virtual ~SessionDirectory() = default;
    // Locks the sessions map for an admission (see SessionsForEncoderChange).
    virtual torvex_base::rt::asio::awaitable<SessionsForEncoderChange> lock_for_encoder_change(
        std::string session_id) = 0;
};

struct DisplayHandler {
    std::shared_ptr<DisplayContext> context;
    std::shared_ptr<SessionDirectory> sessions;
};

// The frame rates a request may name (the X screen's own limit for a mode).
inline constexpr std::int64_t kMaxRequestedRate = 1000;

// How long a capture has to acknowledge a configuration.
inline constexpr std::chrono::seconds kCaptureAckTimeout{10};

// Screen sizes whose modes the host adds for viewports in one process: each
// adds three modes to every output, so past this a viewport takes the
// nearest size the screen already has.
inline constexpr std::size_t kMaxAddedViewportSizes = 8;

// A ScreenConf, ChangeMonitor or SetFramerate (the session is known and may
// change the host's display), or an EncoderConf (handed to change_encoder).
torvex_base::rt::asio::awaitable<void> configure_screen(DisplayHandler handler, torvex_proto::ConfigureScreen message,
                                                        ViewerReply reply);

// An encoder change for every viewer: admitted at once or refused (another
// change runs, a viewer joins, or other viewers watch a codec it would
// switch); the change itself runs in a task of its own that answers the
// viewer, and rolls the settings back when the capture did not take it.
torvex_base::rt::asio::awaitable<void> change_encoder(DisplayHandler handler, std::string session_id,
                                                      torvex_proto::EncoderConf conf, ViewerReply reply);

// A SetViewport of a known session: the nearest size the host can offer (at
// most 1080 lines) becomes the display; answered with a SetViewportReply.
// Waits for the capture's acknowledgement when the capture must change.
torvex_base::rt::asio::awaitable<void> set_viewport(DisplayHandler handler, torvex_proto::SetViewport message,
                                                    ViewerReply reply);
// The display a viewport chooses in screen-resize mode.
struct ViewportChoice {
    std::int32_t size_index = 0;
    std::uint32_t rate = 0;
    torvex_display::linux::DisplayGeometry geometry;
    torvex_display::linux::ScreenConfigurations sizes;
};

// The target size of a viewport: at most 1080 lines, the viewport's aspect,
// the width cut to a multiple of 8.
std::pair<std::int32_t, std::int32_t> viewport_target(std::int32_t width, std::int32_t height);

// Switches the X screen to the target size of a viewport, creating its 25, 30
// and 60 Hz modes when the screen lacks it (for at most
// kMaxAddedViewportSizes sizes; then the nearest size the screen has). Talks
// to the X server: call it off the runtime's threads.
torvex_base::Result<ViewportChoice> apply_viewport(std::int32_t width, std::int32_t height, std::uint32_t rate);

// The Hz value of `rates` closest to `wanted` (the first met on a tie); none
// when `rates` is empty.
std::optional<std::int32_t> closest_rate(const torvex_display::linux::ScreenConfiguration& conf, std::int64_t wanted);

// Waits up to kCaptureAckTimeout for the capture's acknowledgement of a
// screen, monitor or frame-rate change and answers the viewer.
torvex_base::rt::asio::awaitable<void> await_configure_screen_ack(std::string session_id, ViewerReply reply,
                                                                 torvex_base::rt::OneshotReceiver<std::monostate> ack);

}  // namespace torvex_server::display
