#pragma once
// Failed platform answers: every failed answer of the platform's HTTPS API is
// read once into a bounded, printable snippet with the platform's JSON error
// object ({"error": {"code", "message", ...}}) beside it, and classified once
// into a PlatformError.
//
//   if (answer.status < 200 || answer.status > 299)
//       return unexpected(classify_api_error(read_api_error(std::move(answer)), context));
//
// The snippet is what every error text of the agent quotes of the platform's
// answer: at most 2048 characters and never a control character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "torvex_base/error_kind.hpp"

namespace torvex_base::http {
struct Response;
}

namespace torvex_client_core {

inline constexpr std::size_t kErrorSnippetChars = 2048;

// The platform's error object; both members are required.
struct ErrorDetail {
    std::string code;
    std::string message;
    bool operator==(const ErrorDetail&) const = default;
};

// One failed answer.
struct ApiErrorResponse {
    std::string body;  // the snippet of read_error_body
    std::optional<ErrorDetail> detail;
    std::uint16_t status = 0;
};

// Where a plan-limit failure links to: the console's plans page of one
// organisation. Only for the production API (see origin.hpp).
struct PlansLinkContext {
    std::string console_origin;
    std::string organization_id;
};

// The classified failure of a platform call.
struct PlatformErrorKinds {
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    struct Forbidden {
        std::string body;
        bool operator==(const Forbidden&) const = default;
    };
    struct TermsNotAccepted {
        std::optional<std::string> accept_url;
        std::string message;
        bool operator==(const TermsNotAccepted&) const = default;
    };
    // No answer: the request could not be sent or nothing came back.
    using Transport = torvex_base::TextKind<struct PlatformTransport>;
    using Protocol = torvex_base::TextKind<struct PlatformProtocol>;
    struct PlanLimit {
        std::optional<std::string> link;
        std::string message;
        bool operator==(const PlanLimit&) const = default;
    };
    using Kind = std::variant<Unauthorized, Forbidden, TermsNotAccepted, Transport, Protocol, PlanLimit>;
};
using PlatformError = torvex_base::KindedError<PlatformErrorKinds>;

// Display texts: "the sign-in expired or was rejected", "not allowed: {body}",
// the terms message, "platform transport error: {}", "platform protocol
// error: {}", the plan-limit message followed by " " and the link when there
// is one.
std::string platform_error_text(const PlatformError& e);
std::ostream& operator<<(std::ostream& os, const PlatformError& e);

// The body of a failed answer as every error text quotes it: invalid UTF-8
// replaced by U+FFFD, cut to its first 2048 characters, then stripped of the
// control characters U+0000..U+001F and U+007F..U+009F.
std::string error_body_snippet(std::string_view bytes);
// error_body_snippet of the answer's body; the empty text when the body did
// not arrive whole.
std::string read_error_body(torvex_base::http::Response&& answer);

// The status, the snippet and the platform's error object when the snippet
// is exactly one such JSON object.
ApiErrorResponse read_api_error(torvex_base::http::Response&& answer);
ApiErrorResponse api_error_response(std::uint16_t status, std::string snippet);

// Retry-After in whole seconds (the HTTP-date form gives nothing).
std::optional<std::uint64_t> retry_after_secs(const torvex_base::http::Response& answer);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// 401 Unauthorized; 403 TermsNotAccepted (code "terms_not_accepted") or
// Forbidden; 409 with code "plan_limit" PlanLimit (linked only with a
// context); everything else Protocol "HTTP {status}: {snippet}".
PlatformError classify_api_error(ApiErrorResponse answer, const std::optional<PlansLinkContext>& context);

}  // namespace torvex_client_core
