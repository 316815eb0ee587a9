/*
 * Carries a device sign-in from the platform's origin to an access token, in two coroutines. The
 * first makes three requests in turn, for the platform's configuration, the provider's discovery
 * document and a device code, where each later request uses an address from the answer before it.
 * It folds the answers into a DeviceSignIn, the only thing the second coroutine needs besides the
 * client and the timing. The second polls the token endpoint until there is a token, a final error
 * or the deadline. Small JSON decoders sit between the two and the wire; they skip unknown
 * members, and their own errors are replaced by fixed texts or the answer's snippet.
 */
#include "torvex_client_core/sign_in.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/url.hpp"
#include "torvex_client_core/platform_error.hpp"
#include "torvex_client_core/text.hpp"

namespace torvex_client_core {

namespace http = torvex_base::http;
namespace json = torvex_base::json;
namespace rt = torvex_base::rt;
using torvex_base::Result;
using torvex_base::Secret;
using torvex_base::unexpected;

namespace {

// 1,048,576 bytes, applied to each JSON answer decoded here.
constexpr json::Limits kAnswerLimits{.max_bytes = 1 << 20};

// Lifetimes and intervals beyond this many seconds (68 years) are taken as
// this long, so that no deadline or raised interval overflows the clock.
constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 31;

// The minimum is taken before the cast, so the signed conversion stays in range: 10,000,000,000
// becomes 2,147,483,648.
std::chrono::seconds clamped_seconds(std::uint64_t s) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMaxSeconds)));
}

// The decoder's own error is dropped for this fixed text, which keeps content of a body that may
// hold a device code or token out of the message.
SignInError decode_failure() { return SignInError::Protocol{"error decoding response body"}; }

// The texts stay as the platform sent them; trailing slashes of the issuer and the origin are
// removed only where they are used.
struct SignInConfig {
    std::string issuer;
    std::string device_client_id;
    std::string api_origin;
};

Result<SignInConfig> decode_sign_in_config(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("SignInConfig", json::Unknown::skip));
    SignInConfig c;
    c.issuer = TORVEX_TRY(r.get<std::string>("issuer"));
    c.device_client_id = TORVEX_TRY(r.get<std::string>("device_client_id"));
    c.api_origin = TORVEX_TRY(r.get<std::string>("api_origin"));
    return c;
}

// The device endpoint is optional so that its absence can be reported as Unsupported and not as a
// decoding failure.
struct DiscoveryDocument {
    std::optional<std::string> device_authorization_endpoint;
    std::string token_endpoint;
};

Result<DiscoveryDocument> decode_discovery(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("DiscoveryDocument", json::Unknown::skip));
    DiscoveryDocument d;
    d.device_authorization_endpoint = TORVEX_TRY(r.optional<std::string>("device_authorization_endpoint"));
    d.token_endpoint = TORVEX_TRY(r.get<std::string>("token_endpoint"));
    return d;
}

// Either verification URI may be missing, since make_device_sign_in accepts one of the two; the
// codes and the lifetime are required.
struct DeviceAuthorizationResponse {
    std::string device_code;
    std::string user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::optional<std::uint64_t> interval;
};

Result<DeviceAuthorizationResponse> decode_device_authorization(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("DeviceAuthorizationResponse", json::Unknown::skip));
    DeviceAuthorizationResponse d;
    d.device_code = TORVEX_TRY(r.get<std::string>("device_code"));
    d.user_code = TORVEX_TRY(r.get<std::string>("user_code"));
    d.verification_uri = TORVEX_TRY(r.optional<std::string>("verification_uri"));
    d.verification_uri_complete = TORVEX_TRY(r.optional<std::string>("verification_uri_complete"));
    d.expires_in = TORVEX_TRY(r.get<std::uint64_t>("expires_in"));
    d.interval = TORVEX_TRY(r.optional<std::uint64_t>("interval"));
    return d;
}

Result<std::string> decode_token(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("TokenResponse", json::Unknown::skip));
    return r.get<std::string>("access_token");
}

// Fed with the bounded snippet of the answer, not with the raw body.
Result<std::string> decode_token_error(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("TokenErrorResponse", json::Unknown::skip));
    return r.get<std::string>("error");
}

http::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // The encoding matters for the spaces in the scope and the colons in the grant type.
    request.body = torvex_base::url::form_urlencode(pairs);
    return request;
}

// Sends one request of the start of the flow and gives the body of its 2xx
// answer; every other outcome as the common rules of the flow say.
boost::asio::awaitable<Result<std::string, SignInError>> fetch(http::Client& client, http::Request request,
                                                               bool unsupported_on_503) {
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return unexpected(SignInError(SignInError::Transport{answer.error().to_string()}));
    // Must come before the general status check. Only the configuration request sets the flag; for
    // the other two a 503 is an ordinary Protocol error.
    if (unsupported_on_503 && answer->status == 503) co_return unexpected(SignInError(SignInError::Unsupported{}));
    if (answer->status < 200 || answer->status > 299) {
        // Copied first because the answer is moved from within the next expression.
        auto status = answer->status;
        co_return unexpected(SignInError(
            SignInError::Protocol{fmt::format("HTTP {}: {}", status, read_error_body(std::move(*answer)))}));
    }
    // Checked after the status, so a failed status is still reported as such when its body broke
    // off.
    if (answer->body_error) co_return unexpected(SignInError(SignInError::Protocol{answer->body_error->to_string()}));
    co_return std::move(answer->body);
}

Result<DeviceSignIn, SignInError> make_device_sign_in(SignInConfig config, DiscoveryDocument discovery,
                                                      DeviceAuthorizationResponse device) {
    DeviceSignIn sign_in;
    // Both branches copy instead of moving; the complete URI in particular is handed on again
    // below as a field of its own.
    if (device.verification_uri) {
        sign_in.verification_uri = *device.verification_uri;
    } else if (device.verification_uri_complete) {
        sign_in.verification_uri = *device.verification_uri_complete;
    } else {
        return unexpected(SignInError(SignInError::Protocol{"device authorization response carried no verification URI"}));
    }
    sign_in.user_code = std::move(device.user_code);
    sign_in.device_code = Secret<std::string>(std::move(device.device_code));
    sign_in.client_id = std::move(config.device_client_id);
    sign_in.token_endpoint = std::move(discovery.token_endpoint);
    sign_in.verification_uri_complete = std::move(device.verification_uri_complete);
    sign_in.expires_in = clamped_seconds(device.expires_in);
    // The default applies before the lower bound: a missing interval gives 5, 0 gives 1 and 10
    // stays 10. The lower bound keeps the polling loop from running without a pause.
    sign_in.interval = clamped_seconds(std::max<std::uint64_t>(device.interval.value_or(5), 1));
    return sign_in;
}

}  // namespace

boost::asio::awaitable<Result<DeviceSignIn, SignInError>> begin_device_sign_in(ApiOrigin origin,
                                                                               std::shared_ptr<http::Client> http) {
    // An ApiOrigin has no trailing slash, so the path can be appended directly.
    auto config_body = co_await fetch(*http, http::Request::get(origin.text() + "/api/sign-in-config"), true);
    if (!config_body) co_return unexpected(std::move(config_body).error());
    auto config = decode_sign_in_config(*config_body);
    if (!config) co_return unexpected(decode_failure());

    // The platform must know itself under the origin the agent was pointed
    // at, before anything goes to the identity provider it names.
    if (origin.text() != strip_trailing_slashes(config->api_origin))
        co_return unexpected(SignInError(SignInError::OriginMismatch{origin.text(), config->api_origin}));

    // Stripping first gives exactly one slash before ".well-known", whether or not the issuer ends
    // with one.
    auto discovery_url = std::string(strip_trailing_slashes(config->issuer)) + "/.well-known/openid-configuration";
    auto discovery_body = co_await fetch(*http, http::Request::get(std::move(discovery_url)), false);
    if (!discovery_body) co_return unexpected(std::move(discovery_body).error());
    auto discovery = decode_discovery(*discovery_body);
    if (!discovery) co_return unexpected(decode_failure());
    // The provider was reached and understood but offers no device flow, so the run ends before
    // any device code is requested.
    if (!discovery->device_authorization_endpoint) co_return unexpected(SignInError(SignInError::Unsupported{}));

    // (Pairs built outside the co_await: GCC 12 mishandles string literals
    // in braced temporaries inside coroutines.)
    std::vector<std::pair<std::string, std::string>> device_form;
    // Copied, because the configuration is still needed whole when the result is put together at
    // the end.
    device_form.emplace_back(std::string("client_id"), config->device_client_id);
    device_form.emplace_back(std::string("scope"), std::string("openid profile email"));
    auto device_body = co_await fetch(*http, form_post(*discovery->device_authorization_endpoint, device_form), false);
    if (!device_body) co_return unexpected(std::move(device_body).error());
    auto device = decode_device_authorization(*device_body);
    if (!device) co_return unexpected(decode_failure());

    co_return make_device_sign_in(std::move(*config), std::move(*discovery), std::move(*device));
}

boost::asio::awaitable<Result<Secret<std::string>, SignInError>> poll_device_token(std::shared_ptr<http::Client> http,
                                                                                   DeviceSignIn sign_in,
                                                                                   PollTiming timing) {
    // Fixed once when polling begins; neither "slow_down" nor failures extend it. A lifetime of
    // 900 with the default timing is 900,000 ms.
    const auto deadline = rt::Clock::now() + sign_in.expires_in.count() * timing.second;
    auto interval = sign_in.interval;
    int send_failures = 0;
    for (;;) {
        // Sleeping at the head of the loop makes every "continue" below wait a full interval, so
        // no retry goes out at once.
        co_await rt::sleep(interval.count() * timing.second);
        // Tested after the sleep, so a code that ran out during the wait is not sent. With a
        // lifetime of 10 s and an interval of 5 s, one request goes out at about 5 s and the next
        // wake-up ends in Expired.
        if (rt::Clock::now() >= deadline) co_return unexpected(SignInError(SignInError::Expired{}));

        std::vector<std::pair<std::string, std::string>> form;
        form.emplace_back(std::string("grant_type"), std::string("urn:ietf:params:oauth:grant-type:device_code"));
        // The only place here where the device code leaves its Secret wrapper, to go into the
        // request body.
        form.emplace_back(std::string("device_code"), sign_in.device_code.expose());
        form.emplace_back(std::string("client_id"), sign_in.client_id);
        auto answer = co_await http->send(form_post(sign_in.token_endpoint, form));
        if (!answer) {
            // The counter is raised before the comparison: failures one to four give 1 to 4 and
            // retry, the fifth gives 5 and ends the run.
            if (++send_failures > 4) co_return unexpected(SignInError(SignInError::Transport{answer.error().to_string()}));
            continue;
        }
        // Any answer counts as contact, even a server error, so only consecutive send failures add
        // up.
        send_failures = 0;

        const int status = answer->status;
        if (status >= 200 && status <= 299) {
            // A success whose body broke off ends the run; it is not polled again.
            if (answer->body_error)
                co_return unexpected(SignInError(SignInError::Protocol{answer->body_error->to_string()}));
            auto token = decode_token(answer->body);
            if (!token) co_return unexpected(decode_failure());
            co_return Secret<std::string>(std::move(*token));
        }
        // Decided before the body is read, so an error page that is not JSON does not end the run.
        // These retries are not counted; the deadline alone bounds them.
        if (status >= 500 && status <= 599) continue;

        // If the body did not arrive whole the snippet is empty, decoding fails and the run ends
        // with the Protocol error below.
        auto snippet = read_error_body(std::move(*answer));
        auto code = decode_token_error(snippet);
        if (!code)
            co_return unexpected(SignInError(SignInError::Protocol{"unexpected token endpoint response: " + snippet}));
        if (*code == "authorization_pending") continue;
        if (*code == "slow_down") {
            // The interval lives outside the loop, so the increase lasts: 5 becomes 10, then 15.
            // The cap keeps the multiplication by the timing unit in range.
            interval = std::min(interval + std::chrono::seconds(5), clamped_seconds(kMaxSeconds));
            continue;
        }
        if (*code == "expired_token") co_return unexpected(SignInError(SignInError::Expired{}));
        if (*code == "access_denied") co_return unexpected(SignInError(SignInError::Denied{}));
        // Any other code is final and becomes the error text itself, for example "invalid_grant".
        co_return unexpected(SignInError(SignInError::Protocol{std::move(*code)}));
    }
}

}  // namespace torvex_client_core
