// HTTP/2 for the fake server, on nghttp2's server session: the same route
// table and recorder as HTTP/1.1, one session per TLS connection.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "torvex_fakes/server_core.hpp"

namespace torvex_fakes::detail {

namespace {

// Awaits yield the error code as a value instead of throwing, so a client that hangs up is an
// ordinary branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// HTTP/2 requires lowercase field names, while replies carry names such as "Content-Type". The
// unsigned char parameter keeps tolower() defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// These fields describe one HTTP/1.1 connection and are forbidden in HTTP/2, so a reply written
// for both protocols has them dropped here. Expects a name that is already lowercase.
bool is_connection_header(const std::string& name) {
    return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
           name == "proxy-connection";
}

// Drives one nghttp2 session: run() feeds it received bytes, its callbacks build requests and
// submit replies, and write_loop() sends what it queues. The session keeps a raw pointer to this
// object, and timers and the writer call shared_from_this(), so it must be created by make_shared
// and stay in place. There are no locks, since everything here runs on the server's single io
// thread.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(std::shared_ptr<ServerCore> core, TlsStream stream, std::uint64_t connection)
        : core_(std::move(core)), stream_(std::move(stream)), connection_(connection) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
        nghttp2_session_server_new(&session_, cbs, this);
        // The session has copied the callback table, so the table can be freed here.
        nghttp2_session_callbacks_del(cbs);
    }
    ~Http2Connection() { nghttp2_session_del(session_); }

    // Reads until the client closes, the session fails or nghttp2 has nothing more to do. Requests
    // are answered from inside nghttp2_session_mem_recv(), through on_frame_recv().
    asio::awaitable<void> run() {
        auto self = shared_from_this();
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256}};
        // The server's first frame must be SETTINGS, so it is queued and flushed before anything
        // is read.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
        flush();
        std::array<std::uint8_t, 16384> buf;
        while (!dead_) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) break;
            if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
            // Sends what the callbacks just submitted, along with nghttp2's own frames such as
            // acknowledgements and window updates.
            flush();
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        }
        // Tells timers that still hold this object to leave the session alone; closing the socket
        // also ends a write in progress.
        dead_ = true;
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

private:
    // State of one request and its reply. It is shared between `streams_` and pending timers, so
    // it can outlive its entry in the map; `closed` tells those timers that the stream is gone.
    struct Stream {
        RecordedRequest request;
        Reply reply;
        std::string pending;      // body bytes not yet handed to nghttp2
        bool body_done = false;   // nothing more will be added to `pending`
        std::size_t next_chunk = 0;
        bool waiting = false;     // a chunk is on its way
        bool deferred = false;    // nghttp2 waits for data on this stream
        bool closed = false;
    };

    static Http2Connection& self_of(void* user) { return *static_cast<Http2Connection*>(user); }

    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Only a request's opening HEADERS frame creates a stream. Trailers arrive with another
        // category and must not replace the request collected so far.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = self_of(user);
        auto st = std::make_shared<Stream>();
        st->request.connection = self.connection_;
        st->request.protocol = "HTTP/2";
        self.streams_[frame->hd.stream_id] = st;
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto st = self_of(user).find(frame->hd.stream_id);
        if (!st) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            st->request.method = std::move(v);
        } else if (n == ":path") {
            st->request.target = std::move(v);
        } else if (n == ":authority") {
            // Stored as "host", so handlers find the same header as with HTTP/1.1. Other
            // pseudo-headers, such as ":scheme", are dropped below.
            st->request.headers.push_back({"host", std::move(v)});
        } else if (!n.empty() && n[0] != ':') {
            st->request.headers.push_back({std::move(n), std::move(v)});
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                             void* user) {
        if (auto st = self_of(user).find(id)) st->request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // A request without a body ends on its HEADERS frame, one with a body on its last DATA
        // frame. By then nghttp2 has delivered the headers and data through the callbacks above.
        const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (request_end) self_of(user).on_request(frame->hd.stream_id);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& self = self_of(user);
        // The flag must be set before the entry is erased, because a timer may still hold the
        // stream and checks only the flag.
        if (auto st = self.find(id)) st->closed = true;
        self.streams_.erase(id);
        return 0;
    }

    // Runs the route handler synchronously, so a handler that blocks holds up the whole server. A
    // delay in the reply does not: it is a timer, and other streams go on meanwhile.
    void on_request(std::int32_t id) {
        auto st = find(id);
        if (!st) return;
        st->reply = core_->answer(st->request);
        if (st->reply.delay.count() > 0) {
            auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), st->reply.delay);
            // The handler keeps the timer alive by capturing it; otherwise the timer would be
            // destroyed on return and the wait cancelled. The flush is needed because run() may be
            // waiting in a read at that time.
            timer->async_wait([self = shared_from_this(), id, st, timer](boost::system::error_code) {
                if (!self->dead_ && !st->closed) self->submit_reply(id, *st);
                self->flush();
            });
        } else {
            submit_reply(id, *st);
        }
    }

    // Queues the status and headers and hands the body to read_body(). A plain body moves to
    // `pending` as a whole; a streamed reply leaves `pending` empty, so the first read asks for a
    // chunk.
    void submit_reply(std::int32_t id, Stream& st) {
        std::vector<std::string> storage;
        // `nva` points into these strings, so the vector must not reallocate: that would move
        // short strings along with their characters. Each field takes two slots, and the 4 extra
        // cover ":status" and "content-length"; 3 headers give 2 * 3 + 4 = 10.
        storage.reserve(2 * st.reply.headers.size() + 4);
        std::vector<nghttp2_nv> nva;
        auto add = [&](std::string name, std::string value) {
            storage.push_back(std::move(name));
            storage.push_back(std::move(value));
            const std::string& n = storage[storage.size() - 2];
            const std::string& v = storage.back();
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", std::to_string(st.reply.status));
        bool has_length = false;
        for (const auto& h : st.reply.headers) {
            std::string name = lower(h.name);
            if (is_connection_header(name)) continue;
            has_length = has_length || name == "content-length";
            add(std::move(name), h.value);
        }
        if (!st.reply.stream) {
            // A cut-off reply gets no computed length; its early end shows as a stream reset.
            if (!has_length && !st.reply.cut_off) add("content-length", std::to_string(st.reply.body.size()));
            st.pending = std::move(st.reply.body);
            st.body_done = true;
        }
        nghttp2_data_provider provider{};
        provider.read_callback = read_body;
        // nghttp2 copies the names and values here, so `storage` may go out of scope afterwards.
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }

    // nghttp2 calls this when it can send body data on the stream. It returns bytes from
    // `pending`, the end of the body, or "deferred" when the next chunk has yet to be produced.
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& self = self_of(user);
        auto st = self.find(id);
        if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (!st->pending.empty()) {
            std::size_t n = std::min(length, st->pending.size());
            std::memcpy(buf, st->pending.data(), n);
            st->pending.erase(0, n);
            // The end flag goes out with the last bytes. With 20000 bytes pending and 16384 asked
            // for each time, the first call returns 16384 and the second 3616 with the flag.
            if (st->pending.empty() && st->body_done && !st->reply.cut_off) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (st->body_done) {
            // A cut-off answer ends with a stream reset in place of its end.
            if (st->reply.cut_off) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // Chunks are produced only when nghttp2 asks for data, so a client that
        // does not read (flow control) holds the stream back.
        st->deferred = true;
        self.produce_chunk(id, st);
        return NGHTTP2_ERR_DEFERRED;
    }

    // Fetches the next chunk and delivers it after its delay. An empty optional means the stream
    // is over and is delivered the same way, with no delay. `waiting` allows one chunk on its way
    // at a time, which keeps them in order.
    void produce_chunk(std::int32_t id, const std::shared_ptr<Stream>& st) {
        if (st->waiting) return;
        std::optional<Chunk> chunk = st->reply.stream(st->next_chunk++);
        st->waiting = true;
        // A timer is used even for a zero delay: its handler runs from the event loop, so the
        // stream is resumed only after read_body() has returned "deferred".
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(),
                                                          chunk ? chunk->delay : std::chrono::milliseconds(0));
        timer->async_wait([self = shared_from_this(), id, st, timer, chunk](boost::system::error_code) {
            st->waiting = false;
            if (self->dead_ || st->closed) return;
            if (chunk) {
                st->pending += chunk->data;
            } else {
                st->body_done = true;
            }
            // Resuming makes nghttp2 call read_body() again. After an empty chunk it finds nothing
            // pending and asks for the next one, so empty chunks do not end the body.
            if (st->deferred) {
                st->deferred = false;
                nghttp2_session_resume_data(self->session_, id);
            }
            self->flush();
        });
    }

    // Sends whatever nghttp2 has queued; one writer at a time.
    void flush() {
        // A running writer picks up newly queued frames by itself. Two at once would overlap
        // writes on the TLS stream and overwrite `out_`.
        if (writing_ || dead_) return;
        writing_ = true;
        asio::co_spawn(stream_.get_executor(), write_loop(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
        while (!self->dead_) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(self->session_, &data);
            if (n < 0) {
                self->dead_ = true;
                break;
            }
            if (n == 0) break;
            // The bytes belong to nghttp2, so a copy is kept for the suspended write, during which
            // run() may work on the session.
            self->out_.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            auto [ec, written] = co_await asio::async_write(self->stream_, asio::buffer(self->out_), use_tuple);
            if (ec) {
                self->dead_ = true;
                break;
            }
        }
        // Nothing suspends between the empty result above and this line, so frames queued later
        // find `writing_` false and start a new writer.
        self->writing_ = false;
        if (self->dead_) {
            boost::system::error_code ignored;
            // Closing the socket ends the read that run() may be waiting in.
            self->stream_.lowest_layer().close(ignored);
        }
    }

    std::shared_ptr<ServerCore> core_;
    TlsStream stream_;
    std::uint64_t connection_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::string out_;
    bool writing_ = false;
    bool dead_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, TlsStream stream, std::uint64_t connection) {
    auto conn = std::make_shared<Http2Connection>(std::move(core), std::move(stream), connection);
    co_await conn->run();
}

}  // namespace torvex_fakes::detail
