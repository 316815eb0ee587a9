#pragma once
// AuthError: every failure of the session-grant check, one of three kinds the
// signalling endpoint answers differently. Its display text is the kind's
// prefix followed by the error's own text.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "torvex_base/result.hpp"

namespace torvex_server::auth {

enum class AuthErrorKind : std::uint8_t {
    InvalidCredentials = 0,  // the grant is not acceptable
    MalformedRequest = 1,    // the request does not carry a readable grant
    Internal = 2,            // the host cannot check grants now, or cannot be built
};

// "InvalidCredentials", "MalformedRequest", "Internal".
std::string_view kind_name(AuthErrorKind kind);

struct AuthError {
    AuthErrorKind kind = AuthErrorKind::Internal;
    std::string text;

    static AuthError invalid_credentials(std::string text) { return {AuthErrorKind::InvalidCredentials, std::move(text)}; }
    static AuthError malformed_request(std::string text) { return {AuthErrorKind::MalformedRequest, std::move(text)}; }
    static AuthError internal(std::string text) { return {AuthErrorKind::Internal, std::move(text)}; }

    // "invalid credentials: {text}", "malformed request: {text}" or
    // "internal error: {text}".
    std::string display() const;

    bool operator==(const AuthError&) const = default;
};

template <class T>
using AuthResult = torvex_base::Result<T, AuthError>;

}  // namespace torvex_server::auth

template <>
struct fmt::formatter<torvex_server::auth::AuthError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const torvex_server::auth::AuthError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
