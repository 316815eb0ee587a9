#include "torvex_base/nats.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <nats/nats.h>
#include <openssl/crypto.h>

#include "torvex_base/http.hpp"
#include "torvex_base/rt_select.hpp"
#include "torvex_base/rt_task.hpp"
#include "torvex_base/rt_time.hpp"

namespace torvex_base::nats {

namespace asio = boost::asio;

std::string_view error_text(NatsError e) {
    switch (e) {
        case NatsError::InvalidServerUrl: return "invalid NATS server URL";
        case NatsError::InvalidArgument: return "invalid argument";
        case NatsError::ConnectionFailed: return "cannot connect to any NATS server";
        case NatsError::AuthenticationFailed: return "NATS authentication failed";
        case NatsError::Timeout: return "timed out";
        case NatsError::ConnectionClosed: return "connection closed";
        case NatsError::Disconnected: return "connection lost";
        case NatsError::PayloadTooLarge: return "payload exceeds the server's maximum";
        case NatsError::NoResponders: return "no responders";
        case NatsError::Client: return "NATS client error";
    }
    return "NATS client error";
}

std::string_view event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Connected: return "connected";
        case EventKind::Disconnected: return "disconnected";
        case EventKind::Reconnected: return "reconnected";
        case EventKind::LameDuck: return "lame duck mode";
        case EventKind::Closed: return "closed";
        case EventKind::SlowConsumer: return "slow consumer";
        case EventKind::ServerError: return "server error";
        case EventKind::ClientError: return "client error";
        case EventKind::ReconnectBudgetExhausted: return "reconnect budget exhausted";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// Server addresses

namespace {

Unexpected<Error> url_error(std::string detail) {
    return unexpected(Error(NatsError::InvalidServerUrl, std::move(detail)));
}

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view text) {
    if (text.empty()) return url_error("empty address");
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return url_error("the address contains white space or control characters");
    }
    ServerUrl url;
    url.scheme = "nats";
    std::string_view rest = text;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
        std::string scheme(rest.substr(0, sep));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme != "nats" && scheme != "tls") {
            // Named only when it is one: text before "://" that is no
            // scheme may be a misplaced "user:password@host".
            const bool named = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '+' || c == '-' || c == '.';
            });
            return url_error(named ? "unsupported scheme `" + scheme + "`" : std::string("unsupported scheme"));
        }
        url.scheme = std::move(scheme);
        rest.remove_prefix(sep + 3);
    }
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos) {
        if (rest.substr(end) != "/") return url_error("unexpected path, query or fragment");
        rest = rest.substr(0, end);
    }
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.empty()) return url_error("missing host");

    std::string_view host;
    std::optional<std::string_view> port;
    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return url_error("unterminated IPv6 address");
        host = rest.substr(1, close - 1);
        auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return url_error("unexpected text after the IPv6 address");
            port = after.substr(1);
        }
        if (host.empty()) return url_error("missing host");
        if (!std::all_of(host.begin(), host.end(), is_ipv6_char) || host.find(':') == std::string_view::npos)
            return url_error("invalid IPv6 address");
    } else {
        auto colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            return url_error("an IPv6 address must be in brackets");
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (host.empty()) return url_error("missing host");
        if (!std::all_of(host.begin(), host.end(), is_host_char)) return url_error("invalid character in host");
    }
    url.host = std::string(host);
    if (port) {
        unsigned long value = 0;
        bool digits = !port->empty() && port->size() <= 5 &&
                      std::all_of(port->begin(), port->end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits) value = std::stoul(std::string(*port));
        if (!digits || value == 0 || value > 65535) return url_error("invalid port `" + std::string(*port) + "`");
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

// ---------------------------------------------------------------------------
// Plumbing between cnats threads and the runtime

namespace {

// An address cnats connects to with TLS from the start.
bool any_tls_server(const std::vector<std::string>& servers) {
    return std::any_of(servers.begin(), servers.end(), [](const std::string& s) {
        auto url = parse_server_url(s);
        return url && url->scheme == "tls";
    });
}

Error nats_error(NatsError kind, std::string cause = {}) {
    if (cause.empty()) return Error(kind);
    return Error(kind, std::move(cause)).context(std::string(error_text(kind)));
}

// cnats' error texts begin with the place that set them: "(conn.c:2088): ".
std::string strip_location(std::string_view text) {
    if (!text.empty() && text.front() == '(') {
        if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
    }
    return std::string(text);
}

NatsError kind_of(natsStatus s) {
    switch (s) {
        case NATS_ADDRESS_MISSING:
        case NATS_INVALID_ARG:
        case NATS_INVALID_SUBJECT:
        case NATS_INVALID_QUEUE_NAME:
        case NATS_INVALID_TIMEOUT:
        case NATS_INVALID_SUBSCRIPTION: return NatsError::InvalidArgument;
        case NATS_NO_SERVER:
        case NATS_SSL_ERROR:
        case NATS_SECURE_CONNECTION_WANTED:
        case NATS_SECURE_CONNECTION_REQUIRED:
        case NATS_NOT_YET_CONNECTED: return NatsError::ConnectionFailed;
        case NATS_CONNECTION_AUTH_FAILED: return NatsError::AuthenticationFailed;
        case NATS_TIMEOUT: return NatsError::Timeout;
        case NATS_CONNECTION_CLOSED:
        case NATS_DRAINING: return NatsError::ConnectionClosed;
        case NATS_IO_ERROR:
        case NATS_STALE_CONNECTION:
        case NATS_CONNECTION_DISCONNECTED: return NatsError::Disconnected;
        case NATS_MAX_PAYLOAD: return NatsError::PayloadTooLarge;
        case NATS_NO_RESPONDERS: return NatsError::NoResponders;
        default: return NatsError::Client;
    }
}

// The error of a failed cnats call, from the calling thread's error record
// (when that record is of this failure, not an older one).
Error last_error(natsStatus s) {
    natsStatus recorded = NATS_OK;
    const char* text = nats_GetLastError(&recorded);
    std::string cause = text && recorded == s ? strip_location(text) : std::string();
    NatsError kind = kind_of(s);
    // The status name alone adds nothing to the kind's own text.
    if (kind != NatsError::Client && cause == natsStatus_GetText(s)) cause.clear();
    if (cause.empty() && kind == NatsError::Client) cause = natsStatus_GetText(s);
    return nats_error(kind, std::move(cause));
}

Status status_of(natsStatus s) {
    if (s == NATS_OK) return ok();
    return unexpected(last_error(s));
}

// The cnats calls run on these threads, apart from the runtime's blocking
// pool: a connect or a flush can hold a thread for its whole time-out, and
// the calls of one connection must run in order. The pool lives for the
// whole process and finishes queued work at exit, so a connection released
// late is still destroyed; but the process waits for that only briefly.
// cnats' close joins its reconnection thread, and an attempt whose SYNs go
// unanswered holds it for the whole connect time-out: past the wait, the
// threads are left to the process's end with everything they use.
class CallPool {
public:
    using executor_type = asio::io_context::executor_type;

    static constexpr std::chrono::milliseconds kExitWait{500};

    CallPool() : shared_(new Shared) {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        for (int i = 0; i < Shared::kThreads; ++i) {
            threads_.emplace_back([s = shared_] {
                s->ctx.run();
                // cnats and the nonce signers use OpenSSL here.
                OPENSSL_thread_stop();
                std::lock_guard lock(s->mu);
                --s->running;
                s->idle.notify_all();
            });
        }
    }
    ~CallPool() {
        shared_->work.reset();
        bool finished = false;
        {
            std::unique_lock lock(shared_->mu);
            finished = shared_->idle.wait_for(lock, kExitWait, [this] { return shared_->running == 0; });
        }
        if (!finished) {
            for (auto& t : threads_) t.detach();
            return;
        }
        for (auto& t : threads_) t.join();
        delete shared_;
    }

    executor_type get_executor() { return shared_->ctx.get_executor(); }

private:
    struct Shared {
        static constexpr int kThreads = 4;
        asio::io_context ctx{kThreads};
        asio::executor_work_guard<executor_type> work{asio::make_work_guard(ctx)};
        std::mutex mu;
        std::condition_variable idle;
        int running = kThreads;
    };
    Shared* shared_;
    std::vector<std::thread> threads_;
};

CallPool& pool() {
    static CallPool p;
    return p;
}

// Hands `result` to the waiting coroutine, after `owner` (the function object
// that made it, with everything it holds) has gone: nothing of the caller's
// is released on this thread once the caller has moved on.
template <class R, class Owner>
void deliver(rt::OneshotSender<R> tx, R result, Owner& owner) {
    { auto gone = std::move(owner); }
    (void)std::move(tx).send(std::move(result));
}

template <class R>
asio::awaitable<R> receive(rt::OneshotReceiver<R> rx) {
    auto r = co_await rx.recv();
    // The sender only goes unsent when the pool stops, at process exit.
    if (!r) co_return unexpected(nats_error(NatsError::Client, "the client's call threads have stopped"));
    co_return std::move(*r);
}

// Runs `f` on `ex`; the awaitable gives its result. A cancelled wait ends at
// once; f still runs to its end.
//
// Call sites name the function object before the co_await: GCC 12 destroys a
// lambda or aggregate temporary twice when it is part of a full-expression
// that contains co_await.
template <class R, class Executor, class F>
asio::awaitable<R> run_on(Executor ex, F&& f) {
    auto [tx, rx] = rt::oneshot<R>();
    asio::post(ex, [tx = std::move(tx), f = std::forward<F>(f)]() mutable {
        auto result = f();
        deliver(std::move(tx), std::move(result), f);
    });
    return receive(std::move(rx));
}

// Maps the closure numbers handed to cnats to live objects. A callback that
// arrives for an object already gone finds nothing and does nothing, so no
// object has to outlive the cnats threads.
template <class T>
class Registry {
public:
    std::uint64_t add(const std::shared_ptr<T>& object) {
        std::lock_guard lock(mu_);
        auto id = next_++;
        objects_[id] = object;
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        objects_.erase(id);
    }
    template <class F>
    void for_each(F&& f) {
        std::vector<std::shared_ptr<T>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& [id, weak] : objects_)
                if (auto object = weak.lock()) live.push_back(std::move(object));
        }
        for (auto& object : live) f(*object);
    }
    std::shared_ptr<T> find(void* closure) {
        std::lock_guard lock(mu_);
        auto it = objects_.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(closure)));
        return it == objects_.end() ? nullptr : it->second.lock();
    }

private:
    std::mutex mu_;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<T>> objects_;
};

void* closure_of(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

char* copy_c_string(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return out;
}

enum ConnState : int { kConnecting, kConnected, kReconnecting, kClosed };

}  // namespace

// In detail, not file-local, as ClientCore (external linkage) holds one.
namespace detail {

// Hands connection events to the handler on the runtime, one at a time and in
// the order they came. (Not an asio strand: this may be released on a cnats
// or pool thread, and a strand of the runtime must not outlive it.) A cnats
// thread may report an event after the runtime is gone: the gate drops it.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
public:
    EventQueue(EventHandler handler, const asio::any_io_executor& ex) : handler_(std::move(handler)), gate_(ex) {}

    void push(Event event) {
        if (!handler_) return;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(event));
            if (scheduled_) return;
            scheduled_ = true;
        }
        gate_.post([self = shared_from_this()] { self->drain(); });
    }

private:
    void drain() {
        for (;;) {
            Event event;
            {
                std::lock_guard lock(mu_);
                if (queue_.empty()) {
                    scheduled_ = false;
                    return;
                }
                event = std::move(queue_.front());
                queue_.pop_front();
            }
            handler_(event);
        }
    }

    const EventHandler handler_;
    const rt::PostGate gate_;
    std::mutex mu_;
    std::deque<Event> queue_;
    bool scheduled_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Connection and subscription state

namespace detail {

struct ClientCore : std::enable_shared_from_this<ClientCore> {
    ClientCore(ConnectOptions o, asio::any_io_executor ex)
        : options(std::move(o)),
          events(std::make_shared<EventQueue>(options.on_event, std::move(ex))),
          calls(asio::make_strand(pool().get_executor())) {}
    ~ClientCore();

    Status open();
    void emit(Event event) { events->push(std::move(event)); }
    void handle_closed(natsConnection* conn);
    // Marks the client closed, once: the Closed event, the waiters, and the
    // end of its subscriptions.
    void settle_closed();
    asio::awaitable<void> wait_closed();

    const ConnectOptions options;
    std::shared_ptr<EventQueue> events;
    // Every cnats call on the connection goes through here, in call order.
    asio::strand<CallPool::executor_type> calls;
    std::uint64_t id = 0;
    // Set by open() before the core is handed out; constant after that.
    natsConnection* nc = nullptr;
    std::atomic<int> state{kConnecting};
    std::atomic<bool> close_requested{false};

    std::mutex mu;
    bool closed = false;
    std::vector<rt::OneshotSender<bool>> closed_waiters;
    std::string sign_failure;
    // The last signature could not be sent (see on_sign).
    bool unsendable_signature = false;
};

struct SubscriptionCore {
    SubscriptionCore(std::shared_ptr<ClientCore> c, std::string subj, std::size_t capacity)
        : client(std::move(c)), subject(std::move(subj)), channel(capacity) {}
    ~SubscriptionCore();

    Status open();
    void push(natsMsg* msg);
    void end() { channel.close(); }

    std::shared_ptr<ClientCore> client;
    std::string subject;
    std::uint64_t id = 0;
    // Written on the client's call strand by open(); read there and by the
    // destructor, after open() has finished.
    natsSubscription* sub = nullptr;
    bool auto_unsubscribe_after_one = false;

    rt::Channel<Message> channel;
    std::atomic<bool> slow{false};
    std::atomic<bool> no_responders{false};
    std::atomic<std::uint64_t> dropped{0};
};

}  // namespace detail

namespace {

using detail::ClientCore;
using detail::SubscriptionCore;

Registry<ClientCore>& clients() {
    static auto* r = new Registry<ClientCore>;  // never destroyed: cnats threads may call in at exit
    return *r;
}

Registry<SubscriptionCore>& subscriptions() {
    static auto* r = new Registry<SubscriptionCore>;
    return *r;
}

std::string connection_error_text(natsConnection* conn, natsStatus fallback) {
    const char* text = nullptr;
    natsConnection_GetLastError(conn, &text);
    if (text && *text) return strip_location(text);
    return natsStatus_GetText(fallback);
}

// --- cnats callbacks: copy, hand over, return.

void on_closed(natsConnection* conn, void* closure) {
    if (auto core = clients().find(closure)) core->handle_closed(conn);
}

void on_disconnected(natsConnection*, void* closure) {
    auto core = clients().find(closure);
    if (!core) return;
    if (!core->close_requested.load()) {
        int expected = kConnected;
        core->state.compare_exchange_strong(expected, kReconnecting);
    }
    core->emit({EventKind::Disconnected, {}, {}});
}

void on_reconnected(natsConnection*, void* closure) {
    auto core = clients().find(closure);
    if (!core) return;
    int expected = kReconnecting;
    core->state.compare_exchange_strong(expected, kConnected);
    core->emit({EventKind::Reconnected, {}, {}});
}

void on_lame_duck(natsConnection*, void* closure) {
    if (auto core = clients().find(closure)) core->emit({EventKind::LameDuck, {}, {}});
}

void on_error(natsConnection* conn, natsSubscription* sub, natsStatus err, void* closure) {
    auto core = clients().find(closure);
    if (!core) return;
    if (err == NATS_SLOW_CONSUMER) {
        const char* subject = sub ? natsSubscription_GetSubject(sub) : nullptr;
        core->emit({EventKind::SlowConsumer, {}, subject ? subject : ""});
        return;
    }
    auto text = connection_error_text(conn, err);
    // Permission violations and authentication refusals come from the
    // server's -ERR; everything else is the client's own.
    bool from_server = err == NATS_NOT_PERMITTED || err == NATS_CONNECTION_AUTH_FAILED;
    core->emit({from_server ? EventKind::ServerError : EventKind::ClientError, std::move(text), {}});
}

int64_t on_reconnect_delay(natsConnection*, int attempts, void* closure) {
    auto core = clients().find(closure);
    // A connection being destroyed stops reconnecting at once.
    if (!core) return 0;
    if (!core->options.reconnect_delay) return 2000;
    return std::max<int64_t>(0, core->options.reconnect_delay(attempts).count());
}

const NonceSigner* signer_of(const ClientCore& core) {
    if (auto* jwt = std::get_if<UserJwtAuth>(&core.options.auth)) return &jwt->sign;
    if (auto* nkey = std::get_if<NKeyAuth>(&core.options.auth)) return &nkey->sign;
    return nullptr;
}

natsStatus on_user_jwt(char** jwt, char** err_text, void* closure) {
    auto core = clients().find(closure);
    const UserJwtAuth* auth = core ? std::get_if<UserJwtAuth>(&core->options.auth) : nullptr;
    if (!auth) {
        *err_text = copy_c_string("the connection is gone");
        return NATS_ERR;
    }
    *jwt = copy_c_string(auth->jwt.expose());
    return *jwt ? NATS_OK : NATS_NO_MEMORY;
}

natsStatus on_sign(char** err_text, unsigned char** signature, int* signature_length, const char* nonce,
                   void* closure) {
    auto core = clients().find(closure);
    const NonceSigner* sign = core ? signer_of(*core) : nullptr;
    if (!sign) {
        *err_text = copy_c_string("the connection is gone");
        return NATS_ERR;
    }
    if (!nonce) {
        *err_text = copy_c_string("the server sent no nonce to sign");
        return NATS_ERR;
    }
    auto result = (*sign)({reinterpret_cast<const std::uint8_t*>(nonce), std::strlen(nonce)});
    if (result && !result->empty() && result->front() == 0) {
        // The C client leaves out a signature whose first byte is zero (about
        // one in 256), and the server refuses the login. The same nonce
        // always gives the same signature, so this attempt is given up
        // before anything is sent; the next one brings a fresh nonce.
        {
            std::lock_guard lock(core->mu);
            core->unsendable_signature = true;
        }
        *err_text = copy_c_string("the signature of this nonce cannot be sent; trying a fresh one");
        return NATS_ERR;
    }
    if (!result) {
        auto text = result.error().to_string();
        {
            std::lock_guard lock(core->mu);
            core->sign_failure = text;
        }
        *err_text = copy_c_string(text);
        return NATS_ERR;
    }
    auto* out = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(result->size(), 1)));
    if (!out) return NATS_NO_MEMORY;
    std::memcpy(out, result->data(), result->size());
    *signature = out;
    *signature_length = static_cast<int>(result->size());
    return NATS_OK;
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    if (auto sub = subscriptions().find(closure)) sub->push(msg);
    natsMsg_Destroy(msg);
}

void on_subscription_complete(void* closure) {
    if (auto sub = subscriptions().find(closure)) sub->end();
}

}  // namespace

namespace detail {

ClientCore::~ClientCore() {
    clients().remove(id);
    if (nc) {
        // Destroying closes, which flushes and joins cnats threads: never on
        // the thread that dropped the last handle.
        asio::post(calls, [conn = nc] { natsConnection_Destroy(conn); });
    }
}

Status ClientCore::open() {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) return unexpected(last_error(s));
    void* closure = closure_of(id);

    std::vector<const char*> urls;
    for (const auto& server : options.servers) urls.push_back(server.c_str());
    s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && !options.name.empty()) s = natsOptions_SetName(opts, options.name.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, std::max<int64_t>(1, options.connect_timeout.count()));
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, std::max<int64_t>(1, options.ping_interval.count()));
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, options.max_reconnects);
    if (s == NATS_OK && options.reconnect_delay)
        s = natsOptions_SetCustomReconnectDelay(opts, on_reconnect_delay, closure);
    if (s == NATS_OK && options.io_buffer_size > 0) s = natsOptions_SetIOBufSize(opts, options.io_buffer_size);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, closure);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, closure);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, closure);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, closure);
    if (s == NATS_OK) s = natsOptions_SetLameDuckModeCB(opts, on_lame_duck, closure);
    // TLS connections offer the default provider's suites, as the HTTP
    // client's do. cnats has no setting for the key-exchange groups: those
    // stay OpenSSL's defaults. Without a provider, or with no tls:// server,
    // nothing here is set (setting a suite list makes cnats build its TLS
    // context, which a plain connection does not need).
    if (s == NATS_OK && any_tls_server(options.servers)) {
        if (const http::TlsProvider* tls = http::default_tls_provider()) {
            s = natsOptions_SetCipherSuites(opts, tls->tls13_suites.c_str());
            if (s == NATS_OK) s = natsOptions_SetCiphers(opts, tls->tls12_suites.c_str());
        }
    }
    if (s == NATS_OK && std::holds_alternative<UserJwtAuth>(options.auth))
        s = natsOptions_SetUserCredentialsCallbacks(opts, on_user_jwt, closure, on_sign, closure);
    if (s == NATS_OK) {
        if (auto* nkey = std::get_if<NKeyAuth>(&options.auth))
            s = natsOptions_SetNKey(opts, nkey->public_key.c_str(), on_sign, closure);
    }
    if (s != NATS_OK) {
        auto error = last_error(s);
        natsOptions_Destroy(opts);
        return unexpected(std::move(error));
    }

    natsConnection* conn = nullptr;
    // A few fresh attempts for a nonce whose signature cannot be sent; four
    // such nonces in a row come about once in four billion logins.
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard lock(mu);
            unsendable_signature = false;
        }
        s = natsConnection_Connect(&conn, opts);
        if (s == NATS_OK || attempt == 3) break;
        std::lock_guard lock(mu);
        if (!unsendable_signature) break;
    }
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        auto error = last_error(s);
        std::lock_guard lock(mu);
        // A refused signature is an authentication failure whatever status
        // cnats gives the attempt.
        if (!sign_failure.empty())
            return unexpected(nats_error(NatsError::AuthenticationFailed, sign_failure));
        return unexpected(std::move(error));
    }
    nc = conn;
    int expected = kConnecting;
    state.compare_exchange_strong(expected, kConnected);
    emit({EventKind::Connected, {}, {}});
    return ok();
}

void ClientCore::handle_closed(natsConnection* conn) {
    int previous = state.exchange(kClosed);
    {
        // The client may have ended its side already (close_owned).
        std::lock_guard lock(mu);
        if (closed) return;
    }
    if (!close_requested.load()) {
        // Not asked for: the client has stopped reconnecting (or, while
        // connected, the server ended the connection for good).
        auto text = connection_error_text(conn, NATS_CONNECTION_CLOSED);
        if (previous == kReconnecting)
            emit({EventKind::ReconnectBudgetExhausted, std::move(text), {}});
        else
            emit({EventKind::ClientError, std::move(text), {}});
    }
    settle_closed();
}

void ClientCore::settle_closed() {
    std::vector<rt::OneshotSender<bool>> waiters;
    {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        waiters.swap(closed_waiters);
    }
    state.store(kClosed);
    emit({EventKind::Closed, {}, {}});
    // cnats ends them too when its close completes; this is for a close the
    // client stopped waiting for.
    subscriptions().for_each([this](SubscriptionCore& sub) {
        if (sub.client.get() == this) sub.end();
    });
    for (auto& w : waiters) (void)std::move(w).send(true);
}

asio::awaitable<void> ClientCore::wait_closed() {
    auto channel = rt::oneshot<bool>();
    {
        std::lock_guard lock(mu);
        if (closed) co_return;
        closed_waiters.push_back(std::move(channel.first));
    }
    (void)co_await channel.second.recv();
}

SubscriptionCore::~SubscriptionCore() {
    subscriptions().remove(id);
    // A wait still parked on the channel learns that nothing more comes.
    channel.close();
    if (sub) {
        asio::post(client->calls, [s = sub] {
            natsSubscription_Unsubscribe(s);
            natsSubscription_Destroy(s);
        });
    }
}

Status SubscriptionCore::open() {
    void* closure = closure_of(id);
    natsStatus s = natsConnection_Subscribe(&sub, client->nc, subject.c_str(), on_message, closure);
    if (s != NATS_OK) {
        sub = nullptr;
        return unexpected(last_error(s));
    }
    if (auto_unsubscribe_after_one) s = natsSubscription_AutoUnsubscribe(sub, 1);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub, on_subscription_complete, closure);
    if (s != NATS_OK) return unexpected(last_error(s));
    // A connection that closed before the completion callback was set ends
    // the subscription without calling it.
    if (!natsSubscription_IsValid(sub)) end();
    return ok();
}

void SubscriptionCore::push(natsMsg* msg) {
    Message message;
    message.subject = natsMsg_GetSubject(msg);
    if (const char* reply = natsMsg_GetReply(msg)) message.reply = reply;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
    if (data) message.data.assign(data, data + natsMsg_GetDataLength(msg));
    if (natsMsg_IsNoResponders(msg)) no_responders.store(true);
    auto sent = channel.try_send(std::move(message));
    if (sent) {
        slow.store(false);
    } else if (sent.error() == rt::ChannelError::Full) {
        dropped.fetch_add(1);
        if (!slow.exchange(true)) client->emit({EventKind::SlowConsumer, {}, subject});
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Operations

namespace {

Status check_subject(std::string_view subject) {
    if (subject.empty()) return unexpected(nats_error(NatsError::InvalidArgument, "empty subject"));
    return ok();
}

asio::awaitable<Status> publish_owned(std::shared_ptr<ClientCore> core, std::string subject,
                                      std::vector<std::uint8_t> payload, std::string reply) {
    if (auto checked = check_subject(subject); !checked) co_return checked;
    if (core->close_requested.load()) co_return unexpected(nats_error(NatsError::ConnectionClosed));
    auto work = [core, subject = std::move(subject), payload = std::move(payload), reply = std::move(reply)] {
        const void* data = payload.empty() ? nullptr : payload.data();
        int size = static_cast<int>(payload.size());
        natsStatus s = reply.empty()
                           ? natsConnection_Publish(core->nc, subject.c_str(), data, size)
                           : natsConnection_PublishRequest(core->nc, subject.c_str(), reply.c_str(), data, size);
        return status_of(s);
    };
    co_return co_await run_on<Status>(core->calls, std::move(work));
}

asio::awaitable<Status> flush_owned(std::shared_ptr<ClientCore> core, std::chrono::milliseconds timeout) {
    auto channel = rt::oneshot<Status>();
    // Queued behind the publishes already handed over, then waited for on
    // the pool so that a long wait does not hold the call strand.
    auto start = [core, tx = std::move(channel.first), timeout]() mutable {
        asio::post(pool().get_executor(), [core = std::move(core), tx = std::move(tx), timeout]() mutable {
            auto result = status_of(natsConnection_FlushTimeout(core->nc, std::max<int64_t>(1, timeout.count())));
            deliver(std::move(tx), std::move(result), core);
        });
    };
    asio::post(core->calls, std::move(start));
    co_return co_await receive(std::move(channel.second));
}

asio::awaitable<Result<Message>> request_owned(std::shared_ptr<ClientCore> core, std::string subject,
                                               std::vector<std::uint8_t> payload,
                                               std::chrono::milliseconds timeout) {
    if (auto checked = check_subject(subject); !checked) co_return unexpected(std::move(checked).error());

    natsInbox* raw_inbox = nullptr;
    if (natsStatus s = natsInbox_Create(&raw_inbox); s != NATS_OK) co_return unexpected(last_error(s));
    std::string inbox(raw_inbox);
    natsInbox_Destroy(raw_inbox);

    auto sub = std::make_shared<SubscriptionCore>(core, inbox, 1);
    sub->auto_unsubscribe_after_one = true;
    sub->id = subscriptions().add(sub);

    auto work = [core, sub, subject = std::move(subject), payload = std::move(payload)] {
        if (auto opened = sub->open(); !opened) return opened;
        const void* data = payload.empty() ? nullptr : payload.data();
        return status_of(natsConnection_PublishRequest(core->nc, subject.c_str(), sub->subject.c_str(), data,
                                                       static_cast<int>(payload.size())));
    };
    auto sent = co_await run_on<Status>(core->calls, std::move(work));
    if (!sent) co_return unexpected(std::move(sent).error());

    auto outcome = co_await rt::select(sub->channel.recv(), rt::sleep(timeout));
    if (outcome.index() == 1) co_return unexpected(nats_error(NatsError::Timeout));
    auto reply = std::move(std::get<0>(outcome));
    // The inbox ended without an answer: its connection closed.
    if (!reply) co_return unexpected(nats_error(NatsError::ConnectionClosed));
    if (sub->no_responders.load()) co_return unexpected(nats_error(NatsError::NoResponders));
    co_return std::move(*reply);
}

asio::awaitable<Result<Subscription>> subscribe_owned(std::shared_ptr<ClientCore> core, std::string subject,
                                                      std::size_t capacity) {
    if (auto checked = check_subject(subject); !checked) co_return unexpected(std::move(checked).error());
    auto sub = std::make_shared<SubscriptionCore>(core, std::move(subject),
                                                  capacity ? capacity : core->options.subscription_capacity);
    sub->id = subscriptions().add(sub);
    auto work = [sub] { return sub->open(); };
    auto opened = co_await run_on<Status>(core->calls, std::move(work));
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return Subscription(std::move(sub));
}

asio::awaitable<Status> drain_owned(std::shared_ptr<ClientCore> core, std::chrono::milliseconds timeout) {
    core->close_requested.store(true);
    auto work = [core, timeout] {
        return status_of(natsConnection_DrainTimeout(core->nc, std::max<int64_t>(1, timeout.count())));
    };
    auto started = co_await run_on<Status>(core->calls, std::move(work));
    if (!started) co_return started;
    co_await core->wait_closed();
    co_return ok();
}

constexpr std::chrono::milliseconds kCloseWait{100};

asio::awaitable<void> close_owned(std::shared_ptr<ClientCore> core) {
    core->close_requested.store(true);
    // Queued behind the calls already handed over, then run on the pool so
    // that a close that takes long does not hold the call strand.
    auto start = [core] { asio::post(pool().get_executor(), [core] { natsConnection_Close(core->nc); }); };
    asio::post(core->calls, std::move(start));
    // cnats' close joins its reconnection thread, and an attempt whose SYNs go
    // unanswered holds that thread for the whole connect time-out. The caller
    // waits only briefly: after that the client ends its own side (nothing
    // more is delivered or sent) and cnats finishes on the pool.
    auto waited = core->wait_closed();
    auto outcome = co_await rt::select(std::move(waited), rt::sleep(kCloseWait));
    if (outcome.index() == 1) core->settle_closed();
}

std::vector<std::uint8_t> copy_bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> copy_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()),
            reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()};
}

}  // namespace

asio::awaitable<Result<Client>> Client::connect(ConnectOptions options) {
    if (options.servers.empty()) co_return unexpected(nats_error(NatsError::InvalidArgument, "no servers given"));
    for (const auto& server : options.servers) {
        auto parsed = parse_server_url(server);
        if (!parsed)
            co_return unexpected(std::move(parsed).error().context(std::string(error_text(NatsError::InvalidServerUrl))));
    }
    const auto* jwt = std::get_if<UserJwtAuth>(&options.auth);
    const auto* nkey = std::get_if<NKeyAuth>(&options.auth);
    if ((jwt && !jwt->sign) || (nkey && !nkey->sign))
        co_return unexpected(nats_error(NatsError::InvalidArgument, "authentication without a nonce signer"));

    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<ClientCore>(std::move(options), ex);
    core->id = clients().add(core);
    auto work = [core] { return core->open(); };
    auto opened = co_await run_on<Status>(core->calls, std::move(work));
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return Client(std::move(core));
}

asio::awaitable<Status> Client::publish(std::string_view subject, std::span<const std::uint8_t> payload,
                                        std::string_view reply) const {
    return publish_owned(core_, std::string(subject), copy_bytes(payload), std::string(reply));
}

asio::awaitable<Status> Client::publish(std::string_view subject, std::string_view payload,
                                        std::string_view reply) const {
    return publish_owned(core_, std::string(subject), copy_bytes(payload), std::string(reply));
}

asio::awaitable<Status> Client::flush(std::chrono::milliseconds timeout) const { return flush_owned(core_, timeout); }

asio::awaitable<Result<Message>> Client::request(std::string_view subject, std::span<const std::uint8_t> payload,
                                                 std::optional<std::chrono::milliseconds> timeout) const {
    return request_owned(core_, std::string(subject), copy_bytes(payload),
                         timeout.value_or(core_->options.request_timeout));
}

asio::awaitable<Result<Message>> Client::request(std::string_view subject, std::string_view payload,
                                                 std::optional<std::chrono::milliseconds> timeout) const {
    return request_owned(core_, std::string(subject), copy_bytes(payload),
                         timeout.value_or(core_->options.request_timeout));
}

asio::awaitable<Result<Subscription>> Client::subscribe(std::string_view subject, std::size_t capacity) const {
    return subscribe_owned(core_, std::string(subject), capacity);
}

asio::awaitable<Status> Client::drain(std::chrono::milliseconds timeout) const { return drain_owned(core_, timeout); }

asio::awaitable<void> Client::close() const { return close_owned(core_); }

bool Client::is_connected() const { return core_->state.load() == kConnected; }

bool Client::is_closed() const { return core_->state.load() == kClosed; }

Subscription::Subscription(std::shared_ptr<detail::SubscriptionCore> core) : core_(std::move(core)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

rt::Channel<Message>::RecvOp Subscription::next() const { return core_->channel.recv(); }

asio::awaitable<Status> Subscription::unsubscribe() {
    auto core = core_;
    auto work = [core] { return status_of(natsSubscription_Unsubscribe(core->sub)); };
    co_return co_await run_on<Status>(core->client->calls, std::move(work));
}

asio::awaitable<Status> Subscription::drain() {
    auto core = core_;
    auto work = [core] { return status_of(natsSubscription_Drain(core->sub)); };
    co_return co_await run_on<Status>(core->client->calls, std::move(work));
}

const std::string& Subscription::subject() const { return core_->subject; }

std::uint64_t Subscription::dropped() const { return core_->dropped.load(); }

}  // namespace torvex_base::nats
