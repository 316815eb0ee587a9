/*
 * Picks and validates the API origin, and builds or vets links to the web console. Choosing an
 * origin only selects text; it becomes an ApiOrigin by one of two routes, strict as given or with
 * trailing slashes stripped first, and both rest on the same ordered checks. Console links are
 * separate: one function formats them and another accepts only candidates inside the billing
 * section. No state is kept between calls.
 */
#include "torvex_client_core/origin.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "torvex_base/url.hpp"
#include "torvex_client_core/text.hpp"

namespace torvex_client_core {

namespace url = torvex_base::url;
using torvex_base::unexpected;

std::string resolve_api_origin(std::optional<std::string_view> explicit_origin) {
    std::optional<std::string_view> from_env;
    if (const char* v = std::getenv(kApiOriginVariable); v && torvex_base::is_utf8(v)) from_env = v;
    // A blank explicit origin is not an error; it falls through to the environment and then to the
    // default.
    if (explicit_origin && !torvex_base::is_blank(*explicit_origin)) return std::string(*explicit_origin);
    if (from_env && !torvex_base::is_blank(*from_env)) return std::string(*from_env);
    return std::string(DEFAULT_API_ORIGIN);
}

torvex_base::Result<ApiOrigin, SignInError> ApiOrigin::check(std::string text) {
    if (auto checked = check_api_origin(text); !checked)
        return unexpected(SignInError(SignInError::UnusableOrigin{std::move(text), std::move(checked).error()}));
    return ApiOrigin(std::move(text));
}

torvex_base::Result<ApiOrigin, SignInError> normalize_api_origin(std::string_view origin) {
    auto stripped = strip_trailing_slashes(origin);
    if (auto checked = check_api_origin(stripped); !checked)
        return unexpected(SignInError(SignInError::UnusableOrigin{std::string(origin), std::move(checked).error()}));
    return ApiOrigin(std::string(stripped));
}

torvex_base::Result<void, std::string> check_api_origin(std::string_view origin) {
    if (!is_ascii(origin))
        return unexpected(std::string("expected ASCII — give an internationalized host in its punycode form"));
    auto parsed = url::parse(origin);
    if (!parsed) return unexpected(std::string("expected an address like https://api.example.com"));
    const url::Url& u = *parsed;
    if (u.scheme != "http" && u.scheme != "https") {
        // A text like "localhost:8080" can parse with "localhost" as its scheme, so without "://"
        // the message asks for the prefix instead of naming a scheme.
        if (origin.find("://") != std::string_view::npos)
            return unexpected(fmt::format("{} is not a scheme this speaks — use http or https", u.scheme));
        return unexpected(std::string("expected it to start with https:// or http://"));
    }
    if (!u.host || u.host->empty()) return unexpected(std::string("expected a host after the scheme"));
    if (!u.username.empty() || !u.password.empty())
        return unexpected(std::string("an API origin carries no credentials — drop the part before the @"));
    auto path = u.pathname();
    // A path of "/" passes here because a bare host may parse to it; a slash that was really typed
    // is caught below on the raw text.
    if ((!path.empty() && path != "/") || u.query || u.fragment)
        return unexpected(fmt::format("an origin ends at the host and port, but this reads as host {} with path {}",
                                      u.hostname(), path));
    if (!origin.empty() && origin.back() == '/')
        return unexpected(std::string("an origin ends at the host and port — drop the trailing slash"));
    return {};
}

std::optional<std::string> plans_link(std::string_view console_origin, std::string_view organization_id,
                                      std::string_view plan) {
    if (plan.empty()) return std::nullopt;
    return fmt::format("See plans: {}/billing/{}/plans?plan={}", strip_trailing_slashes(console_origin),
                       organization_id, plan);
}

std::optional<std::string> console_billing_url(std::string_view candidate) {
    // Tested on the raw text before parsing, since a URL parser may drop white space while the
    // candidate is returned unchanged.
    if (torvex_base::contains_white_space(candidate)) return std::nullopt;
    auto parsed = url::parse(candidate);
    if (!parsed) return std::nullopt;
    const url::Url& u = *parsed;
    // Also guarantees that path[0] exists for the check below.
    if (u.opaque_path || u.path.empty()) return std::nullopt;
    if (u.scheme != "https") return std::nullopt;
    auto console = url::parse(CONSOLE_ORIGIN);
    if (!console || !u.host || u.host != console->host) return std::nullopt;
    if (u.port) return std::nullopt;
    if (!u.username.empty() || !u.password.empty()) return std::nullopt;
    // The whole first segment must match, so "/billing-old" is refused.
    if (u.path[0] != "billing") return std::nullopt;
    for (std::size_t i = 1; i < u.path.size(); ++i) {
        const auto& segment = u.path[i];
        if (segment.empty() || segment == "..") return std::nullopt;
        // The literal comparison above does not match "%2e%2e", so this spelling is tested
        // separately, with either letter case.
        if (segment.size() == 6 && (segment[0] == '%' && segment[3] == '%') && segment[1] == '2' &&
            segment[4] == '2' && (segment[2] == 'e' || segment[2] == 'E') && (segment[5] == 'e' || segment[5] == 'E'))
            return std::nullopt;
    }
    return std::string(candidate);
}

bool same_origin_text(std::string_view a, std::string_view b) {
    return strip_trailing_slashes(a) == strip_trailing_slashes(b);
}

std::optional<PlansLinkContext> plans_link_context(std::string_view api_origin, std::string_view organization_id) {
    // Without a context, classify_api_error reports a plan limit with no link.
    if (!same_origin_text(api_origin, DEFAULT_API_ORIGIN)) return std::nullopt;
    return PlansLinkContext{std::string(CONSOLE_ORIGIN), std::string(organization_id)};
}

}  // namespace torvex_client_core
