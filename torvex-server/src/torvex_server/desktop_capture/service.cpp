#include "torvex_server/desktop_capture/service.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/hooks.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/encoder_replacement.hpp"
#include "torvex_server/still_capture/still_frame.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;
using torvex_display::linux::DisplayGeometry;
using torvex_display::linux::MonitorInfo;
using torvex_proto::ConfigureScreen;
using torvex_proto::EncoderConf;

bool give_up_encoder_change(const AbandonFlag& flag) {
    std::uint8_t expected = kAbandonOpen;
    return flag->compare_exchange_strong(expected, kAbandonGivenUp);
}

namespace {

constexpr GstClockTime kSettle = 5 * GST_SECOND;

const char* codec_name(torvex_proto::VideoCodec c) {
    switch (c) {
        case torvex_proto::VideoCodec::H264: return "H264";
        case torvex_proto::VideoCodec::Av1: return "Av1";
        case torvex_proto::VideoCodec::Vp9: return "Vp9";
        default: return "Unspecified";
    }
}

using SizeSender = rt::WatchSender<NegotiatedSize>;

GstPadProbeReturn report_size(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto size = still_capture::caps_event_size(GST_PAD_PROBE_INFO_EVENT(info));
    if (!size) return GST_PAD_PROBE_OK;
    const NegotiatedSize next = std::make_pair(static_cast<std::int32_t>(std::min<std::uint32_t>(size->first, 0x7fffffff)),
                                               static_cast<std::int32_t>(std::min<std::uint32_t>(size->second, 0x7fffffff)));
    // The same size again (a renegotiation, a restart) wakes nobody.
    static_cast<std::shared_ptr<SizeSender>*>(data)->get()->send_if_modified([&](NegotiatedSize& current) {
        if (current == next) return false;
        current = next;
        return true;
    });
    return GST_PAD_PROBE_OK;
}

void drop_size_sender(gpointer data) { delete static_cast<std::shared_ptr<SizeSender>*>(data); }

// The still latch's attachment, and a caps probe that publishes the size the
// source negotiates. The probe shares the sender, so it closes once both the
// service and the pipeline are gone.
SourcePadAttach with_size_report(SourcePadAttach still_latch, std::shared_ptr<SizeSender> sizes) {
    if (!sizes) return still_latch;
    return [still_latch = std::move(still_latch), sizes = std::move(sizes)](GstPad* pad) {
        if (still_latch) still_latch(pad);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, report_size, new std::shared_ptr<SizeSender>(sizes),
                          drop_size_sender);
    };
}

// The service's state. It lives behind a shared pointer that every blocking
// job holds, so a job still running when the task is torn down keeps it alive.
class CaptureState {
public:
    CaptureState(rt::WatchReceiver<DisplayGeometry> geometry, SourcePadAttach still_latch, bool follow_monitor,
                 std::shared_ptr<FrameAdmission> admission = {})
        : geometry_(std::move(geometry)),
          still_latch_(std::move(still_latch)),
          admission_(std::move(admission)),
          follow_monitor_(follow_monitor) {}

    // Tries the candidates in order; false when none starts (logged).
    bool start(bool viewer_present) {
        candidates_ = encoder_candidates();
        if (candidates_.empty()) {
            log::error(kLogTarget, "No video encoder available! Install GStreamer plugins.");
            return false;
        }
        snapshot_ = *geometry_.borrow();
        for (const auto& candidate : candidates_) {
            const std::uint32_t ceiling = encoder_framerate_ceiling(candidate);
            auto built = build_video_pipeline(candidate, snapshot_, ceiling, still_latch_, viewer_present, follow_monitor_,
                                              admission_);
            if (!built) {
                log::warn(kLogTarget, fmt::format("pipeline start failed with {}: {}", encoder_factory_name(candidate),
                                                  built.error().to_string()));
                continue;
            }
            log::info(kLogTarget,
                      fmt::format("{} encoder enabled at {}fps", encoder_factory_name(candidate), ceiling));
            pipeline_.emplace(std::move(*built));
            return true;
        }
        log::error(kLogTarget, "all encoders failed to start video pipeline");
        return false;
    }

    GstElement* pipeline() const { return pipeline_ ? pipeline_->pipeline() : nullptr; }
    GstElement* sink() const { return pipeline_ ? pipeline_->sink() : nullptr; }

    void viewers_changed(std::uint64_t previous, std::uint64_t now) {
        const bool closing = previous != 0 && now == 0;
        const bool opening = previous == 0 && now != 0;
        if (!closing && !opening) return;
        // Opening asks for a keyframe first: the first frame a new viewer sees must be one.
        if (!set_viewer_gate(pipeline(), opening)) {
            log::warn(kLogTarget, fmt::format("could not find {} element; encoding is not gated", kViewerGate));
            return;
        }
        log::info(kLogTarget, closing ? "no desktop video viewer: encoding paused"
                                      : "desktop video viewer connected: encoding resumed");
    }

    void handle(DesktopCaptureCommand& command) {
        std::visit([this](auto& c) { on(c); }, command);
    }

    void stop() {
        if (pipeline()) gst_element_set_state(pipeline(), GST_STATE_NULL);
    }

private:
    Result<void, Error> set_state(GstState state) {
        if (gst_element_set_state(pipeline(), state) == GST_STATE_CHANGE_FAILURE)
            return unexpected(Error(kStateChangeFailed));
        return {};
    }
    StateWait settle() { return wait_for_state(pipeline(), kSettle); }

    std::optional<std::uint32_t> remembered_target() const {
        return bitrate_known_ ? std::optional<std::uint32_t>(target_kbps_) : std::nullopt;
    }

    void reapply_bitrate() {
        if (bitrate_known_) set_encoder_bitrate(pipeline(), target_kbps_, peak_kbps_, true);
    }

    void on(Configure& c) {
        if (c.message) {
            auto& config = c.message->config;
            switch (config.index()) {
                case ConfigureScreen::Config::ScreenConf: screen_conf(std::get<ConfigureScreen::Config::ScreenConf>(config)); break;
                case ConfigureScreen::Config::ChangeMonitor: {
                    auto r = change_monitor(std::get<ConfigureScreen::Config::ChangeMonitor>(config));
                    if (r) {
                        log::info(kLogTarget, "successfully changed monitor");
                    } else {
                        log::error(kLogTarget, fmt::format("failed to change monitor: {}", r.error().to_string()));
                    }
                    break;
                }
                case ConfigureScreen::Config::EncoderConf:
                    encoder_conf(std::move(std::get<ConfigureScreen::Config::EncoderConf>(config)), c.abandon);
                    break;
                case ConfigureScreen::Config::SetFramerate:
                    set_framerate(std::get<ConfigureScreen::Config::SetFramerate>(config));
                    break;
                default: break;
            }
        }
        // Acknowledged whatever the outcome; a requester that went away is fine.
        if (c.ack) (void)std::move(*c.ack).send(std::monostate{});
        c.ack.reset();
    }

    void screen_conf(const torvex_proto::ScreenConf& sc) {
        if (sc.rate == 0) {
            log::error(kLogTarget, "received ScreenConf with rate=0, ignoring");
            return;
        }
        log::info(kLogTarget, fmt::format("applying screen config: index={}, rate={}Hz", sc.index, sc.rate));
        if (auto r = set_state(GST_STATE_NULL); !r) {
            log::error(kLogTarget,
                       fmt::format("failed to pause pipeline for screen config change: {}", r.error().to_string()));
            return;
        }
        settle();
        if (auto monitors = torvex_display::linux::list_monitors(); monitors && !monitors->empty()) {
            if (ElementRef source = child(pipeline(), kVideoSource)) {
                const auto index = geometry_.borrow()->monitor_index;
                const MonitorInfo& m = (index >= 0 && static_cast<std::size_t>(index) < monitors->size())
                                           ? (*monitors)[static_cast<std::size_t>(index)]
                                           : monitors->front();
                set_source_region(source.get(), m);
                log::info(kLogTarget, fmt::format("updated screen source capture region to {}x{}", m.width, m.height));
            }
        }
        if (auto r = set_capture_framerate(pipeline(), static_cast<std::int32_t>(std::min<std::uint32_t>(sc.rate, 0x7fffffff)));
            !r)
            log::error(kLogTarget, fmt::format("failed to update capsfilter framerate: {}", r.error().to_string()));
        if (auto r = set_state(GST_STATE_PLAYING); !r) {
            log::error(kLogTarget,
                       fmt::format("failed to resume pipeline after resolution change: {}", r.error().to_string()));
            return;
        }
        settle();
        log::info(kLogTarget, "pipeline resumed after screen config change");
    }

    // Restarts the pipeline, then fails with `e`.
    Result<void, Error> restart_and_fail(Error e) {
        (void)set_state(GST_STATE_PLAYING);
        return unexpected(std::move(e));
    }

    Result<void, Error> change_monitor(std::int32_t index) {
        const DisplayGeometry snapshot = *geometry_.borrow();
        log::info(kLogTarget, "pausing pipeline for monitor change");
        TORVEX_TRY(set_state(GST_STATE_NULL));
        auto paused = settle();
        if (paused.result == GST_STATE_CHANGE_FAILURE) {
            log::error(kLogTarget, fmt::format("failed to change pipeline state: {}", kStateChangeFailed));
            if (!set_state(GST_STATE_PLAYING)) return unexpected(Error(kStateChangeFailed));
            return unexpected(Error(fmt::format("state change timeout: {}", kStateChangeFailed)));
        }
        log::info(kLogTarget, fmt::format("pipeline pause status: {}", paused.describe()));

        ElementRef source = child(pipeline(), kVideoSource);
        if (!source) return restart_and_fail(Error("could not find video_source element"));
        auto monitors = torvex_display::linux::list_monitors();
        if (!monitors) return restart_and_fail(monitors.error());
        if (index < 0 || static_cast<std::size_t>(index) >= monitors->size())
            return restart_and_fail(
                Error(fmt::format("invalid monitor index: {} (available: {})", index, monitors->size())));
        const MonitorInfo& m = (*monitors)[static_cast<std::size_t>(index)];
        set_source_region(source.get(), m);
        log::info(kLogTarget, fmt::format("configured screen source for monitor {}: region {}x{} at ({}, {})", index,
                                          m.width, m.height, m.x, m.y));

        if (ElementRef raw = child(pipeline(), kVideoCapsfilter)) {
            GstCaps* c = nullptr;
            g_object_get(raw.get(), "caps", &c, nullptr);
            CapsRef caps(c);
            if (caps && gst_caps_get_size(caps.get()) > 0) {
                const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
                const char* format = gst_structure_get_string(s, "format");
                const std::string fmt_name = format ? format : "I420";
                std::uint32_t fps = 0;
                gint n = 0, d = 0;
                if (gst_structure_get_fraction(s, "framerate", &n, &d) && d != 0 && n > 0)
                    fps = static_cast<std::uint32_t>(n / std::gcd(n, d));
                if (fps == 0) fps = active_encoder().framerate_ceiling.value_or(0);
                if (fps == 0) {
                    auto now = encoder_candidates();
                    fps = now.empty() ? 30 : encoder_framerate_ceiling(now.front());
                }
                std::optional<std::pair<std::int32_t, std::int32_t>> size;
                if (snapshot.scale > 1.0) size = std::make_pair(snapshot.output_width, snapshot.output_height);
                g_object_set(raw.get(), "caps", make_capture_caps(fmt_name.c_str(), fps, size).get(), nullptr);
                log::info(kLogTarget, fmt::format("updated capsfilter for monitor {}: {}x{} (scale={:.2f})", index,
                                                  snapshot.output_width, snapshot.output_height, snapshot.scale));
            }
        }

        TORVEX_TRY(set_state(GST_STATE_PLAYING));
        auto resumed = settle();
        if (resumed.result == GST_STATE_CHANGE_FAILURE) {
            const std::string text = fmt::format("failed to resume pipeline: {}", kStateChangeFailed);
            log::error(kLogTarget, text);
            return unexpected(Error(text));
        }
        log::info(kLogTarget, fmt::format("pipeline resume status {}", resumed.describe()));
        return {};
    }

    void encoder_conf(EncoderConf conf, const AbandonFlag& abandon) {
        if (abandon) {
            std::uint8_t expected = kAbandonOpen;
            if (!abandon->compare_exchange_strong(expected, kAbandonClaimed)) {
                log::info(kLogTarget, "skipping an encoder change its requester gave up on");
                return;
            }
        }
        if (auto r = replace_encoder(std::move(conf), pipeline(), remembered_target()); !r) {
            log::error(kLogTarget, fmt::format("failed to update encoder settings: {}", r.error().to_string()));
        } else {
            log::info(kLogTarget, "successfully updated encoder settings");
        }
        reapply_bitrate();
    }

    void set_framerate(std::int32_t rate) {
        if (rate <= 0) {
            log::error(kLogTarget, fmt::format("received SetFramerate with rate={}, ignoring", rate));
            return;
        }
        log::info(kLogTarget, fmt::format("applying framerate change: {}Hz", rate));
        if (auto r = set_state(GST_STATE_NULL); !r) {
            log::error(kLogTarget, fmt::format("failed to pause pipeline for framerate change: {}", r.error().to_string()));
            return;
        }
        settle();
        if (auto r = set_capture_framerate(pipeline(), rate); !r)
            log::error(kLogTarget, fmt::format("failed to update capsfilter framerate: {}", r.error().to_string()));
        if (auto r = set_state(GST_STATE_PLAYING); !r) {
            log::error(kLogTarget,
                       fmt::format("failed to resume pipeline after framerate change: {}", r.error().to_string()));
            return;
        }
        settle();
        log::info(kLogTarget, "pipeline resumed after framerate change");
    }

    void on(SetBitrate& b) {
        // A connection that joined before the capture negotiated its size
        // knows no pixel rate and asks for 0 kbps. No encoder runs at that
        // (openh264 stops encoding for good), so the rate stays as it is.
        if (b.target_kbps == 0) {
            log::warn(kLogTarget, "ignoring a bitrate of 0 kbps; the encoder keeps its rate");
            return;
        }
        const bool apply_peak = !bitrate_known_ || b.peak_kbps != peak_kbps_;
        bitrate_known_ = true;
        target_kbps_ = b.target_kbps;
        peak_kbps_ = b.peak_kbps;
        set_encoder_bitrate(pipeline(), b.target_kbps, b.peak_kbps, apply_peak);
    }

    void on(ForceKeyframe&) { force_keyframe(pipeline()); }

    void on(SetCodec& c) {
        log::info(kLogTarget, fmt::format("received SetCodec({}) — selecting best encoder", codec_name(c.codec)));
        std::optional<EncoderConf> chosen;
        for (auto& candidate : encoder_candidates()) {
            if (candidate.codec == c.codec) {
                chosen = std::move(candidate);
                break;
            }
        }
        if (!chosen) {
            log::warn(kLogTarget, fmt::format("no available encoder for {} codec", codec_name(c.codec)));
            return;
        }
        if (auto r = replace_encoder(std::move(*chosen), pipeline(), remembered_target()); !r) {
            log::error(kLogTarget, fmt::format("failed to switch codec: {}", r.error().to_string()));
        } else {
            log::info(kLogTarget, fmt::format("successfully switched to {} codec", codec_name(c.codec)));
        }
        reapply_bitrate();
    }

    rt::WatchReceiver<DisplayGeometry> geometry_;
    SourcePadAttach still_latch_;
    std::shared_ptr<FrameAdmission> admission_;
    bool follow_monitor_ = false;
    std::vector<EncoderConf> candidates_;
    DisplayGeometry snapshot_;
    std::optional<VideoPipeline> pipeline_;
    bool bitrate_known_ = false;
    std::uint32_t target_kbps_ = 0;
    std::uint32_t peak_kbps_ = 0;
};

// Runs `fn` on the blocking pool, holding the state for as long as it runs.
template <class F>
rt::asio::awaitable<void> off_runtime(std::shared_ptr<CaptureState> state, F fn) {
    // Named first: GCC 12 mishandles capturing lambdas written inside co_await.
    auto job = [state, fn = std::move(fn)]() mutable { fn(*state); };
    auto r = co_await rt::spawn_blocking(std::move(job));
    if (!r) log::error(kLogTarget, fmt::format("desktop capture operation failed: {}", r.error().to_string()));
}

}  // namespace

rt::asio::awaitable<void> run_desktop_capture(DesktopCaptureContext context, rt::CancellationToken token) {
    std::shared_ptr<SizeSender> sizes;
    if (context.negotiated_size) sizes = std::make_shared<SizeSender>(std::move(*context.negotiated_size));
    context.negotiated_size.reset();
    auto state = std::make_shared<CaptureState>(context.geometry, with_size_report(context.still_latch, std::move(sizes)),
                                                context.follow_monitor, context.admission);
    std::uint64_t viewers = *context.viewers.borrow_and_update();

    auto start = [present = viewers != 0](CaptureState& s) { s.start(present); };
    co_await off_runtime(state, std::move(start));
    if (!state->pipeline()) co_return;
    attach_frame_handler(state->sink(), context.frames);

    bool watch_alive = true;
    bool cancelled = false;
    for (;;) {
        std::size_t source = 0;
        if (watch_alive) {
            auto r = co_await rt::select(token.cancelled(), context.viewers.changed(), context.commands.recv());
            source = r.index();
            if (source == 1) {
                if (!std::get<1>(r)) {
                    // The watch's sender is gone: nothing will change any more.
                    watch_alive = false;
                    continue;
                }
                const std::uint64_t now = *context.viewers.borrow_and_update();
                auto gate = [previous = viewers, now](CaptureState& s) { s.viewers_changed(previous, now); };
                co_await off_runtime(state, std::move(gate));
                viewers = now;
                continue;
            }
            if (source == 2) {
                auto cmd = std::move(std::get<2>(r));
                if (!cmd) break;
                auto shared = std::make_shared<DesktopCaptureCommand>(std::move(*cmd));
                auto handle = [shared](CaptureState& s) { s.handle(*shared); };
                co_await off_runtime(state, std::move(handle));
                continue;
            }
        } else {
            auto r = co_await rt::select(token.cancelled(), context.commands.recv());
            source = r.index();
            if (source == 1) {
                auto cmd = std::move(std::get<1>(r));
                if (!cmd) break;
                auto shared = std::make_shared<DesktopCaptureCommand>(std::move(*cmd));
                auto handle = [shared](CaptureState& s) { s.handle(*shared); };
                co_await off_runtime(state, std::move(handle));
                continue;
            }
        }
        cancelled = true;
        break;
    }

    auto stop = [](CaptureState& s) { s.stop(); };
    co_await off_runtime(state, std::move(stop));
    // Cancellation is the ordinary end of serving; only a loop left while
    // it should have gone on (its command channel gone) is worth a line.
    log::write(cancelled ? log::Level::debug : log::Level::info, kLogTarget, "premature exit from desktop capture loop");
}

}  // namespace torvex_server::desktop_capture
