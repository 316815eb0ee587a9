/*
 * Turns the two sign-in error variants into sentences for a person to read. Each text function
 * visits the `kind` variant of its error and picks the wording at compile time, so every
 * alternative ends in some branch. The flow error can wrap a sign-in or platform error, whose text
 * is then passed on without a prefix. The stream operators print exactly what the text functions
 * return.
 */
#include "torvex_client_core/sign_in_error.hpp"

#include <fmt/format.h>

namespace torvex_client_core {

std::string sign_in_error_text(const SignInError& e) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            // `if constexpr` is needed here: the branches read members such as `text` or `input`
            // that only some kinds have, and a plain `if` would not compile.
            if constexpr (std::is_same_v<K, SignInError::Unsupported>) {
                return "this deployment does not offer device sign-in";
            } else if constexpr (std::is_same_v<K, SignInError::Transport>) {
                return fmt::format("sign-in transport error: {}", k.text);
            } else if constexpr (std::is_same_v<K, SignInError::Protocol>) {
                return fmt::format("sign-in protocol error: {}", k.text);
            } else if constexpr (std::is_same_v<K, SignInError::Expired>) {
                return "the sign-in request expired before it was approved";
            } else if constexpr (std::is_same_v<K, SignInError::Denied>) {
                return "the sign-in request was denied";
            } else if constexpr (std::is_same_v<K, SignInError::UnusableOrigin>) {
                return fmt::format("{} is not a usable API origin: {}", k.input, k.reason);
            } else {
                // Reached by OriginMismatch alone. A new kind without `claimed` and `given` fails
                // to compile here until it gets its own branch.
                return fmt::format("this API identifies itself as {} - enroll against that address, not {}", k.claimed,
                                   k.given);
            }
        },
        e.kind);
}

std::ostream& operator<<(std::ostream& os, const SignInError& e) { return os << sign_in_error_text(e); }

std::string sign_in_flow_error_text(const SignInFlowError& e) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, SignInError>) {
                return sign_in_error_text(k);
            } else if constexpr (std::is_same_v<K, PlatformError>) {
                return platform_error_text(k);
            } else if constexpr (std::is_same_v<K, SignInFlowError::NotAccepted>) {
                return "this server did not accept the sign-in";
            } else if constexpr (std::is_same_v<K, SignInFlowError::NoSignIn>) {
                return "no sign-in is in progress";
            } else {
                // Reached by EmptyName alone. This branch reads no member, so a new kind without
                // its own branch would compile and get this text.
                return "the machine name must not be empty";
            }
        },
        e.kind);
}

std::ostream& operator<<(std::ostream& os, const SignInFlowError& e) { return os << sign_in_flow_error_text(e); }

}  // namespace torvex_client_core
