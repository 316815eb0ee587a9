#pragma once
// The platform API's HTTP client: an API origin and the HTTP client that
// talks to it, and the reading of the platform's JSON answers.
//
//   auto client = TORVEX_TRY(PlatformClient::create(origin, executor));
//   auto user = co_await get_json<SignedInUser>(client, "/api/users/me", token, decode_signed_in_user);
//
// Every failure of a platform call is a PlatformError (platform_error.hpp):
// no answer is Transport, a failed status is classified, a success whose body
// cannot be read or decoded is Protocol.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_base/http.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/platform_error.hpp"

namespace torvex_client_core {

namespace http = torvex_base::http;
using torvex_base::Result;
using torvex_base::Secret;

enum class PlatformClientError {
    unusable_origin,  // the origin fails check_api_origin
    http_client,      // the HTTP client could not be built
};
std::string_view error_text(PlatformClientError e);

// How the agent builds the HTTP clients of the platform API: connect within
// 10 s and finish each request within 30 s. Tests also name the CA that
// signs their servers' certificates.
struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Trust exactly this CA file instead of the system's.
    std::optional<std::filesystem::path> ca_file;
};

Result<std::shared_ptr<http::Client>> build_http_client(const boost::asio::any_io_executor& executor,
                                                        const HttpClientSettings& settings);

// An API origin (without trailing "/") and its HTTP client. Copies share the
// HTTP client.
class PlatformClient {
public:
    // Checks the origin exactly as given (check_api_origin: no trimming, a
    // trailing "/" is refused) and builds an HTTP client for it. Fails with
    // "{origin} is not a usable API origin: {reason}" or with the HTTP
    // client's error.
    static Result<PlatformClient> create(std::string origin, const boost::asio::any_io_executor& executor,
                                         const HttpClientSettings& settings = {});

    PlatformClient(ApiOrigin origin, std::shared_ptr<http::Client> http)
        : origin_(std::move(origin)), http_(std::move(http)) {}

    const std::string& origin() const { return origin_.text(); }
    const std::shared_ptr<http::Client>& http() const { return http_; }
    // The origin immediately followed by `path_and_query`.
    std::string url(std::string_view path_and_query) const { return origin_.text() + std::string(path_and_query); }

private:
    ApiOrigin origin_;
    std::shared_ptr<http::Client> http_;
};

// "Bearer {token}".
http::Header bearer(const Secret<std::string>& token);

// Reads a JSON body into a record; an error means the body is not that record.
template <class T>
using Decoder = Result<T> (*)(std::string_view body);

// The body of a success answer, or the failure a failed answer is
// classified as (with the plans-link context, when given).
Result<std::string, PlatformError> read_answer_body(http::Response&& answer,
                                                    const std::optional<PlansLinkContext>& context);

// A platform answer read as the record `decode` expects: a failed status is
// read with read_api_error and classified; a body that did not arrive is
// Protocol with the HTTP client's error text; a body that is not the record
// is Protocol "error decoding response body".
template <class T>
Result<T, PlatformError> read_answer(http::Response&& answer, Decoder<T> decode,
                                     const std::optional<PlansLinkContext>& context) {
    auto body = read_answer_body(std::move(answer), context);
    if (!body) return torvex_base::unexpected(std::move(body).error());
    auto record = decode(*body);
    if (!record) return torvex_base::unexpected(PlatformError(PlatformError::Protocol{"error decoding response body"}));
    return std::move(*record);
}

// A send failure (no answer) as a PlatformError.
PlatformError transport_error(const torvex_base::Error& e);

// GET origin + path with the bearer token, read as the record `decode` expects.
template <class T>
boost::asio::awaitable<Result<T, PlatformError>> get_json(PlatformClient client, std::string path,
                                                          Secret<std::string> token, Decoder<T> decode) {
    auto request = http::Request::get(client.url(path));
    request.headers.push_back(bearer(token));
    auto answer = co_await client.http()->send(std::move(request));
    if (!answer) co_return torvex_base::unexpected(transport_error(answer.error()));
    co_return read_answer<T>(std::move(*answer), decode, std::nullopt);
}

}  // namespace torvex_client_core
