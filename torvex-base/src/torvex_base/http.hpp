#pragma once
// HTTP client: HTTP/1.1 and HTTP/2 (over TLS, through ALPN) on libcurl's multi
// interface, driven by the Asio event loop; no thread waits on a request.
//
//   auto client = http::Client::create(executor, {.connect_timeout = 10s, .timeout = 30s});
//   auto res = co_await (*client)->send(http::Request::get(url));
//
// TLS always verifies the peer's certificate and host name. Redirects are not
// followed: a 3xx is an answer like any other. An HTTP status is never an
// error: a failure means no answer (or no whole answer) arrived.
//
// Every wait here is cancelled as any runtime wait is (the awaiting
// coroutine's cancellation slot: a task's abort, a select branch that lost):
// the transfer is aborted at once and the co_await throws
// boost::system::system_error(operation_aborted), which unwinds the task.
//
// Nothing here logs, and no error text carries a request's headers or body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_base/error.hpp"
#include "torvex_base/result.hpp"

namespace torvex_base::http {

enum class HttpError {
    invalid_request,     // a URL, method or header the client refuses to send
    dns_failed,          // the host name could not be resolved
    connection_refused,  // nothing listens at the address
    connect_failed,      // the connection could not be made otherwise (unreachable, no such socket)
    timeout,             // the connect or the whole-request time-out passed
    tls_certificate,     // the server's certificate is not trusted
    tls_host_name,       // the certificate does not name the host
    tls_failed,          // any other TLS failure
    cancelled,           // a stream whose read was cancelled, which ended it
    protocol,            // the answer was malformed or broke off
    internal,            // the client itself failed (out of memory, bad set-up)
};

std::string_view error_text(HttpError e);

// The connect failures: the request never reached a server.
bool is_connect_failure(HttpError e);

using Duration = std::chrono::milliseconds;

struct Header {
    std::string name;
    std::string value;
};
// In order; a name may repeat.
using Headers = std::vector<Header>;

// First value of the header `name` (compared case-insensitively).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given (names are checked to be tokens, values to hold no control
    // character other than tab). The client adds Host, Accept "*/*" and the
    // body's Content-Length, nothing else.
    Headers headers;
    // Sent as is when the method carries a body (always for POST, PUT and
    // PATCH; for other methods only when not empty).
    std::string body;
    // Unset: the client's. Zero: libcurl's default (300 s).
    std::optional<Duration> connect_timeout;
    // Limit on the whole exchange, from the start of connecting until the body
    // has arrived. Unset: the client's. Zero: no limit.
    std::optional<Duration> timeout;

    static Request get(std::string url);
    // A JSON body (already encoded) with Content-Type "application/json".
    static Request post_json(std::string url, std::string json);
};

struct Response {
    int status = 0;
    // 11 for HTTP/1.1, 20 for HTTP/2.
    int http_version = 0;
    // Headers of the final answer, in order.
    Headers headers;
    std::string body;
    // Set when the head of the answer arrived but its body did not arrive
    // whole (the connection broke, the time-out passed); `body` then holds what
    // came before.
    std::optional<Error> body_error;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
class Transfer;
}

// An answer whose body arrives piece by piece, for long-lived event streams and
// large downloads. Chunks wait in a bounded queue; while it is full the
// transfer is paused, so a slow reader holds the sender back instead of
// filling memory. Dropping the stream aborts the transfer.
class StreamingResponse {
public:
    // No stream: next() fails. (Also what a moved-from stream is.)
    StreamingResponse() = default;
    StreamingResponse(StreamingResponse&&) noexcept;
    StreamingResponse& operator=(StreamingResponse&&) noexcept;
    StreamingResponse(const StreamingResponse&) = delete;
    StreamingResponse& operator=(const StreamingResponse&) = delete;
    ~StreamingResponse();

    int status() const { return status_; }
    int http_version() const { return http_version_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers_, name); }

    // The next piece of the body in order; nothing once the body is complete;
    // an error when it broke off. A cancelled wait aborts the transfer and
    // throws; later calls then give HttpError::cancelled. After the end or an
    // error, every call gives the same.
    boost::asio::awaitable<Result<std::optional<std::string>>> next();

    // Reads the rest of the body into one text.
    boost::asio::awaitable<Result<std::string>> read_all();

private:
    friend class Client;
    explicit StreamingResponse(std::shared_ptr<detail::Transfer> transfer);
    void abandon();

    std::shared_ptr<detail::Transfer> transfer_;
    int status_ = 0;
    int http_version_ = 0;
    Headers headers_;
    std::optional<Result<std::optional<std::string>>> end_;
};

// What TLS connections offer: cipher suites and key-exchange groups, each in
// order of preference (OpenSSL's names). Certificates are verified either way.
struct TlsProvider {
    std::string tls13_suites;
    std::string tls12_suites;
    std::string groups;
};

// The TLS stack's own built-in provider: TLS_AES_256_GCM_SHA384,
// TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256, then the ECDHE-ECDSA
// and ECDHE-RSA suites with AES-256-GCM, AES-128-GCM and ChaCha20-Poly1305
// (TLS 1.2); X25519, P-256, P-384.
TlsProvider builtin_tls_provider();

// Makes `provider` the process-wide default that every client's connections
// take; false, and nothing changes, when a default is installed already.
// Before it is installed, connections take libcurl's and OpenSSL's defaults.
bool install_default_tls_provider(TlsProvider provider = builtin_tls_provider());
// The installed default; nothing before one is installed. The NATS client's
// TLS connections take it too.
const TlsProvider* default_tls_provider();

struct ClientOptions {
    // Unset: libcurl's default (300 s). Requests may override both.
    std::optional<Duration> connect_timeout;
    // Unset: no limit on the whole exchange.
    std::optional<Duration> timeout;
    // Trust exactly the CA certificates in this PEM file instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    // Connect every request to this Unix-domain socket; the URL's host then
    // only names the Host header.
    std::optional<std::filesystem::path> unix_socket;
    // Offer HTTP/2 on TLS connections.
    bool http2 = true;
    // Chunks a streamed body may queue before the transfer is paused.
    std::size_t stream_queue_chunks = 16;
};

// One client holds one connection pool; share it (it is safe to use from any
// thread: its transfers run on one strand of the executor it was made with).
// Requests still running when the last handle goes away run to their end.
class Client {
public:
    struct Core;

    static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole answer.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Sends the request and completes once the head of the answer has
    // arrived; the body is read from the stream.
    boost::asio::awaitable<Result<StreamingResponse>> open(Request request);

    const ClientOptions& options() const;

private:
    explicit Client(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
};

}  // namespace torvex_base::http
