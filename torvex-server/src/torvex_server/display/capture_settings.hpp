#pragma once
// The display side of a host's session hub: the capture settings every viewer
// of the host shares (one desktop pipeline serves them all), the display
// target (how the screen is offered, the capture geometry and its channel),
// the display-state channel the viewers' "display" data channels follow, and
// the lock that keeps an encoder change from overlapping a viewer's joining.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvex_base/rt.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/connection/rtcp_readers.hpp"
#include "torvex_server/desktop_capture/service.hpp"

namespace torvex_server::display {

// Log targets of the display side: the signalling handlers' requests, the
// viewport's capture step, and the display-state reports.
inline constexpr std::string_view kLogTarget = "torvex_server::nats_signaling";
inline constexpr std::string_view kHandlerLogTarget = "torvex_server::display_handler";
inline constexpr std::string_view kStateLogTarget = "torvex_server::display_state";

// What the viewers are told about the shared capture.
struct CaptureSettings {
    std::int32_t size_index = 0;      // size list entry: RandR size index or monitor index
    std::int32_t framerate = 0;       // fps viewers are told; 0 = none recorded yet
    std::uint32_t encoder_index = 0;  // position of the last requested encoder among the probe candidates
    std::int32_t codec = 0;           // the last requested codec, as requested (0 unspecified)
    std::int32_t monitor_index = 0;   // the monitor of the last ChangeMonitor

    bool operator==(const CaptureSettings&) const = default;
};

// How the display is offered: one monitor scaled to at most 1080 lines (the X
// screen is never resized), or the X screen itself resized through RandR.
enum class DisplayMode : std::int32_t { ScaledMonitor = 1, ScreenResize = 2 };
// 1 is ScaledMonitor; every other value ScreenResize.
DisplayMode display_mode_from_value(std::int32_t value);

// (width, height) of the frames the capture produces.
using FrameSize = std::pair<std::int32_t, std::int32_t>;
using NegotiatedSizeReceiver = torvex_base::rt::WatchReceiver<std::optional<FrameSize>>;

using DisplayStateSender = torvex_base::rt::WatchSender<std::optional<connection::DisplayState>>;

// A viewer connection's quality controller is told about an encoder change
// with one of these (element name of the new encoder, width x height x fps
// after the change, requested kbit/s), on the connection's own bounded
// channel: the message its video RTCP reader takes.
using QualityReset = quality_controller::EncoderChange;
using QualityResetSender = connection::EncoderChangeSender;

struct DisplayContextOptions {
    DisplayMode mode = DisplayMode::ScreenResize;
    torvex_display::linux::DisplayGeometry geometry;
    CaptureSettings settings;
    // The capture's negotiated frame size; a host may run without one.
    std::optional<NegotiatedSizeReceiver> negotiated_size;
    // The desktop capture's command channel; absent: no capture runs.
    std::optional<desktop_capture::CommandChannel::Sender> capture_commands;
};

// Shared by the hub, its handlers and the tasks they start (held by
// shared_ptr so that a task's lock guard never outlives its lock).
class DisplayContext {
public:
    explicit DisplayContext(DisplayContextOptions options);
    DisplayContext(const DisplayContext&) = delete;
    DisplayContext& operator=(const DisplayContext&) = delete;

    DisplayMode mode() const { return mode_; }

    // CaptureSettings behind an asynchronous mutex. Lock order of the hub:
    // the encoder-change lock, then the sessions map, then this.
    torvex_base::rt::AsyncMutex settings_mutex;
    CaptureSettings settings;  // only with settings_mutex held

    // Held for writing by an encoder change, for reading while a viewer joins.
    torvex_base::rt::AsyncRwLock encoder_change_lock;

    // The capture geometry of the captured monitor, behind a short lock.
    torvex_display::linux::DisplayGeometry geometry() const;
    void set_geometry(const torvex_display::linux::DisplayGeometry& g);
    // The geometry channel; the desktop capture reads a receiver of it.
    const torvex_base::rt::WatchSender<torvex_display::linux::DisplayGeometry>& geometry_channel() const {
        return geometry_tx_;
    }
    // Replaces the channel's value when somebody listens; false when nobody does.
    bool offer_geometry(const torvex_display::linux::DisplayGeometry& g) const;

    const std::optional<NegotiatedSizeReceiver>& negotiated_size() const { return negotiated_size_; }
    // The negotiated frame size now, when there is a channel and it holds one.
    std::optional<FrameSize> negotiated_frame_size() const;

    const DisplayStateSender& display_state() const { return display_state_tx_; }
    connection::DisplayWatch subscribe_display_state() const { return display_state_tx_.subscribe(); }

    const std::optional<desktop_capture::CommandChannel::Sender>& capture_commands() const { return capture_commands_; }

private:
    DisplayMode mode_;
    mutable std::mutex geometry_mu_;
    torvex_display::linux::DisplayGeometry geometry_;
    torvex_base::rt::WatchSender<torvex_display::linux::DisplayGeometry> geometry_tx_;
    std::optional<NegotiatedSizeReceiver> negotiated_size_;
    DisplayStateSender display_state_tx_;
    std::optional<desktop_capture::CommandChannel::Sender> capture_commands_;
};

// 0 (unspecified) counts as 1 (H.264) wherever codecs are compared.
std::int32_t normalised_codec(std::int32_t codec);

// The element name of an EncoderConf's kind ("unknown" without one) and its
// frame-rate ceiling (60 without one).
std::string encoder_element_name(const torvex_proto::EncoderConf& conf);
std::int32_t encoder_ceiling(const torvex_proto::EncoderConf& conf);

// The element name of the encoder that runs now: the capture's record, else
// the first probe candidate's ("openh264enc" with none). Never fails.
std::string active_encoder_name();

// A read guard of the encoder-change lock, or nothing when `timeout` passes
// first (a change holds it).
torvex_base::rt::asio::awaitable<std::optional<torvex_base::rt::ReadGuard>> read_lock_encoder_change(
    std::shared_ptr<DisplayContext> context, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace torvex_server::display
