#pragma once
// NATS client: awaitable publish, flush, request and subscriptions over cnats.
//
// cnats is a blocking library with threads of its own. Nothing here blocks the
// runtime: every cnats call that can take the connection's lock (which cnats
// holds while it reconnects) runs on a small private pool, in call order per
// connection, and the runtime task awaits the result. cnats callbacks run on
// cnats threads; they only copy what they were given and hand it over:
// connection events are posted, in cnats' order, to the executor that made
// the connection and handed to the event handler one at a time; messages go
// into the subscription's bounded channel. The two exceptions are the nonce signer and the reconnect delay
// rule, which cnats calls synchronously during a handshake or a reconnection:
// both must be quick and safe to call from any thread.
//
// Every wait here is cancellable like the runtime's own (the awaiting
// coroutine's cancellation slot; rt::select, abort): a cancelled wait ends at
// once and `co_await` throws operation_aborted. A publish or flush already
// handed to cnats is not taken back; only the wait for it ends.
//
// The runtime that made a connection must outlive every handle of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/secret.hpp"

namespace torvex_base::nats {

enum class NatsError {
    InvalidServerUrl,
    InvalidArgument,
    ConnectionFailed,
    AuthenticationFailed,
    Timeout,
    ConnectionClosed,
    Disconnected,
    PayloadTooLarge,
    NoResponders,
    Client,
};
std::string_view error_text(NatsError e);

// Errors of this module display as "kind: cause" ("NATS authentication
// failed: Authorization Violation"), or the kind alone when there is no
// cause; error.code<NatsError>() gives the kind.

// A NATS server address as the client accepts it:
// [nats:// | tls://][user[:password]@]host[:port], the host a name, an IPv4
// address or a bracketed IPv6 address, the port 1 to 65535 (default 4222).
struct ServerUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 4222;
};
// The error (code InvalidServerUrl) says what is wrong without repeating the
// address, which may carry credentials.
Result<ServerUrl> parse_server_url(std::string_view text);

struct Message {
    std::string subject;
    std::string reply;  // empty: the message has no reply subject
    std::vector<std::uint8_t> data;

    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

enum class EventKind {
    Connected,
    Disconnected,
    Reconnected,
    LameDuck,
    Closed,
    SlowConsumer,
    // An error the server reported on a live connection: a permissions
    // violation ("Permissions Violation for Publish to ...") or an
    // authentication refusal during a reconnection.
    ServerError,
    ClientError,
    // The client has stopped reconnecting and closes the connection. Always
    // followed by Closed.
    ReconnectBudgetExhausted,
};
std::string_view event_kind_name(EventKind kind);

struct Event {
    EventKind kind;
    std::string text;     // ServerError, ClientError: the error's text
    std::string subject;  // SlowConsumer: the subscription's subject
};

// Called on the connection's strand, one event at a time in the client's
// order. It must not wait.
using EventHandler = std::function<void(const Event&)>;

// Signs the nonce the server sent (the bytes of its text) and returns the raw
// Ed25519 signature. An error refuses that connection attempt; its text
// becomes the attempt's error.
using NonceSigner =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t> nonce)>;

// The option types below have constructors on purpose: GCC 12 destroys an
// aggregate temporary twice when it is part of a full-expression containing
// co_await, and these are likely to be written inline.

// A user JWT sent with the signed nonce (decentralised authentication).
struct UserJwtAuth {
    UserJwtAuth(Secret<std::string> jwt_, NonceSigner sign_) : jwt(std::move(jwt_)), sign(std::move(sign_)) {}
    Secret<std::string> jwt;
    NonceSigner sign;
};

// A bare NKey user: the public key ("U...") sent with the signed nonce.
struct NKeyAuth {
    NKeyAuth(std::string public_key_, NonceSigner sign_)
        : public_key(std::move(public_key_)), sign(std::move(sign_)) {}
    std::string public_key;
    NonceSigner sign;
};

using Auth = std::variant<std::monostate, UserJwtAuth, NKeyAuth>;

// Given the number of the reconnection attempt (1 for the first one after
// the connection was lost; with several servers, the number of passes over the
// list), the wait before it.
using ReconnectDelay = std::function<std::chrono::milliseconds(int attempt)>;

struct ConnectOptions {
    ConnectOptions() = default;

    std::vector<std::string> servers;
    std::string name;  // empty: none
    Auth auth;
    EventHandler on_event;
    // Per attempt: the TCP connect and the handshake until the server's PONG.
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds ping_interval{120000};
    // Reconnection attempts per server after a loss of the connection; a
    // negative number means no limit. When they are used up the client
    // reports ReconnectBudgetExhausted and closes.
    int max_reconnects = 60;
    // Empty: the client's own wait (2 s between passes).
    ReconnectDelay reconnect_delay;
    // The time-out of request() when it is given none.
    std::chrono::milliseconds request_timeout{10000};
    // Messages a subscription holds for its reader when subscribe() is given
    // no capacity.
    std::size_t subscription_capacity = 65536;
    // cnats' read and write buffer size in bytes; 0: the client's default.
    int io_buffer_size = 0;
};

namespace detail {
struct ClientCore;
struct SubscriptionCore;
}  // namespace detail

class Subscription;

// A handle of one connection; copies share it. The connection is closed when
// the last handle (and the last Subscription of it) is gone.
class Client {
public:
    // Connects to the servers in one pass over the list (the initial connect
    // is not retried). Events go to the calling coroutine's executor;
    // Connected is the first of them.
    static boost::asio::awaitable<Result<Client>> connect(ConnectOptions options);

    // Hands the message to the client's write buffer; while the client
    // reconnects it is kept for the new connection. Success does not mean the
    // server has it: flush() after it for that.
    boost::asio::awaitable<Status> publish(std::string_view subject,
                                           std::span<const std::uint8_t> payload,
                                           std::string_view reply = {}) const;
    boost::asio::awaitable<Status> publish(std::string_view subject, std::string_view payload,
                                           std::string_view reply = {}) const;

    // Sends a PING and waits for the server's PONG: once it succeeds the
    // server has processed everything published before it.
    boost::asio::awaitable<Status> flush(std::chrono::milliseconds timeout) const;

    // Publishes with a fresh inbox as the reply subject and waits for the
    // first answer. "No responders" from the server is NatsError::NoResponders.
    boost::asio::awaitable<Result<Message>> request(
        std::string_view subject, std::span<const std::uint8_t> payload,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    boost::asio::awaitable<Result<Message>> request(
        std::string_view subject, std::string_view payload,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // Subscribes to a subject (wildcards allowed). The subscription holds up
    // to `capacity` messages (0: ConnectOptions::subscription_capacity) that
    // its reader has not taken; a message arriving when it is full is
    // dropped (the newest goes, the held ones stay), counted, and reported as
    // one SlowConsumer event per run of drops.
    boost::asio::awaitable<Result<Subscription>> subscribe(std::string_view subject,
                                                           std::size_t capacity = 0) const;

    // Unsubscribes everything, delivers what is in flight, flushes and
    // closes (when the time-out passes at the latest); waits until closed.
    boost::asio::awaitable<Status> drain(std::chrono::milliseconds timeout) const;

    // Closes the connection (cnats flushes what is buffered, briefly) and
    // waits until it is closed. Subscriptions end; no ReconnectBudgetExhausted.
    boost::asio::awaitable<void> close() const;

    bool is_connected() const;
    bool is_closed() const;

private:
    explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ClientCore> core_;
};

// Messages of one subject, in arrival order. Dropping it unsubscribes.
class Subscription {
public:
    // Made by Client::subscribe.
    explicit Subscription(std::shared_ptr<detail::SubscriptionCore> core);
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    // Waits for the next message: a runtime wait (co_await it or give it to
    // rt::select; cancelled, it takes nothing). ChannelError::Closed once the
    // subscription has ended (unsubscribed, drained, or its connection
    // closed) and every message before the end has been taken.
    rt::Channel<Message>::RecvOp next() const;

    // Ends the subscription at once; messages already held are still read.
    boost::asio::awaitable<Status> unsubscribe();
    // Stops the server's deliveries, lets those in flight arrive, then ends.
    boost::asio::awaitable<Status> drain();

    const std::string& subject() const;
    // Messages dropped because the subscription was full.
    std::uint64_t dropped() const;

private:
    std::shared_ptr<detail::SubscriptionCore> core_;
};

}  // namespace torvex_base::nats
