#pragma once
// A small HTTP server for tests: HTTP/1.1 on 127.0.0.1 with a random port,
// HTTPS (HTTP/1.1 and, through ALPN, HTTP/2) with a certificate of the test CA,
// or HTTP/1.1 on a Unix-domain socket. Each test registers the routes it needs;
// every request that arrives is recorded.
//
// The server runs on a thread of its own. Route handlers run on that thread and
// must not block: a reply that should come late says so with its delay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_fakes/test_ca.hpp"

namespace torvex_fakes {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, names compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    Headers headers;
    std::string body;
    std::uint64_t connection = 0;  // which connection carried it, counted from 1
    std::string protocol;          // "HTTP/1.1" or "HTTP/2"

    std::string path() const;  // target without its query
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// One piece of a streamed body, sent after waiting `delay`.
struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

struct Reply {
    int status = 200;
    Headers headers;
    std::string body;
    // Waited before the status line is sent.
    std::chrono::milliseconds delay{0};
    // When set, the body is streamed instead of `body`: called with 0, 1, 2, ...
    // until it returns nothing; each chunk goes out after its own delay
    // (chunked transfer coding over HTTP/1.1, DATA frames over HTTP/2).
    std::function<std::optional<Chunk>(std::size_t)> stream;
    // Ends the body by dropping the connection without its end marker, so
    // that the client sees the answer break off.
    bool cut_off = false;

    static Reply text(int status, std::string body);
    static Reply json(int status, std::string body);  // Content-Type application/json
    // A body streamed as the given chunks.
    static Reply chunks(int status, std::vector<Chunk> chunks);
    // A body that never ends: `chunk` again and again, `interval` apart, until
    // the client goes away or the server stops.
    static Reply endless(int status, std::string chunk, std::chrono::milliseconds interval);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Match { exact, prefix };

struct ServerOptions {
    // HTTPS with this identity when set, plain HTTP otherwise.
    std::optional<TlsIdentity> tls;
    // Offer HTTP/2 through ALPN (HTTPS only).
    bool http2 = true;
    // Listen on this Unix-domain socket instead of 127.0.0.1 (plain HTTP/1.1 only).
    std::optional<std::filesystem::path> unix_socket{};
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes are looked up newest first: a later route for the same request
    // hides an earlier one. An empty method or "*" matches every method.
    // Requests without a route get 404 "no route".
    void route(std::string method, std::string path, Reply reply, Match match = Match::exact);
    void route(std::string method, std::string path, Handler handler, Match match = Match::exact);
    void clear_routes();

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Connections accepted so far and connections still open.
    std::size_t connections_accepted() const;
    std::size_t connections_open() const;
    // Waits until at most `count` connections are open.
    bool wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

    std::uint16_t port() const;  // 0 on a Unix socket
    // "http://127.0.0.1:PORT" or "https://localhost:PORT"; "http://localhost" on a Unix socket.
    std::string origin() const;
    // origin() followed by `path`.
    std::string url(std::string_view path) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace torvex_fakes
