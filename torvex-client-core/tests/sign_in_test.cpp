/*
 * Runs the device sign-in against a fake platform that also plays the identity provider, and
 * checks both the results and the requests that arrived. Beginning a flow reads the platform's
 * configuration, then the provider's discovery document, then asks for a device code; polling
 * takes the outcome and repeats token requests until a token, a final error or the deadline. The
 * fixture owns server, runtime and HTTP client, and its helpers turn these coroutines into
 * blocking calls. Polling tests shrink a second to a few milliseconds, so the expected gaps are
 * intervals multiplied by that scale.
 */
#include "torvex_client_core/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "torvex_base/rt.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/sign_in_fakes.hpp"

namespace tcc = torvex_client_core;
namespace rt = torvex_base::rt;
namespace asio = boost::asio;
namespace tf = torvex_fakes;
namespace sf = sign_in_fakes;
using namespace std::chrono_literals;
using nlohmann::json;
using SE = tcc::SignInError;

namespace {

using BeginResult = torvex_base::Result<tcc::DeviceSignIn, SE>;
using PollResult = torvex_base::Result<torvex_base::Secret<std::string>, SE>;

// Port 0 lets the system pick a free port. The number is read while the acceptor is still open; on
// return the acceptor closes, and a connection to that port finds no listener.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Gives each test a fresh server, provider, runtime and client, so request counts start from zero
// in every test. They keep growing within a test, even across several flows.
class DeviceSignInTest : public ::testing::Test {
protected:
    // Callers may choose time-outs, but the CA file is always replaced by the fake platform's own;
    // without it the TLS connection to the provider's origin would be refused.
    std::shared_ptr<torvex_base::http::Client> client(tcc::HttpClientSettings settings = {}) {
        settings.ca_file = platform.ca().ca_file();
        auto c = tcc::build_http_client(runtime.executor(), settings);
        // Thrown because the ASSERT macros cannot be used in a function that returns a value; the
        // test framework reports the exception as a failure.
        if (!c) throw std::runtime_error(c.error().to_string());
        return *c;
    }

    // Runs `task` on the runtime; a task that fails or hangs fails the test.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }

    // Uses the strict check, which strips nothing, so an origin with a trailing slash throws here
    // before any request is sent.
    BeginResult begin(const std::string& origin) {
        auto checked = tcc::ApiOrigin::check(origin);
        if (!checked) throw std::runtime_error(tcc::sign_in_error_text(checked.error()));
        return run(tcc::begin_device_sign_in(std::move(*checked), http));
    }

    // Gets its state from a real beginning, so the device code and token endpoint used for polling
    // are those the provider handed out. Both arguments are in the provider's seconds and are not
    // scaled until poll. This serves the provider's standard routes again.
    tcc::DeviceSignIn flow(int interval, int expires_in) {
        idp.serve(idp.config(), idp.discovery(), idp.device(interval, expires_in));
        auto r = begin(idp.origin());
        if (!r) throw std::runtime_error(tcc::sign_in_error_text(r.error()));
        return std::move(*r);
    }

    // The second argument is how long one of the provider's seconds lasts: interval 5 with 10ms
    // waits 50 ms. A null client means the fixture's own. The flow is taken by value, so a test
    // can keep its copy.
    PollResult poll(tcc::DeviceSignIn f, std::chrono::milliseconds second, std::shared_ptr<torvex_base::http::Client> c = {}) {
        return run(tcc::poll_device_token(c ? c : http, std::move(f), tcc::PollTiming{second}));
    }

    // The order of these members matters. The provider needs the server, and the client's
    // initialiser calls a member function that reads the platform's CA and the runtime's executor,
    // so it comes last. Destruction runs the other way: client, runtime, provider, platform.
    tf::FakePlatform platform;
    sf::IdentityProvider idp{platform.server()};
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::shared_ptr<torvex_base::http::Client> http = client();
};

TEST_F(DeviceSignInTest, BeginsTheFlow) {
    idp.serve();
    auto r = begin(idp.origin());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->user_code, sf::kUserCode);
    EXPECT_EQ(r->verification_uri, idp.origin() + "/activate");
    // Both addresses are kept: the plain one, where the user types the code, and the one that
    // already carries it.
    EXPECT_EQ(r->verification_uri_complete, idp.origin() + "/activate?user_code=" + sf::kUserCode);
    EXPECT_EQ(r->device_code.expose(), sf::kDeviceCode);
    EXPECT_EQ(r->client_id, sf::kClientId);
    EXPECT_EQ(r->token_endpoint, idp.issuer() + "/token");
    EXPECT_EQ(r->expires_in, 600s);
    EXPECT_EQ(r->interval, 5s);

    auto requests = platform.server().requests();
    // Exactly three requests, in dependency order: the configuration names the issuer, and its
    // discovery document names the device endpoint.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/sign-in-config");
    EXPECT_EQ(requests[1].target, "/idp/.well-known/openid-configuration");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].target, "/idp/device");
    EXPECT_EQ(requests[2].header("content-type"), "application/x-www-form-urlencoded");
    // The body is form-encoded, so the spaces between the scopes appear as plus signs. The client
    // is known by its client_id alone, which is why no request may carry an authorization header.
    EXPECT_EQ(requests[2].body, "client_id=torvex-desktop&scope=openid+profile+email");
    for (const auto& req : requests) EXPECT_FALSE(req.header("authorization").has_value()) << req.target;
}

TEST_F(DeviceSignInTest, DeviceAnswerVariants) {
    // Each row edits a complete device answer and then looks at the flow built from it. A missing
    // interval becomes 5 s and a zero is raised to 1 s, so polling cannot spin without a pause; 7
    // is kept. A lifetime of 2^64 - 1 seconds must not wrap to a negative or short one, hence the
    // comparison with fifty years.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::function<void(const tcc::DeviceSignIn&)> check;
    } cases[] = {
        {"only the complete address", [](json& d) { d.erase("verification_uri"); },
         [this](const tcc::DeviceSignIn& s) {
             // With only the complete address on offer, it fills both fields, so a caller can rely
             // on verification_uri being present. The reverse does not hold: a plain address alone
             // leaves the complete one empty.
             EXPECT_EQ(s.verification_uri, idp.origin() + "/activate?user_code=" + sf::kUserCode);
             EXPECT_EQ(s.verification_uri_complete, s.verification_uri);
         }},
        {"only the plain address", [](json& d) { d.erase("verification_uri_complete"); },
         [this](const tcc::DeviceSignIn& s) {
             EXPECT_EQ(s.verification_uri, idp.origin() + "/activate");
             EXPECT_FALSE(s.verification_uri_complete.has_value());
         }},
        {"complete address null", [](json& d) { d["verification_uri_complete"] = nullptr; },
         [](const tcc::DeviceSignIn& s) { EXPECT_FALSE(s.verification_uri_complete.has_value()); }},
        {"no interval", [](json& d) { d.erase("interval"); },
         [](const tcc::DeviceSignIn& s) { EXPECT_EQ(s.interval, 5s); }},
        {"interval 0", [](json& d) { d["interval"] = 0; }, [](const tcc::DeviceSignIn& s) { EXPECT_EQ(s.interval, 1s); }},
        {"interval 7", [](json& d) { d["interval"] = 7; }, [](const tcc::DeviceSignIn& s) { EXPECT_EQ(s.interval, 7s); }},
        {"huge lifetime", [](json& d) { d["expires_in"] = 18446744073709551615ull; },
         [](const tcc::DeviceSignIn& s) { EXPECT_GT(s.expires_in, std::chrono::hours(24 * 365 * 50)); }},
        {"extra keys", [](json& d) { d["message"] = "go"; d["nested"] = {{"a", 1}}; },
         [](const tcc::DeviceSignIn& s) { EXPECT_EQ(s.user_code, sf::kUserCode); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so one row's edit does not carry over to the next.
        auto device = idp.device();
        c.change(device);
        idp.serve(idp.config(), idp.discovery(), device);
        auto r = begin(idp.origin());
        ASSERT_TRUE(r.has_value()) << r.error();
        c.check(*r);
    }
}

// Breaks one step at a time. The number of provider requests tells how far the flow got: 0 when
// the configuration stops it, 1 when discovery does, 2 when the device request does. An error with
// the right text but the wrong count would mean that a step ran too early or too late.
TEST_F(DeviceSignInTest, BeginFailures) {
    // One text covers both a body that is not JSON and JSON whose fields are missing or of the
    // wrong type.
    const std::string decode = "error decoding response body";
    struct Case {
        const char* name;
        std::function<void()> setup;
        SE expected;
        std::size_t provider_requests;  // requests that reached the identity provider
    } cases[] = {
        {"configuration 503", [&] { platform.server().route("GET", "/api/sign-in-config", tf::Reply::text(503, "down")); },
         SE::Unsupported{}, 0},
        {"configuration 500", [&] { platform.server().route("GET", "/api/sign-in-config", tf::Reply::text(500, "oops\n")); },
         SE::Protocol{"HTTP 500: oops"}, 0},
        {"configuration 404", [&] { platform.server().clear_routes(); }, SE::Protocol{"HTTP 404: no route"}, 0},
        {"configuration not JSON",
         [&] { platform.server().route("GET", "/api/sign-in-config", tf::Reply::text(200, "<html>hi</html>")); },
         SE::Protocol{decode}, 0},
        {"configuration malformed JSON",
         [&] { platform.server().route("GET", "/api/sign-in-config", tf::Reply::json(200, R"({"issuer": )")); },
         SE::Protocol{decode}, 0},
        {"configuration without api_origin",
         [&] {
             auto c = idp.config();
             c.erase("api_origin");
             platform.server().route("GET", "/api/sign-in-config", tf::Reply::json(200, c.dump()));
         },
         SE::Protocol{decode}, 0},
        {"configuration with a repeated key",
         [&] {
             auto text = idp.config().dump();
             // Inserted into the text just after the opening brace, since a json object cannot
             // hold the same key twice. The reader has to refuse the repeat instead of choosing
             // one of the two issuers.
             text.insert(1, R"("issuer":"x",)");
             platform.server().route("GET", "/api/sign-in-config", tf::Reply::json(200, text));
         },
         SE::Protocol{decode}, 0},
        {"origin claimed in capitals",
         [&] {
             auto c = idp.config();
             // The claimed origin is compared without folding case, and the error quotes it in the
             // capitals it came in.
             c["api_origin"] = "HTTPS://LOCALHOST:" + std::to_string(platform.server().port());
             platform.server().route("GET", "/api/sign-in-config", tf::Reply::json(200, c.dump()));
         },
         SE::OriginMismatch{idp.origin(), "HTTPS://LOCALHOST:" + std::to_string(platform.server().port())}, 0},
        {"another origin claimed",
         [&] {
             auto c = idp.config();
             // The error keeps the claimed text's trailing slash. A slash alone would not be a
             // mismatch; here the host differs as well.
             c["api_origin"] = "https://api.example.com/";
             platform.server().route("GET", "/api/sign-in-config", tf::Reply::json(200, c.dump()));
         },
         SE::OriginMismatch{idp.origin(), "https://api.example.com/"}, 0},
        {"discovery 503",
         [&] { platform.server().route("GET", "/idp/.well-known/openid-configuration", tf::Reply::text(503, "busy")); },
         SE::Protocol{"HTTP 503: busy"}, 1},
        {"discovery without device endpoint",
         [&] {
             auto d = idp.discovery();
             // The device endpoint is optional in discovery: leaving it out, or giving null as the
             // next row does, means that the provider has no device sign-in. A missing token
             // endpoint is instead an answer that cannot be decoded.
             d.erase("device_authorization_endpoint");
             platform.server().route("GET", "/idp/.well-known/openid-configuration", tf::Reply::json(200, d.dump()));
         },
         SE::Unsupported{}, 1},
        {"discovery with a null device endpoint",
         [&] {
             auto d = idp.discovery();
             d["device_authorization_endpoint"] = nullptr;
             platform.server().route("GET", "/idp/.well-known/openid-configuration", tf::Reply::json(200, d.dump()));
         },
         SE::Unsupported{}, 1},
        {"discovery without token endpoint",
         [&] {
             auto d = idp.discovery();
             d.erase("token_endpoint");
             platform.server().route("GET", "/idp/.well-known/openid-configuration", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{decode}, 1},
        {"device authorization 400",
         [&] { platform.server().route("POST", "/idp/device", tf::Reply::json(400, R"({"error":"invalid_client"})")); },
         SE::Protocol{R"(HTTP 400: {"error":"invalid_client"})"}, 2},
        {"device answer without addresses",
         [&] {
             auto d = idp.device();
             // Either address alone is enough, so both must go to reach this error. Its own text
             // sets it apart from a decoding failure.
             d.erase("verification_uri");
             d.erase("verification_uri_complete");
             platform.server().route("POST", "/idp/device", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{"device authorization response carried no verification URI"}, 2},
        {"device answer without expires_in",
         [&] {
             auto d = idp.device();
             d.erase("expires_in");
             platform.server().route("POST", "/idp/device", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{decode}, 2},
        {"device answer with negative expires_in",
         [&] {
             auto d = idp.device();
             // Lifetime and interval must be whole numbers that are not negative. Neither -1 here
             // nor 1.5 in the next row is rounded or clamped; the whole answer is refused.
             d["expires_in"] = -1;
             platform.server().route("POST", "/idp/device", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{decode}, 2},
        {"device answer with fractional interval",
         [&] {
             auto d = idp.device();
             d["interval"] = 1.5;
             platform.server().route("POST", "/idp/device", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{decode}, 2},
        {"device answer with a numeric device code",
         [&] {
             auto d = idp.device();
             d["device_code"] = 12;
             platform.server().route("POST", "/idp/device", tf::Reply::json(200, d.dump()));
         },
         SE::Protocol{decode}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order counts: old routes go first, then a working provider is served, and only then
        // does the row replace the one answer it wants broken. Serving after setup would put the
        // good answer back.
        platform.server().clear_routes();
        idp.serve();
        c.setup();
        // The server's log runs on across rows, so only entries from this index onwards belong to
        // the attempt below.
        auto before = platform.server().request_count();
        auto r = begin(idp.origin());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected) << r.error();
        std::size_t provider = 0;
        auto all = platform.server().requests();
        // rfind with position 0 matches only at the start of the path, and the resulting bool adds
        // 1 or 0 to the count.
        for (std::size_t i = before; i < all.size(); ++i) provider += all[i].path().rfind("/idp/", 0) == 0;
        EXPECT_EQ(provider, c.provider_requests);
    }
}

TEST_F(DeviceSignInTest, OriginMismatchTextNamesTheClaimedOriginFirst) {
    auto c = idp.config();
    // Differs from the entered origin only by the final slash, which is ignored in the comparison.
    c["api_origin"] = idp.origin() + "/";
    idp.serve(c, idp.discovery(), idp.device());
    EXPECT_TRUE(begin(idp.origin()).has_value()) << "a trailing slash is the same origin";

    EXPECT_EQ(tcc::sign_in_error_text(SE::OriginMismatch{"https://given.example", "https://claimed.example"}),
              "this API identifies itself as https://claimed.example - enroll against that address, not "
              "https://given.example");
}

TEST_F(DeviceSignInTest, IssuerWithTrailingSlashGivesOneDiscoveryAddress) {
    auto c = idp.config();
    // The discovery path is appended once the issuer's slashes are stripped. Joined as they are,
    // they would give /idp///.well-known/..., a path for which no route is served.
    c["issuer"] = idp.issuer() + "//";
    idp.serve(c, idp.discovery(), idp.device());
    auto r = begin(idp.origin());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(idp.requests_to("/idp/.well-known/openid-configuration").size(), 1u);
}

TEST_F(DeviceSignInTest, BrokenAnswersAndUnreachablePlatforms) {
    // A body that breaks off: the HTTP client's error text.
    tf::Reply cut = tf::Reply::json(200, std::string(64 * 1024, ' '));
    // Promises 64 KiB but breaks off before the end. This has to stay distinct from a complete
    // body that is bad JSON, so the text checked below must not be the decoding one, although both
    // are Protocol errors.
    cut.cut_off = true;
    idp.serve();
    platform.server().route("GET", "/api/sign-in-config", cut);
    auto broken = begin(idp.origin());
    ASSERT_FALSE(broken.has_value());
    ASSERT_TRUE(broken.error().is<SE::Protocol>()) << broken.error();
    EXPECT_NE(broken.error().get<SE::Protocol>()->text, "error decoding response body");

    // Nothing listens: Transport with the client's text.
    auto refused = begin("http://127.0.0.1:" + std::to_string(closed_port()));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<SE::Transport>()) << refused.error();
    // Only the telling part of the client's message is searched for; the words around it are not
    // pinned.
    EXPECT_NE(refused.error().get<SE::Transport>()->text.find("connection refused"), std::string::npos);

    // A certificate this client does not trust.
    auto untrusting = tcc::build_http_client(runtime.executor(), {});
    // Built directly, because the fixture's helper would add the fake platform's CA and make the
    // certificate acceptable.
    ASSERT_TRUE(untrusting.has_value());
    // Skips the begin helper for the same reason, as that always uses the fixture's client. The
    // failed handshake counts as Transport, like a refused connection: no HTTP answer was
    // received.
    auto untrusted = run(tcc::begin_device_sign_in(*tcc::ApiOrigin::check(idp.origin()), *untrusting));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().is<SE::Transport>()) << untrusted.error();
}

// ---------------------------------------------------------------------------
// Polling. One of the provider's seconds lasts `second` here.

void expect_no_secret(const PollResult& r) {
    // A success has no error text to look through.
    if (r) return;
    auto text = tcc::sign_in_error_text(r.error());
    // The device code is sent in the body of each token request, so an error that quoted the
    // request would leak it.
    EXPECT_EQ(text.find(sf::kDeviceCode), std::string::npos) << text;
}

TEST_F(DeviceSignInTest, PollsUntilTheTokenArrives) {
    auto f = flow(5, 600);
    // The replies are served in order, one for each token request, so two pending answers put the
    // token on the third.
    idp.token_replies({sf::pending(), sf::pending(), sf::access_token()});
    auto start = sf::Clock::now();
    auto r = poll(f, 10ms);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->expose(), sf::kAccessToken);

    auto times = idp.token_request_times();
    ASSERT_EQ(times.size(), 3u);
    // Interval 5 at 10 ms per second is 50 ms. The wait comes before the first request too, not
    // only between requests.
    EXPECT_GE(times[0] - start, 50ms) << "the first request waits one interval";
    auto requests = idp.requests_to("/idp/token");
    for (const auto& req : requests) {
        EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
        // Compared as a whole, so the field order and the encoding are pinned too: the colons in
        // the grant type appear as %3A.
        EXPECT_EQ(req.body,
                  std::string("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=") +
                      sf::kDeviceCode + "&client_id=" + sf::kClientId);
        EXPECT_FALSE(req.header("authorization").has_value());
    }
}

TEST_F(DeviceSignInTest, SlowDownRaisesTheIntervalForGood) {
    auto f = flow(5, 600);
    // Each slow_down adds 5 s to the interval. The pending answers after them show that the raised
    // value stays in force.
    idp.token_replies({sf::slow_down(), sf::slow_down(), sf::pending(), sf::pending(), sf::access_token()});
    auto start = sf::Clock::now();
    auto r = poll(f, 20ms);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto t = idp.token_request_times();
    ASSERT_EQ(t.size(), 5u);
    // Each gap is at least the interval then in force: 5, 10, 15, 15 and 15 seconds.
    EXPECT_GE(t[0] - start, 100ms);
    // One slow_down has been answered by now: (5 + 5) x 20 ms = 200 ms.
    EXPECT_GE(t[1] - t[0], 200ms);
    EXPECT_GE(t[2] - t[1], 300ms);
    // The previous answer was a plain pending one, yet the gap is still 15 x 20 ms = 300 ms.
    // Falling back to the original interval would allow a gap of 100 ms.
    EXPECT_GE(t[3] - t[2], 300ms);
    EXPECT_GE(t[4] - t[3], 300ms);
}

TEST_F(DeviceSignInTest, ExpiresWithoutARequestPastTheDeadline) {
    // Interval 5 s, lifetime 12 s: requests at 5 and 10, Expired at 15.
    auto f = flow(5, 12);
    // Started after the flow has begun, so the time taken to begin it does not count towards the
    // elapsed time.
    auto start = sf::Clock::now();
    // (The connection is warm from the start of the flow; the second request
    // goes out before the deadline unless the first answer takes 600 ms.)
    auto r = poll(f, 300ms);
    auto elapsed = sf::Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SE(SE::Expired{}));
    // At 300 ms per second the requests fall at about 1.5 s and 3 s, and the deadline at 3.6 s.
    // The third would be due at 4.5 s and must not be sent.
    EXPECT_EQ(idp.token_requests(), 2u);
    // 15 x 300 ms: the run ends when the third wait is over, not at the deadline itself.
    EXPECT_GE(elapsed, 4500ms);
}

TEST_F(DeviceSignInTest, ServerErrorsAreRetriedUntilTheDeadline) {
    // At 20 ms per second the lifetime is 600 ms with a request about every 100 ms. The test asks
    // for only three of them, which leaves room for a slow machine.
    auto f = flow(5, 30);
    idp.token_replies({tf::Reply::text(503, "busy")});
    auto r = poll(f, 20ms);
    ASSERT_FALSE(r.has_value());
    // A 503 is an answer, so it neither ends the run as a Protocol error nor counts as a failure
    // to send; only the deadline stops the polling.
    EXPECT_EQ(r.error(), SE(SE::Expired{}));
    EXPECT_GE(idp.token_requests(), 3u);
}

TEST_F(DeviceSignInTest, TokenErrorAnswers) {
    // Longer than the 2048 characters that an error quotes, so the expected text holds the cut
    // version.
    const std::string plain(3000, 'x');
    // The error code in the body decides, not the status: access_denied means Denied under 401 as
    // well. An unknown code becomes the Protocol text as it is, even when empty. Without a string
    // code, the body is quoted after a fixed prefix.
    struct Case {
        const char* name;
        tf::Reply reply;
        SE expected;
    } cases[] = {
        {"expired_token", sf::token_error("expired_token"), SE::Expired{}},
        {"access_denied", sf::token_error("access_denied"), SE::Denied{}},
        {"access_denied as 401", sf::token_error("access_denied", 401), SE::Denied{}},
        {"invalid_grant", sf::token_error("invalid_grant"), SE::Protocol{"invalid_grant"}},
        {"empty code", sf::token_error(""), SE::Protocol{""}},
        {"plain text", tf::Reply::text(400, plain), SE::Protocol{"unexpected token endpoint response: " + std::string(2048, 'x')}},
        {"error not a string", tf::Reply::json(400, R"({"error":5})"), SE::Protocol{R"(unexpected token endpoint response: {"error":5})"}},
        {"token answer without token", tf::Reply::json(200, R"({"token_type":"Bearer"})"), SE::Protocol{"error decoding response body"}},
        {"token answer not JSON", tf::Reply::text(200, "ok"), SE::Protocol{"error decoding response body"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = flow(1, 600);
        // The pending reply comes first, so the answer under test arrives in the middle of a run
        // and must end it there.
        idp.token_replies({sf::pending(), c.reply});
        auto r = poll(f, 5ms);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected) << r.error();
        expect_no_secret(r);
    }
}

TEST_F(DeviceSignInTest, OnlyTheFifthSendFailureInARowEndsTheRun) {
    // A reply later than the client's time-out is a send failure.
    tf::Reply late = sf::pending();
    // Far beyond the 250 ms that the impatient client allows, so each such reply is given up on
    // before it arrives.
    late.delay = 3s;
    auto impatient = client({.connect_timeout = 2s, .timeout = 250ms, .ca_file = std::nullopt});

    auto f = flow(5, 600);
    // Eight sends fail, but never more than four in a row, because the pending answer in the
    // middle resets the count. Without that reset, the first late reply after it would be the
    // fifth failure and end the run.
    idp.token_replies({late, late, late, late, sf::pending(), late, late, late, late, sf::access_token()});
    auto ok = poll(f, 10ms, impatient);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // 4 late + 1 pending + 4 late + 1 token. The provider counts requests that arrive, including
    // those whose answer came too late for the client.
    EXPECT_EQ(idp.token_requests(), 10u);

    auto g = flow(5, 600);
    // The only reply from here on, so nothing breaks the row of failures.
    idp.token_replies({late});
    auto failed = poll(g, 10ms, impatient);
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is<SE::Transport>()) << failed.error();
    EXPECT_NE(failed.error().get<SE::Transport>()->text.find("timed out"), std::string::npos);
    // The count carries on from the first run: 10 + 5. The fifth failure is the last request, with
    // no sixth attempt.
    EXPECT_EQ(idp.token_requests(), 15u);
    expect_no_secret(failed);
}

TEST_F(DeviceSignInTest, AbortStopsPollingAtOnce) {
    auto f = flow(5, 600);
    // Aborted while it sleeps between requests.
    auto task = rt::spawn(runtime.executor(), tcc::poll_device_token(http, f, tcc::PollTiming{40ms}));
    // No blocking helper drives the runtime here: the task has to run on the worker threads while
    // the test thread watches the provider's count.
    runtime.start();
    // The provider counts a token request when its handler runs, after the
    // server has recorded it: wait for the provider's count, which is the one
    // compared below.
    auto deadline = sf::Clock::now() + 20s;
    while (idp.token_requests() == 0 && sf::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The wait above also ends after 20 s without a request. Going on then would abort a task that
    // had not polled, and prove nothing.
    ASSERT_GE(idp.token_requests(), 1u);
    task.abort();
    // Joining before the count is read makes sure the task has ended; read earlier, the count
    // could miss a request the task was still sending.
    auto outcome = task.blocking_join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is(rt::TaskError::Aborted));
    auto seen = idp.token_requests();
    // Three intervals of 5 x 40 ms, time enough for a task that was still polling to show up in
    // the count.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(idp.token_requests(), seen);

    // Aborted while a request is in flight.
    tf::Reply slow = sf::access_token();
    // Much longer than the 10 s allowed below, so a join that waited for the answer would fail the
    // test.
    slow.delay = 30s;
    idp.token_replies({slow});
    // Requests from the first half are already counted, so the loop below waits for the count to
    // pass this value.
    auto before = idp.token_requests();
    auto started = sf::Clock::now();
    auto inflight = rt::spawn(runtime.executor(), tcc::poll_device_token(http, f, tcc::PollTiming{10ms}));
    while (idp.token_requests() == before) std::this_thread::sleep_for(5ms);
    inflight.abort();
    auto aborted = inflight.blocking_join();
    EXPECT_FALSE(aborted.has_value());
    EXPECT_LT(sf::Clock::now() - started, 10s);
    std::this_thread::sleep_for(300ms);
    // Exactly one more: the aborted request is not sent again, though the pause covers several
    // intervals of 5 x 10 ms.
    EXPECT_EQ(idp.token_requests(), before + 1);
}

}  // namespace
