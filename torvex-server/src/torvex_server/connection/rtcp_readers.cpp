#include "torvex_server/connection/rtcp_readers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "torvex_base/log.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace qc = torvex_server::quality_controller;
namespace cg = torvex_server::congestion;
namespace rf = torvex_server::rtcp_forward;
using namespace std::chrono_literals;

namespace {

// Beyond this many packets between two reports the counts are not trusted
// (a restarted stream, a report from another session): the fraction is.
constexpr std::uint32_t kMaxExpectedPerReport = 1u << 20;
constexpr std::size_t kMaxStreams = 16;
constexpr std::int64_t kMaxRoundTripUnits = 3 * 65536;  // 3 s
// How often the reader looks for the connected state and feedback silence.
constexpr auto kSilenceCheck = 250ms;

struct BatchSummary {
    bool has_receiver_report = false;
    std::vector<cg::LossCount> losses;
    std::optional<std::chrono::nanoseconds> round_trip;
    bool picture_loss = false;
    bool full_intra_request = false;
};

rt::asio::awaitable<void> request_keyframe(qc::QualityController& controller, const BatchSummary& b) {
    // Counted as made even when it cannot be sent: the next one waits a second all the same.
    if (!controller.keyframes->take(controller.now())) {
        log::debug(qc::kLogTarget, fmt::format("keyframe request rate-limited (PLI: {}, FIR: {})", b.picture_loss,
                                               b.full_intra_request));
        co_return;
    }
    log::info(qc::kLogTarget,
              fmt::format("keyframe requested via RTCP (PLI: {}, FIR: {})", b.picture_loss, b.full_intra_request));
    const auto& commands = controller.commands();
    if (!commands) {
        log::warn(qc::kLogTarget,
                  fmt::format("failed to send keyframe request: {}", rt::error_text(rt::ChannelError::Closed)));
        co_return;
    }
    desktop_capture::DesktopCaptureCommand command = desktop_capture::ForceKeyframe{};
    auto channel = *commands;
    auto sent = co_await channel.send(std::move(command));
    if (!sent) log::warn(qc::kLogTarget, fmt::format("failed to send keyframe request: {}", rt::error_text(sent.error())));
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

rt::asio::awaitable<void> tear_down(VideoRtcpReader& r) {
    log::warn(kLogTarget, fmt::format("no RTCP feedback from viewer for {}, tearing down connection for session {}",
                                      duration_text(r.liveness_timeout), r.session_id));
    if (r.input_enabled && r.input) {
        auto released = co_await r.input->release_all();
        if (!released) {
            log::debug(kLogTarget,
                       fmt::format("input capture already gone, nothing to release: {}", released.error().to_string()));
        }
    }
    r.connection_scope.cancel();
    InboundSignal close = CloseSignal{};
    if (auto sent = r.inbound.try_send(std::move(close)); !sent) {
        log::debug(kLogTarget, fmt::format("connection channel already closed: {}",
                                           sent.error() == rt::ChannelError::Full ? "no available capacity"
                                                                                  : "channel closed"));
    }
}

}  // namespace

std::uint32_t ntp_middle_now() {
    using namespace std::chrono;
    // NTP counts from 1900, the system clock from 1970.
    constexpr std::uint64_t kEpochOffset = 2'208'988'800ull;
    const auto since = system_clock::now().time_since_epoch();
    const auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(since).count()) + kEpochOffset;
    const auto frac_ns = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since % seconds(1)).count());
    return static_cast<std::uint32_t>(((secs & 0xffff) << 16) | ((frac_ns << 16) / 1'000'000'000ull));
}

cg::LossCount ReceptionLoss::count(const rf::ReceptionReport& r) {
    cg::LossCount out{.fraction_lost = r.fraction_lost};
    auto it = last_.find(r.ssrc);
    if (it != last_.end()) {
        const std::uint32_t expected = r.highest_sequence - it->second.highest;
        if (expected > 0 && expected < kMaxExpectedPerReport) {
            const std::int64_t lost = std::int64_t{r.cumulative_lost} - it->second.cumulative_lost;
            out.expected = expected;
            out.lost = static_cast<std::uint64_t>(std::clamp<std::int64_t>(lost, 0, expected));
        }
    } else if (last_.size() >= kMaxStreams) {
        last_.clear();
    }
    last_[r.ssrc] = Last{r.highest_sequence, r.cumulative_lost};
    return out;
}

std::optional<std::chrono::nanoseconds> ReceptionLoss::round_trip(const rf::ReceptionReport& r, std::uint32_t ntp_now) {
    if (r.last_sender_report == 0) return std::nullopt;
    const auto units = static_cast<std::int32_t>(ntp_now - r.last_sender_report - r.delay_since_sender_report);
    if (units < 0 || units > kMaxRoundTripUnits) return std::nullopt;
    return std::chrono::nanoseconds(std::int64_t{units} * 1'000'000'000 / 65536);
}

rt::asio::awaitable<void> run_video_rtcp_reader(VideoRtcpReader r) {
    std::optional<rt::Clock::time_point> deadline;
    bool remb_reported = false;
    auto& controller = r.controller;
    ReceptionLoss reception;
    // When the peer connection first stood connected: from then on media
    // flows, and a viewer that answers none of it is treated as gone (the
    // liveness deadline runs from there even before its first RTCP, and the
    // estimate falls while no feedback comes).
    std::optional<rt::Clock::time_point> connected_at;
    std::optional<qc::Instant> connected_at_controller;
    for (;;) {
        if (!connected_at && r.peer_state && *r.peer_state->borrow() == PeerState::Connected) {
            connected_at = rt::Clock::now();
            connected_at_controller = controller.now();
            if (!deadline) deadline = *connected_at + r.liveness_timeout;
        }
        // Cancellation first, then RTCP, then encoder changes, then the
        // deadline; the tick looks for the connected state and feedback silence.
        std::optional<rt::Clock::time_point> wake = deadline;
        if (r.peer_state) {
            const auto tick = rt::Clock::now() + kSilenceCheck;
            if (!wake || tick < *wake) wake = tick;
        }
        std::optional<rf::RtcpBatch> batch;
        std::optional<qc::EncoderChange> change;
        bool timer = false;
        if (wake) {
            auto w = co_await rt::select(r.connection_scope.cancelled(), r.rtcp.recv(), r.encoder_changes.recv(),
                                         rt::sleep_until(*wake));
            if (w.index() == 0) break;
            if (w.index() == 1) {
                auto got = std::move(std::get<1>(w));
                if (!got) break;
                batch = std::move(*got);
            } else if (w.index() == 2) {
                auto got = std::move(std::get<2>(w));
                if (!got) break;
                change = std::move(*got);
            } else {
                timer = true;
            }
        } else {
            auto w = co_await rt::select(r.connection_scope.cancelled(), r.rtcp.recv(), r.encoder_changes.recv());
            if (w.index() == 0) break;
            if (w.index() == 1) {
                auto got = std::move(std::get<1>(w));
                if (!got) break;
                batch = std::move(*got);
            } else {
                auto got = std::move(std::get<2>(w));
                if (!got) break;
                change = std::move(*got);
            }
        }
        const bool silent = timer && deadline && rt::Clock::now() >= *deadline;
        // Looked at whatever woke the reader: a viewer may send reports but
        // acknowledge nothing.
        if (!silent && connected_at_controller) {
            const auto now = controller.now();
            if (controller.estimator().apply_silence(now, *connected_at_controller)) {
                log::debug(kLogTarget, fmt::format("no feedback from the viewer: estimate lowered to {} bps",
                                                   controller.estimator().estimate()));
                co_await controller.update(now);
            }
        }
        if (timer && !silent) continue;

        if (silent) {
            co_await tear_down(r);
            break;
        }
        if (change) {
            log::info(qc::kLogTarget, fmt::format("encoder change detected: {} (requested bitrate: {} kbps)",
                                                  change->encoder, change->requested_kbps));
            co_await controller.reset(std::move(*change));
            continue;
        }

        deadline = rt::Clock::now() + r.liveness_timeout;
        if (batch->empty()) continue;
        BatchSummary summary;
        for (const auto& packet : *batch) {
            if (auto* rr = std::get_if<rf::ReceiverReport>(&packet)) {
                for (const auto& report : rr->reports) {
                    summary.losses.push_back(reception.count(report));
                    if (auto rtt = ReceptionLoss::round_trip(report, r.ntp_now())) summary.round_trip = rtt;
                    summary.has_receiver_report = true;
                    log::debug(kLogTarget, fmt::format("RTCP RR: fraction_lost={}, total_lost={}", report.fraction_lost,
                                                       report.cumulative_lost));
                }
            } else if (std::holds_alternative<rf::TransportFeedback>(packet)) {
                co_await controller.update(controller.now());
            } else if (auto* remb = std::get_if<rf::Remb>(&packet)) {
                if (!remb_reported) {
                    remb_reported = true;
                    log::info(kLogTarget, fmt::format("RTCP REMB received ({:.2f} Mbps) — ignored, send-side BWE is in control",
                                                      static_cast<float>(remb->bitrate) / 1'000'000.0f));
                }
            } else if (std::holds_alternative<rf::PictureLoss>(packet)) {
                summary.picture_loss = true;
                log::info(kLogTarget, "RTCP PLI received - client requesting keyframe");
            } else if (std::holds_alternative<rf::FullIntraRequest>(packet)) {
                summary.full_intra_request = true;
                log::info(kLogTarget, "RTCP FIR received - client requesting full intra frame");
            }
        }
        if (summary.picture_loss || summary.full_intra_request) co_await request_keyframe(controller, summary);
        if (summary.has_receiver_report) {
            if (summary.round_trip) controller.estimator().set_round_trip(*summary.round_trip);
            controller.estimator().apply_loss(controller.now(), summary.losses);
            co_await controller.update(controller.now());
        }
    }
    log::info(kLogTarget, "Video RTCP reader task exiting");
}

rt::asio::awaitable<void> run_audio_rtcp_reader(rt::CancellationToken scope, rf::RtcpChannel rtcp) {
    for (;;) {
        auto w = co_await rt::select(scope.cancelled(), rtcp.recv());
        if (w.index() == 0) break;
        if (!std::get<1>(w)) break;
    }
    log::info(kLogTarget, "Audio RTCP reader task exiting");
}

}  // namespace torvex_server::connection
