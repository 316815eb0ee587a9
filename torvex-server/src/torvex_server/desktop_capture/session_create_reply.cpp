#include "torvex_server/desktop_capture/session_create_reply.hpp"

#include <mutex>

#include <fmt/format.h>

#include "torvex_display/linux/display.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"

namespace torvex_server::desktop_capture {

using torvex_proto::ScreenConf;
using torvex_proto::ScreenSize;
using torvex_proto::SessionCreateReply;

namespace {

std::map<std::int32_t, ScreenSize> sizes_of(const ReplyInputs& in, const DisplaySettings& display) {
    std::map<std::int32_t, ScreenSize> out;
    if (display.per_monitor) {
        if (in.monitors) {
            for (const auto& m : *in.monitors) out[m.index] = ScreenSize{m.width, m.height, {{0, 30}, {1, 60}}};
        }
        return out;
    }
    for (const auto& [key, conf] : in.screen_configurations) {
        ScreenSize s{conf.width, conf.height, {}};
        for (const auto& [ri, hz] : conf.rates) s.rates[ri] = hz;
        out[key] = std::move(s);
    }
    return out;
}

std::uint32_t current_key(const ReplyInputs& in, const DisplaySettings& display,
                          const std::map<std::int32_t, ScreenSize>& sizes) {
    if (in.capture_size) {
        for (const auto& [key, s] : sizes) {
            if (s.width == in.capture_size->first && s.height == in.capture_size->second)
                return static_cast<std::uint32_t>(key);
        }
    } else if (!display.per_monitor && in.current_size_index && *in.current_size_index >= 0) {
        return static_cast<std::uint32_t>(*in.current_size_index);
    }
    return display.size_key;
}

}  // namespace

SessionCreateReply build_session_create_reply(const ReplyInputs& in, DisplaySettings& display) {
    SessionCreateReply r;
    r.session_id = in.session_id;
    r.sizes = sizes_of(in, display);
    if (display.framerate == 0) {
        if (in.pipeline_framerate && *in.pipeline_framerate > 0) {
            display.framerate = *in.pipeline_framerate;
        } else if (!in.encoders.empty()) {
            display.framerate = encoder_framerate_ceiling(in.encoders.front());
        } else {
            display.framerate = 30;
        }
    }
    r.screen_conf = ScreenConf{current_key(in, display, r.sizes), display.framerate};
    r.encoders = in.encoders;
    r.encoder_index = display.encoder_index;
    if (in.monitors) {
        for (const auto& m : *in.monitors) r.monitors.push_back({m.primary, m.width, m.height, m.x, m.y, m.index});
    }
    r.monitor_index = display.monitor_index;
    r.ice_servers = in.request_ice_servers.empty() ? in.host_ice_servers : in.request_ice_servers;
    r.platform = "linux";
    r.ok = true;
    return r;
}

ReplyInputs gather_reply_inputs() {
    ReplyInputs in;
    {
        // The size table is process-wide: clearing, refilling and copying it
        // is one step, or a creation running beside this one could empty or
        // refill it between them and this reply would list a half-built table.
        static std::mutex table_mutex;
        std::lock_guard lock(table_mutex);
        torvex_display::linux::clear_screen_configurations();
        torvex_display::linux::XGetScreenConfigurations();
        in.screen_configurations = torvex_display::linux::screen_configurations();
    }
    if (const int index = torvex_display::linux::XGetScreenSize(); index >= 0) in.current_size_index = index;
    in.monitors = torvex_display::linux::list_monitors();
    in.encoders = encoder_candidates();
    return in;
}

SessionCreateReply refuse_session(SessionRefusal why, std::string_view detail) {
    SessionCreateReply r;
    switch (why) {
        case SessionRefusal::NoCredentials: r.error = "no credentials provided"; r.error_code = 1; break;
        case SessionRefusal::InvalidCredentials: r.error = "invalid credentials"; r.error_code = 1; break;
        case SessionRefusal::BadRequest: r.error = fmt::format("bad request: {}", detail); r.error_code = 1; break;
        case SessionRefusal::AuthUnavailable: r.error = "authentication service unavailable"; r.error_code = 2; break;
        case SessionRefusal::EncoderChangePending:
            r.error = "an encoder change has not finished; try again";
            r.error_code = 2;
            break;
        case SessionRefusal::Declined: r.error = "the host declined the session"; r.error_code = 3; break;
        case SessionRefusal::NoResponse: r.error = "the host did not respond"; r.error_code = 4; break;
    }
    return r;
}

}  // namespace torvex_server::desktop_capture
