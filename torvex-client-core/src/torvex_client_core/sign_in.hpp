#pragma once
// The device sign-in: the client side of the OAuth 2.0 Device Authorization
// Grant (RFC 8628) against the identity provider the platform names.
//
//   auto flow = co_await begin_device_sign_in(origin, http);  // show flow->user_code
//   auto token = co_await poll_device_token(http, *flow);     // until approved, refused or expired
//
// The device code and the access token are secrets: they are never logged
// and never part of an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/http.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/sign_in_error.hpp"

namespace torvex_client_core {

// What the start of the device flow hands to polling and to the prompt.
struct DeviceSignIn {
    std::string user_code;
    // "verification_uri", else a copy of "verification_uri_complete".
    std::string verification_uri;
    torvex_base::Secret<std::string> device_code;
    std::string client_id;
    std::string token_endpoint;
    std::optional<std::string> verification_uri_complete;
    std::chrono::seconds expires_in{0};
    // 5 s when the provider names none, 1 s when it says 0.
    std::chrono::seconds interval{5};
};

// Asks the platform at `origin` for its sign-in configuration, checks that the platform knows itself under that
// origin, discovers the identity provider's endpoints and requests a device
// code.
boost::asio::awaitable<torvex_base::Result<DeviceSignIn, SignInError>> begin_device_sign_in(
    ApiOrigin origin, std::shared_ptr<torvex_base::http::Client> http);

// The length of one second of the provider's intervals and lifetimes. Only
// tests make it shorter, to run the polling schedule quickly.
struct PollTiming {
    std::chrono::milliseconds second{1000};
};

// Polls the token endpoint until the person approves (the access token),
// refuses (Denied) or the code expires (Expired). The first request goes out
// one interval after the start; "slow_down" adds 5 s to the interval for
// good; server errors are retried until the deadline; the fifth send failure
// in a row ends the run (Transport). Aborting the awaiting task stops it at
// once and nothing more is sent.
boost::asio::awaitable<torvex_base::Result<torvex_base::Secret<std::string>, SignInError>> poll_device_token(
    std::shared_ptr<torvex_base::http::Client> http, DeviceSignIn sign_in, PollTiming timing = {});

}  // namespace torvex_client_core
