/*
 * Builds one platform request with optional token and body, sends it once and lets
 * read_identity_answer turn the outcome into a body or an error.
 */
#include "torvex_compute_core/identity/platform_request.hpp"

#include "torvex_compute_core/identity/enrollment.hpp"

namespace torvex_compute_core {

namespace http = torvex_base::http;

boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> request_platform_body(
    PlatformClient client, std::string method, std::string_view route,
    std::optional<torvex_base::Secret<std::string>> token, std::optional<std::string> json_body) {
    http::Request request;
    // post_json replaces the whole request, so this comes before the method is set: a "PUT" with a
    // body stays a PUT.
    if (json_body) request = http::Request::post_json(client.url(route), std::move(*json_body));
    request.method = std::move(method);
    request.url = client.url(route);
    if (token) request.headers.push_back(torvex_client_core::bearer(*token));
    co_return read_identity_answer(co_await client.http()->send(std::move(request)));
}

}  // namespace torvex_compute_core
