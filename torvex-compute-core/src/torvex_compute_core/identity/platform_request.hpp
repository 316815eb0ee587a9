#pragma once
// Platform API calls made with the machine's API access token, whose answers
// are read as the identity protocol reads its own: 2xx the body, 429 rate
// limited, 404 and other 4xx denied, no answer or any other status a
// transport error, a body that did not arrive or does not decode a protocol
// error ("invalid response body: …"). Nothing is retried.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

using torvex_client_core::PlatformClient;

// `method` to the origin followed directly by `route`, with "Bearer {token}"
// when a token is given; a JSON body when one is given (compact text), else
// none. The body of a 2xx answer.
boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> request_platform_body(
    PlatformClient client, std::string method, std::string_view route,
    std::optional<torvex_base::Secret<std::string>> token, std::optional<std::string> json_body);

// A 2xx body read as a record; a decoding failure is the protocol error.
template <class T>
torvex_base::Result<T, MachineIdentityError> decode_platform_answer(
    torvex_base::Result<std::string, MachineIdentityError> body, torvex_client_core::Decoder<T> decode) {
    if (!body) return torvex_base::unexpected(std::move(body).error());
    auto record = decode(*body);
    if (!record) return torvex_base::unexpected(protocol_error("invalid response body: " + record.error().to_string()));
    return std::move(*record);
}

// A request without a body, its answer read as a record.
template <class T>
boost::asio::awaitable<torvex_base::Result<T, MachineIdentityError>> request_platform_json(
    PlatformClient client, std::string method, std::string route, std::optional<torvex_base::Secret<std::string>> token,
    torvex_client_core::Decoder<T> decode) {
    auto body = co_await request_platform_body(std::move(client), std::move(method), route, std::move(token),
                                               std::nullopt);
    co_return decode_platform_answer<T>(std::move(body), decode);
}

// POST with a JSON body (already encoded, compact), its answer read as a record.
template <class T>
boost::asio::awaitable<torvex_base::Result<T, MachineIdentityError>> post_platform_json(
    PlatformClient client, std::string route, torvex_base::Secret<std::string> token, std::string json_body,
    torvex_client_core::Decoder<T> decode) {
    auto body = co_await request_platform_body(std::move(client), "POST", route, std::move(token),
                                               std::optional<std::string>(std::move(json_body)));
    co_return decode_platform_answer<T>(std::move(body), decode);
}

}  // namespace torvex_compute_core
