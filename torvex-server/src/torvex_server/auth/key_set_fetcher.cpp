#include "torvex_server/auth/key_set_fetcher.hpp"

#include <utility>

#include <fmt/format.h>

namespace torvex_server::auth {

namespace http = torvex_base::http;
using torvex_base::Error;
using torvex_base::unexpected;

torvex_base::Result<std::shared_ptr<HttpKeySetFetcher>> HttpKeySetFetcher::create(boost::asio::any_io_executor executor,
                                                                                  HttpKeySetFetcherOptions options) {
    auto client = TORVEX_TRY(http::Client::create(std::move(executor), options.client));
    return std::shared_ptr<HttpKeySetFetcher>(new HttpKeySetFetcher(std::move(client), std::move(options)));
}

HttpKeySetFetcher::HttpKeySetFetcher(std::shared_ptr<http::Client> client, HttpKeySetFetcherOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

boost::asio::awaitable<torvex_base::Result<std::string>> HttpKeySetFetcher::fetch(std::string url) {
    auto request = http::Request::get(std::move(url));
    request.timeout = options_.timeout;
    auto stream = co_await client_->open(std::move(request));
    if (!stream) co_return unexpected(std::move(stream).error());

    // Read piece by piece so that an oversize body is cut off, not buffered;
    // leaving with the stream aborts the transfer.
    std::string body;
    for (;;) {
        auto chunk = co_await stream->next();
        if (!chunk) co_return unexpected(std::move(chunk).error());
        if (!*chunk) break;
        if ((*chunk)->size() > options_.max_body_bytes - body.size()) {
            co_return unexpected(Error(fmt::format("key set is larger than {} bytes", options_.max_body_bytes)));
        }
        body += **chunk;
    }
    co_return body;
}

}  // namespace torvex_server::auth
