#pragma once
// The two request helpers through which the machine calls the platform API
// with its access token: one without a body, one with a JSON body. Both read
// the answer as the identity protocol does (2xx: the body; 429 rate limited;
// 404 and other 4xx denied; no answer or another status a transport error;
// an unreadable or undecodable 2xx body a protocol error). Nothing is retried.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

// `method` on origin + `route`, without a body; "Authorization: Bearer
// {token}" when a token is given. The answer's body on a 2xx.
boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> request_platform_json(
    torvex_client_core::PlatformClient client, std::string method, std::string_view route,
    std::optional<torvex_base::Secret<std::string>> token);

// POST origin + `route` with the bearer token and `json` (compact JSON text)
// as an "application/json" body.
boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> post_platform_json(
    torvex_client_core::PlatformClient client, std::string_view route, torvex_base::Secret<std::string> token,
    std::string json);

// A 2xx body read as the record `decode` expects; a body that is not that
// record is the protocol error "invalid response body: {decoder's text}".
template <class T, class Decode>
torvex_base::Result<T, MachineIdentityError> decode_platform_answer(
    torvex_base::Result<std::string, MachineIdentityError> answer, Decode&& decode) {
    if (!answer) return torvex_base::unexpected(std::move(answer).error());
    auto record = decode(*answer);
    if (!record) return torvex_base::unexpected(protocol_error(fmt::format("invalid response body: {}", record.error().to_string())));
    return std::move(*record);
}

}  // namespace torvex_compute_core
