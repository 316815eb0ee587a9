#pragma once
// The failures of the device sign-in and of the sign-in commands.

#include <ostream>
#include <string>
#include <variant>

#include "torvex_base/error_kind.hpp"
#include "torvex_client_core/platform_error.hpp"

namespace torvex_client_core {

// The failure of the device sign-in and of origin normalisation.
struct SignInErrorKinds {
    // The deployment offers no device sign-in.
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    using Transport = torvex_base::TextKind<struct SignInTransport>;
    using Protocol = torvex_base::TextKind<struct SignInProtocol>;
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
};
using SignInError = torvex_base::KindedError<SignInErrorKinds>;

std::string sign_in_error_text(const SignInError& e);
std::ostream& operator<<(std::ostream& os, const SignInError& e);

// The failure of the sign-in commands.
struct SignInFlowErrorKinds {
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
};
using SignInFlowError = torvex_base::KindedError<SignInFlowErrorKinds>;

// The wrapped error's text, or "this server did not accept the sign-in",
// "no sign-in is in progress", "the machine name must not be empty".
std::string sign_in_flow_error_text(const SignInFlowError& e);
std::ostream& operator<<(std::ostream& os, const SignInFlowError& e);

}  // namespace torvex_client_core
