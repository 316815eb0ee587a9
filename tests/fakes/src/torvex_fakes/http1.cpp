// HTTP/1.1 for the fake server, on Beast.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "torvex_fakes/server_core.hpp"

namespace torvex_fakes::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits `delay` while watching the connection, so that a client that hangs
// up meanwhile is noticed at once (false) rather than at the next write.
asio::awaitable<bool> pause(AnyStream& stream, beast::flat_buffer& buffer, std::chrono::milliseconds delay) {
    using asio::experimental::awaitable_operators::operator||;
    if (delay.count() <= 0) co_return true;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (timer.async_wait(use_tuple) || stream.async_read_some(buffer.prepare(4096), use_tuple));
    if (first.index() == 0) co_return true;
    auto [ec, n] = std::get<1>(first);
    if (ec) co_return false;
    // The client sent more already (a pipelined request): keep it for later
    // and wait out the rest.
    buffer.commit(n);
    timer.expires_at(deadline);
    co_await timer.async_wait(use_tuple);
    co_return true;
}

template <class Fields>
void put_headers(bhttp::header<false, Fields>& head, const Headers& headers) {
    for (const auto& h : headers) head.insert(h.name, h.value);
}

// One HTTP/1.1 connection: requests in turn until the client closes, a reply
// ends the connection or the server stops.
}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<ServerCore> core, AnyStream stream, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(64u << 20);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        auto& req = parser.get();

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& field : req) rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        rec.body = std::move(req.body());
        rec.connection = connection;
        rec.protocol = "HTTP/1.1";
        Reply reply = core->answer(rec);
        if (!co_await pause(stream, buffer, reply.delay)) co_return;

        const bool keep_alive = req.keep_alive() && !reply.cut_off;
        const auto status = static_cast<bhttp::status>(reply.status);
        if (!reply.stream) {
            bhttp::response<bhttp::string_body> res{status, req.version()};
            put_headers(res.base(), reply.headers);
            res.keep_alive(keep_alive);
            if (reply.cut_off) {
                // Announce more than is sent, then hang up.
                res.content_length(reply.body.size() * 2 + 16);
                bhttp::response_serializer<bhttp::string_body> sr{res};
                auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
                if (!wec) co_await asio::async_write(stream, asio::buffer(reply.body), use_tuple);
                co_return;
            }
            res.body() = std::move(reply.body);
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
            if (wec) co_return;
        } else {
            bhttp::response<bhttp::empty_body> res{status, req.version()};
            put_headers(res.base(), reply.headers);
            res.keep_alive(keep_alive);
            res.chunked(true);
            bhttp::response_serializer<bhttp::empty_body> sr{res};
            auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, use_tuple);
            if (wec) co_return;
            for (std::size_t i = 0;; ++i) {
                std::optional<Chunk> chunk = reply.stream(i);
                if (!chunk) break;
                if (!co_await pause(stream, buffer, chunk->delay)) co_return;
                if (chunk->data.empty()) continue;  // an empty chunk would end the body
                auto [cec, cn] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(chunk->data)), use_tuple);
                if (cec) co_return;
            }
            if (reply.cut_off) co_return;
            auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple);
            if (lec) co_return;
        }
        if (!keep_alive) co_return;
    }
}

}  // namespace torvex_fakes::detail
