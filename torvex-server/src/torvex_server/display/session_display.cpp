#include "torvex_server/display/session_display.hpp"

#include <algorithm>

#include "torvex_display/linux/display.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/display_state.hpp"

namespace torvex_server::display {

namespace rt = torvex_base::rt;
namespace dc = torvex_server::desktop_capture;
namespace dl = torvex_display::linux;

namespace {

// A lock guard kept together with the context that owns its lock.
template <class Guard>
struct ContextHold {
    std::shared_ptr<DisplayContext> context;
    Guard guard;
};

template <class Guard>
std::shared_ptr<void> hold(std::shared_ptr<DisplayContext> context, Guard guard) {
    auto h = std::make_shared<ContextHold<Guard>>();
    h->context = std::move(context);
    h->guard = std::move(guard);
    return h;
}

struct EncoderFacts {
    std::uint32_t codec = 1;
    bool main_profile = false;
    std::string name;
    std::int32_t framerate = 0;  // of the running encoder, else of the first candidate; 30 with neither
};

EncoderFacts encoder_facts() {
    EncoderFacts f;
    const auto record = dc::active_encoder();
    const auto candidates = dc::encoder_candidates();
    const auto valid = [](std::int64_t c) { return c >= 1 && c <= 3; };
    if (record.codec) {
        f.codec = valid(*record.codec) ? *record.codec : 1;
    } else if (!candidates.empty()) {
        const auto c = static_cast<std::int64_t>(candidates.front().codec);
        f.codec = valid(c) ? static_cast<std::uint32_t>(c) : 1;
    }
    if (record.profile) {
        f.main_profile = *record.profile == 2;
    } else if (!candidates.empty()) {
        f.main_profile = encoder_element_name(candidates.front()) != "openh264enc";
    }
    f.name = record.factory ? *record.factory
                            : (candidates.empty() ? std::string("openh264enc") : encoder_element_name(candidates.front()));
    if (record.framerate_ceiling && *record.framerate_ceiling != 0) {
        f.framerate = static_cast<std::int32_t>(std::min<std::uint32_t>(*record.framerate_ceiling, 0x7fffffff));
    } else {
        f.framerate = candidates.empty() ? 30 : encoder_ceiling(candidates.front());
    }
    return f;
}

}  // namespace

rt::asio::awaitable<std::optional<session::EncoderChangeHold>> SessionDisplay::read_lock_encoder_change() {
    auto guard = co_await display::read_lock_encoder_change(handler_.context);
    if (!guard) co_return std::nullopt;
    co_return hold(handler_.context, std::move(*guard));
}

rt::asio::awaitable<session::DisplaySelection> SessionDisplay::current_display_selection() {
    const auto [index, rate] = co_await display::current_display_selection(handler_.context);
    session::DisplaySelection s;
    s.size_index = index;
    s.framerate = rate;
    auto guard = co_await handler_.context->settings_mutex.lock();
    s.encoder_index = handler_.context->settings.encoder_index;
    s.monitor_index = static_cast<std::uint32_t>(std::max(handler_.context->settings.monitor_index, 0));
    co_return s;
}

rt::asio::awaitable<session::DisplayOffer> SessionDisplay::display_offer() {
    auto job = [context = handler_.context] {
        session::DisplayOffer offer;
        for (const auto& [index, conf] : current_size_list(*context)) {
            torvex_proto::ScreenSize size;
            size.width = conf.width;
            size.height = conf.height;
            size.rates = std::map<std::int32_t, std::int32_t>(conf.rates.begin(), conf.rates.end());
            offer.sizes.emplace(index, std::move(size));
        }
        if (auto monitors = dl::list_monitors()) {
            for (const auto& m : *monitors) {
                torvex_proto::Monitor out;
                out.primary = m.primary;
                out.width = m.width;
                out.height = m.height;
                out.x = m.x;
                out.y = m.y;
                out.index = m.index;
                offer.monitors.push_back(out);
            }
        }
        offer.encoders = dc::encoder_candidates();
        return offer;
    };
    auto offer = co_await rt::spawn_blocking(std::move(job));
    co_return offer ? std::move(*offer) : session::DisplayOffer{};
}

rt::asio::awaitable<void> SessionDisplay::publish_display_state() {
    co_await display::publish_display_state(handler_.context);
}

rt::asio::awaitable<session::VideoSetup> SessionDisplay::video_setup() {
    auto facts_job = &encoder_facts;
    auto probed = co_await rt::spawn_blocking(facts_job);
    const EncoderFacts facts = probed ? *probed : EncoderFacts{1, false, "openh264enc", 30};
    const auto size = handler_.context->negotiated_frame_size().value_or(FrameSize{0, 0});

    // Held until the connection is built: the settings stay as read meanwhile.
    auto guard = co_await handler_.context->settings_mutex.lock();
    auto& settings = handler_.context->settings;
    if (settings.framerate == 0) settings.framerate = facts.framerate;
    session::VideoSetup setup;
    setup.codec = facts.codec;
    setup.main_profile = facts.main_profile;
    setup.encoder_name = facts.name;
    setup.pixel_rate = static_cast<std::uint64_t>(std::max(size.first, 0)) *
                       static_cast<std::uint64_t>(std::max(size.second, 0)) *
                       static_cast<std::uint64_t>(std::max(settings.framerate, 0));
    setup.settings_hold = hold(handler_.context, std::move(guard));
    co_return setup;
}

connection::DisplayWatch SessionDisplay::subscribe_display_state() { return handler_.context->subscribe_display_state(); }

rt::asio::awaitable<void> SessionDisplay::report_display_state(rt::CancellationToken token) {
    co_await display::report_display_state(handler_.context, std::move(token));
}

rt::asio::awaitable<void> SessionDisplay::configure_screen(torvex_proto::ConfigureScreen message,
                                                           session::ViewerReply reply) {
    co_await display::configure_screen(handler_, std::move(message), std::move(reply));
}

rt::asio::awaitable<void> SessionDisplay::change_encoder(std::string session_id, torvex_proto::EncoderConf conf,
                                                         session::ViewerReply reply) {
    co_await display::change_encoder(handler_, std::move(session_id), std::move(conf), std::move(reply));
}

rt::asio::awaitable<void> SessionDisplay::set_viewport(torvex_proto::SetViewport message, session::ViewerReply reply) {
    co_await display::set_viewport(handler_, std::move(message), std::move(reply));
}

}  // namespace torvex_server::display
