#pragma once
// The host's answer to a session-create request: the sizes a viewer may ask
// for, the current size and frame rate, the encoders with the active one, the
// monitors with the captured one and the ICE servers; or a refusal that
// carries only an error text and code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/session.hpp"

namespace torvex_server::desktop_capture {

// What the host records per display between sessions (owned by the
// signalling endpoint; read and, for the frame rate, written here).
struct DisplaySettings {
    std::uint32_t framerate = 0;      // 0 until first recorded
    std::uint32_t encoder_index = 0;  // position chosen by the last encoder change
    std::uint32_t monitor_index = 0;  // last ChangeMonitor
    std::uint32_t size_key = 0;       // last size key recorded
    bool per_monitor = false;         // the display handler works per monitor
};

// Everything a successful reply is made of, gathered by the caller.
struct ReplyInputs {
    std::string session_id;
    torvex_display::linux::ScreenConfigurations screen_configurations;
    torvex_base::Result<std::vector<torvex_display::linux::MonitorInfo>, torvex_base::Error> monitors =
        std::vector<torvex_display::linux::MonitorInfo>{};
    std::optional<std::pair<std::int32_t, std::int32_t>> capture_size;  // while a capture runs
    std::optional<std::int32_t> current_size_index;                      // the X screen's RandR size index
    std::optional<std::uint32_t> pipeline_framerate;                     // of the running capture
    std::vector<torvex_proto::EncoderConf> encoders;                     // encoder_candidates()
    std::vector<torvex_proto::IceServer> request_ice_servers;            // the request's own
    std::vector<torvex_proto::IceServer> host_ice_servers;               // TURN-provided, or the built-in STUN list
};

torvex_proto::SessionCreateReply build_session_create_reply(const ReplyInputs& inputs, DisplaySettings& display);

// The X screen's side of the inputs: RandR configurations, current size
// index and monitors (a failed monitor query leaves the list empty), and the
// encoder candidates. The caller adds the session id, the capture's size and
// frame rate and the ICE servers.
ReplyInputs gather_reply_inputs();

enum class SessionRefusal {
    NoCredentials,          // 1 "no credentials provided"
    InvalidCredentials,     // 1 "invalid credentials"
    BadRequest,             // 1 "bad request: {}"
    AuthUnavailable,        // 2 "authentication service unavailable"
    EncoderChangePending,   // 2 "an encoder change has not finished; try again"
    Declined,               // 3 "the host declined the session"
    NoResponse,             // 4 "the host did not respond"
};

// A refusal: only `error` and `error_code` set. `detail` fills "bad request: {}".
torvex_proto::SessionCreateReply refuse_session(SessionRefusal why, std::string_view detail = {});

}  // namespace torvex_server::desktop_capture
