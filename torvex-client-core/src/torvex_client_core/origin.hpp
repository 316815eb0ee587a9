#pragma once
// The platform API's origin: which one the agent talks to, whether a text is
// one, and the web console's fixed origin with what is built on it.
//
// An API origin is scheme "://" host [":" port] and nothing more. It travels
// exactly as given (never lower-cased or re-serialised); validation only
// accepts or refuses it. Once checked it travels as an ApiOrigin, whose text
// is neither trimmed nor stripped again. Two origins are compared after
// removing their trailing "/" characters, byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvex_base/result.hpp"
#include "torvex_client_core/sign_in_error.hpp"

namespace torvex_client_core {

// The production API.
inline constexpr std::string_view DEFAULT_API_ORIGIN = "https://api.torvex.io";
// The web console of the production platform; its billing pages live under "/billing".
inline constexpr std::string_view CONSOLE_ORIGIN = "https://console.torvex.io";

// The variable that overrides DEFAULT_API_ORIGIN when it is set and not blank.
inline constexpr const char* kApiOriginVariable = "TORVEX_API_ORIGIN";

// A non-blank explicit origin as given (not trimmed), else a non-blank
// TORVEX_API_ORIGIN as set (a value that is not UTF-8 counts as unset), else
// DEFAULT_API_ORIGIN. Not validated.
std::string resolve_api_origin(std::optional<std::string_view> explicit_origin);

class ApiOrigin;

// Removes the trailing "/" characters and checks what remains; fails with
// SignInError::UnusableOrigin {the text as passed in, the reason}.
torvex_base::Result<ApiOrigin, SignInError> normalize_api_origin(std::string_view origin);

// An API origin that passed check_api_origin: its text has no trailing "/".
class ApiOrigin {
public:
    // Checks `text` exactly as given (no trimming, a trailing "/" is
    // refused); fails with SignInError::UnusableOrigin {text, the reason}.
    static torvex_base::Result<ApiOrigin, SignInError> check(std::string text);

    const std::string& text() const { return text_; }
    bool operator==(const ApiOrigin&) const = default;

private:
    friend torvex_base::Result<ApiOrigin, SignInError> normalize_api_origin(std::string_view origin);
    explicit ApiOrigin(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The reason `origin` is no API origin, in the order of the checks: not
// ASCII, not an absolute URL, not http or https, no host, credentials, a
// path, query or fragment, a trailing "/".
torvex_base::Result<void, std::string> check_api_origin(std::string_view origin);

// "See plans: {console}/billing/{organization}/plans?plan={plan}" (console
// origin without trailing "/", nothing percent-encoded); nothing for an empty plan.
std::optional<std::string> plans_link(std::string_view console_origin, std::string_view organization_id,
                                      std::string_view plan);

// The candidate unchanged when it is a page of the console's billing
// section (https, the console's host, no port, no credentials, a path
// "/billing" or "/billing/..." without empty or ".." segments, no white
// space anywhere); otherwise nothing.
std::optional<std::string> console_billing_url(std::string_view candidate);

// Both origins without trailing "/" characters, byte-equal.
bool same_origin_text(std::string_view a, std::string_view b);

// The plans-link context of a request to `api_origin` on behalf of
// `organization_id`: only the production API links to the console.
std::optional<PlansLinkContext> plans_link_context(std::string_view api_origin, std::string_view organization_id);

}  // namespace torvex_client_core
