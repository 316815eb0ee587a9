#pragma once
// The platform key set fetched with the project's HTTP client: one GET of the
// key-set URL, no headers or credentials of the host's own, the answer's
// status not looked at. The fetch is bounded in time and size so that a
// platform that hangs or streams without end cannot hold a session-create
// request forever.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_base/http.hpp"
#include "torvex_base/result.hpp"
#include "torvex_server/auth/platform_keys.hpp"

namespace torvex_server::auth {

struct HttpKeySetFetcherOptions {
    // The client's defaults; tests name their CA here.
    torvex_base::http::ClientOptions client;
    // From the start of connecting until the whole body has arrived.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::size_t max_body_bytes = max_key_set_bytes;
};

class HttpKeySetFetcher final : public KeySetFetcher {
public:
    // A fetcher with a client of its own on `executor`.
    static torvex_base::Result<std::shared_ptr<HttpKeySetFetcher>> create(boost::asio::any_io_executor executor,
                                                                           HttpKeySetFetcherOptions options = {});

    boost::asio::awaitable<torvex_base::Result<std::string>> fetch(std::string url) override;

private:
    HttpKeySetFetcher(std::shared_ptr<torvex_base::http::Client> client, HttpKeySetFetcherOptions options);

    const std::shared_ptr<torvex_base::http::Client> client_;
    const HttpKeySetFetcherOptions options_;
};

}  // namespace torvex_server::auth
