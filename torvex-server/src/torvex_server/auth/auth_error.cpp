#include "torvex_server/auth/auth_error.hpp"

namespace torvex_server::auth {

std::string_view kind_name(AuthErrorKind kind) {
    switch (kind) {
        case AuthErrorKind::InvalidCredentials: return "InvalidCredentials";
        case AuthErrorKind::MalformedRequest: return "MalformedRequest";
        case AuthErrorKind::Internal: return "Internal";
    }
    return "Internal";
}

std::string AuthError::display() const {
    switch (kind) {
        case AuthErrorKind::InvalidCredentials: return "invalid credentials: " + text;
        case AuthErrorKind::MalformedRequest: return "malformed request: " + text;
        case AuthErrorKind::Internal: return "internal error: " + text;
    }
    return "internal error: " + text;
}

}  // namespace torvex_server::auth
