#pragma once
// Turns a viewer connection's bandwidth estimate into bitrate commands for
// the shared capture pipeline's encoder, within what that encoder can use at
// the current pixel rate. Decreases follow the estimate at once (after a 2 s
// start-up hold); increases come at most once a second and in steps of at
// least 5 %. One per connection, used by one task only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/rt.hpp"
#include "torvex_server/congestion/shared_bwe.hpp"
#include "torvex_server/desktop_capture/service.hpp"

namespace torvex_server::quality_controller {

inline constexpr std::string_view kLogTarget = "torvex_server::quality_controller";
// The estimator's once-a-second debug line.
inline constexpr std::string_view kBweDebugTarget = "torvex_bwe";

using Instant = congestion::Instant;
using NowFn = std::function<Instant()>;

// What the encoder can use at a pixel rate, kbit/s: 0.15 bit per pixel for
// the software encoders, 0.25 for the others.
std::uint32_t encoder_max_kbps(std::string_view encoder, std::uint64_t pixel_rate);

// The session switched encoder.
struct EncoderChange {
    std::string encoder;
    std::uint64_t pixel_rate = 0;     // pixels per second
    std::uint32_t requested_kbps = 0;
};

// Enables the estimator's debug line when TORVEX_BWE_DEBUG is set (any
// value). Part of the application's logging set-up; safe to call more than once.
void apply_bwe_debug_setting();

// The one-a-second limit on keyframe requests of one connection, shared by
// the viewer's picture-loss and full-intra requests and the connection's own
// send side, so that neither adds keyframes beyond it.
class KeyframeLimit {
public:
    // True, and counted as made, unless one was made less than a whole
    // second before `now` (or `now` lies before it).
    bool take(Instant now);

private:
    std::mutex mu_;
    std::optional<Instant> last_;
};

class QualityController {
public:
    static constexpr std::uint32_t kMinKbps = 1500;
    static constexpr std::uint32_t kMaxKbps = 60000;
    // The first target (when the encoder can use that much): low enough that
    // the first frames fit most links; the connection's probes find the
    // room above it within the first second.
    static constexpr std::uint32_t kStartKbps = 3000;
    // Past this share of its bound, the send queue lowers the target.
    static constexpr double kPushbackBacklog = 0.5;

    // Resets the estimator to the first target (the encoder's maximum, at
    // most 12 Mbit/s) and sends the first bitrate command. `commands` absent:
    // there is no capture to command, and every command fails as on a closed
    // channel. `now` is the controller's clock (tests give their own).
    static torvex_base::rt::asio::awaitable<QualityController> create(
        std::string encoder, std::uint64_t pixel_rate, congestion::SharedBwe estimator,
        std::optional<desktop_capture::CommandChannel::Sender> commands, NowFn now = {});

    // After each transport-wide feedback and each receiver-report loss update.
    torvex_base::rt::asio::awaitable<void> update(Instant now);
    // The session switched encoder.
    torvex_base::rt::asio::awaitable<void> reset(EncoderChange change);
    torvex_base::rt::asio::awaitable<void> send_bitrate_command(Instant now, std::uint32_t target_kbps);

    std::uint32_t target_kbps() const { return target_; }
    std::optional<std::uint32_t> encoder_max() const { return encoder_max_; }
    std::uint32_t ceiling_kbps() const;
    congestion::SharedBwe& estimator() { return estimator_; }

    // What waits in the connection's send queue, as a share of its bound:
    // past half of it the target goes down by as much, whatever the
    // estimate, so that the encoder makes less instead of the queue growing.
    void set_send_backlog(std::function<double()> backlog) { send_backlog_ = std::move(backlog); }
    // Told the ceiling in bit/s now and after every encoder change.
    void set_ceiling_listener(std::function<void(std::uint64_t)> listener);
    const std::optional<desktop_capture::CommandChannel::Sender>& commands() const { return commands_; }
    Instant now() const { return now_(); }

    // The connection's keyframe rate limit, kept here for the RTCP reader.
    std::shared_ptr<KeyframeLimit> keyframes = std::make_shared<KeyframeLimit>();

private:
    QualityController(congestion::SharedBwe estimator, std::optional<desktop_capture::CommandChannel::Sender> commands,
                      NowFn now);
    void write_debug_line() const;

    std::optional<std::uint32_t> encoder_max_;
    Instant last_change_{};
    Instant reference_{};
    std::optional<Instant> last_debug_line_;
    std::optional<Instant> last_overshoot_report_;
    congestion::SharedBwe estimator_;
    std::optional<desktop_capture::CommandChannel::Sender> commands_;
    NowFn now_;
    std::uint32_t target_ = 0;
    std::function<double()> send_backlog_;
    std::function<void(std::uint64_t)> ceiling_listener_;
};

}  // namespace torvex_server::quality_controller
