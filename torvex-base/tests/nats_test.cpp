// The NATS client against a real nats-server on a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/http.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt_select.hpp"
#include "torvex_base/rt_time.hpp"
#include "torvex_fakes/test_ca.hpp"
#include "torvex_fakes/tls_hello_recorder.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

// GCC 12 takes the frame of a lambda coroutine for a mismatched new/delete
// pair (a known false positive of its coroutine lowering).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace tb = torvex_base;
namespace nats = torvex_base::nats;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;
using nats::EventKind;
using nats::NatsError;
using torvex_testenv::NatsConfig;
using torvex_testenv::NatsServer;
using torvex_testenv::NatsUser;

// Fatal checks inside a coroutine body (ASSERT_* would `return`).
#define CO_ASSERT(cond)                                \
    do {                                               \
        if (!(cond)) {                                 \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                 \
        }                                              \
    } while (0)
#define CO_ASSERT_OK(expr)                                                     \
    do {                                                                       \
        auto&& co_assert_result_ = (expr);                                     \
        if (!co_assert_result_) {                                              \
            ADD_FAILURE() << #expr ": " << describe(co_assert_result_.error());  \
            co_return;                                                         \
        }                                                                      \
    } while (0)

namespace {

std::string describe(const tb::Error& e) { return e.to_string(); }
std::string describe(rt::ChannelError e) { return std::string(rt::error_text(e)); }

// --- NKeys and JWTs as nats-server reads them -------------------------------

struct TestKey {
    std::shared_ptr<tb::NKeyPair> pair;
    std::string public_key;

    static TestKey make(tb::NKeyType type) {
        auto pair = std::make_shared<tb::NKeyPair>(tb::NKeyPair::generate(type).value());
        return {pair, pair->public_key()};
    }

    nats::NonceSigner signer(std::shared_ptr<std::vector<std::string>> nonces = nullptr) const {
        return [pair = pair, nonces](std::span<const std::uint8_t> nonce) -> tb::Result<std::vector<std::uint8_t>> {
            if (nonces) nonces->push_back(tb::bytes_to_string(nonce));
            auto sig = pair->sign(nonce);
            if (!sig) return tb::unexpected(sig.error());
            return std::vector<std::uint8_t>(sig->begin(), sig->end());
        };
    }
};

std::string base64url_text(const std::string& text) { return tb::encode_base64url(tb::as_bytes(text)); }

std::string make_jwt(const TestKey& issuer, const std::string& subject, const std::string& name,
                     nlohmann::json nats_claims) {
    nlohmann::json header = {{"typ", "JWT"}, {"alg", "ed25519-nkey"}};
    nlohmann::json claims = {{"iat", std::time(nullptr)},
                             {"iss", issuer.public_key},
                             {"name", name},
                             {"sub", subject},
                             {"nats", std::move(nats_claims)}};
    auto digest = tb::sha256(tb::as_bytes(claims.dump())).value();
    claims["jti"] = tb::encode_base32(digest, tb::Padding::Unpadded);
    auto input = base64url_text(header.dump()) + "." + base64url_text(claims.dump());
    auto sig = issuer.pair->sign(tb::as_bytes(input)).value();
    return input + "." + tb::encode_base64url(sig);
}

// An operator with one account and one user, the account preloaded into a
// memory resolver: the decentralised login the platform's brokers use.
struct Decentralised {
    TestKey operator_key = TestKey::make(tb::NKeyType::Operator);
    TestKey account_key = TestKey::make(tb::NKeyType::Account);
    TestKey user_key = TestKey::make(tb::NKeyType::User);
    std::string user_jwt;
    NatsConfig config;

    Decentralised() {
        auto operator_jwt = make_jwt(operator_key, operator_key.public_key, "op", {{"type", "operator"}, {"version", 2}});
        auto account_jwt = make_jwt(operator_key, account_key.public_key, "acc",
                                    {{"type", "account"},
                                     {"version", 2},
                                     {"limits",
                                      {{"subs", -1}, {"data", -1}, {"payload", -1}, {"imports", -1},
                                       {"exports", -1}, {"wildcards", true}, {"conn", -1}, {"leaf", -1}}}});
        user_jwt = make_jwt(account_key, user_key.public_key, "machine",
                            {{"type", "user"}, {"version", 2}, {"subs", -1}, {"data", -1}, {"payload", -1}});
        config.extra("operator: \"" + operator_jwt + "\"\nresolver: MEMORY\nresolver_preload: {\n  \"" +
                     account_key.public_key + "\": \"" + account_jwt + "\"\n}");
    }
};

// --- Running coroutines and watching events ----------------------------------

class EventLog {
public:
    nats::EventHandler handler() {
        return [self = state_](const nats::Event& e) {
            std::lock_guard lock(self->mu);
            self->events.push_back(e);
        };
    }
    std::vector<nats::Event> events() const {
        std::lock_guard lock(state_->mu);
        return state_->events;
    }
    std::vector<EventKind> kinds() const {
        std::vector<EventKind> out;
        for (const auto& e : events()) out.push_back(e.kind);
        return out;
    }
    std::size_t count(EventKind kind) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.kind == kind;
        return n;
    }

private:
    struct State {
        std::mutex mu;
        std::vector<nats::Event> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls until `done` holds or `limit` passes; generous limits, a passing wait
// costs nothing.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await pause_for(10ms);
    }
    co_return true;
}

void run(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(100ms);
    }
    ASSERT_TRUE(done) << "the test body did not finish";
    // Other threads may still hold work of the runtime (a completion being
    // handed over): let it run out before the io_context goes.
    io.restart();
    io.run_for(30s);
    if (failure) std::rethrow_exception(failure);
}

// Runs `op` with a cancellation slot and cancels it after `delay`. Gives how
// the wait ended (the exception it threw, if any) and how long it took.
struct Cancelled {
    bool aborted = false;
    bool returned = false;
    std::chrono::milliseconds took{};
};

template <class T>
asio::awaitable<Cancelled> cancel_after(asio::awaitable<T> op, std::chrono::milliseconds delay) {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    Cancelled out;
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    auto finished = [&](std::exception_ptr e, T) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& error) {
                out.aborted = error.code() == asio::error::operation_aborted;
            } catch (...) {
            }
        } else {
            out.returned = true;
        }
        done = true;
    };
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal.slot(), finished));
    co_await pause_for(delay);
    signal.emit(asio::cancellation_type::terminal);
    co_await eventually([&] { return done; }, 30s);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    co_return out;
}

asio::awaitable<tb::Result<nats::Message, rt::ChannelError>> next_of(const nats::Subscription& sub) {
    co_return co_await sub.next();
}

// SIGSTOP takes effect asynchronously: wait until the kernel shows the
// process stopped, so nothing it had in hand gets answered afterwards.
void freeze(pid_t pid) {
    ::kill(pid, SIGSTOP);
    auto stat_path = "/proc/" + std::to_string(pid) + "/stat";
    torvex_testenv::wait_until(
        [&] {
            std::ifstream in(stat_path);
            std::string line;
            std::getline(in, line);
            auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
        },
        10s);
}

void thaw(pid_t pid) { ::kill(pid, SIGCONT); }

nats::ConnectOptions options_for(const NatsServer& server, EventLog* log = nullptr) {
    nats::ConnectOptions o;
    o.servers = {server.url()};
    o.connect_timeout = 5s;
    if (log) o.on_event = log->handler();
    return o;
}

// --- Server addresses ---------------------------------------------------------

TEST(NatsServerUrl, AcceptsTheClientsForms) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"nats://127.0.0.1:4222", "nats", "127.0.0.1", 4222},
        {"127.0.0.1", "nats", "127.0.0.1", 4222},
        {"TLS://broker.example:7422", "tls", "broker.example", 7422},
        {"nats://[::1]:5000", "nats", "::1", 5000},
        {"[fe80::1]", "nats", "fe80::1", 4222},
        {"nats://user:pa55@broker-1.example:65535/", "nats", "broker-1.example", 65535},
    };
    for (const auto& c : cases) {
        auto url = nats::parse_server_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().to_string();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(NatsServerUrl, RefusesOthersWithoutEchoingCredentials) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "empty address"},
        {"http://broker:4222", "unsupported scheme `http`"},
        // Credentials before a "://" are no scheme to name.
        {"u:s3cret@bad://broker", "unsupported scheme"},
        {"nats://", "missing host"},
        {"nats://user:s3cret@:4222", "missing host"},
        {"nats://broker:0", "invalid port `0`"},
        {"broker:65536", "invalid port `65536`"},
        {"broker:", "invalid port ``"},
        {"broker:42a", "invalid port `42a`"},
        {"::1:4222", "an IPv6 address must be in brackets"},
        {"[::1", "unterminated IPv6 address"},
        {"[::1]x", "unexpected text after the IPv6 address"},
        {"[zz]:1", "invalid IPv6 address"},
        {"nats://broker:4222/path", "unexpected path, query or fragment"},
        {"bro ker", "the address contains white space or control characters"},
        {"bro$ker", "invalid character in host"},
    };
    for (const auto& c : cases) {
        auto url = nats::parse_server_url(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_TRUE(url.error().is(NatsError::InvalidServerUrl)) << c.text;
        EXPECT_EQ(url.error().to_string(), c.error) << c.text;
        EXPECT_EQ(url.error().to_string().find("s3cret"), std::string::npos);
    }
}

TEST(NatsConnect, RefusesABadServerListBeforeConnecting) {
    run([]() -> asio::awaitable<void> {
        nats::ConnectOptions none;
        auto empty = co_await nats::Client::connect(none);
        CO_ASSERT(!empty);
        EXPECT_TRUE(empty.error().is(NatsError::InvalidArgument));

        nats::ConnectOptions bad;
        bad.servers = {"nats://127.0.0.1:4222", "nats://127.0.0.1:99999"};
        auto refused = co_await nats::Client::connect(bad);
        CO_ASSERT(!refused);
        EXPECT_TRUE(refused.error().is(NatsError::InvalidServerUrl));
        EXPECT_EQ(refused.error().to_string(), "invalid NATS server URL: invalid port `99999`");
    });
}

TEST(NatsConnect, NoServerListeningIsAConnectionFailure) {
    // A port that was free a moment ago: nothing listens there.
    NatsServer server;
    auto url = server.url();
    server.stop();
    run([&]() -> asio::awaitable<void> {
        nats::ConnectOptions o;
        o.servers = {url};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT(!client);
        EXPECT_TRUE(client.error().is(NatsError::ConnectionFailed)) << client.error().to_string();
    });
}

// --- Authentication -----------------------------------------------------------

TEST(NatsAuth, UserJwtWithSignedNonceLogsIn) {
    Decentralised d;
    NatsServer server(d.config);
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto nonces = std::make_shared<std::vector<std::string>>();
        auto o = options_for(server, &log);
        o.auth = nats::UserJwtAuth{tb::Secret<std::string>(d.user_jwt), d.user_key.signer(nonces)};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        EXPECT_TRUE(client->is_connected());
        // The server's nonce was signed for this handshake (twice or more
        // only when a signature could not be sent, each time a fresh nonce).
        CO_ASSERT(!nonces->empty());
        EXPECT_FALSE(nonces->back().empty());
        EXPECT_EQ(std::set<std::string>(nonces->begin(), nonces->end()).size(), nonces->size());

        // The login is a working connection.
        auto sub = co_await client->subscribe("machine.echo");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await client->publish("machine.echo", "hello"));
        auto msg = co_await sub->next();
        CO_ASSERT_OK(msg);
        EXPECT_EQ(msg->text(), "hello");
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Connected) == 1; }));
        EXPECT_EQ(log.kinds().front(), EventKind::Connected);
    });
}

// The C client drops a signature whose first byte is zero, which about one
// login in 256 meets; such an attempt is retried with a fresh nonce.
TEST(NatsAuth, ASignatureStartingWithZeroIsRetriedWithAFreshNonce) {
    auto user = TestKey::make(tb::NKeyType::User);
    NatsServer server(NatsConfig().user(NatsUser::with_nkey(user.public_key)));
    run([&]() -> asio::awaitable<void> {
        auto nonces = std::make_shared<std::vector<std::string>>();
        auto real = user.signer(nonces);
        auto o = options_for(server);
        o.auth = nats::NKeyAuth{user.public_key, [real, nonces](std::span<const std::uint8_t> nonce)
                                                     -> tb::Result<std::vector<std::uint8_t>> {
            auto sig = real(nonce);
            // The first two nonces get a signature that starts with zero.
            if (sig && nonces->size() <= 2) sig->front() = 0;
            return sig;
        }};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        CO_ASSERT_OK(co_await client->flush(10s));
        // A third signature may start with zero of itself.
        EXPECT_GE(nonces->size(), 3u);
        EXPECT_EQ(std::set<std::string>(nonces->begin(), nonces->end()).size(), nonces->size());
    });
}

TEST(NatsAuth, UserJwtWithAnotherKeysSignatureIsRefused) {
    Decentralised d;
    NatsServer server(d.config);
    auto stranger = TestKey::make(tb::NKeyType::User);
    run([&]() -> asio::awaitable<void> {
        auto o = options_for(server);
        o.auth = nats::UserJwtAuth{tb::Secret<std::string>(d.user_jwt), stranger.signer()};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT(!client);
        EXPECT_TRUE(client.error().is(NatsError::AuthenticationFailed)) << client.error().to_string();
        // The JWT is a secret: it appears in no error text.
        EXPECT_EQ(client.error().to_string().find(d.user_jwt.substr(0, 40)), std::string::npos);
    });
}

TEST(NatsAuth, SignerFailureRefusesTheAttemptWithItsText) {
    Decentralised d;
    NatsServer server(d.config);
    run([&]() -> asio::awaitable<void> {
        auto o = options_for(server);
        // The machine's key pair without its seed cannot sign.
        TestKey seedless{std::make_shared<tb::NKeyPair>(tb::NKeyPair::from_public_key(d.user_key.public_key).value()),
                         d.user_key.public_key};
        o.auth = nats::UserJwtAuth{tb::Secret<std::string>(d.user_jwt), seedless.signer()};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT(!client);
        EXPECT_TRUE(client.error().is(NatsError::AuthenticationFailed));
        EXPECT_EQ(client.error().to_string(), "NATS authentication failed: the NKey key pair holds no seed");
    });
}

TEST(NatsAuth, NKeyUserLogsInAndAWrongKeyIsRefused) {
    auto user = TestKey::make(tb::NKeyType::User);
    NatsServer server(NatsConfig().user(NatsUser::with_nkey(user.public_key)));
    run([&]() -> asio::awaitable<void> {
        auto o = options_for(server);
        o.auth = nats::NKeyAuth{user.public_key, user.signer()};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        CO_ASSERT_OK(co_await client->flush(10s));

        auto other = TestKey::make(tb::NKeyType::User);
        o.auth = nats::NKeyAuth{user.public_key, other.signer()};
        auto refused = co_await nats::Client::connect(o);
        CO_ASSERT(!refused);
        EXPECT_TRUE(refused.error().is(NatsError::AuthenticationFailed)) << refused.error().to_string();
    });
}

TEST(NatsEvents, PublishOutsideThePermissionsIsReportedAsServerError) {
    auto user = TestKey::make(tb::NKeyType::User);
    torvex_testenv::NatsPermissions permissions;
    permissions.publish_allow = {"allowed.>"};
    NatsServer server(NatsConfig().user(NatsUser::with_nkey(user.public_key, permissions)));
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto o = options_for(server, &log);
        o.auth = nats::NKeyAuth{user.public_key, user.signer()};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);

        // cnats accepts the publish; the server answers with -ERR.
        CO_ASSERT_OK(co_await client->publish("forbidden.subject", "x"));
        CO_ASSERT_OK(co_await client->flush(10s));
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::ServerError) == 1; }));
        std::string text;
        for (const auto& e : log.events()) {
            if (e.kind == EventKind::ServerError) text = e.text;
        }
        EXPECT_NE(text.find("Permissions Violation for Publish to"), std::string::npos) << text;
        EXPECT_NE(text.find("forbidden.subject"), std::string::npos) << text;

        // The violation does not end the connection.
        auto sub = co_await client->subscribe("allowed.x");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await client->publish("allowed.x", "fine"));
        auto msg = co_await sub->next();
        CO_ASSERT_OK(msg);
        EXPECT_EQ(msg->text(), "fine");
        EXPECT_TRUE(client->is_connected());
        EXPECT_EQ(log.count(EventKind::Disconnected), 0u);
    });
}

// --- Publish, flush, subscribe, request --------------------------------------

TEST(NatsMessaging, FlushWaitsForTheServersPong) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        CO_ASSERT_OK(co_await client->flush(10s));

        // A stopped server answers nothing: the flush waits out its time-out.
        freeze(server.pid());
        auto start = std::chrono::steady_clock::now();
        auto stalled = co_await client->flush(300ms);
        auto took = std::chrono::steady_clock::now() - start;
        thaw(server.pid());
        CO_ASSERT(!stalled);
        EXPECT_TRUE(stalled.error().is(NatsError::Timeout)) << stalled.error().to_string();
        EXPECT_GE(took, 250ms);

        // Resumed, it answers again.
        CO_ASSERT_OK(co_await client->flush(10s));
    });
}

TEST(NatsMessaging, SubscribersSeeMessagesInOrderWithReplySubjects) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto a = co_await nats::Client::connect(options_for(server));
        auto b = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(b);
        auto sub = co_await a->subscribe("session.*.msg.c1");
        CO_ASSERT_OK(sub);
        EXPECT_EQ(sub->subject(), "session.*.msg.c1");
        CO_ASSERT_OK(co_await a->flush(10s));

        const std::vector<std::uint8_t> binary{0x00, 0xff, 0x10, 0x00};
        CO_ASSERT_OK(co_await b->publish("session.s1.msg.c1", binary, "reply.here"));
        for (int i = 0; i < 50; ++i) CO_ASSERT_OK(co_await b->publish("session.s2.msg.c1", std::to_string(i)));
        CO_ASSERT_OK(co_await b->publish("session.s3.other.c1", "not for us"));
        CO_ASSERT_OK(co_await b->publish("session.s4.msg.c1", ""));
        CO_ASSERT_OK(co_await b->flush(10s));

        auto first = co_await sub->next();
        CO_ASSERT_OK(first);
        EXPECT_EQ(first->subject, "session.s1.msg.c1");
        EXPECT_EQ(first->reply, "reply.here");
        EXPECT_EQ(first->data, binary);
        for (int i = 0; i < 50; ++i) {
            auto m = co_await sub->next();
            CO_ASSERT_OK(m);
            EXPECT_EQ(m->text(), std::to_string(i));
            EXPECT_TRUE(m->reply.empty());
        }
        auto empty = co_await sub->next();
        CO_ASSERT_OK(empty);
        EXPECT_EQ(empty->subject, "session.s4.msg.c1");
        EXPECT_TRUE(empty->data.empty());
    });
}

TEST(NatsMessaging, RequestGetsTheResponderReply) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto host = co_await nats::Client::connect(options_for(server));
        auto caller = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(host);
        CO_ASSERT_OK(caller);
        auto requests = co_await host->subscribe("request.c1.i1");
        CO_ASSERT_OK(requests);
        CO_ASSERT_OK(co_await host->flush(10s));

        // The responder answers two requests on their reply subjects.
        bool responder_done = false;
        auto responder = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                auto m = co_await requests->next();
                if (!m) break;
                std::string answer = "re:" + std::string(m->text());
                (void)co_await host->publish(m->reply, answer);
            }
            responder_done = true;
        };
        asio::co_spawn(co_await asio::this_coro::executor, responder(), asio::detached);

        auto reply = co_await caller->request("request.c1.i1", "ping", 10s);
        CO_ASSERT_OK(reply);
        EXPECT_EQ(reply->text(), "re:ping");
        auto second = co_await caller->request("request.c1.i1", "again", 10s);
        CO_ASSERT_OK(second);
        EXPECT_EQ(second->text(), "re:again");
        CO_ASSERT(co_await eventually([&] { return responder_done; }));
    });
}

TEST(NatsMessaging, RequestWithoutAnswerTimesOutAndWithoutRespondersSaysSo) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto host = co_await nats::Client::connect(options_for(server));
        auto caller = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(host);
        CO_ASSERT_OK(caller);
        // A subscriber that never answers.
        auto silent = co_await host->subscribe("request.silent");
        CO_ASSERT_OK(silent);
        CO_ASSERT_OK(co_await host->flush(10s));

        auto start = std::chrono::steady_clock::now();
        auto timed_out = co_await caller->request("request.silent", "x", 400ms);
        auto took = std::chrono::steady_clock::now() - start;
        CO_ASSERT(!timed_out);
        EXPECT_TRUE(timed_out.error().is(NatsError::Timeout)) << timed_out.error().to_string();
        EXPECT_GE(took, 350ms);
        EXPECT_LT(took, 5s);

        auto nobody = co_await caller->request("request.nobody", "x", 10s);
        CO_ASSERT(!nobody);
        EXPECT_TRUE(nobody.error().is(NatsError::NoResponders)) << nobody.error().to_string();
    });
}

TEST(NatsMessaging, PayloadOverTheServersMaximumIsRefusedByTheClient) {
    NatsServer server(NatsConfig().extra("max_payload: 1024"));
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        CO_ASSERT_OK(co_await client->publish("big", std::string(1024, 'a')));
        auto refused = co_await client->publish("big", std::string(1025, 'a'));
        CO_ASSERT(!refused);
        EXPECT_TRUE(refused.error().is(NatsError::PayloadTooLarge)) << refused.error().to_string();
        CO_ASSERT_OK(co_await client->flush(10s));
    });
}

TEST(NatsMessaging, AFullSubscriptionDropsAndReportsOneSlowConsumerPerRun) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto reader = co_await nats::Client::connect(options_for(server, &log));
        auto writer = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(reader);
        CO_ASSERT_OK(writer);
        auto sub = co_await reader->subscribe("burst", 2);
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await reader->flush(10s));

        for (int i = 0; i < 10; ++i) CO_ASSERT_OK(co_await writer->publish("burst", std::to_string(i)));
        CO_ASSERT_OK(co_await writer->flush(10s));
        CO_ASSERT(co_await eventually([&] { return sub->dropped() == 8; }));
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::SlowConsumer) == 1; }));
        for (const auto& e : log.events()) {
            if (e.kind == EventKind::SlowConsumer) {
                EXPECT_EQ(e.subject, "burst");
            }
        }

        // The oldest messages were kept.
        for (const char* expected : {"0", "1"}) {
            auto m = co_await sub->next();
            CO_ASSERT_OK(m);
            EXPECT_EQ(m->text(), expected);
        }
        // With room again, messages flow; a second overflow is a second report.
        for (int i = 10; i < 15; ++i) CO_ASSERT_OK(co_await writer->publish("burst", std::to_string(i)));
        CO_ASSERT_OK(co_await writer->flush(10s));
        CO_ASSERT(co_await eventually([&] { return sub->dropped() == 11; }));
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::SlowConsumer) == 2; }));
        auto m = co_await sub->next();
        CO_ASSERT_OK(m);
        EXPECT_EQ(m->text(), "10");
    });
}

TEST(NatsMessaging, UnsubscribeAndDrainEndTheStreamAfterWhatArrived) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("u");
        auto drained = co_await client->subscribe("d");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(drained);
        CO_ASSERT_OK(co_await client->publish("u", "1"));
        CO_ASSERT_OK(co_await client->publish("d", "1"));
        CO_ASSERT_OK(co_await client->publish("d", "2"));
        CO_ASSERT_OK(co_await client->flush(10s));
        // Wait until the message is in the subscription, then unsubscribe.
        auto first = co_await sub->next();
        CO_ASSERT_OK(first);
        CO_ASSERT_OK(co_await sub->unsubscribe());
        CO_ASSERT_OK(co_await client->publish("u", "after"));
        CO_ASSERT_OK(co_await client->flush(10s));
        for (int i = 0; i < 2; ++i) {
            auto end = co_await sub->next();
            CO_ASSERT(!end);
            EXPECT_EQ(end.error(), rt::ChannelError::Closed);
        }

        CO_ASSERT_OK(co_await drained->drain());
        for (const char* expected : {"1", "2"}) {
            auto m = co_await drained->next();
            CO_ASSERT_OK(m);
            EXPECT_EQ(m->text(), expected);
        }
        auto end = co_await drained->next();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error(), rt::ChannelError::Closed);
    });
}

// --- Connection life ----------------------------------------------------------

TEST(NatsConnection, ServerRestartShowsDisconnectedThenReconnected) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto attempts = std::make_shared<std::vector<int>>();
        auto attempts_mu = std::make_shared<std::mutex>();
        auto o = options_for(server, &log);
        o.max_reconnects = -1;
        o.reconnect_delay = [attempts, attempts_mu](int attempt) {
            std::lock_guard lock(*attempts_mu);
            attempts->push_back(attempt);
            return attempt < 2 ? 0ms : 100ms;
        };
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("after.restart");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await client->flush(10s));

        server.stop();
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Disconnected) == 1; }));
        EXPECT_FALSE(client->is_connected());
        // Let a few attempts fail before the server is back.
        CO_ASSERT(co_await eventually([&] {
            std::lock_guard lock(*attempts_mu);
            return attempts->size() >= 3;
        }));
        server.restart();
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Reconnected) == 1; }));
        EXPECT_TRUE(client->is_connected());
        auto kinds = log.kinds();
        std::vector<EventKind> expected{EventKind::Connected, EventKind::Disconnected, EventKind::Reconnected};
        EXPECT_EQ(kinds, expected);
        {
            std::lock_guard lock(*attempts_mu);
            for (std::size_t i = 0; i < attempts->size(); ++i) EXPECT_EQ((*attempts)[i], static_cast<int>(i) + 1);
        }

        // The subscription was renewed on the new connection.
        CO_ASSERT_OK(co_await client->publish("after.restart", "back"));
        auto m = co_await sub->next();
        CO_ASSERT_OK(m);
        EXPECT_EQ(m->text(), "back");
    });
}

TEST(NatsConnection, UsedUpReconnectBudgetEndsInClosed) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto o = options_for(server, &log);
        o.max_reconnects = 2;
        o.reconnect_delay = [](int) { return 50ms; };
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("commands");
        CO_ASSERT_OK(sub);

        server.stop();
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Closed) == 1; }));
        std::vector<EventKind> expected{EventKind::Connected, EventKind::Disconnected,
                                        EventKind::ReconnectBudgetExhausted, EventKind::Closed};
        EXPECT_EQ(log.kinds(), expected);
        EXPECT_TRUE(client->is_closed());

        // The message stream ends, and the connection refuses work.
        auto end = co_await sub->next();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error(), rt::ChannelError::Closed);
        auto refused = co_await client->publish("x", "y");
        CO_ASSERT(!refused);
        EXPECT_TRUE(refused.error().is(NatsError::ConnectionClosed)) << refused.error().to_string();
    });
}

TEST(NatsConnection, LameDuckModeIsReported) {
    NatsServer server(NatsConfig().extra("lame_duck_duration: \"30s\"\nlame_duck_grace_period: \"10s\""));
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto client = co_await nats::Client::connect(options_for(server, &log));
        CO_ASSERT_OK(client);
        ::kill(server.pid(), SIGUSR2);
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::LameDuck) == 1; }));
        // A server in lame duck mode takes its time over SIGTERM.
        ::kill(server.pid(), SIGKILL);
    });
}

TEST(NatsConnection, CloseEndsSubscriptionsWithoutABudgetReport) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto client = co_await nats::Client::connect(options_for(server, &log));
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("x");
        CO_ASSERT_OK(sub);
        co_await client->close();
        EXPECT_TRUE(client->is_closed());
        auto end = co_await sub->next();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error(), rt::ChannelError::Closed);
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Closed) == 1; }));
        EXPECT_EQ(log.count(EventKind::ReconnectBudgetExhausted), 0u);
        EXPECT_EQ(log.count(EventKind::ClientError), 0u);
    });
}

// Closing returns at once whatever the connection is doing: connected,
// waiting between reconnection attempts to a server that has gone, or
// already closed.
TEST(NatsConnection, CloseReturnsPromptlyInEveryState) {
    // Well under the shortest wait a close must not sit out (1.7 s are left of
    // the 2 s reconnect wait when it is asked); on two busy cores a prompt
    // close took 211 ms.
    constexpr auto kPromptly = 1s;
    auto close_time = [](const nats::Client& client) -> asio::awaitable<std::chrono::milliseconds> {
        const auto start = std::chrono::steady_clock::now();
        co_await client.close();
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto connected = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(connected);
        EXPECT_LT(co_await close_time(*connected), kPromptly) << "connected";
        EXPECT_LT(co_await close_time(*connected), kPromptly) << "already closed";

        // The client's own reconnect wait (2 s), and one of the caller's.
        for (bool custom_delay : {false, true}) {
            SCOPED_TRACE(custom_delay ? "custom reconnect delay" : "default reconnect delay");
            server.restart();
            EventLog log;
            auto o = options_for(server, &log);
            if (custom_delay) o.reconnect_delay = [](int) { return 5s; };
            auto client = co_await nats::Client::connect(o);
            CO_ASSERT_OK(client);
            server.stop();
            CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Disconnected) == 1; }));
            // Well inside the wait before the next attempt.
            co_await pause_for(300ms);
            EXPECT_LT(co_await close_time(*client), kPromptly);
            EXPECT_TRUE(client->is_closed());
            EXPECT_EQ(log.count(EventKind::ReconnectBudgetExhausted), 0u);
        }

        // A server that is there but answers nothing: the reconnection
        // attempt sits in its handshake.
        server.restart();
        EventLog log;
        auto o = options_for(server, &log);
        o.ping_interval = 200ms;
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        freeze(server.pid());
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Disconnected) == 1; }));
        co_await pause_for(300ms);
        EXPECT_LT(co_await close_time(*client), kPromptly) << "frozen server";
        thaw(server.pid());
    });
}

// A listener on the server's port whose accept queue is full: the kernel drops
// the client's SYNs, so a reconnection attempt sits in its TCP connect for the
// whole connect time-out.
class SilentListener {
public:
    explicit SilentListener(std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0)
            throw std::runtime_error("cannot listen on the stopped server's port");
        // Fill the accept queue; nothing is ever accepted.
        for (int i = 0; i < 2; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(s);
        }
    }
    ~SilentListener() {
        for (int s : fillers_) ::close(s);
        ::close(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
};

TEST(NatsConnection, CloseReturnsPromptlyWhileAReconnectionSitsInItsTcpConnect) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto o = options_for(server, &log);
        o.reconnect_delay = [](int) { return 50ms; };
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("x");
        CO_ASSERT_OK(sub);
        server.stop();
        SilentListener silent(server.port());
        CO_ASSERT(co_await eventually([&] { return log.count(EventKind::Disconnected) == 1; }));
        // Past the delay: the attempt is waiting for a SYN-ACK that never comes.
        co_await pause_for(500ms);
        const auto start = std::chrono::steady_clock::now();
        co_await client->close();
        // The attempt would sit up to its 5 s connect timeout; a second is
        // prompt, and leaves room for a machine busy with other tests.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(client->is_closed());
        EXPECT_TRUE(co_await eventually([&] { return log.count(EventKind::Closed) == 1; }));
        // Nothing is left waiting on the closed client.
        auto end = co_await sub->next();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error(), rt::ChannelError::Closed);
        auto published = co_await client->publish("x", "late");
        EXPECT_FALSE(published);
    });
}

TEST(NatsConnection, DrainDeliversInFlightMessagesThenCloses) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        EventLog log;
        auto client = co_await nats::Client::connect(options_for(server, &log));
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("x");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await client->publish("x", "in flight"));
        CO_ASSERT_OK(co_await client->drain(10s));
        EXPECT_TRUE(client->is_closed());
        auto m = co_await sub->next();
        CO_ASSERT_OK(m);
        EXPECT_EQ(m->text(), "in flight");
        auto end = co_await sub->next();
        CO_ASSERT(!end);
        EXPECT_EQ(end.error(), rt::ChannelError::Closed);
        EXPECT_EQ(log.count(EventKind::ReconnectBudgetExhausted), 0u);
    });
}

// --- Cancellation -------------------------------------------------------------

TEST(NatsCancellation, PendingRequestAndReceiveEndPromptly) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        auto silent = co_await client->subscribe("request.silent");
        CO_ASSERT_OK(silent);
        CO_ASSERT_OK(co_await client->flush(10s));

        auto request = co_await cancel_after(client->request("request.silent", "x", 30s), 100ms);
        EXPECT_TRUE(request.aborted);
        EXPECT_LT(request.took, 5s);

        auto sub = co_await client->subscribe("never");
        CO_ASSERT_OK(sub);
        auto receive = co_await cancel_after(next_of(*sub), 100ms);
        EXPECT_TRUE(receive.aborted);
        EXPECT_LT(receive.took, 5s);

        // Both the connection and the subscription still work afterwards.
        CO_ASSERT_OK(co_await client->publish("never", "now"));
        auto later = co_await sub->next();
        CO_ASSERT_OK(later);
        EXPECT_EQ(later->text(), "now");
    });
}

TEST(NatsCancellation, ReceiveLosingASelectTakesNoMessage) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("commands");
        CO_ASSERT_OK(sub);
        for (int round = 0; round < 20; ++round) {
            auto idle = co_await rt::select(sub->next(), rt::sleep(5ms));
            EXPECT_EQ(idle.index(), 1u);
            CO_ASSERT_OK(co_await client->publish("commands", std::to_string(round)));
            auto r = co_await rt::select(sub->next(), rt::sleep(20s));
            CO_ASSERT(r.index() == 0);
            auto& m = std::get<0>(r);
            CO_ASSERT_OK(m);
            EXPECT_EQ(m->text(), std::to_string(round));
        }
    });
}

TEST(NatsCancellation, FlushToAStoppedServerEndsPromptly) {
    NatsServer server;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await nats::Client::connect(options_for(server));
        CO_ASSERT_OK(client);
        freeze(server.pid());
        auto flush = co_await cancel_after(client->flush(30s), 100ms);
        thaw(server.pid());
        EXPECT_TRUE(flush.aborted);
        EXPECT_LT(flush.took, 5s);
    });
}

// --- TLS -----------------------------------------------------------------------

// A NATS server's INFO line asking for TLS, before the handshake.
std::string tls_info_line(std::uint16_t port) {
    return "INFO {\"server_id\":\"hello-recorder\",\"version\":\"2.9.10\",\"proto\":1,\"host\":\"127.0.0.1\","
           "\"port\":" +
           std::to_string(port) + ",\"max_payload\":1048576,\"tls_required\":true}\r\n";
}

// What a tls:// connection offers in its ClientHello, the renegotiation
// marker left out.
std::vector<unsigned> offered_suites() {
    torvex_fakes::HelloRecorder recorder(tls_info_line(0));
    run([&]() -> asio::awaitable<void> {
        nats::ConnectOptions o;
        o.servers = {"tls://127.0.0.1:" + std::to_string(recorder.port())};
        o.connect_timeout = 5s;
        auto client = co_await nats::Client::connect(o);
        EXPECT_FALSE(client) << "the handshake ends at the hello";
    });
    auto hello = recorder.hello(20s);
    if (!hello) {
        ADD_FAILURE() << "no ClientHello reached the server";
        return {};
    }
    std::vector<unsigned> suites;
    for (unsigned s : hello->suites)
        if (s != 0x00ff) suites.push_back(s);
    return suites;
}

const std::vector<unsigned> kProviderSuites = {0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b,
                                               0xcca9, 0xc030, 0xc02f, 0xcca8};

// Once the default provider is installed, a tls:// connection offers its
// nine AEAD suites in its order, as the HTTP client does. (The key-exchange
// groups cnats offers stay OpenSSL's: it has no setting for them.)
TEST(NatsTls, TlsConnectionsOfferTheDefaultProvidersSuites) {
    ASSERT_TRUE(tb::http::install_default_tls_provider());
    EXPECT_EQ(offered_suites(), kProviderSuites);
}

// Without a provider the connection keeps the TLS library's longer list: the
// test above sees the provider's effect, not a default that happens to match.
TEST(NatsTls, WithoutAProviderTheLibrarysSuitesAreOffered) {
    const auto suites = offered_suites();
    EXPECT_GT(suites.size(), kProviderSuites.size());
    EXPECT_NE(suites, kProviderSuites);
}

// Against a real nats-server over TLS, with a CA made here: the provider's
// suites connect and carry messages, the server's certificate is still
// verified (a server the CA did not sign is refused), and the server saw one
// of the provider's TLS 1.3 suites.
TEST(NatsTls, ARealServerOverTlsIsReachedWithTheProvidersSuitesAndVerified) {
    ASSERT_TRUE(tb::http::install_default_tls_provider());
    torvex_fakes::TestCa ca;
    torvex_fakes::TestCa stranger;
    torvex_testenv::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        return (dir.path() / name).string();
    };
    auto tls_server = [&](const torvex_fakes::TlsIdentity& id, const std::string& tag) {
        NatsConfig config;
        config.extra("debug: true\ntls {\n  cert_file: \"" + write(tag + ".crt", id.cert_pem) + "\"\n  key_file: \"" +
                     write(tag + ".key", id.key_pem) + "\"\n}");
        return std::make_unique<NatsServer>(config);
    };
    auto trusted = tls_server(ca.issue_localhost(), "trusted");
    auto untrusted = tls_server(stranger.issue_localhost(), "untrusted");
    // cnats takes OpenSSL's default trust store, which this points at the CA.
    torvex_testenv::ScopedEnv trust({{"SSL_CERT_FILE", ca.ca_file().string()}});
    auto tls_url = [](const NatsServer& s) { return "tls://127.0.0.1:" + std::to_string(s.port()); };
    run([&]() -> asio::awaitable<void> {
        nats::ConnectOptions o;
        o.servers = {tls_url(*trusted)};
        auto client = co_await nats::Client::connect(o);
        CO_ASSERT_OK(client);
        auto sub = co_await client->subscribe("tls.check");
        CO_ASSERT_OK(sub);
        CO_ASSERT_OK(co_await client->flush(10s));
        CO_ASSERT_OK(co_await client->publish("tls.check", "over tls"));
        CO_ASSERT_OK(co_await client->flush(10s));
        auto m = co_await sub->next();
        CO_ASSERT_OK(m);
        EXPECT_EQ(m->text(), "over tls");

        nats::ConnectOptions other;
        other.servers = {tls_url(*untrusted)};
        other.connect_timeout = 5s;
        auto refused = co_await nats::Client::connect(other);
        EXPECT_FALSE(refused) << "a certificate of another CA was accepted";
    });
    std::ifstream log(trusted->log_path());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const bool provider_suite = text.find("cipher suite TLS_AES_256_GCM_SHA384") != std::string::npos ||
                                text.find("cipher suite TLS_AES_128_GCM_SHA256") != std::string::npos ||
                                text.find("cipher suite TLS_CHACHA20_POLY1305_SHA256") != std::string::npos;
    EXPECT_TRUE(provider_suite) << text;
}

}  // namespace
