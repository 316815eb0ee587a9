#pragma once
// Internals shared by the fake server's HTTP/1.1 and HTTP/2 code; not for tests.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "torvex_fakes/http_server.hpp"

namespace torvex_fakes::detail {

namespace asio = boost::asio;

// The route table, the request recorder and the connection counts of one server.
class ServerCore {
public:
    void add_route(std::string method, std::string path, Match match, Handler handler);
    void clear_routes();

    // Records the request, then finds its route and runs it (outside the lock).
    Reply answer(const RecordedRequest& request);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    std::uint64_t connection_opened();
    void connection_closed();
    std::size_t connections_accepted() const;
    std::size_t connections_open() const;
    bool wait_for_open_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Match match;
        Handler handler;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> recorded_;
    std::uint64_t accepted_ = 0;
    std::size_t open_ = 0;
};

// Counts a connection open for as long as it lives.
class ConnectionGuard {
public:
    explicit ConnectionGuard(std::shared_ptr<ServerCore> core)
        : core_(std::move(core)), id_(core_->connection_opened()) {}
    ~ConnectionGuard() { core_->connection_closed(); }
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<ServerCore> core_;
    std::uint64_t id_;
};

// One stream type for the HTTP/1.1 code whatever the connection is (TCP, TLS,
// Unix socket), so that Beast's parser and serializer are compiled once.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;

    template <class Stream>
    explicit AnyStream(Stream& stream) : impl_(std::make_unique<Model<Stream>>(stream)) {}

    executor_type get_executor() { return impl_->executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { impl_->read(b, Handler(std::move(handler))); }, token,
            first_buffer<asio::mutable_buffer>(buffers));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer b) { impl_->write(b, Handler(std::move(handler))); }, token,
            first_buffer<asio::const_buffer>(buffers));
    }

private:
    using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // A read or write "some" may move fewer bytes than offered: the first
    // non-empty buffer is enough.
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    struct Concept {
        virtual ~Concept() = default;
        virtual executor_type executor() = 0;
        virtual void read(asio::mutable_buffer b, Handler h) = 0;
        virtual void write(asio::const_buffer b, Handler h) = 0;
    };
    template <class Stream>
    struct Model : Concept {
        explicit Model(Stream& s) : stream(s) {}
        executor_type executor() override { return stream.get_executor(); }
        void read(asio::mutable_buffer b, Handler h) override { stream.async_read_some(b, std::move(h)); }
        void write(asio::const_buffer b, Handler h) override { stream.async_write_some(b, std::move(h)); }
        Stream& stream;
    };
    std::unique_ptr<Concept> impl_;
};

// Serves HTTP/1.1 requests on one connection until the client closes, a reply
// ends the connection or the server stops; the caller closes the connection.
asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, AnyStream stream, std::uint64_t connection);

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Serves one HTTP/2 connection whose TLS handshake chose "h2"; returns when the
// connection has ended and its socket is closed.
asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, TlsStream stream, std::uint64_t connection);

}  // namespace torvex_fakes::detail
