#include "torvex_server/display/display_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_display/linux/display.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"

namespace torvex_server::display {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace dc = torvex_server::desktop_capture;
namespace dl = torvex_display::linux;

dl::ScreenConfigurations current_size_list(const DisplayContext& context) {
    return context.mode() == DisplayMode::ScaledMonitor ? dl::list_displays() : dl::screen_configurations();
}

std::vector<connection::DisplaySize> display_sizes(const dl::ScreenConfigurations& list) {
    std::vector<connection::DisplaySize> out;
    out.reserve(list.size());
    for (const auto& [index, conf] : list) {
        connection::DisplaySize s;
        s.index = index;
        s.width = conf.width;
        s.height = conf.height;
        for (const auto& [rate_index, hz] : conf.rates) s.rates.push_back(hz);
        std::sort(s.rates.begin(), s.rates.end());
        s.rates.erase(std::unique(s.rates.begin(), s.rates.end()), s.rates.end());
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return out;
}

std::optional<std::int32_t> current_size_index(const DisplayContext& context) {
    if (context.negotiated_size()) {
        const auto size = context.negotiated_frame_size();
        if (!size) return std::nullopt;
        for (const auto& [index, conf] : current_size_list(context))
            if (conf.width == size->first && conf.height == size->second && index >= 0) return index;
        return std::nullopt;
    }
    if (context.mode() == DisplayMode::ScreenResize) {
        const int index = dl::XGetScreenSize();
        if (index >= 0) return index;
    }
    return std::nullopt;
}

namespace {

// The frame rate when none is recorded: the running encoder's, else the first
// probe candidate's ceiling, else 30.
std::int32_t fallback_framerate() {
    if (auto recorded = dc::active_encoder().framerate_ceiling; recorded && *recorded != 0)
        return static_cast<std::int32_t>(std::min<std::uint32_t>(*recorded, 0x7fffffff));
    const auto candidates = dc::encoder_candidates();
    if (candidates.empty()) return 30;
    return encoder_ceiling(candidates.front());
}

// The frame size to describe, or nothing when the negotiated-size channel holds none.
std::optional<FrameSize> described_frame_size(const DisplayContext& context) {
    if (context.negotiated_size()) return context.negotiated_frame_size();
    if (context.mode() == DisplayMode::ScaledMonitor) {
        const auto g = context.geometry();
        return FrameSize{g.output_width, g.output_height};
    }
    auto monitors = dl::list_monitors();
    if (monitors && !monitors->empty()) return FrameSize{monitors->front().width, monitors->front().height};
    return FrameSize{1920, 1080};
}

}  // namespace

rt::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> current_display_selection(
    std::shared_ptr<DisplayContext> context) {
    // The X server is asked before the settings are locked.
    auto live_job = [context] { return current_size_index(*context); };
    auto live = co_await rt::spawn_blocking(std::move(live_job));
    const std::optional<std::int32_t> live_index = live ? *live : std::nullopt;

    std::int32_t framerate = 0;
    std::int32_t size_index = 0;
    {
        auto guard = co_await context->settings_mutex.lock();
        size_index = context->settings.size_index;
        framerate = context->settings.framerate;
    }
    if (framerate == 0) {
        // The probe of the encoder registry runs unlocked; the first writer wins.
        auto probe = co_await rt::spawn_blocking(&fallback_framerate);
        const std::int32_t found = probe ? *probe : 30;
        auto guard = co_await context->settings_mutex.lock();
        if (context->settings.framerate == 0) context->settings.framerate = found;
        framerate = context->settings.framerate;
    }
    const std::int32_t index = live_index.value_or(size_index);
    co_return std::make_pair(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(framerate));
}

rt::asio::awaitable<void> publish_display_state(std::shared_ptr<DisplayContext> context) {
    auto size_job = [context] { return described_frame_size(*context); };
    auto size = co_await rt::spawn_blocking(std::move(size_job));
    if (!size || !*size) co_return;
    const auto [index, rate] = co_await current_display_selection(context);
    auto list_job = [context] { return display_sizes(current_size_list(*context)); };
    auto sizes = co_await rt::spawn_blocking(std::move(list_job));

    connection::DisplayState next;
    next.v = 1;
    next.index = index;
    next.width = (*size)->first;
    next.height = (*size)->second;
    next.rate = rate;
    if (sizes) next.sizes = std::move(*sizes);
    context->display_state().send_if_modified([&](std::optional<connection::DisplayState>& current) {
        if (current && *current == next) return false;
        current = std::move(next);
        return true;
    });
}

rt::asio::awaitable<void> report_display_state(std::shared_ptr<DisplayContext> context, rt::CancellationToken token) {
    if (!context->negotiated_size()) co_return;
    NegotiatedSizeReceiver sizes = *context->negotiated_size();
    for (;;) {
        const auto value = *sizes.borrow_and_update();
        if (value) {
            const auto [w, h] = *value;
            log::info(kStateLogTarget, fmt::format("display: capture negotiated {}x{}, reporting it", w, h));
            dl::DisplayGeometry g;
            g.scale = 1.0;
            g.output_width = g.native_width = w;
            g.output_height = g.native_height = h;
            context->geometry_channel().send_if_modified([&](dl::DisplayGeometry& current) {
                if (current == g) return false;
                current = g;
                return true;
            });
            co_await publish_display_state(context);
        }
        auto r = co_await rt::select(token.cancelled(), sizes.changed());
        if (r.index() == 0) co_return;
        if (!std::get<1>(r)) co_return;  // the capture has gone
    }
}

}  // namespace torvex_server::display
