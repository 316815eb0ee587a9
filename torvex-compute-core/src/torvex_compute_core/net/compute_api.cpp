#include "torvex_compute_core/net/compute_api.hpp"

#include "torvex_compute_core/identity/enrollment.hpp"

namespace torvex_compute_core::net {

namespace http = torvex_base::http;

boost::asio::awaitable<Result<std::string, MachineIdentityError>> compute_api_request(
    const PlatformClient& client, std::string_view method, std::string path,
    const std::optional<Secret<std::string>>& token, std::optional<std::string> body) {
    http::Request request;
    request.method = std::string(method);
    request.url = client.url(path);
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(*body);
    }
    // A token the HTTP client cannot put in a header fails the send, and the
    // client's error names no header value.
    if (token) request.headers.push_back(torvex_client_core::bearer(*token));
    auto http = client.http();
    co_return read_identity_answer(co_await http->send(std::move(request)));
}

MachineIdentityError invalid_body_error(std::string_view reason) {
    return protocol_error(fmt::format("invalid response body: {}", reason));
}

}  // namespace torvex_compute_core::net
