#include "torvex_server/quality_controller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::quality_controller {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using namespace std::chrono_literals;

namespace {


std::uint32_t saturating_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// At least `d` whole seconds from `from` to `to` (never when `to` is earlier).
bool whole_seconds_since(Instant from, Instant to, std::chrono::seconds d) {
    return to >= from && std::chrono::duration_cast<std::chrono::seconds>(to - from) >= d;
}

std::string optional_rate(const std::optional<double>& v) {
    return v ? fmt::format("Some({:.0f})", *v) : std::string("None");
}

}  // namespace

std::uint32_t encoder_max_kbps(std::string_view encoder, std::uint64_t pixel_rate) {
    const bool software = encoder == "openh264enc" || encoder == "av1enc" || encoder == "vp9enc";
    const double bits_per_pixel = software ? 0.15 : 0.25;
    return saturating_u32(static_cast<double>(pixel_rate) * bits_per_pixel / 1000.0);
}

void apply_bwe_debug_setting() {
    if (std::getenv("TORVEX_BWE_DEBUG") != nullptr) log::set_target_level(kBweDebugTarget, log::Level::debug);
}

bool KeyframeLimit::take(Instant now) {
    std::lock_guard lock(mu_);
    if (last_ && !(now >= *last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) >= 1s)) return false;
    last_ = now;
    return true;
}

QualityController::QualityController(congestion::SharedBwe estimator,
                                     std::optional<desktop_capture::CommandChannel::Sender> commands, NowFn now)
    : estimator_(std::move(estimator)), commands_(std::move(commands)), now_(std::move(now)) {
    if (!now_) now_ = [] { return congestion::Clock::now(); };
}

rt::asio::awaitable<QualityController> QualityController::create(
    std::string encoder, std::uint64_t pixel_rate, congestion::SharedBwe estimator,
    std::optional<desktop_capture::CommandChannel::Sender> commands, NowFn now) {
    static std::once_flag debug_setting;
    std::call_once(debug_setting, apply_bwe_debug_setting);

    QualityController qc(std::move(estimator), std::move(commands), std::move(now));
    const std::uint32_t max = encoder_max_kbps(encoder, pixel_rate);
    qc.encoder_max_ = max;
    const std::uint32_t initial = std::min(max, kStartKbps);
    qc.estimator_.reset(static_cast<std::uint64_t>(initial) * 1000);
    const Instant t = qc.now_();
    qc.reference_ = t;
    qc.last_change_ = t;
    co_await qc.send_bitrate_command(t, initial);
    co_return qc;
}

std::uint32_t QualityController::ceiling_kbps() const {
    if (!encoder_max_) return kMaxKbps;
    return std::max(kMinKbps, std::min(kMaxKbps, *encoder_max_));
}

void QualityController::set_ceiling_listener(std::function<void(std::uint64_t)> listener) {
    ceiling_listener_ = std::move(listener);
    if (ceiling_listener_) ceiling_listener_(static_cast<std::uint64_t>(ceiling_kbps()) * 1000);
}

rt::asio::awaitable<void> QualityController::send_bitrate_command(Instant now, std::uint32_t target_kbps) {
    target_ = target_kbps;
    last_change_ = now;
    estimator_.set_target(static_cast<std::uint64_t>(target_) * 1000);
    if (!commands_) {
        log::warn(kLogTarget, fmt::format("failed to send bitrate command: {}", rt::error_text(rt::ChannelError::Closed)));
        co_return;
    }
    desktop_capture::SetBitrate bitrate{target_, ceiling_kbps()};
    desktop_capture::DesktopCaptureCommand command = bitrate;
    auto sent = co_await commands_->send(std::move(command));
    if (!sent) log::warn(kLogTarget, fmt::format("failed to send bitrate command: {}", rt::error_text(sent.error())));
}

void QualityController::write_debug_line() const {
    const auto snap = estimator_.snapshot();
    const auto& s = snap.state;
    log::debug(kBweDebugTarget,
               fmt::format("published={} delay_active={} A={:.0f} state={} capacity_guess={} As={:.0f} acked={} "
                           "sent={} hypothesis={} trend={:.4f} threshold_ms={:.2f} num_deltas={} fb={}/{} empty "
                           "deltas={} matched={}",
                           snap.estimate, s.delay_based_active ? "true" : "false", s.delay_based_rate,
                           congestion::name(s.rate_control_state), optional_rate(s.link_capacity),
                           s.loss_based_estimate, optional_rate(snap.acked_rate), optional_rate(snap.sent_rate),
                           congestion::name(s.hypothesis), s.previous_trend, s.threshold_ms, s.delta_count,
                           s.empty_feedback_count, s.feedback_count, s.reported_count, s.received_count));
}

rt::asio::awaitable<void> QualityController::update(Instant now) {
    if (!(last_debug_line_ && !whole_seconds_since(*last_debug_line_, now, 1s))) {
        last_debug_line_ = now;
        if (log::enabled(log::Level::debug, kBweDebugTarget)) write_debug_line();
    }

    const auto [estimate, sent] = estimator_.estimate_and_sent_rate();

    if (sent && now >= last_change_ && now - last_change_ >= 500ms &&
        *sent >= 1.15 * static_cast<double>(target_) * 1000.0 &&
        (!last_overshoot_report_ || whole_seconds_since(*last_overshoot_report_, now, 5s))) {
        last_overshoot_report_ = now;
        log::info(kLogTarget, fmt::format("encoder overshoot: {:.0f} kbps on the wire against a {} kbps target{}",
                                          *sent / 1000.0, target_, target_ <= kMinKbps ? " (at the floor)" : ""));
    }

    std::uint32_t desired = saturating_u32(static_cast<double>(estimate) * 0.95 / 1000.0);
    const double backlog = send_backlog_ ? send_backlog_() : 0.0;
    const bool pushback = backlog > kPushbackBacklog;
    if (pushback) {
        // Less of the estimate the longer the queue (at the bound, half),
        // so that the queue drains at the estimate meanwhile.
        const double factor = std::clamp(1.0 + kPushbackBacklog - backlog, 0.5, 1.0);
        desired = saturating_u32(static_cast<double>(estimate) * 0.95 * factor / 1000.0);
    }
    const std::uint32_t next = std::clamp(desired, kMinKbps, ceiling_kbps());

    if (next < target_ && pushback) {
        log::info(kLogTarget, fmt::format("bitrate down: {} → {} kbps (send queue at {:.0f} % of its bound)", target_,
                                          next, backlog * 100));
        co_await send_bitrate_command(now, next);
    } else if (pushback) {
        // No increase while the queue is long.
    } else if (next < target_) {
        if (!whole_seconds_since(reference_, now_(), 2s)) {
            log::debug(kLogTarget, fmt::format("grace period: holding {} kbps (estimator wants {})", target_, next));
            co_return;
        }
        log::info(kLogTarget, fmt::format("bitrate down: {} → {} kbps (estimate {} bps)", target_, next, estimate));
        co_await send_bitrate_command(now, next);
    } else if (next > target_) {
        const double step = static_cast<double>(next - target_) / static_cast<double>(target_);
        if (whole_seconds_since(last_change_, now, 1s) && step >= 0.05) {
            log::info(kLogTarget, fmt::format("bitrate up: {} → {} kbps (estimate {} bps)", target_, next, estimate));
            co_await send_bitrate_command(now, next);
        }
    }
}

rt::asio::awaitable<void> QualityController::reset(EncoderChange change) {
    const std::uint32_t m = encoder_max_kbps(change.encoder, change.pixel_rate);
    log::info(kLogTarget,
              fmt::format("encoder max bitrate for {} at {} px/s: {} kbps", change.encoder, change.pixel_rate, m));
    encoder_max_ = m;
    const std::uint32_t next = std::clamp(change.requested_kbps, kMinKbps, ceiling_kbps());
    estimator_.reset(static_cast<std::uint64_t>(next) * 1000);
    log::info(kLogTarget,
              fmt::format("quality controller reset: {} → {} kbps (encoder_max: Some({}))", target_, next, m));
    if (ceiling_listener_) ceiling_listener_(static_cast<std::uint64_t>(ceiling_kbps()) * 1000);
    co_await send_bitrate_command(now_(), next);
}

}  // namespace torvex_server::quality_controller
