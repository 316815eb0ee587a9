/*
 * Runs an HTTP server for tests on its own thread, over loopback TCP with optional TLS or over a
 * Unix socket. An accept loop starts one coroutine per connection, which speaks HTTP/1.1 or, when
 * TLS negotiated it, HTTP/2. Both protocols pass each request to the shared ServerCore, which
 * records it, picks a route and returns the reply to send. Tests add routes and wait on the
 * records from their own threads, so ServerCore guards its state with a mutex and signals changes
 * through one condition variable.
 */
#include "torvex_fakes/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "torvex_fakes/server_core.hpp"

namespace torvex_fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The size check comes first because std::equal reads as many characters from `b` as `a` has. The
// casts keep tolower() defined for negative chars.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// With repeated headers the first one wins. nullopt means absent, which differs from a header that
// is present but empty.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

// "/a?x=1" gives "/a". Without a '?' find() returns npos, and substr() then keeps the whole
// target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body = std::move(body);
    return r;
}

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

// Copies of the reply share one chunk list, and the position is passed in by the connection. One
// reply can therefore serve several requests, each starting from chunk 0.
Reply Reply::chunks(int status, std::vector<Chunk> chunks) {
    Reply r;
    r.status = status;
    auto shared = std::make_shared<std::vector<Chunk>>(std::move(chunks));
    r.stream = [shared](std::size_t i) -> std::optional<Chunk> {
        if (i >= shared->size()) return std::nullopt;
        return (*shared)[i];
    };
    return r;
}

// Never returns nullopt, so the body goes on until the client leaves or the server stops.
Reply Reply::endless(int status, std::string chunk, std::chrono::milliseconds interval) {
    Reply r;
    r.status = status;
    r.stream = [chunk = std::move(chunk), interval](std::size_t) -> std::optional<Chunk> {
        return Chunk{chunk, interval};
    };
    return r;
}

namespace detail {

void ServerCore::add_route(std::string method, std::string path, Match match, Handler handler) {
    std::lock_guard lock(mutex_);
    // An empty method in the table matches any request method.
    if (method == "*") method.clear();
    routes_.push_back(Route{std::move(method), std::move(path), match, std::move(handler)});
}

void ServerCore::clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

// Called by both protocols on the server's thread. A request is recorded and signalled before its
// handler runs, so wait_for_requests() can return before the reply is sent.
Reply ServerCore::answer(const RecordedRequest& request) {
    // The handler is copied out and called without the lock, so it may add routes or read the
    // records without deadlock, and clear_routes() cannot destroy it while it runs.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        recorded_.push_back(request);
        changed_.notify_all();
        const std::string path = request.path();
        // Searched from the newest route back, so a test can override an earlier route by adding
        // another for the same path.
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (!it->method.empty() && it->method != request.method) continue;
            // The query is not part of the comparison. A prefix is compared as plain text: "/api"
            // also matches "/apix", and an empty prefix matches every path.
            bool hit = it->match == Match::exact ? path == it->path : path.compare(0, it->path.size(), it->path) == 0;
            if (hit) {
                handler = it->handler;
                break;
            }
        }
    }
    if (!handler) return Reply::text(404, "no route");
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // A failing test handler must not take the server down with it.
        return Reply::text(500, std::string("route handler failed: ") + e.what());
    }
}

std::vector<RecordedRequest> ServerCore::requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::size_t ServerCore::request_count() const {
    std::lock_guard lock(mutex_);
    return recorded_.size();
}

// Returns at once if the count is already reached, and false if the timeout passes first. The
// count covers all requests since the server started, not just those after this call.
bool ServerCore::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return recorded_.size() >= count; });
}

// The running total doubles as the connection's id, so requests recorded with the same id came
// over the same connection.
std::uint64_t ServerCore::connection_opened() {
    std::lock_guard lock(mutex_);
    ++open_;
    changed_.notify_all();
    return ++accepted_;
}

void ServerCore::connection_closed() {
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
}

std::size_t ServerCore::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t ServerCore::connections_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Lets a test see that the server has noticed clients hanging up; both opening and closing wake
// the waiters to check again.
bool ServerCore::wait_for_open_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_ <= count; });
}

}  // namespace detail

namespace {

using detail::AnyStream;
using detail::ConnectionGuard;
using detail::ServerCore;
using detail::serve_http1;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
asio::awaitable<void> serve_plain(std::shared_ptr<ServerCore> core, Socket socket) {
    ConnectionGuard guard(core);
    co_await serve_http1(core, AnyStream(socket), guard.id());
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Completes the handshake, then picks the protocol from the ALPN result. After a failed handshake
// only the socket is closed, but the connection has been counted by then.
asio::awaitable<void> serve_tls(std::shared_ptr<ServerCore> core, tcp::socket socket, asio::ssl::context& tls) {
    ConnectionGuard guard(core);
    detail::TlsStream stream(std::move(socket), tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec) {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
        // Without a negotiated protocol `len` is 0 and `proto` is not read; such clients get
        // HTTP/1.1.
        if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
            co_await detail::serve_http2(core, std::move(stream), guard.id());
            // The stream has been moved into the HTTP/2 connection, which closes the socket
            // itself, so the close below must be skipped.
            co_return;
        }
        co_await serve_http1(core, AnyStream(stream), guard.id());
    }
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

// ALPN: "h2" when the server offers it and the client asks for it, else HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
    // The argument serves only as a flag: the constructor passes a non-null pointer when HTTP/2 is
    // offered.
    const bool http2 = arg != nullptr;
    const unsigned char* chosen = nullptr;
    unsigned char chosen_len = 0;
    // The client's list is a series of names, each after a length byte. For "h2" and "http/1.1" it
    // has 12 bytes: the first entry starts at 0, the second at 0 + 1 + 2 = 3 and ends at 3 + 1 + 8
    // = 12.
    for (unsigned int i = 0; i < inlen;) {
        unsigned char len = in[i];
        // A length that runs past the end of the list stops the scan before the name is read.
        if (i + 1 + len > inlen) break;
        const unsigned char* name = in + i + 1;
        if (http2 && len == 2 && std::memcmp(name, "h2", 2) == 0) {
            chosen = name;
            chosen_len = len;
            break;
        }
        // Remembered but not final: the scan goes on, so "h2" wins even if the client lists it
        // later.
        if (!chosen && len == 8 && std::memcmp(name, "http/1.1", 8) == 0) {
            chosen = name;
            chosen_len = len;
        }
        i += 1 + len;
    }
    // The handshake goes on without a chosen protocol, and serve_tls() then falls back to
    // HTTP/1.1.
    if (!chosen) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    *outlen = chosen_len;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// One thread runs `io`, so the accept loops, connections and route handlers never run in parallel
// with each other.
struct HttpServer::Impl {
    explicit Impl(ServerOptions opts) : options(std::move(opts)), tls(asio::ssl::context::tls_server) {}

    ServerOptions options;
    std::shared_ptr<ServerCore> core = std::make_shared<ServerCore>();
    asio::ssl::context tls;
    // Declared after `tls` and so destroyed before it: suspended connections are destroyed with
    // `io`, and serve_tls() holds a reference to `tls`.
    asio::io_context io{1};
    std::optional<tcp::acceptor> tcp_acceptor;
    std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    asio::awaitable<void> accept_tcp() {
        for (;;) {
            auto [ec, socket] = co_await tcp_acceptor->async_accept(use_tuple);
            // The acceptor was closed or cancelled, which ends the loop; other errors concern a
            // single attempt, and accepting goes on.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            // Sends small writes at once instead of letting TCP gather them, so chunks go out with
            // the timing the reply asked for.
            socket.set_option(tcp::no_delay(true));
            if (options.tls) {
                asio::co_spawn(io, serve_tls(core, std::move(socket), tls), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(core, std::move(socket)), asio::detached);
            }
        }
    }

    asio::awaitable<void> accept_unix() {
        for (;;) {
            auto [ec, socket] = co_await unix_acceptor->async_accept(use_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            asio::co_spawn(io, serve_plain(core, std::move(socket)), asio::detached);
        }
    }
};

// The acceptor is bound and listening before the thread starts, so a client may connect as soon as
// this returns. The thread comes last: if an earlier step throws, there is none left to join.
HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    Impl& s = *impl_;
    if (s.options.unix_socket) {
        if (s.options.tls) throw std::invalid_argument("fake server: TLS is not offered on a Unix socket");
        std::error_code ignored;
        // Binding fails if the path already exists, for example when an earlier run left its
        // socket file behind. A missing file is no error.
        std::filesystem::remove(*s.options.unix_socket, ignored);
        s.unix_acceptor.emplace(s.io, asio::local::stream_protocol::endpoint(s.options.unix_socket->string()));
        asio::co_spawn(s.io, s.accept_unix(), asio::detached);
    } else {
        if (s.options.tls) {
            SSL_CTX* ctx = s.tls.native_handle();
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            s.tls.use_certificate_chain(asio::buffer(s.options.tls->cert_pem));
            s.tls.use_private_key(asio::buffer(s.options.tls->key_pem), asio::ssl::context::pem);
            SSL_CTX_set_alpn_select_cb(ctx, select_alpn, s.options.http2 ? &s : nullptr);
        }
        // Port 0 lets the system pick a free port, so servers can run side by side; the number is
        // read back for origin(). Only loopback is bound.
        s.tcp_acceptor.emplace(s.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        s.port = s.tcp_acceptor->local_endpoint().port();
        asio::co_spawn(s.io, s.accept_tcp(), asio::detached);
    }
    s.thread = std::thread([&io = s.io] { io.run(); });
}

// The order matters: the loop is stopped and its thread joined before the acceptors it uses are
// destroyed. Replies in progress are dropped, and the join waits for a route handler that is still
// running. Must not run on the server's own thread, which cannot join itself.
HttpServer::~HttpServer() {
    impl_->io.stop();
    impl_->thread.join();
    impl_->tcp_acceptor.reset();
    impl_->unix_acceptor.reset();
    if (impl_->options.unix_socket) {
        std::error_code ignored;
        std::filesystem::remove(*impl_->options.unix_socket, ignored);
    }
}

// Wraps the fixed reply in a handler that returns a fresh copy each time, because the connection
// moves the body out of the reply it gets.
void HttpServer::route(std::string method, std::string path, Reply reply, Match match) {
    impl_->core->add_route(std::move(method), std::move(path), match,
                           [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpServer::route(std::string method, std::string path, Handler handler, Match match) {
    impl_->core->add_route(std::move(method), std::move(path), match, std::move(handler));
}

void HttpServer::clear_routes() { impl_->core->clear_routes(); }

std::vector<RecordedRequest> HttpServer::requests() const { return impl_->core->requests(); }

std::size_t HttpServer::request_count() const { return impl_->core->request_count(); }

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->core->wait_for_requests(count, timeout);
}

std::size_t HttpServer::connections_accepted() const { return impl_->core->connections_accepted(); }

std::size_t HttpServer::connections_open() const { return impl_->core->connections_open(); }

bool HttpServer::wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->core->wait_for_open_at_most(count, timeout);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const {
    if (impl_->options.unix_socket) return "http://localhost";
    return (impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// The path is appended as it is, so it needs its leading slash.
std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }

}  // namespace torvex_fakes
