#pragma once
// One request to the platform's compute API under the convention every
// compute route shares: the origin followed by the route, a compact JSON
// body when there is one, the bearer token when one is given (and no
// Authorization header otherwise); the answer sorted into success or a
// MachineIdentityError (no answer or an unexpected status is Transport, 429
// RateLimited with its Retry-After, other 4xx Denied), a success read as the
// caller's record and its protocol version checked. One attempt: retries and
// Retry-After waits are the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core::net {

using torvex_base::Result;
using torvex_base::Secret;
using torvex_client_core::PlatformClient;

// The body of a 2xx answer, or the failure the answer is sorted into.
// `body` is sent (as "application/json") only when given.
boost::asio::awaitable<Result<std::string, MachineIdentityError>> compute_api_request(
    const PlatformClient& client, std::string_view method, std::string path,
    const std::optional<Secret<std::string>>& token, std::optional<std::string> body);

// "invalid response body: {reason}".
MachineIdentityError invalid_body_error(std::string_view reason);

// The family text of a wrong protocol version in an answer, e.g. "inventory"
// for "unsupported inventory protocol version {}".
struct VersionCheck {
    explicit VersionCheck(std::string_view family_, std::uint32_t expected_ = 1)
        : family(family_), expected(expected_) {}
    std::string_view family;
    std::uint32_t expected;
};

// compute_api_request, then the body decoded as T and, with a check, T's
// `protocol_version` tested.
template <class T>
boost::asio::awaitable<Result<T, MachineIdentityError>> compute_api_call(
    const PlatformClient& client, std::string_view method, std::string path,
    std::optional<Secret<std::string>> token, std::optional<std::string> body,
    torvex_base::Result<T> (*decode)(std::string_view), std::optional<VersionCheck> version) {
    auto answer = co_await compute_api_request(client, method, std::move(path), token, std::move(body));
    if (!answer) co_return torvex_base::unexpected(std::move(answer).error());
    auto decoded = decode(*answer);
    if (!decoded) co_return torvex_base::unexpected(invalid_body_error(decoded.error().to_string()));
    if constexpr (requires(const T& t) { t.protocol_version; }) {
        if (version && decoded->protocol_version != version->expected)
            co_return torvex_base::unexpected(protocol_error(
                fmt::format("unsupported {} protocol version {}", version->family, decoded->protocol_version)));
    }
    co_return std::move(*decoded);
}

}  // namespace torvex_compute_core::net
