#include "torvex_server/display/display_handler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_display/linux/display.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/display_state.hpp"

namespace torvex_server::display {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace dc = torvex_server::desktop_capture;
namespace dl = torvex_display::linux;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;
using torvex_proto::ConfigureScreen;
using torvex_proto::ConfigureScreenReply;
using torvex_proto::EncoderConf;
using Config = ConfigureScreen::Config;

namespace {

rt::asio::awaitable<void> send_reply(const ViewerReply& reply, const ConfigureScreenReply& answer,
                                     std::string_view failure_format) {
    if (!reply.wanted()) co_return;
    auto bytes = torvex_proto::encode_configure_screen_reply(answer);
    auto sent = co_await reply.publish(std::move(bytes));
    if (!sent) log::error(kLogTarget, fmt::format(fmt::runtime(failure_format), sent.error().to_string()));
}

// The all-default reply: carried out. (A named value: GCC 12 destroys a
// braced temporary inside co_await twice.)
rt::asio::awaitable<void> send_accepted(const ViewerReply& reply) {
    const ConfigureScreenReply accepted;
    co_await send_reply(reply, accepted, "failed to send ConfigureScreenReply: {}");
}

rt::asio::awaitable<void> send_error_reply(const ViewerReply& reply, std::string text) {
    ConfigureScreenReply answer;
    answer.error = std::move(text);
    co_await send_reply(reply, answer, "failed to send ConfigureScreenReply: {}");
}

// Runs a blocking X call on the blocking pool; `fallback` when the pool is gone.
template <class F, class R = std::invoke_result_t<F&>>
rt::asio::awaitable<R> off_runtime(F fn, R fallback) {
    auto r = co_await rt::spawn_blocking(std::move(fn));
    if (!r) co_return fallback;
    co_return std::move(*r);
}

Error refused_size_error(std::int32_t index, std::int64_t rate) {
    return Error(fmt::format("the X server refused screen size {} at {} Hz", index, rate));
}

std::int16_t rate16(std::int64_t rate) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(rate)); }

// Step of every capture-bound request: hands the configuration to the capture
// and leaves the wait for its acknowledgement to a task of its own.
rt::asio::awaitable<void> send_to_capture(const DisplayHandler& h, const ConfigureScreen& message,
                                          const ViewerReply& reply) {
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    dc::Configure command;
    command.message = std::make_unique<ConfigureScreen>(message);
    command.ack.emplace(std::move(ack_tx));
    torvex_base::Status sent = unexpected(Error(std::string(rt::error_text(rt::ChannelError::Closed))));
    if (const auto& commands = h.context->capture_commands()) {
        dc::DesktopCaptureCommand boxed(std::move(command));
        auto r = co_await commands->send(std::move(boxed));
        if (r) sent = {};
    }
    if (!sent) {
        log::error(kLogTarget,
                   fmt::format("failed to send ConfigureScreen to desktop capture: {}", sent.error().to_string()));
        co_return;
    }
    auto ex = co_await rt::asio::this_coro::executor;
    rt::spawn(ex, await_configure_screen_ack(message.session_id, reply, std::move(ack_rx)));
}

// ---- screen size and rate, monitor, frame rate ----

rt::asio::awaitable<void> screen_conf(const DisplayHandler& h, const ConfigureScreen& message,
                                      const torvex_proto::ScreenConf& conf, const ViewerReply& reply) {
    const auto [current_index, current_rate] = co_await current_display_selection(h.context);
    if (conf.rate == 0) {
        log::error(kLogTarget, "ScreenConf with rate=0, ignoring");
        co_return;
    }
    // The settings keep both as signed values, and RandR knows no rate above this.
    if (conf.index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        conf.rate > kMaxRequestedRate) {
        const std::string text = fmt::format("screen size {} at {} Hz is out of range", conf.index, conf.rate);
        log::error(kLogTarget, fmt::format("failed to apply screen conf: {}", text));
        co_await send_error_reply(reply, text);
        co_return;
    }
    if (conf.index == current_index && conf.rate == current_rate) {
        co_await send_accepted(reply);
        co_return;
    }
    const auto index = static_cast<std::int32_t>(conf.index);
    const bool scaled = h.context->mode() == DisplayMode::ScaledMonitor;
    if (!scaled) {
        auto apply = [index, rate = conf.rate]() -> torvex_base::Status {
            const auto table = dl::screen_configurations();
            std::int64_t chosen = rate;
            if (auto entry = dl::find_screen_configuration(table, index))
                if (auto closest = closest_rate(*entry, rate)) chosen = *closest;
            if (dl::XSetScreenConfiguration(index, rate16(chosen)) != 0)
                return unexpected(refused_size_error(index, rate));
            return {};
        };
        torvex_base::Status no_pool = unexpected(Error("no blocking pool"));
        auto applied = co_await off_runtime(std::move(apply), std::move(no_pool));
        if (!applied) {
            // The screen kept its size: the viewer is told so, and nothing records the size it did not get.
            log::error(kLogTarget, fmt::format("failed to apply screen conf: {}", applied.error().to_string()));
            co_await send_error_reply(reply, applied.error().to_string());
            co_return;
        }
    }
    {
        auto guard = co_await h.context->settings_mutex.lock();
        h.context->settings.size_index = index;
        h.context->settings.framerate = static_cast<std::int32_t>(conf.rate);
    }
    co_await publish_display_state(h.context);
    if (scaled || conf.rate != current_rate) {
        co_await send_to_capture(h, message, reply);
    } else {
        co_await send_accepted(reply);
    }
}

// The capture geometry of monitor `index`, written where its mode keeps it.
Result<dl::DisplayGeometry> monitor_geometry(DisplayMode mode, std::int32_t index) {
    auto monitors = dl::list_monitors();
    if (!monitors) return unexpected(monitors.error());
    if (index < 0 || static_cast<std::size_t>(index) >= monitors->size()) return unexpected(dl::monitor_index_error(index));
    const dl::MonitorInfo& m = (*monitors)[static_cast<std::size_t>(index)];
    if (mode == DisplayMode::ScaledMonitor) {
        dl::DisplayGeometry g = dl::geometry_for_monitor(m);
        g.monitor_index = index;
        return g;
    }
    dl::DisplayGeometry g;
    g.scale = 1.0;
    g.output_width = g.native_width = m.width;
    g.output_height = g.native_height = m.height;
    g.x = m.x;
    g.y = m.y;
    g.monitor_index = index;
    return g;
}

rt::asio::awaitable<void> change_monitor(const DisplayHandler& h, const ConfigureScreen& message, std::int32_t index,
                                         const ViewerReply& reply) {
    auto job = [mode = h.context->mode(), index] { return monitor_geometry(mode, index); };
    Result<dl::DisplayGeometry> no_pool = unexpected(Error("no blocking pool"));
    auto geometry = co_await off_runtime(std::move(job), std::move(no_pool));
    if (!geometry) {
        // The capture would refuse the monitor too; recording it would tell new viewers a monitor nobody shows.
        log::error(kLogTarget, fmt::format("failed to change monitor: {}", geometry.error().to_string()));
        co_await send_error_reply(reply, geometry.error().to_string());
        co_return;
    }
    if (h.context->mode() == DisplayMode::ScaledMonitor) h.context->set_geometry(*geometry);
    h.context->offer_geometry(*geometry);
    {
        auto guard = co_await h.context->settings_mutex.lock();
        h.context->settings.monitor_index = index;
    }
    co_await publish_display_state(h.context);
    co_await send_to_capture(h, message, reply);
}

rt::asio::awaitable<void> set_framerate(const DisplayHandler& h, const ConfigureScreen& message, std::int32_t rate,
                                        const ViewerReply& reply) {
    const auto [current_index, current_rate] = co_await current_display_selection(h.context);
    if (rate <= 0) {
        log::error(kLogTarget, fmt::format("SetFramerate with rate={}, ignoring", rate));
        co_return;
    }
    if (rate > kMaxRequestedRate) {
        const std::string text = fmt::format("frame rate {} is out of range", rate);
        log::error(kLogTarget, fmt::format("failed to set framerate: {}", text));
        co_await send_error_reply(reply, text);
        co_return;
    }
    if (static_cast<std::uint32_t>(rate) == current_rate) {
        co_await send_accepted(reply);
        co_return;
    }
    if (h.context->mode() == DisplayMode::ScreenResize) {
        auto apply = [rate]() -> torvex_base::Status {
            const int size = dl::XGetScreenSize();
            const auto table = dl::screen_configurations();
            auto entry = dl::find_screen_configuration(table, size);
            if (!entry) return unexpected(Error(fmt::format("current screen size {} is not in the display config", size)));
            auto closest = closest_rate(*entry, rate);
            if (!closest) return unexpected(dl::no_standard_rate_error(size, *entry));
            if (dl::XSetScreenConfiguration(size, rate16(*closest)) != 0)
                return unexpected(refused_size_error(size, *closest));
            return {};
        };
        torvex_base::Status no_pool = unexpected(Error("no blocking pool"));
        auto applied = co_await off_runtime(std::move(apply), std::move(no_pool));
        if (!applied) log::error(kLogTarget, fmt::format("failed to set framerate: {}", applied.error().to_string()));
    }
    {
        auto guard = co_await h.context->settings_mutex.lock();
        h.context->settings.framerate = rate;
    }
    co_await publish_display_state(h.context);
    co_await send_to_capture(h, message, reply);
}

// ---- encoder change ----

// The codec running now: the capture's record, else the first probe
// candidate's; H.264 for anything else.
std::int32_t current_codec(const std::vector<EncoderConf>& candidates) {
    const auto valid = [](std::int64_t c) { return c >= 1 && c <= 3; };
    if (auto recorded = dc::active_encoder().codec) return valid(*recorded) ? static_cast<std::int32_t>(*recorded) : 1;
    if (!candidates.empty()) {
        const auto c = static_cast<std::int32_t>(candidates.front().codec);
        return valid(c) ? c : 1;
    }
    return 1;
}

struct EncoderChange {
    std::shared_ptr<DisplayContext> context;  // first: outlives the guard below
    ConfigureScreen message;
    ViewerReply reply;
    std::vector<QualityResetSender> quality_resets;
    std::string element;
    std::uint64_t pixel_rate = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t saved_encoder_index = 0;
    std::int32_t saved_codec = 0;
    std::int32_t previous_framerate = 0;
    std::int32_t new_framerate = 0;
    bool codec_changes = false;
    rt::WriteGuard guard;
};

rt::asio::awaitable<void> handle_encoder_change(std::shared_ptr<EncoderChange> change) {
    auto& c = *change;
    std::optional<std::string> failure;

    auto applying = std::make_shared<std::atomic<std::uint8_t>>(dc::kAbandonOpen);
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    dc::Configure command;
    command.message = std::make_unique<ConfigureScreen>(c.message);
    command.ack.emplace(std::move(ack_tx));
    command.abandon = applying;
    bool queued = false;
    if (const auto& commands = c.context->capture_commands()) {
        dc::DesktopCaptureCommand boxed(std::move(command));
        queued = static_cast<bool>(co_await commands->send(std::move(boxed)));
    }
    if (!queued) {
        failure = "desktop capture is not running";
    } else {
        auto waited = co_await rt::select(ack_rx.recv(), rt::sleep(kCaptureAckTimeout));
        bool acknowledged = false;
        if (waited.index() == 0) {
            acknowledged = static_cast<bool>(std::get<0>(waited));
        } else if (dc::give_up_encoder_change(applying)) {
            failure = "pipeline reconfiguration timed out";
        } else {
            log::warn(kLogTarget, fmt::format("capture is still applying an encoder change after {}",
                                              fmt::format("{}s", kCaptureAckTimeout.count())));
            acknowledged = static_cast<bool>(co_await ack_rx.recv());
        }
        if (!failure && !acknowledged) failure = "desktop capture dropped ack channel";
    }
    if (!failure) {
        std::string unknown = "openh264enc";
        auto running = co_await off_runtime(&active_encoder_name, std::move(unknown));
        if (running != c.element) failure = "the encoder change did not apply";
    }

    if (failure) {
        log::error(kLogTarget, fmt::format("encoder change failed: {}", *failure));
        auto guard = co_await c.context->settings_mutex.lock();
        c.context->settings.encoder_index = c.saved_encoder_index;
        c.context->settings.codec = c.saved_codec;
        if (c.context->settings.framerate == c.new_framerate) c.context->settings.framerate = c.previous_framerate;
    } else {
        for (auto& sender : c.quality_resets) {
            QualityReset reset{c.element, c.pixel_rate, c.bitrate};
            auto sent = co_await sender.send(std::move(reset));
            if (!sent)
                log::error(kLogTarget, fmt::format("failed to reset quality controller for encoder change: {}",
                                                   rt::error_text(sent.error())));
        }
        c.quality_resets.clear();
    }
    c.guard.unlock();  // viewers may join again

    ConfigureScreenReply reply;
    if (failure) {
        reply.error = *failure;
    } else {
        reply.framerate = static_cast<std::uint32_t>(c.new_framerate);
        reply.codec_changed = c.codec_changes;
    }
    co_await publish_display_state(c.context);
    co_await send_reply(c.reply, reply, "failed to send ConfigureScreenReply: {}");
}

}  // namespace

rt::asio::awaitable<void> change_encoder(DisplayHandler h, std::string session_id, EncoderConf conf,
                                         ViewerReply reply) {
    ConfigureScreen message;
    message.session_id = std::move(session_id);
    message.config.emplace<Config::EncoderConf>(conf);
    const auto requested_codec = static_cast<std::int32_t>(conf.codec);
    std::vector<EncoderConf> none;
    auto candidates = co_await off_runtime(&dc::encoder_candidates, std::move(none));

    auto write = h.context->encoder_change_lock.try_write();
    if (!write) {
        ConfigureScreenReply refusal;
        refusal.error = "another viewer is joining or changing the encoder; try again";
        refusal.codec_switch_refused = current_codec(candidates) != normalised_codec(requested_codec);
        co_await send_reply(reply, refusal, "failed to publish the encoder change refusal: {}");
        co_return;
    }
    // Only these codecs exist; any other number would be taken for a switch.
    if (requested_codec < 0 || requested_codec > 3) {
        const std::string text = fmt::format("codec {} is not a known codec", requested_codec);
        log::warn(kLogTarget, fmt::format("refusing the encoder change of session {}: {}", message.session_id, text));
        ConfigureScreenReply refusal;
        refusal.error = text;
        co_await send_reply(reply, refusal, "failed to publish the encoder change refusal: {}");
        co_return;
    }
    const std::int32_t current = current_codec(candidates);
    const std::string element = encoder_element_name(conf);
    std::uint32_t requested_index = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (encoder_element_name(candidates[i]) == element) {
            requested_index = static_cast<std::uint32_t>(i);
            break;
        }
    }
    std::int32_t active_rate = 0;
    if (auto recorded = dc::active_encoder().framerate_ceiling)
        active_rate = static_cast<std::int32_t>(std::min<std::uint32_t>(*recorded, 0x7fffffff));
    const std::int32_t probe_rate = candidates.empty() ? 30 : encoder_ceiling(candidates.front());

    auto change = std::make_shared<EncoderChange>();
    change->context = h.context;
    change->message = message;
    change->reply = reply;
    change->element = element;
    change->bitrate = conf.bitrate;

    const bool codec_switch = normalised_codec(requested_codec) != normalised_codec(current);
    std::optional<std::string> refusal_text;
    {
        auto sessions = co_await h.sessions->lock_for_encoder_change(message.session_id);
        auto settings_guard = co_await h.context->settings_mutex.lock();
        if (codec_switch && sessions.other_sessions >= 1) {
            refusal_text = fmt::format(
                "{} other viewer(s) are watching in the current codec; the codec changes only while one viewer is "
                "connected",
                sessions.other_sessions);
        } else {
            auto& s = h.context->settings;
            std::int32_t previous = s.framerate != 0 ? s.framerate : (active_rate != 0 ? active_rate : probe_rate);
            if (s.framerate == 0) s.framerate = previous;
            change->saved_encoder_index = s.encoder_index;
            change->saved_codec = s.codec;
            s.encoder_index = requested_index;
            s.codec = requested_codec;
            change->previous_framerate = previous;
            change->new_framerate = std::min(previous, encoder_ceiling(conf));
            s.framerate = change->new_framerate;
            change->quality_resets = std::move(sessions.quality_resets);
            change->codec_changes = codec_switch;
        }
        settings_guard.unlock();
        sessions.sessions_guard.unlock();
    }
    if (refusal_text) {
        log::warn(kLogTarget,
                  fmt::format("refusing the encoder change of session {}: {}", message.session_id, *refusal_text));
        ConfigureScreenReply refusal;
        refusal.error = *refusal_text;
        refusal.codec_switch_refused = true;
        co_await send_reply(reply, refusal, "failed to publish the encoder change refusal: {}");
        co_return;  // the write guard goes with this frame
    }
    if (change->new_framerate != change->previous_framerate)
        log::info(kLogTarget, fmt::format("{} sustains {}fps; framerate {} → {}", element, change->new_framerate,
                                          change->previous_framerate, change->new_framerate));
    const auto size = h.context->negotiated_frame_size().value_or(FrameSize{0, 0});
    change->pixel_rate = static_cast<std::uint64_t>(std::max(size.first, 0)) *
                         static_cast<std::uint64_t>(std::max(size.second, 0)) *
                         static_cast<std::uint64_t>(std::max(change->new_framerate, 0));
    change->guard = std::move(*write);
    auto ex = co_await rt::asio::this_coro::executor;
    rt::spawn(ex, handle_encoder_change(std::move(change)));
}

std::optional<std::int32_t> closest_rate(const dl::ScreenConfiguration& conf, std::int64_t wanted) {
    std::optional<std::int32_t> best;
    for (const auto& [rate_index, hz] : conf.rates) {
        if (!best || std::llabs(static_cast<std::int64_t>(hz) - wanted) < std::llabs(static_cast<std::int64_t>(*best) - wanted))
            best = hz;
    }
    return best;
}

std::pair<std::int32_t, std::int32_t> viewport_target(std::int32_t width, std::int32_t height) {
    const std::int32_t th = std::min(height, 1080);
    const double tw_f = static_cast<double>(th) * (static_cast<double>(width) / static_cast<double>(height));
    std::int32_t tw = 0;
    if (std::isnan(tw_f)) {
        tw = 0;
    } else if (tw_f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        tw = std::numeric_limits<std::int32_t>::max();
    } else if (tw_f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        tw = std::numeric_limits<std::int32_t>::min();
    } else {
        tw = static_cast<std::int32_t>(tw_f);
    }
    return {tw / 8 * 8, th};
}

namespace {

// The sizes this process added modes for, and the lock over them.
std::mutex added_sizes_mu;
std::set<std::pair<std::int32_t, std::int32_t>> added_sizes;

// Whether modes may be added for (w, h): nothing when they may (the size is
// then counted), else the size index and a rate of the screen's size nearest
// to it.
std::optional<std::pair<std::int32_t, std::int32_t>> take_added_size(std::int32_t w, std::int32_t h) {
    {
        std::lock_guard lock(added_sizes_mu);
        if (added_sizes.size() < kMaxAddedViewportSizes || added_sizes.contains({w, h})) {
            added_sizes.insert({w, h});
            return std::nullopt;
        }
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> best;
    std::int64_t best_distance = 0;
    for (const auto& [index, conf] : dl::screen_configurations()) {
        if (conf.rates.empty()) continue;
        const std::int64_t d = std::llabs(static_cast<std::int64_t>(conf.width) - w) +
                               std::llabs(static_cast<std::int64_t>(conf.height) - h);
        if (!best || d < best_distance || (d == best_distance && index < best->first)) {
            best = std::make_pair(index, conf.rates.begin()->second);
            best_distance = d;
        }
    }
    if (!best) {
        // Nothing to fall back on: the size is added after all.
        std::lock_guard lock(added_sizes_mu);
        added_sizes.insert({w, h});
    }
    return best;
}

}  // namespace

Result<ViewportChoice> apply_viewport(std::int32_t width, std::int32_t height, std::uint32_t rate) {
    constexpr std::string_view kTarget = "desktop::linux::virtual_display";
    auto [tw, th] = viewport_target(width, height);
    const std::int64_t wanted = rate == 0 ? 60 : rate;
    log::info(kTarget, fmt::format("apply_viewport: client={}x{}, target={}x{}, rate={}", width, height, tw, th, rate));

    std::optional<std::pair<std::int32_t, std::int32_t>> match;  // size index, rate
    for (const auto& [index, conf] : dl::screen_configurations()) {
        if (conf.width != tw || conf.height != th || conf.rates.empty()) continue;
        std::optional<std::int32_t> near;
        for (const auto& [ri, hz] : conf.rates)
            if (std::llabs(static_cast<std::int64_t>(hz) - wanted) < 3) {
                near = hz;
                break;
            }
        match = std::make_pair(index, near.value_or(conf.rates.begin()->second));
        break;
    }
    if (match) {
        if (dl::XSetScreenConfiguration(match->first, rate16(match->second)) != 0)
            return unexpected(refused_size_error(match->first, match->second));
    } else if (auto nearest = take_added_size(tw, th)) {
        // The host added modes for enough sizes: the nearest one it has serves.
        const auto table = dl::screen_configurations();
        const auto conf = dl::find_screen_configuration(table, nearest->first);
        if (!conf) return unexpected(dl::created_mode_missing_error(tw, th));
        const std::int32_t hz = closest_rate(*conf, wanted).value_or(nearest->second);
        if (dl::XSetScreenConfiguration(nearest->first, rate16(hz)) != 0)
            return unexpected(refused_size_error(nearest->first, hz));
        tw = conf->width;
        th = conf->height;
    } else {
        for (std::int16_t hz : {std::int16_t{25}, std::int16_t{30}, std::int16_t{60}}) dl::XCreateScreenMode(tw, th, hz);
        if (dl::XSetScreenConfigurationBySize(tw, th, rate16(wanted)) != 0)
            return unexpected(Error(fmt::format("Failed to apply screen mode {}x{} @ {}Hz", tw, th, wanted)));
        dl::clear_screen_configurations();
        dl::XGetScreenConfigurations();
    }

    ViewportChoice choice;
    choice.sizes = dl::screen_configurations();
    const dl::ScreenConfiguration* found = nullptr;
    for (const auto& [index, conf] : choice.sizes) {
        if (conf.width == tw && conf.height == th) {
            found = &conf;
            choice.size_index = index;
            break;
        }
    }
    if (!found) return unexpected(dl::created_mode_missing_error(tw, th));
    choice.rate = static_cast<std::uint32_t>(closest_rate(*found, rate).value_or(static_cast<std::int32_t>(wanted)));
    choice.geometry.scale = 1.0;
    choice.geometry.output_width = choice.geometry.native_width = tw;
    choice.geometry.output_height = choice.geometry.native_height = th;
    return choice;
}

rt::asio::awaitable<void> await_configure_screen_ack(std::string session_id, ViewerReply reply,
                                                     rt::OneshotReceiver<std::monostate> ack) {
    auto waited = co_await rt::select(ack.recv(), rt::sleep(kCaptureAckTimeout));
    ConfigureScreenReply answer;
    if (waited.index() == 1) {
        log::error(kLogTarget, fmt::format("ConfigureScreen ack timed out after 10s for session {}", session_id));
        answer.error = "pipeline reconfiguration timed out";
    } else if (!std::get<0>(waited)) {
        log::error(kLogTarget, fmt::format("ConfigureScreen ack channel dropped for session {}", session_id));
        answer.error = "desktop capture dropped ack channel";
    }
    co_await send_reply(reply, answer, "failed to send ConfigureScreenReply: {}");
}

rt::asio::awaitable<void> configure_screen(DisplayHandler handler, ConfigureScreen message, ViewerReply reply) {
    switch (message.config.index()) {
        case Config::ScreenConf:
            co_await screen_conf(handler, message, std::get<Config::ScreenConf>(message.config), reply);
            break;
        case Config::ChangeMonitor:
            co_await change_monitor(handler, message, std::get<Config::ChangeMonitor>(message.config), reply);
            break;
        case Config::SetFramerate:
            co_await set_framerate(handler, message, std::get<Config::SetFramerate>(message.config), reply);
            break;
        case Config::EncoderConf:
            co_await change_encoder(handler, message.session_id, std::get<Config::EncoderConf>(message.config),
                                    std::move(reply));
            break;
        default: break;  // nothing asked, nothing answered
    }
}

rt::asio::awaitable<void> set_viewport(DisplayHandler handler, torvex_proto::SetViewport message, ViewerReply reply) {
    // The message loop refuses these before; checked again because they divide.
    if (message.width <= 0 || message.height <= 0) {
        log::error(kLogTarget, fmt::format("SetViewport: invalid dimensions {}x{}", message.width, message.height));
        co_return;
    }
    const auto [current_index, current_rate] = co_await current_display_selection(handler.context);
    const bool scaled = handler.context->mode() == DisplayMode::ScaledMonitor;

    Result<ViewportChoice> chosen = unexpected(Error("no blocking pool"));
    if (scaled) {
        ViewportChoice c;
        c.geometry = handler.context->geometry();
        c.size_index = c.geometry.monitor_index;
        c.rate = current_rate;
        dl::ScreenConfigurations none;
        c.sizes = co_await off_runtime(&dl::list_displays, std::move(none));
        chosen = std::move(c);
    } else {
        auto job = [w = message.width, hgt = message.height, rate = current_rate] { return apply_viewport(w, hgt, rate); };
        Result<ViewportChoice> no_pool = unexpected(Error("no blocking pool"));
        chosen = co_await off_runtime(std::move(job), std::move(no_pool));
    }
    if (!chosen) {
        log::error(kLogTarget, fmt::format("SetViewport: failed to handle viewport: {}", chosen.error().to_string()));
        co_return;
    }
    const ViewportChoice& c = *chosen;
    const bool changed = static_cast<std::uint32_t>(c.size_index) != current_index || c.rate != current_rate;
    if (changed && (c.rate != current_rate || scaled)) {
        handler.context->offer_geometry(c.geometry);
        ConfigureScreen screen;
        screen.session_id = message.session_id;
        screen.config.emplace<Config::ScreenConf>(torvex_proto::ScreenConf{static_cast<std::uint32_t>(c.size_index), c.rate});
        auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
        dc::Configure command;
        command.message = std::make_unique<ConfigureScreen>(std::move(screen));
        command.ack.emplace(std::move(ack_tx));
        bool sent = false;
        if (const auto& commands = handler.context->capture_commands()) {
            dc::DesktopCaptureCommand boxed(std::move(command));
            sent = static_cast<bool>(co_await commands->send(std::move(boxed)));
        }
        if (!sent) {
            log::error(kHandlerLogTarget, fmt::format("handle_viewport: failed to send ConfigureScreen: {}",
                                                      rt::error_text(rt::ChannelError::Closed)));
        } else {
            // Acknowledged or dropped: either way the capture is done with it.
            // A capture that never answers must not hold the message loop.
            auto waited = co_await rt::select(ack_rx.recv(), rt::sleep(kCaptureAckTimeout));
            if (waited.index() == 1)
                log::error(kHandlerLogTarget,
                           fmt::format("handle_viewport: ConfigureScreen ack timed out after {}s for session {}",
                                       kCaptureAckTimeout.count(), message.session_id));
        }
    }
    {
        auto guard = co_await handler.context->settings_mutex.lock();
        handler.context->settings.size_index = c.size_index;
        handler.context->settings.framerate = static_cast<std::int32_t>(c.rate);
    }
    co_await publish_display_state(handler.context);
    if (!reply.wanted()) co_return;
    torvex_proto::SetViewportReply answer;
    answer.screen_conf = torvex_proto::ScreenConf{static_cast<std::uint32_t>(c.size_index), c.rate};
    for (const auto& [index, conf] : c.sizes) {
        torvex_proto::ScreenSize size;
        size.width = conf.width;
        size.height = conf.height;
        size.rates = std::map<std::int32_t, std::int32_t>(conf.rates.begin(), conf.rates.end());
        answer.sizes.emplace(index, std::move(size));
    }
    auto bytes = torvex_proto::encode(answer);
    auto sent = co_await reply.publish(std::move(bytes));
    if (!sent) log::error(kLogTarget, fmt::format("SetViewport: failed to send reply: {}", sent.error().to_string()));
}

}  // namespace torvex_server::display
