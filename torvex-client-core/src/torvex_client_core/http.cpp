/*
 * Builds the platform client from a checked origin and an HTTP client, and sorts the outcome of a
 * request into a body or a PlatformError. A request that got no answer goes through
 * transport_error, while an answer goes through read_answer_body, which looks at the status before
 * the body.
 */
#include "torvex_client_core/http.hpp"

#include <fmt/format.h>

#include "torvex_client_core/origin.hpp"

namespace torvex_client_core {

using torvex_base::Error;
using torvex_base::unexpected;

std::string_view error_text(PlatformClientError e) {
    switch (e) {
        case PlatformClientError::unusable_origin: return "not a usable API origin";
        case PlatformClientError::http_client: return "the HTTP client could not be built";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "platform client error";
}

Result<std::shared_ptr<http::Client>> build_http_client(const boost::asio::any_io_executor& executor,
                                                        const HttpClientSettings& settings) {
    http::ClientOptions options;
    options.connect_timeout = settings.connect_timeout;
    options.timeout = settings.timeout;
    options.ca_file = settings.ca_file;
    return http::Client::create(executor, std::move(options));
}

Result<PlatformClient> PlatformClient::create(std::string origin, const boost::asio::any_io_executor& executor,
                                              const HttpClientSettings& settings) {
    // The origin is checked first, so a refused one never gets an HTTP client built.
    auto checked = ApiOrigin::check(std::move(origin));
    if (!checked) return unexpected(Error(PlatformClientError::unusable_origin, sign_in_error_text(checked.error())));
    auto client = build_http_client(executor, settings);
    if (!client) return unexpected(Error(PlatformClientError::http_client, client.error().to_string()));
    return PlatformClient(std::move(*checked), std::move(*client));
}

// The header holds the token in plain text, outside its Secret wrapper.
http::Header bearer(const Secret<std::string>& token) { return {"Authorization", "Bearer " + token.expose()}; }

PlatformError transport_error(const Error& e) { return PlatformError::Transport{e.to_string()}; }

Result<std::string, PlatformError> read_answer_body(http::Response&& answer,
                                                    const std::optional<PlansLinkContext>& context) {
    // The status decides before body_error does: a 503 whose body broke off is still classified as
    // a failed answer, not as Protocol.
    if (answer.status < 200 || answer.status > 299)
        return unexpected(classify_api_error(read_api_error(std::move(answer)), context));
    if (answer.body_error) return unexpected(PlatformError(PlatformError::Protocol{answer.body_error->to_string()}));
    return std::move(answer.body);
}

}  // namespace torvex_client_core
