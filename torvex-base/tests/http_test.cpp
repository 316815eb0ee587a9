#include "torvex_base/http.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "torvex_base/rt.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_fakes/tls_hello_recorder.hpp"
#include "torvex_fakes/test_ca.hpp"

namespace asio = boost::asio;
namespace http = torvex_base::http;
namespace tf = torvex_fakes;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

namespace {

bool curl_has_http2() { return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::filesystem::path unique_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tvx-http-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// The runtime stand-in: one io_context run by several threads.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<http::Client> client(http::ClientOptions options = {}) {
        auto c = http::Client::create(io_.get_executor(), std::move(options));
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
        return future.get();
    }

    torvex_base::Result<http::Response> send(const std::shared_ptr<http::Client>& c, http::Request r) {
        return run(c->send(std::move(r)));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

TEST_F(HttpClientTest, SendsMethodsHeadersAndBodiesAsGiven) {
    tf::HttpServer server;
    server.route("*", "/echo", [](const tf::RecordedRequest& r) {
        tf::Reply reply = tf::Reply::json(201, r.body);
        reply.headers.push_back({"X-Method", r.method});
        reply.headers.push_back({"X-Twice", "one"});
        reply.headers.push_back({"X-Twice", "two"});
        return reply;
    });
    auto c = client();

    struct Case {
        std::string method;
        std::string body;
        bool body_expected;
    };
    const std::vector<Case> cases = {
        {"GET", "", false}, {"POST", R"({"a":1})", true}, {"PUT", "{}", true}, {"PATCH", "[1]", true},
        {"DELETE", "", false}, {"POST", "", true},
    };
    for (const auto& tc : cases) {
        http::Request req;
        req.method = tc.method;
        req.url = server.url("/echo?x=1&y=%20");
        req.body = tc.body;
        req.headers = {{"X-Custom", "v\twith tab"}, {"X-Empty", ""}};
        auto res = send(c, req);
        ASSERT_TRUE(res) << tc.method << ": " << res.error().to_string();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->http_version, 11);
        EXPECT_EQ(res->body, tc.body);
        EXPECT_EQ(res->header("x-method"), tc.method);
        EXPECT_EQ(res->header("CONTENT-TYPE"), "application/json");
        EXPECT_EQ(res->header("X-Twice"), "one");
        EXPECT_EQ(std::count_if(res->headers.begin(), res->headers.end(), [](auto& h) { return h.name == "X-Twice"; }), 2);
        EXPECT_FALSE(res->body_error);

        auto got = server.requests().back();
        EXPECT_EQ(got.method, tc.method);
        EXPECT_EQ(got.target, "/echo?x=1&y=%20");
        EXPECT_EQ(got.body, tc.body);
        EXPECT_EQ(got.header("X-Custom"), "v\twith tab");
        EXPECT_EQ(got.header("X-Empty"), "");
        // Nothing the request did not ask for beyond the standard ones.
        EXPECT_FALSE(got.header("Content-Type")) << tc.method;
        EXPECT_FALSE(got.header("Expect"));
        EXPECT_EQ(got.header("Content-Length").has_value(), tc.body_expected) << tc.method;
    }

    auto json = send(c, http::Request::post_json(server.url("/echo"), R"({"k":"v"})"));
    ASSERT_TRUE(json);
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
    EXPECT_EQ(server.requests().back().body, R"({"k":"v"})");

    // A large body goes out as it is, without asking for "100 Continue" first.
    auto res = send(c, http::Request::post_json(server.url("/echo"), std::string(3 << 20, 'x')));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.size(), 3u << 20);
    EXPECT_FALSE(server.requests().back().header("Expect"));
}

TEST_F(HttpClientTest, StatusesAndRedirectsAreAnswersNotErrors) {
    tf::HttpServer server;
    tf::Reply moved = tf::Reply::text(302, "moved");
    moved.headers.push_back({"Location", "/target"});
    server.route("GET", "/moved", moved);
    server.route("GET", "/target", tf::Reply::text(200, "followed"));
    server.route("GET", "/fail", tf::Reply::text(500, "oops"));
    server.route("HEAD", "/head", tf::Reply::text(204, ""));
    auto c = client();

    auto r = send(c, http::Request::get(server.url("/moved")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/target");
    EXPECT_EQ(r->body, "moved");
    EXPECT_EQ(server.request_count(), 1u) << "the redirect must not be followed";

    r = send(c, http::Request::get(server.url("/fail")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "oops");

    r = send(c, http::Request::get(server.url("/missing")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);

    http::Request head = http::Request::get(server.url("/head"));
    head.method = "HEAD";
    r = send(c, head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
}

TEST_F(HttpClientTest, RefusesRequestsItMustNotSend) {
    tf::HttpServer server;
    server.route("*", "/", tf::Reply::text(200, "ok"), tf::Match::prefix);
    auto c = client();

    auto with_header = [&](std::string name, std::string value) {
        http::Request r = http::Request::get(server.url("/"));
        r.headers.push_back({std::move(name), std::move(value)});
        return r;
    };
    std::vector<http::Request> refused = {
        with_header("Authorization", "Bearer abc\r\nX-Injected: 1"),
        with_header("Authorization", "Bearer abc\n"),
        with_header("X-Nul", std::string("a\0b", 3)),
        with_header("X-Del", "a\x7f"),
        with_header("Bad Name", "v"),
        with_header("", "v"),
        http::Request::get("file:///etc/passwd"),
        http::Request::get("ftp://127.0.0.1/"),
        http::Request::get("not a url"),
        http::Request::get(""),
    };
    http::Request bad_method = http::Request::get(server.url("/"));
    bad_method.method = "GET /x HTTP/1.1\r\n";
    refused.push_back(bad_method);

    for (const auto& r : refused) {
        auto res = send(c, r);
        ASSERT_FALSE(res) << r.url;
        EXPECT_TRUE(res.error().is(http::HttpError::invalid_request)) << res.error().to_string();
        EXPECT_EQ(res.error().to_string().find("Bearer"), std::string::npos);
    }
    EXPECT_EQ(server.request_count(), 0u);

    // Non-ASCII bytes are not control characters.
    auto ok = send(c, with_header("X-Name", "Zoë"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(server.requests().back().header("X-Name"), "Zoë");
}

TEST_F(HttpClientTest, ConnectFailuresAreToldApartAndKeepSecretsOut) {
    auto c = client();
    http::Request r = http::Request::post_json("http://127.0.0.1:" + std::to_string(closed_port()) + "/x",
                                               R"({"password":"hunter2"})");
    r.headers.push_back({"Authorization", "Bearer s3cr3t-token"});
    auto res = send(c, r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::connection_refused)) << res.error().to_string();
    EXPECT_TRUE(http::is_connect_failure(*res.error().code<http::HttpError>()));
    const std::string text = res.error().to_string();
    EXPECT_EQ(text.rfind("connection refused: ", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Once the default provider is installed, every connection offers its nine
// AEAD suites and three groups, in its order (without it: the TLS library's
// longer default lists).
TEST_F(HttpClientTest, TheDefaultTlsProviderDecidesWhatConnectionsOffer) {
    ASSERT_TRUE(http::install_default_tls_provider());
    EXPECT_FALSE(http::install_default_tls_provider({"TLS_AES_128_GCM_SHA256", "AES128-SHA", "P-521"}))
        << "the first one stays";
    torvex_fakes::HelloRecorder server;
    auto res = send(client(), http::Request::get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_FALSE(res) << "the handshake ends at the hello";
    auto hello = server.hello(20s);
    ASSERT_TRUE(hello);
    std::vector<unsigned> suites;
    // The renegotiation marker is no cipher suite.
    for (unsigned s : hello->suites)
        if (s != 0x00ff) suites.push_back(s);
    EXPECT_EQ(suites, (std::vector<unsigned>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}));
    EXPECT_EQ(hello->groups, (std::vector<unsigned>{0x001d, 0x0017, 0x0018}));
}

TEST_F(HttpClientTest, TlsVerifiesTheCertificateAndTheHostName) {
    tf::TestCa ca;
    tf::ServerOptions good_options;
    good_options.tls = ca.issue_localhost();
    tf::HttpServer good(good_options);
    good.route("GET", "/", tf::Reply::text(200, "secure"));
    tf::ServerOptions wrong_options;
    wrong_options.tls = ca.issue({"wrong.example"});
    tf::HttpServer wrong(wrong_options);
    wrong.route("GET", "/", tf::Reply::text(200, "should not be seen"));

    http::ClientOptions trusting;
    trusting.ca_file = ca.ca_file();
    auto with_ca = client(trusting);
    auto system_roots = client();

    auto res = send(with_ca, http::Request::get(good.url("/")));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "secure");
    // The certificate names 127.0.0.1 too.
    res = send(with_ca, http::Request::get("https://127.0.0.1:" + std::to_string(good.port()) + "/"));
    ASSERT_TRUE(res) << res.error().to_string();

    res = send(system_roots, http::Request::get(good.url("/")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::tls_certificate)) << res.error().to_string();

    res = send(with_ca, http::Request::get(wrong.url("/")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::tls_host_name)) << res.error().to_string();
    EXPECT_EQ(wrong.request_count(), 0u);

    // A CA of someone else's is no better than none.
    tf::TestCa other;
    http::ClientOptions other_options;
    other_options.ca_file = other.ca_file();
    res = send(client(other_options), http::Request::get(good.url("/")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::tls_certificate)) << res.error().to_string();

    // The client still works after the failures.
    ASSERT_TRUE(send(with_ca, http::Request::get(good.url("/"))));

    http::ClientOptions missing;
    missing.ca_file = "/nonexistent/ca.pem";
    EXPECT_FALSE(http::Client::create(io_.get_executor(), missing));
}

TEST_F(HttpClientTest, Http2OverTls) {
    if (!curl_has_http2()) GTEST_SKIP() << "libcurl was built without HTTP/2";
    tf::TestCa ca;
    tf::ServerOptions options;
    options.tls = ca.issue_localhost();
    tf::HttpServer server(options);
    server.route("POST", "/echo", [](const tf::RecordedRequest& r) { return tf::Reply::json(200, r.body); });
    http::ClientOptions co;
    co.ca_file = ca.ca_file();
    auto c = client(co);

    auto res = send(c, http::Request::post_json(server.url("/echo"), R"({"h":2})"));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->http_version, 20);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"h":2})");
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_EQ(server.requests().back().protocol, "HTTP/2");

    co.http2 = false;
    res = send(client(co), http::Request::post_json(server.url("/echo"), "{}"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->http_version, 11);
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
    tf::HttpServer server;
    server.route("GET", "/", tf::Reply::text(200, "ok"));
    auto c = client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(c, http::Request::get(server.url("/"))));
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].connection, recorded[2].connection);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, TimeoutEndsPromptlyAndLeavesTheClientUsable) {
    tf::HttpServer server;
    tf::Reply slow = tf::Reply::text(200, "too late");
    slow.delay = 20s;
    server.route("GET", "/slow", slow);
    server.route("GET", "/fast", tf::Reply::text(200, "fast"));
    // The head comes at once, the body dribbles.
    server.route("GET", "/dribble", tf::Reply::chunks(200, {{"first", 0ms}, {"second", 20s}}));
    http::ClientOptions options;
    options.timeout = 30s;
    auto c = client(options);

    http::Request req = http::Request::get(server.url("/slow"));
    req.timeout = 300ms;
    auto t0 = Clock::now();
    auto res = send(c, req);
    auto elapsed = Clock::now() - t0;
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::timeout)) << res.error().to_string();
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);

    // A time-out in the middle of the body: the answer is there, its body broke off.
    req = http::Request::get(server.url("/dribble"));
    req.timeout = 500ms;
    t0 = Clock::now();
    res = send(c, req);
    EXPECT_LT(Clock::now() - t0, 5s);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "first");
    ASSERT_TRUE(res->body_error);
    EXPECT_TRUE(res->body_error->is(http::HttpError::timeout));

    auto fast = send(c, http::Request::get(server.url("/fast")));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
}

TEST_F(HttpClientTest, CancellationAbortsTheTransferAtOnce) {
    tf::HttpServer server;
    tf::Reply slow = tf::Reply::text(200, "too late");
    slow.delay = 20s;
    server.route("GET", "/slow", slow);
    server.route("GET", "/fast", tf::Reply::text(200, "fast"));
    auto c = client();

    // Through a cancellation signal, as a runtime's task handle would do it.
    asio::cancellation_signal signal;
    auto t0 = Clock::now();
    auto future = asio::co_spawn(io_, c->send(http::Request::get(server.url("/slow"))),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 5s);
    // Ends as every cancelled wait does: the co_await throws.
    try {
        (void)future.get();
        ADD_FAILURE() << "a cancelled request gave a value";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The connection is dropped, not left to finish the exchange.
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5s));

    // Through a race with a timer, as a select would do it.
    t0 = Clock::now();
    auto raced = run([&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (c->send(http::Request::get(server.url("/slow"))) || sleep_for(200ms));
        co_return r.index();
    }());
    EXPECT_EQ(raced, 1u);
    EXPECT_LT(Clock::now() - t0, 5s);

    auto fast = send(c, http::Request::get(server.url("/fast")));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
}

TEST_F(HttpClientTest, StreamedBodyArrivesInOrderAndWhole) {
    tf::HttpServer server;
    std::vector<tf::Chunk> chunks;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        std::string piece = std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 37 % 3000), 'a' + i % 26) + ";";
        expected += piece;
        chunks.push_back({piece, i % 50 == 0 ? 5ms : 0ms});
    }
    server.route("GET", "/stream", tf::Reply::chunks(200, chunks));
    // The head is sent at once and the body only later.
    server.route("GET", "/late-body", tf::Reply::chunks(200, {{"body", 700ms}}));
    auto c = client();

    auto got = run([&]() -> asio::awaitable<std::pair<std::string, int>> {
        auto stream = co_await c->open(http::Request::get(server.url("/stream")));
        if (!stream) co_return std::pair{stream.error().to_string(), 0};
        std::string all;
        int pieces = 0;
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) co_return std::pair{piece.error().to_string(), pieces};
            if (!*piece) break;
            all += **piece;
            ++pieces;
        }
        // The end stays the end.
        auto again = co_await stream->next();
        if (!again || *again) co_return std::pair{std::string("end not repeated"), pieces};
        co_return std::pair{all, pieces};
    }());
    EXPECT_EQ(got.first.size(), expected.size());
    EXPECT_TRUE(got.first == expected);
    EXPECT_GT(got.second, 1);

    auto t0 = Clock::now();
    auto timing = run([&]() -> asio::awaitable<std::pair<Clock::duration, std::string>> {
        auto stream = co_await c->open(http::Request::get(server.url("/late-body")));
        auto head_at = Clock::now() - t0;
        if (!stream) co_return std::pair{head_at, stream.error().to_string()};
        auto body = co_await stream->read_all();
        co_return std::pair{head_at, body ? *body : body.error().to_string()};
    }());
    EXPECT_LT(timing.first, 600ms) << "open() must complete with the head, before the body";
    EXPECT_EQ(timing.second, "body");
}

struct BackpressureCase {
    const char* name;
    bool tls;
};

class StreamBackpressureTest : public HttpClientTest, public ::testing::WithParamInterface<BackpressureCase> {};

TEST_P(StreamBackpressureTest, SlowReaderHoldsTheSenderBack) {
    const BackpressureCase& param = GetParam();
    if (param.tls && !curl_has_http2()) GTEST_SKIP() << "libcurl was built without HTTP/2";
    tf::TestCa ca;
    tf::ServerOptions options;
    if (param.tls) options.tls = ca.issue_localhost();
    tf::HttpServer server(options);

    constexpr std::size_t chunk_size = 64 * 1024;
    constexpr std::size_t chunk_count = 512;  // 32 MiB: more than socket buffers and windows hold
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    tf::Reply reply;
    reply.stream = [produced](std::size_t i) -> std::optional<tf::Chunk> {
        if (i >= chunk_count) return std::nullopt;
        produced->store(i + 1);
        std::string data(chunk_size, static_cast<char>('A' + i % 26));
        std::string tag = std::to_string(i) + "|";
        data.replace(0, tag.size(), tag);
        return tf::Chunk{std::move(data), 0ms};
    };
    server.route("GET", "/big", reply);

    http::ClientOptions co;
    co.stream_queue_chunks = 2;
    if (param.tls) co.ca_file = ca.ca_file();
    auto c = client(co);

    auto result = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await c->open(http::Request::get(server.url("/big")));
        if (!stream) co_return stream.error().to_string();
        if (param.tls && stream->http_version() != 20) co_return "not HTTP/2";
        // Read nothing for a while: the server must stall well before the end.
        co_await sleep_for(1500ms);
        std::size_t stalled_at = produced->load();
        if (stalled_at >= chunk_count) co_return "the whole body was sent to a reader that took nothing";
        std::string all;
        all.reserve(chunk_size * chunk_count);
        for (std::size_t n = 0;; ++n) {
            auto piece = co_await stream->next();
            if (!piece) co_return piece.error().to_string();
            if (!*piece) break;
            all += **piece;
            if (n % 64 == 0) co_await sleep_for(1ms);
        }
        if (all.size() != chunk_size * chunk_count) co_return "body length " + std::to_string(all.size());
        for (std::size_t i = 0; i < chunk_count; ++i) {
            std::string tag = std::to_string(i) + "|";
            if (all.compare(i * chunk_size, tag.size(), tag) != 0) co_return "chunk " + std::to_string(i) + " out of order";
            if (all[i * chunk_size + chunk_size - 1] != static_cast<char>('A' + i % 26))
                co_return "chunk " + std::to_string(i) + " damaged";
        }
        co_return "ok";
    }());
    EXPECT_EQ(result, "ok");
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamBackpressureTest,
                         ::testing::Values(BackpressureCase{"http1", false}, BackpressureCase{"http2_tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Retries a request until it is answered; its only wait is the request.
asio::awaitable<int> send_until_answered(std::shared_ptr<http::Client> c, std::string url, std::atomic<int>& attempts) {
    for (int i = 0; i < 1000; ++i) {
        ++attempts;
        auto r = co_await c->send(http::Request::get(url));
        if (r) co_return r->status;
    }
    co_return -1;
}

// A cancelled request ends its task like every other wait does, so a loop
// that only sends requests stops at once instead of spinning on.
TEST_F(HttpClientTest, TaskCancelledInARequestOnlyRetryLoopEndsPromptly) {
    tf::HttpServer server;
    tf::Reply slow = tf::Reply::text(200, "too late");
    slow.delay = 20s;
    server.route("GET", "/slow", slow);
    auto c = client();
    torvex_base::rt::Runtime runtime;
    runtime.start();

    std::atomic<int> attempts{0};
    auto task = torvex_base::rt::spawn(runtime.executor(), send_until_answered(c, server.url("/slow"), attempts));
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    const auto t0 = Clock::now();
    task.abort();
    auto outcome = task.blocking_join();
    EXPECT_LT(Clock::now() - t0, 2s);
    ASSERT_FALSE(outcome) << "the loop ran on after its task was cancelled (" << attempts.load() << " requests)";
    EXPECT_TRUE(outcome.error().is(torvex_base::rt::TaskError::Aborted)) << outcome.error().to_string();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5s));
}

TEST_F(HttpClientTest, StreamsEndOnCancelDropOrBreak) {
    tf::HttpServer server;
    server.route("GET", "/events", tf::Reply::endless(200, "event\n", 20ms));
    server.route("GET", "/gap", tf::Reply::chunks(200, {{"first", 0ms}, {"second", 20s}}));
    tf::Reply broken = tf::Reply::chunks(200, {{"part", 0ms}, {"more", 50ms}});
    broken.cut_off = true;
    server.route("GET", "/broken", broken);
    auto c = client();

    // A wait for the next chunk loses a race: the transfer stops, the stream stays ended.
    auto t0 = Clock::now();
    auto cancelled = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await c->open(http::Request::get(server.url("/gap")));
        if (!stream) co_return stream.error().to_string();
        auto first = co_await stream->next();
        if (!first || !*first) co_return "no first chunk";
        auto r = co_await (stream->next() || sleep_for(300ms));
        if (r.index() != 1) co_return "the second chunk came early";
        auto after = co_await stream->next();
        if (after || !after.error().is(http::HttpError::cancelled)) co_return "stream went on after a cancel";
        co_return "ok";
    }());
    EXPECT_EQ(cancelled, "ok");
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5s));

    // Dropping the stream hangs up.
    auto dropped = run([&]() -> asio::awaitable<bool> {
        auto stream = co_await c->open(http::Request::get(server.url("/events")));
        co_return stream && (co_await stream->next()).has_value();
    }());
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 5s));

    // A body that breaks off ends the stream with an error after what arrived.
    auto broke = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await c->open(http::Request::get(server.url("/broken")));
        if (!stream) co_return stream.error().to_string();
        std::string all;
        for (;;) {
            auto piece = co_await stream->next();
            if (!piece) co_return all + "|" + std::string(http::error_text(*piece.error().code<http::HttpError>()));
            if (!*piece) co_return all + "|complete";
            all += **piece;
        }
    }());
    EXPECT_EQ(broke, "partmore|HTTP protocol error");

    // A failure before the head comes from open() itself.
    auto refused = run(c->open(http::Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(http::HttpError::connection_refused));
}

TEST_F(HttpClientTest, UnixSocket) {
    auto dir = unique_temp_dir();
    tf::ServerOptions options;
    options.unix_socket = dir / "engine.sock";
    {
        tf::HttpServer server(options);
        server.route("GET", "/v1.41/version", tf::Reply::json(200, R"({"ApiVersion":"1.41"})"));
        server.route("GET", "/events", tf::Reply::chunks(200, {{"e1\n", 0ms}, {"e2\n", 50ms}}));
        http::ClientOptions co;
        co.unix_socket = options.unix_socket;
        auto c = client(co);

        auto res = send(c, http::Request::get("http://localhost/v1.41/version"));
        ASSERT_TRUE(res) << res.error().to_string();
        EXPECT_EQ(res->body, R"({"ApiVersion":"1.41"})");
        EXPECT_EQ(server.requests().back().header("Host"), "localhost");

        auto events = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await c->open(http::Request::get("http://docker/events"));
            if (!stream) co_return stream.error().to_string();
            auto all = co_await stream->read_all();
            co_return all ? *all : all.error().to_string();
        }());
        EXPECT_EQ(events, "e1\ne2\n");
    }
    http::ClientOptions co;
    co.unix_socket = dir / "missing.sock";
    auto res = send(client(co), http::Request::get("http://localhost/"));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(http::HttpError::connect_failed)) << res.error().to_string();
    std::filesystem::remove_all(dir);
}

// The runtime may go away while a request is still in flight (an agent
// quitting mid-fetch). Its transfer and connection are released with it: the
// server sees the connection closed.
TEST(HttpClientShutdown, ARuntimeDestroyedMidTransferReleasesTheConnection) {
    asio::io_context server_io;
    asio::ip::tcp::acceptor silent(server_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    asio::ip::tcp::socket accepted(server_io);
    {
        asio::io_context io;
        auto made = http::Client::create(io.get_executor());
        ASSERT_TRUE(made);
        auto c = std::move(*made);
        auto url = "http://127.0.0.1:" + std::to_string(port) + "/never";
        asio::co_spawn(io, [c, url]() -> asio::awaitable<void> {
            (void)co_await c->send(http::Request::get(url));
        }, asio::detached);
        c.reset();
        std::thread runner([&] { io.run_for(300ms); });
        silent.accept(accepted);
        runner.join();
        // The request sits unanswered; the runtime's io_context goes here.
    }
    accepted.non_blocking(false);
    boost::system::error_code ec;
    std::promise<boost::system::error_code> read;
    std::thread reader([&] {
        boost::system::error_code e;
        // Drain the request, then expect the end of the stream.
        char buf[4096];
        for (;;) {
            auto n = accepted.read_some(asio::buffer(buf), e);
            if (e || n == 0) break;
        }
        read.set_value(e);
    });
    auto f = read.get_future();
    const bool ended = f.wait_for(5s) == std::future_status::ready;
    if (!ended) accepted.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
    ASSERT_TRUE(ended) << "the client's connection stayed open after its runtime was destroyed";
    EXPECT_EQ(f.get(), asio::error::eof);
}

struct ConcurrencyCase {
    const char* name;
    bool tls;
};

class ConcurrentRequestsTest : public HttpClientTest, public ::testing::WithParamInterface<ConcurrencyCase> {};

TEST_P(ConcurrentRequestsTest, ManyRequestsFromSeveralThreads) {
    const ConcurrencyCase& param = GetParam();
    if (param.tls && !curl_has_http2()) GTEST_SKIP() << "libcurl was built without HTTP/2";
    tf::TestCa ca;
    tf::ServerOptions options;
    if (param.tls) options.tls = ca.issue_localhost();
    tf::HttpServer server(options);
    server.route("GET", "/n", [](const tf::RecordedRequest& r) {
        tf::Reply reply = tf::Reply::text(200, r.target.substr(r.target.find('?') + 1));
        reply.delay = std::chrono::milliseconds(r.target.size() % 7 * 5);
        return reply;
    });
    http::ClientOptions co;
    if (param.tls) co.ca_file = ca.ca_file();
    auto c = client(co);

    constexpr int callers = 4;
    constexpr int per_caller = 40;
    std::atomic<int> good{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::future<std::string>> futures;
            for (int i = 0; i < per_caller; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                futures.push_back(asio::co_spawn(
                    io_,
                    [c, url = server.url("/n?" + id), id]() -> asio::awaitable<std::string> {
                        auto r = co_await c->send(http::Request::get(url));
                        if (!r) co_return r.error().to_string();
                        co_return r->body == id ? "" : "wrong body " + r->body + " for " + id;
                    },
                    asio::use_future));
            }
            for (auto& f : futures) {
                if (f.wait_for(60s) != std::future_status::ready) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back("request did not finish");
                    continue;
                }
                std::string err = f.get();
                if (err.empty()) {
                    ++good;
                } else {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(err);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), callers * per_caller) << (failures.empty() ? "" : failures.front());
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(callers * per_caller));
    if (param.tls) {
        // HTTP/2 carries concurrent requests as streams of shared connections.
        std::map<std::uint64_t, int> per_connection;
        for (const auto& r : server.requests()) {
            EXPECT_EQ(r.protocol, "HTTP/2");
            ++per_connection[r.connection];
        }
        int busiest = 0;
        for (const auto& [connection, count] : per_connection) busiest = std::max(busiest, count);
        EXPECT_GT(busiest, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ConcurrentRequestsTest,
                         ::testing::Values(ConcurrencyCase{"http1", false}, ConcurrencyCase{"http2_tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
