/*
 * Speaks the Docker Engine HTTP API over a Unix socket. Client methods check their arguments,
 * describe the request as an Impl::Call and hand it to Impl, which puts the negotiated API version
 * in front of the path, sends it, and turns transport failures and error statuses into
 * EngineError. Most answers are read whole and decoded by the codec, while logs, pulls and events
 * are read chunk by chunk; for the last two the returned stream owns a StreamState that carries
 * the open answer. The version is negotiated when first needed and then shared by later calls.
 */
#include "torvex_engine/client.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "torvex_base/encoding.hpp"
#include "torvex_base/http.hpp"
#include "torvex_engine/codec.hpp"
#include "torvex_engine/request_path.hpp"
#include "torvex_engine/stream_parse.hpp"

namespace torvex_engine {

namespace http = torvex_base::http;
using torvex_base::unexpected;

namespace {

// The host part only names the Host header: every request goes to the socket.
constexpr std::string_view kOrigin = "http://docker";
// An error answer's body is read up to this size (it is one small JSON object).
constexpr std::size_t kMaxErrorBody = 64u << 10;

// An error without an HTTP code, or with a code not singled out here, stays a plain transport
// error. The 0 stands where an HTTP status would be, as no usable answer came.
EngineError from_http(const torvex_base::Error& e) {
    auto code = e.code<http::HttpError>();
    EngineErrc engine = EngineErrc::transport;
    if (code) {
        if (http::is_connect_failure(*code)) {
            engine = EngineErrc::unreachable;
        } else if (*code == http::HttpError::timeout) {
            engine = EngineErrc::timeout;
        } else if (*code == http::HttpError::cancelled) {
            engine = EngineErrc::cancelled;
        } else if (*code == http::HttpError::invalid_request) {
            engine = EngineErrc::invalid_argument;
        }
    }
    return EngineError{engine, 0, e.to_string()};
}

// Keeps the HTTP status beside the message, so a caller can tell a 404 from a 409 without parsing
// text.
EngineError status_error(int status, std::string_view body) {
    return EngineError{EngineErrc::status, status, codec::error_message(body)};
}

// A 304 is not a success here. The engine gives it for starting a container that already runs or
// stopping one that is already stopped, so callers see those cases as a status error with 304.
bool is_success(int status) { return status >= 200 && status < 300; }

std::string_view wait_condition(WaitCondition c) {
    switch (c) {
        case WaitCondition::not_running: return "not-running";
        case WaitCondition::next_exit: return "next-exit";
        case WaitCondition::removed: return "removed";
    }
    // Reached only by a value that no case names; it falls back to the same condition as
    // not_running.
    return "not-running";
}

EngineResult<void> validate_container_path(std::string_view path) {
    // The empty test must come first, because front() on an empty view is undefined.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return unexpected(EngineError::invalid("container path must be absolute and hold no NUL byte"));
    return {};
}

// Takes names and numbers alike: "SIGTERM", "9" and "SIGRTMIN+3" pass, while an empty text, a
// space or more than 32 characters fail. Whether such a signal exists is left to the engine.
EngineResult<void> validate_signal(std::string_view signal) {
    bool ok = !signal.empty() && signal.size() <= 32;
    for (char c : signal) {
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-');
    }
    if (!ok) return unexpected(EngineError::invalid("invalid signal name"));
    return {};
}

// Eighteen digits at most keep a count within a signed 64-bit integer, whose maximum has nineteen.
// "100" and "007" pass; "-1" and "" do not.
EngineResult<void> validate_tail(std::string_view tail) {
    bool ok = tail == "all" || (!tail.empty() && tail.size() <= 18);
    if (tail != "all") {
        for (char c : tail) ok = ok && c >= '0' && c <= '9';
    }
    if (!ok) return unexpected(EngineError::invalid("log tail must be \"all\" or a count"));
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------

EngineResult<std::filesystem::path> engine_socket_path(std::string_view address) {
    constexpr std::string_view scheme = "unix://";
    if (!address.starts_with(scheme)) return unexpected(EngineError::invalid("engine address must begin with \"unix://\""));
    std::string_view path = address.substr(scheme.size());
    if (path.empty()) return unexpected(EngineError::invalid("engine address names no socket"));
    if (path.find('\0') != std::string_view::npos) return unexpected(EngineError::invalid("engine address holds a NUL byte"));
    return std::filesystem::path(path);
}

// What the calls of one client share. The options and the HTTP client are set once in
// Client::create(); only the negotiated version changes afterwards, which is why the mutex covers
// that field alone.
struct Client::Impl {
    ClientOptions options;
    // This member has the same name as the namespace alias. `http->` means the member, while
    // `http::` still finds the namespace, because lookup before `::` ignores variables.
    std::shared_ptr<http::Client> http;
    std::mutex mutex;
    // Empty until a negotiation succeeds, then kept for the life of the client. If the engine
    // behind the socket is replaced by another version, only a new Client negotiates again.
    std::optional<ApiVersion> negotiated;  // behind mutex

    // One request. `path` is built from checked segments; `versioned` puts the
    // negotiated version in front of it.
    struct Call {
        std::string method = "GET";
        std::string path;
        Query query;
        std::string body;
        std::optional<std::string> content_type;
        http::Headers headers;
        bool versioned = true;
        // Unset: the client's request time-out. Zero: no limit.
        std::optional<std::chrono::milliseconds> timeout;
    };

    boost::asio::awaitable<EngineResult<http::Request>> request(Call call) {
        std::string prefix;
        if (call.versioned) {
            auto v = co_await api_version();
            if (!v) co_return unexpected(std::move(v).error());
            prefix = "/v" + v->str();
        }
        http::Request r;
        r.method = std::move(call.method);
        r.url = fmt::format("{}{}{}{}", kOrigin, prefix, call.path, call.query.str());
        r.headers = std::move(call.headers);
        if (call.content_type) r.headers.push_back({"Content-Type", *call.content_type});
        r.body = std::move(call.body);
        // A zero time-out is a set value and passes through as "no limit"; only an unset one takes
        // the client's default.
        r.timeout = call.timeout.value_or(options.request_timeout);
        co_return r;
    }

    // Sends the call and reads the whole answer; an error status is an error.
    boost::asio::awaitable<EngineResult<http::Response>> send(Call call) {
        auto req = co_await request(std::move(call));
        if (!req) co_return unexpected(std::move(req).error());
        auto res = co_await http->send(std::move(*req));
        if (!res) co_return unexpected(transport_error(res.error()));
        // The head arrived but the body broke off. Testing this before the status keeps a cut body
        // away from the decoders, and reports a cut error answer as the transport failure it is.
        if (res->body_error) co_return unexpected(from_http(*res->body_error));
        if (!is_success(res->status)) co_return unexpected(status_error(res->status, res->body));
        co_return std::move(*res);
    }

    // Sends the call and completes when the head of the answer has arrived.
    boost::asio::awaitable<EngineResult<http::StreamingResponse>> open(Call call) {
        auto req = co_await request(std::move(call));
        if (!req) co_return unexpected(std::move(req).error());
        auto res = co_await http->open(std::move(*req));
        if (!res) co_return unexpected(transport_error(res.error()));
        if (!is_success(res->status())) {
            std::string body;
            // The size is tested before each read, so the last chunk may carry the text past the
            // limit. A failed read just ends the loop: the status is already known, and a partial
            // body is still passed on for its message.
            while (body.size() < kMaxErrorBody) {
                auto chunk = co_await res->next();
                if (!chunk || !*chunk) break;
                body += **chunk;
            }
            co_return unexpected(status_error(res->status(), body));
        }
        co_return std::move(*res);
    }

    // A failure to connect names the socket: the one thing to check first.
    EngineError transport_error(const torvex_base::Error& e) const {
        EngineError out = from_http(e);
        // Only connect failures get the prefix, as in "/var/run/docker.sock: ..."; other errors
        // arose after the socket was reached or have nothing to do with it.
        if (out.code == EngineErrc::unreachable) out.message = fmt::format("{}: {}", options.socket.string(), out.message);
        return out;
    }

    boost::asio::awaitable<EngineResult<Version>> fetch_version() {
        Call call;
        call.path = "/version";
        // Must stay unversioned: api_version() relies on this call to learn the version, so a
        // versioned one would lead through request() back to api_version() without end.
        call.versioned = false;
        auto res = co_await send(std::move(call));
        if (!res) co_return unexpected(std::move(res).error());
        co_return codec::decode_version(res->body);
    }

    // Answers from the stored version when there is one, otherwise asks the engine and negotiates.
    // A failure is not stored, so the next versioned call tries again.
    boost::asio::awaitable<EngineResult<ApiVersion>> api_version() {
        {
            // The lock ends with this block, before the co_await below. A std::mutex held across a
            // suspension could block other calls and be released on a different thread than the
            // one that locked it.
            std::lock_guard lock(mutex);
            if (negotiated) co_return *negotiated;
        }
        auto version = co_await fetch_version();
        if (!version) co_return unexpected(std::move(version).error());
        auto engine_max = ApiVersion::parse(version->api_version);
        if (!engine_max) {
            // The engine's text is cut to 32 bytes so that a bad answer cannot swell the message.
            co_return unexpected(EngineError{EngineErrc::unreadable, 0,
                                             fmt::format("engine API version \"{}\" is not a version",
                                                         version->api_version.substr(0, 32))});
        }
        std::optional<ApiVersion> engine_min;
        // A missing minimum and a malformed one are different cases: the first leaves the range
        // open at the bottom, the second is an error.
        if (version->min_api_version) {
            engine_min = ApiVersion::parse(*version->min_api_version);
            if (!engine_min) {
                co_return unexpected(EngineError{EngineErrc::unreadable, 0, "engine minimum API version is not a version"});
            }
        }
        auto chosen = negotiate_api_version(*engine_max, engine_min);
        if (!chosen) co_return unexpected(std::move(chosen).error());
        // Calls that start together before a version is stored may each ask the engine and each
        // store their result; the last one to get here wins.
        std::lock_guard lock(mutex);
        negotiated = *chosen;
        co_return *chosen;
    }

    // Sends the call, expecting a success without a body worth reading.
    boost::asio::awaitable<EngineResult<void>> run(Call call) {
        // The body is still read to its end, so a transfer that breaks off midway is an error even
        // though the content is dropped.
        auto res = co_await send(std::move(call));
        if (!res) co_return unexpected(std::move(res).error());
        co_return EngineResult<void>{};
    }

    // A POST to a container action that takes a grace period: the engine may
    // use the whole period before it answers.
    boost::asio::awaitable<EngineResult<void>> post_with_grace(std::string path, std::optional<int> grace) {
        Call call;
        call.method = "POST";
        call.path = std::move(path);
        // With a request time-out of 60 s and a grace of 30, the call waits up to 90 s. A negative
        // grace is sent as given but adds nothing to the time-out. Without a grace the engine
        // applies its own default and the plain request time-out stands.
        if (grace) {
            call.query.number("t", *grace);
            call.timeout = options.request_timeout + std::chrono::seconds(std::max(0, *grace));
        }
        co_return co_await run(std::move(call));
    }

    // The result type is whatever `decode` returns, wrapped in an awaitable, so a decoder must
    // return an EngineResult for the error path to convert. The decoder sees a view of the
    // answer's body, which is gone when this coroutine ends: what it returns must own its data.
    template <class Decode>
    auto fetch(Call call, Decode decode) -> boost::asio::awaitable<decltype(decode(std::string_view()))> {
        auto res = co_await send(std::move(call));
        if (!res) co_return unexpected(std::move(res).error());
        co_return decode(res->body);
    }
};

// ---------------------------------------------------------------------------
// Streams

struct StreamState {
    // Owned here, so the transfer lives exactly as long as the stream object that holds this
    // state.
    http::StreamingResponse response;
    // Holds the bytes between chunks, since an item may begin in one chunk and end in a later one.
    JsonSequence items;
    // Once set, it stays: later calls give the same error again instead of reading on. The
    // streams' next() methods set it too when an item cannot be decoded.
    std::optional<EngineError> failed;
    bool ended = false;

    StreamState(http::StreamingResponse r, std::size_t max_item) : response(std::move(r)), items(max_item) {}

    // The next item's text; nothing at the clean end of the body.
    boost::asio::awaitable<EngineResult<std::optional<std::string>>> next_item() {
        // Each round hands out a result or reads one more chunk, and the order of the tests
        // matters. If the body arrives as {"a":1}{"b" and then :2}, the first call reads one chunk
        // and returns {"a":1}; the second finds no whole item, reads the rest and returns {"b":2}.
        while (true) {
            if (failed) co_return unexpected(*failed);
            if (auto item = items.next()) co_return std::move(item);
            // Tested after the items, so those still buffered are handed out before the end is
            // reported. Further calls then give nothing again without touching the finished
            // answer.
            if (ended) co_return std::optional<std::string>{};
            auto chunk = co_await response.next();
            if (!chunk) {
                failed = from_http(chunk.error());
                continue;
            }
            if (!*chunk) {
                // The body is over. finish() fails if it stops in the middle of an item; otherwise
                // the loop goes round again to hand out what is left before it reports the end.
                if (auto done = items.finish(); !done) {
                    failed = std::move(done).error();
                } else {
                    ended = true;
                }
                continue;
            }
            if (auto fed = items.feed(**chunk); !fed) failed = std::move(fed).error();
        }
    }
};

// The constructor, moves and destructor are defined here, where StreamState is a complete type,
// because a unique_ptr needs that to delete what it owns.
EventStream::EventStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
// The moved-from stream is left with a null state, so next() must not be called on it.
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

Task<std::optional<Event>> EventStream::next() {
    auto item = co_await state_->next_item();
    if (!item) co_return unexpected(std::move(item).error());
    if (!*item) co_return std::optional<Event>{};
    auto event = codec::decode_event(**item);
    if (!event) {
        // The error is copied into the state before the next line moves it out. From then on the
        // stream repeats this failure rather than going on with the item after the bad one.
        state_->failed = event.error();
        co_return unexpected(std::move(event).error());
    }
    co_return std::optional<Event>(std::move(*event));
}

PullStream::PullStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;
PullStream::~PullStream() = default;

// Works like EventStream::next(), with one more case: an item may itself report a failure.
Task<std::optional<PullProgress>> PullStream::next() {
    auto item = co_await state_->next_item();
    if (!item) co_return unexpected(std::move(item).error());
    if (!*item) co_return std::optional<PullProgress>{};
    auto progress = codec::decode_progress(**item);
    if (!progress) {
        state_->failed = progress.error();
        co_return unexpected(std::move(progress).error());
    }
    // The engine sends its success status before the pull is done, so a later failure can only
    // arrive as an item in the body. A caller must therefore read up to the empty result to know
    // that the pull succeeded.
    if (auto* failure = std::get_if<codec::StreamFailure>(&*progress)) {
        state_->failed = EngineError{EngineErrc::stream, 0, failure->message};
        co_return unexpected(*state_->failed);
    }
    co_return std::optional<PullProgress>(std::get<PullProgress>(std::move(*progress)));
}

// ---------------------------------------------------------------------------

EngineResult<std::shared_ptr<Client>> Client::create(boost::asio::any_io_executor executor, ClientOptions options) {
    if (options.socket.empty()) return unexpected(EngineError::invalid("no engine socket given"));
    http::ClientOptions http_options;
    http_options.connect_timeout = options.connect_timeout;
    // Copied rather than moved: the options go into Impl below, where transport_error() still
    // needs the socket path for its messages.
    http_options.unix_socket = options.socket;
    http_options.http2 = false;
    http_options.stream_queue_chunks = options.stream_queue_chunks;
    auto http = http::Client::create(std::move(executor), std::move(http_options));
    if (!http) return unexpected(from_http(http.error()));
    // Nothing here asks the engine for its version; that waits for the first versioned call. An
    // engine with no common version therefore shows up as an error of that call, not of create().
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->http = std::move(*http);
    return std::make_shared<Client>(std::move(impl));
}

// The calls below are coroutines that use impl_ again after suspending, so the Client must outlive
// each call in progress. Their arguments are taken by value for the same reason: a reference could
// dangle by the time the body resumes.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// The reference points into the client and is valid only as long as the client lives.
const ClientOptions& Client::options() const { return impl_->options; }

// --- System

Task<void> Client::ping() {
    Impl::Call call;
    call.path = "/_ping";
    // Without a version prefix, ping also works on an engine whose API versions do not overlap
    // with this client's.
    call.versioned = false;
    co_return co_await impl_->run(std::move(call));
}

// Asks the engine on each call and leaves the negotiated version alone, while api_version()
// answers from the stored one once it is known.
Task<Version> Client::version() { co_return co_await impl_->fetch_version(); }

Task<ApiVersion> Client::api_version() { co_return co_await impl_->api_version(); }

Task<SystemInfo> Client::info() {
    Impl::Call call;
    call.path = "/info";
    co_return co_await impl_->fetch(std::move(call), codec::decode_info);
}

// --- Containers

Task<CreatedContainer> Client::create_container(ContainerCreate create, std::optional<std::string> name,
                                                std::optional<std::string> platform) {
    Impl::Call call;
    call.method = "POST";
    call.path = "/containers/create";
    if (name) {
        // The name only goes into the query here, but a bad one is refused before a request is
        // sent.
        if (auto ok = validate_object_name(ObjectKind::container, *name); !ok) co_return unexpected(std::move(ok).error());
        call.query.add("name", *name);
    }
    if (platform) call.query.add("platform", *platform);
    call.body = codec::encode_container_create(create);
    // The engine refuses a JSON body that does not come with this content type.
    call.content_type = "application/json";
    co_return co_await impl_->fetch(std::move(call), codec::decode_created_container);
}

Task<ContainerInspect> Client::inspect_container(std::string id) {
    // The id becomes part of the path, so it is checked before the path is put together; a "/" or
    // "?" in it would make the request name a different endpoint.
    auto seg = object_segment(ObjectKind::container, id);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.path = "/containers/" + *seg + "/json";
    co_return co_await impl_->fetch(std::move(call), codec::decode_container_inspect);
}

Task<std::vector<ContainerSummary>> Client::list_containers(ContainerListOptions options) {
    Impl::Call call;
    call.path = "/containers/json";
    // Options left at their defaults are not sent, so the engine's own defaults hold: without
    // "all" it lists running containers only.
    if (options.all) call.query.flag("all", true);
    if (options.limit) call.query.number("limit", *options.limit);
    if (options.size) call.query.flag("size", true);
    if (!options.filters.empty()) call.query.add("filters", codec::encode_filters(options.filters));
    co_return co_await impl_->fetch(std::move(call), codec::decode_container_list);
}

namespace {

// "/containers/{id}/{action}" for a checked id.
EngineResult<std::string> container_path(std::string_view id, std::string_view action) {
    auto seg = object_segment(ObjectKind::container, id);
    if (!seg) return unexpected(std::move(seg).error());
    // An empty action names the container itself, as remove_container() needs. For the id "web",
    // "start" gives "/containers/web/start" and "" gives "/containers/web".
    return action.empty() ? "/containers/" + *seg : fmt::format("/containers/{}/{}", *seg, action);
}

}  // namespace

Task<void> Client::start_container(std::string id) {
    auto path = container_path(id, "start");
    if (!path) co_return unexpected(std::move(path).error());
    Impl::Call call;
    call.method = "POST";
    call.path = std::move(*path);
    co_return co_await impl_->run(std::move(call));
}

Task<void> Client::stop_container(std::string id, std::optional<int> timeout) {
    auto path = container_path(id, "stop");
    if (!path) co_return unexpected(std::move(path).error());
    // The grace period also lengthens the time-out of the call; see post_with_grace().
    co_return co_await impl_->post_with_grace(std::move(*path), timeout);
}

Task<void> Client::restart_container(std::string id, std::optional<int> timeout) {
    auto path = container_path(id, "restart");
    if (!path) co_return unexpected(std::move(path).error());
    co_return co_await impl_->post_with_grace(std::move(*path), timeout);
}

Task<void> Client::kill_container(std::string id, std::optional<std::string> signal) {
    auto path = container_path(id, "kill");
    if (!path) co_return unexpected(std::move(path).error());
    Impl::Call call;
    call.method = "POST";
    call.path = std::move(*path);
    // With no signal given the parameter is left out, and the engine sends SIGKILL.
    if (signal) {
        if (auto ok = validate_signal(*signal); !ok) co_return unexpected(std::move(ok).error());
        call.query.add("signal", *signal);
    }
    co_return co_await impl_->run(std::move(call));
}

Task<WaitResult> Client::wait_container(std::string id, WaitCondition condition) {
    auto path = container_path(id, "wait");
    if (!path) co_return unexpected(std::move(path).error());
    Impl::Call call;
    call.method = "POST";
    call.path = std::move(*path);
    call.query.add("condition", wait_condition(condition));
    // The result comes only when the container reaches the condition, which may take days, so the
    // usual request time-out must not apply.
    call.timeout = std::chrono::milliseconds(0);
    co_return co_await impl_->fetch(std::move(call), codec::decode_wait);
}

Task<void> Client::remove_container(std::string id, RemoveContainerOptions options) {
    auto path = container_path(id, "");
    if (!path) co_return unexpected(std::move(path).error());
    Impl::Call call;
    call.method = "DELETE";
    call.path = std::move(*path);
    if (options.force) call.query.flag("force", true);
    // "v" also removes the anonymous volumes that belong to the container; named volumes stay.
    if (options.volumes) call.query.flag("v", true);
    co_return co_await impl_->run(std::move(call));
}

Task<Logs> Client::container_logs(std::string id, LogsOptions options) {
    auto path = container_path(id, "logs");
    if (!path) co_return unexpected(std::move(path).error());
    Impl::Call call;
    call.path = std::move(*path);
    // Both flags are set explicitly, also when off. The engine refuses a request that selects
    // neither stream.
    call.query.flag("stdout", options.stdout_stream).flag("stderr", options.stderr_stream);
    if (options.timestamps) call.query.flag("timestamps", true);
    if (options.tail) {
        if (auto ok = validate_tail(*options.tail); !ok) co_return unexpected(std::move(ok).error());
        call.query.add("tail", *options.tail);
    }
    if (options.since) call.query.number("since", *options.since);
    // The request does not ask to follow the log, so the body ends by itself, and the client's
    // usual request time-out applies.
    auto res = co_await impl_->open(std::move(call));
    if (!res) co_return unexpected(std::move(res).error());

    Logs logs;
    // With a terminal the engine sends raw output; without one it puts a header in front of each
    // frame. `options.tty` must match how the container was created, or the bytes are split
    // wrongly.
    LogDemuxer demux(options.tty, options.max_bytes);
    while (true) {
        auto chunk = co_await res->next();
        // A read failure discards the frames gathered so far: the caller gets either an error or
        // logs, never both.
        if (!chunk) co_return unexpected(from_http(chunk.error()));
        if (!*chunk) break;
        auto full = demux.feed(**chunk, logs.frames);
        if (!full) co_return unexpected(std::move(full).error());
        // The size limit was reached. This return skips finish(), because a body cut on purpose
        // may well stop inside a frame.
        if (*full) {
            logs.truncated = true;
            co_return logs;  // dropping the answer aborts the transfer
        }
    }
    // The body ended by itself, so a frame that is still incomplete means the answer was cut
    // short.
    if (auto done = demux.finish(); !done) co_return unexpected(std::move(done).error());
    co_return logs;
}

Task<void> Client::put_archive(std::string id, std::string path, std::string archive, PutArchiveOptions options) {
    auto target = container_path(id, "archive");
    if (!target) co_return unexpected(std::move(target).error());
    // The container path goes into the query and not into the URL path, so it gets its own check
    // instead of being made a segment.
    if (auto ok = validate_container_path(path); !ok) co_return unexpected(std::move(ok).error());
    Impl::Call call;
    call.method = "PUT";
    call.path = std::move(*target);
    call.query.add("path", path);
    if (options.no_overwrite_dir_non_dir) call.query.add("noOverwriteDirNonDir", "true");
    if (options.copy_uid_gid) call.query.add("copyUIDGID", "true");
    // Moved, not copied, since an archive may be large. make_tar() produces a body of the kind
    // sent here.
    call.body = std::move(archive);
    call.content_type = "application/x-tar";
    co_return co_await impl_->run(std::move(call));
}

Task<PathStat> Client::stat_path(std::string id, std::string path) {
    auto target = container_path(id, "archive");
    if (!target) co_return unexpected(std::move(target).error());
    if (auto ok = validate_container_path(path); !ok) co_return unexpected(std::move(ok).error());
    Impl::Call call;
    // The same endpoint as put_archive(), but HEAD asks only about the path. The answer has no
    // body: the details come as base64-coded JSON in a header, and an error status likewise brings
    // no message text from the engine.
    call.method = "HEAD";
    call.path = std::move(*target);
    call.query.add("path", path);
    auto res = co_await impl_->send(std::move(call));
    if (!res) co_return unexpected(std::move(res).error());
    auto header = res->header("X-Docker-Container-Path-Stat");
    // A success without the header, or with one that is not base64, is unreadable rather than a
    // missing path; a path that does not exist has already failed in send() with its status.
    if (!header) co_return unexpected(EngineError{EngineErrc::unreadable, 0, "no X-Docker-Container-Path-Stat header"});
    auto json = torvex_base::decode_base64(*header);
    if (!json) co_return unexpected(EngineError{EngineErrc::unreadable, 0, "X-Docker-Container-Path-Stat is not base64"});
    co_return codec::decode_path_stat(torvex_base::bytes_to_string(*json));
}

// --- Images

Task<ImageInspect> Client::inspect_image(std::string reference) {
    // Image references have a check of their own, as "/" and ":" are a normal part of them, for
    // example in "library/alpine:3".
    auto seg = image_segment(reference);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.path = "/images/" + *seg + "/json";
    co_return co_await impl_->fetch(std::move(call), codec::decode_image_inspect);
}

Task<std::vector<ImageSummary>> Client::list_images(ImageListOptions options) {
    Impl::Call call;
    call.path = "/images/json";
    if (options.all) call.query.flag("all", true);
    if (!options.filters.empty()) call.query.add("filters", codec::encode_filters(options.filters));
    co_return co_await impl_->fetch(std::move(call), codec::decode_image_list);
}

Task<PullStream> Client::pull_image(std::string reference, std::optional<RegistryAuth> auth, std::string platform) {
    // The reference is a query value in this call, so it is validated but not turned into a path
    // segment.
    if (auto ok = validate_image_reference(reference); !ok) co_return unexpected(std::move(ok).error());
    Impl::Call call;
    call.method = "POST";
    call.path = "/images/create";
    call.query.add("fromImage", reference).add("platform", platform);
    if (auth) {
        // Encoding the credentials can fail, and then no request is sent. Without `auth` the
        // header is left out.
        auto header = codec::encode_registry_auth(*auth);
        if (!header) co_return unexpected(std::move(header).error());
        call.headers.push_back({"X-Registry-Auth", std::move(*header)});
    }
    // A large image may take longer than the request time-out allows, so the pull runs without a
    // limit.
    call.timeout = std::chrono::milliseconds(0);
    auto res = co_await impl_->open(std::move(call));
    if (!res) co_return unexpected(std::move(res).error());
    // Success here means only that the engine accepted the request. Progress and later failures
    // come through the stream, where the client's item limit bounds each message.
    co_return PullStream(std::make_unique<StreamState>(std::move(*res), impl_->options.max_stream_item_bytes));
}

Task<std::string> Client::import_image(std::string archive, ImportOptions options) {
    if (auto ok = validate_repository(options.repository); !ok) co_return unexpected(std::move(ok).error());
    if (auto ok = validate_tag(options.tag); !ok) co_return unexpected(std::move(ok).error());
    Impl::Call call;
    call.method = "POST";
    call.path = "/images/create";
    // The tag goes with the repository: Podman ignores a separate `tag`.
    call.query.add("fromSrc", "-").add("repo", options.repository + ":" + options.tag);
    // Each change becomes a "changes" parameter of its own, in the order given.
    for (const auto& change : options.changes) call.query.add("changes", change);
    if (options.message) call.query.add("message", *options.message);
    call.body = std::move(archive);
    call.content_type = "application/x-tar";
    auto res = co_await impl_->send(std::move(call));
    if (!res) co_return unexpected(std::move(res).error());

    // The answer has the same form as a pull's, a run of JSON messages, but it is read whole, so
    // the splitter is fed once and finished before the first item is taken. A cut answer thus
    // fails before its messages are looked at.
    JsonSequence items(impl_->options.max_stream_item_bytes);
    if (auto fed = items.feed(res->body); !fed) co_return unexpected(std::move(fed).error());
    if (auto done = items.finish(); !done) co_return unexpected(std::move(done).error());
    std::string last;
    while (auto item = items.next()) {
        auto progress = codec::decode_progress(*item);
        if (!progress) co_return unexpected(std::move(progress).error());
        // As with a pull, a failure can arrive inside an answer whose status was a success.
        if (auto* failure = std::get_if<codec::StreamFailure>(&*progress))
            co_return unexpected(EngineError{EngineErrc::stream, 0, failure->message});
        // Each status overwrites the one before, so the last one is returned; dockerd puts the new
        // image's id there. Messages without a status change nothing, and if none has one the
        // result is an empty string.
        if (auto& status = std::get<PullProgress>(*progress).status) last = *status;
    }
    co_return last;
}

Task<std::vector<ImageDeleteItem>> Client::remove_image(std::string reference, RemoveImageOptions options) {
    auto seg = image_segment(reference);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.method = "DELETE";
    call.path = "/images/" + *seg;
    if (options.force) call.query.flag("force", true);
    if (options.no_prune) call.query.flag("noprune", true);
    // One request may both untag and delete several layers, so the answer is a list.
    co_return co_await impl_->fetch(std::move(call), codec::decode_image_delete);
}

// --- Networks

Task<CreatedNetwork> Client::create_network(NetworkCreate create) {
    Impl::Call call;
    call.method = "POST";
    call.path = "/networks/create";
    call.body = codec::encode_network_create(create);
    call.content_type = "application/json";
    co_return co_await impl_->fetch(std::move(call), codec::decode_created_network);
}

Task<NetworkInspect> Client::inspect_network(std::string id) {
    auto seg = object_segment(ObjectKind::network, id);
    // Networks and volumes follow the same pattern as containers: the checked segment first, then
    // the path.
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.path = "/networks/" + *seg;
    co_return co_await impl_->fetch(std::move(call), codec::decode_network_inspect);
}

Task<std::vector<NetworkInspect>> Client::list_networks(Filters filters) {
    Impl::Call call;
    call.path = "/networks";
    // An empty filter set is left out altogether, which makes the engine list everything.
    if (!filters.empty()) call.query.add("filters", codec::encode_filters(filters));
    co_return co_await impl_->fetch(std::move(call), codec::decode_network_list);
}

Task<void> Client::connect_network(std::string network, NetworkConnect connect) {
    auto seg = object_segment(ObjectKind::network, network);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.method = "POST";
    call.path = "/networks/" + *seg + "/connect";
    // Only the network is part of the path; the container to connect travels in the JSON body.
    call.body = codec::encode_network_connect(connect);
    call.content_type = "application/json";
    co_return co_await impl_->run(std::move(call));
}

Task<void> Client::disconnect_network(std::string network, std::string container, bool force) {
    auto seg = object_segment(ObjectKind::network, network);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.method = "POST";
    call.path = "/networks/" + *seg + "/disconnect";
    // The container goes into the body here as well, so it is not checked as a path segment.
    call.body = codec::encode_network_disconnect(container, force);
    call.content_type = "application/json";
    co_return co_await impl_->run(std::move(call));
}

Task<void> Client::remove_network(std::string id) {
    auto seg = object_segment(ObjectKind::network, id);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.method = "DELETE";
    call.path = "/networks/" + *seg;
    co_return co_await impl_->run(std::move(call));
}

// --- Volumes

Task<Volume> Client::create_volume(VolumeCreate create) {
    // The name is optional: without one the engine makes up a name, which the caller finds in the
    // returned Volume.
    if (create.name) {
        // Not part of a path here, but the name is checked like every other.
        if (auto ok = validate_object_name(ObjectKind::volume, *create.name); !ok) co_return unexpected(std::move(ok).error());
    }
    Impl::Call call;
    call.method = "POST";
    call.path = "/volumes/create";
    call.body = codec::encode_volume_create(create);
    call.content_type = "application/json";
    co_return co_await impl_->fetch(std::move(call), codec::decode_volume);
}

Task<Volume> Client::inspect_volume(std::string name) {
    auto seg = object_segment(ObjectKind::volume, name);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.path = "/volumes/" + *seg;
    // Inspecting and creating a volume give the same JSON shape, so both use this decoder.
    co_return co_await impl_->fetch(std::move(call), codec::decode_volume);
}

Task<VolumeList> Client::list_volumes(Filters filters) {
    Impl::Call call;
    call.path = "/volumes";
    if (!filters.empty()) call.query.add("filters", codec::encode_filters(filters));
    co_return co_await impl_->fetch(std::move(call), codec::decode_volume_list);
}

Task<void> Client::remove_volume(std::string name, bool force) {
    auto seg = object_segment(ObjectKind::volume, name);
    if (!seg) co_return unexpected(std::move(seg).error());
    Impl::Call call;
    call.method = "DELETE";
    call.path = "/volumes/" + *seg;
    // Sent only when set, so the engine's default of not forcing holds otherwise.
    if (force) call.query.flag("force", true);
    co_return co_await impl_->run(std::move(call));
}

// --- Events

Task<EventStream> Client::events(EventOptions options) {
    Impl::Call call;
    call.path = "/events";
    if (options.since) call.query.add("since", *options.since);
    if (options.until) call.query.add("until", *options.until);
    // Podman filters on its own name of the event, "died", and reports it as
    // "die"; dockerd has no "died". Asking for both finds it on either engine.
    if (auto it = options.filters.find("event"); it != options.filters.end()) {
        // A reference into this call's own copy of the options, so the addition below reaches the
        // encoded filters but not the caller's map.
        auto& events = it->second;
        bool die = std::find(events.begin(), events.end(), "die") != events.end();
        bool died = std::find(events.begin(), events.end(), "died") != events.end();
        // {"die"} becomes {"die", "died"}; a list that already has both, or only "died", is left
        // as it is. This must happen before the filters are encoded below.
        if (die && !died) events.push_back("died");
    }
    if (!options.filters.empty()) call.query.add("filters", codec::encode_filters(options.filters));
    // An event stream stays open until the `until` time, if given, or until one side closes it, so
    // a request time-out would cut it off.
    call.timeout = std::chrono::milliseconds(0);
    auto res = co_await impl_->open(std::move(call));
    if (!res) co_return unexpected(std::move(res).error());
    // open() has already seen a success status, so errors from here on come out of
    // EventStream::next().
    co_return EventStream(std::make_unique<StreamState>(std::move(*res), impl_->options.max_stream_item_bytes));
}

}  // namespace torvex_engine
