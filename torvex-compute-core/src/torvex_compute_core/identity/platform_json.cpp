/*
 * Sends one HTTP request to the platform API and hands whatever comes back, answer or failure, to
 * read_identity_answer, which makes the body or the error of it.
 */
#include "torvex_compute_core/identity/platform_json.hpp"

#include "torvex_compute_core/identity/enrollment.hpp"

namespace torvex_compute_core {

namespace http = torvex_base::http;
using torvex_base::Result;

// The awaitable starts only when awaited, so the text behind `route` must live until then;
// `client` is taken by value and stays in the coroutine's frame across the send.
boost::asio::awaitable<Result<std::string, MachineIdentityError>> request_platform_json(
    torvex_client_core::PlatformClient client, std::string method, std::string_view route,
    std::optional<torvex_base::Secret<std::string>> token) {
    http::Request request;
    request.method = std::move(method);
    request.url = client.url(route);
    // Without a token the request goes out with no bearer header.
    if (token) request.headers.push_back(torvex_client_core::bearer(*token));
    auto answer = co_await client.http()->send(std::move(request));
    co_return read_identity_answer(std::move(answer));
}

boost::asio::awaitable<Result<std::string, MachineIdentityError>> post_platform_json(
    torvex_client_core::PlatformClient client, std::string_view route, torvex_base::Secret<std::string> token,
    std::string json) {
    auto request = http::Request::post_json(client.url(route), std::move(json));
    request.headers.push_back(torvex_client_core::bearer(token));
    auto answer = co_await client.http()->send(std::move(request));
    co_return read_identity_answer(std::move(answer));
}

}  // namespace torvex_compute_core
