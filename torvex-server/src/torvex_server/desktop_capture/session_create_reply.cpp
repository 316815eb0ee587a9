#include "torvex_server/desktop_capture/session_create_reply.hpp"

#include <fmt/format.h>

namespace torvex_server::desktop_capture {

using torvex_proto::SessionCreateReply;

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
