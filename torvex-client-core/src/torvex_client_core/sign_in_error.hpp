#pragma once
// The failures of the device sign-in and of the sign-in commands.

#include <ostream>
#include <string>
#include <variant>

#include "torvex_client_core/platform_error.hpp"

namespace torvex_client_core {

// The failure of the device sign-in and of origin normalisation.
struct SignInError {
    // The deployment offers no device sign-in.
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    struct Transport {
        std::string text;
        bool operator==(const Transport&) const = default;
    };
    struct Protocol {
        std::string text;
        bool operator==(const Protocol&) const = default;
    };
    // The code expired before the person approved it.
    struct Expired {
        bool operator==(const Expired&) const = default;
    };
    // The person refused.
    struct Denied {
        bool operator==(const Denied&) const = default;
    };
    struct UnusableOrigin {
        std::string input;
        std::string reason;
        bool operator==(const UnusableOrigin&) const = default;
    };
    // The platform knows itself under another origin than the one given.
    struct OriginMismatch {
        std::string given;
        std::string claimed;
        bool operator==(const OriginMismatch&) const = default;
    };
    using Kind = std::variant<Unsupported, Transport, Protocol, Expired, Denied, UnusableOrigin, OriginMismatch>;

    Kind kind;

    SignInError() = default;
    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    SignInError(K&& k) : kind(std::forward<K>(k)) {}

    template <class K>
    bool is() const { return std::holds_alternative<K>(kind); }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }

    bool operator==(const SignInError&) const = default;
};

std::string sign_in_error_text(const SignInError& e);
std::ostream& operator<<(std::ostream& os, const SignInError& e);

// The failure of the sign-in commands.
struct SignInFlowError {
    // The platform answered 401 to the signed-in person's first requests.
    struct NotAccepted {
        bool operator==(const NotAccepted&) const = default;
    };
    struct NoSignIn {
        bool operator==(const NoSignIn&) const = default;
    };
    struct EmptyName {
        bool operator==(const EmptyName&) const = default;
    };
    using Kind = std::variant<SignInError, PlatformError, NotAccepted, NoSignIn, EmptyName>;

    Kind kind;

    SignInFlowError() = default;
    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    SignInFlowError(K&& k) : kind(std::forward<K>(k)) {}

    template <class K>
    bool is() const { return std::holds_alternative<K>(kind); }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }

    bool operator==(const SignInFlowError&) const = default;
};

// The wrapped error's text, or "this server did not accept the sign-in",
// "no sign-in is in progress", "the machine name must not be empty".
std::string sign_in_flow_error_text(const SignInFlowError& e);
std::ostream& operator<<(std::ostream& os, const SignInFlowError& e);

}  // namespace torvex_client_core
