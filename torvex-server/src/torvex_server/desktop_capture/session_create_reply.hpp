#pragma once
// The refusals of a session-create request: a reply that carries only an
// error text and code. (An accepted creation's reply is assembled by the
// signalling endpoint from the display side's offer and selection.)

#include <string_view>

#include "torvex_proto/session.hpp"

namespace torvex_server::desktop_capture {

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
