// The key set fetched over HTTPS from the fake platform: grants checked end to
// end, the answer's status not looked at, and every way a fetch can fail.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_fakes/fake_platform.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_testenv/net.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using torvex_base::Secret;
using torvex_fakes::Reply;
using namespace torvex_server::auth;

// Both sides of the check take this name: build() makes the authenticator for it and good_grant()
// signs a grant for it.
constexpr const char* kInstance = "instance-1";

// The runtime stand-in: one io_context run by two threads.
class KeyFetchTest : public ::testing::Test {
public:
    void SetUp() override {
        // The threads leave the test's own thread free to block in check(). run() returns once it
        // is out of work, so work_ keeps both threads in it until TearDown.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        // The authenticator goes first: it is declared before io_, so by member order alone it
        // would outlive the context whose executor it was given. The joins have to be done before
        // the vector dies, since destroying a joinable std::thread ends the process.
        authenticator.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    AuthenticatorOptions options(bool trust_ca = true) {
        AuthenticatorOptions o;
        // Left unset, the fake platform's certificate is not trusted, which is what the
        // "certificate not trusted" case needs.
        if (trust_ca) o.http.client.ca_file = platform.ca().ca_file();
        // With no interval an unknown key id may refetch straight after a fetch; the rotated key
        // in the first test depends on it.
        o.key_cache.unknown_kid_refetch_interval = 0ms;
        return o;
    }

    // A new authenticator starts with an empty key cache, so the next check has to fetch. Creation
    // is expected to succeed for unusable URLs too: they come to light in the fetch.
    void build(AuthenticatorOptions o, std::optional<std::string> url = std::nullopt) {
        auto a = SessionGrantAuthenticator::create(io_.get_executor(), kInstance, url.value_or(platform.jwks_url()),
                                                   std::move(o));
        ASSERT_TRUE(a) << a.error().display();
        authenticator = *a;
    }

    AuthResult<AuthenticatedIdentity> check(std::string token) {
        auto future = asio::co_spawn(
            io_,
            authenticator->authenticate_session_grant(
                SessionCredentials{SessionCredentials::SessionGrant{Secret<std::string>(std::move(token))}}),
            asio::use_future);
        // Only a bound on a hang, so that a check that never completes fails the test instead of
        // blocking it.
        if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the check did not finish");
        return future.get();
    }

    std::string good_grant() const { return platform.sign_grant(platform.grant_claims(kInstance, "s-1")); }

    // Public because the case table's lambdas call it through a KeyFetchTest&, which protected
    // access from the derived test class would not allow.
    void serve_key_set(Reply reply) { platform.server().route("GET", std::string(platform_jwks_path), std::move(reply)); }

    torvex_fakes::FakePlatform platform;
    std::shared_ptr<SessionGrantAuthenticator> authenticator;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

TEST_F(KeyFetchTest, GrantIsCheckedAgainstTheFetchedKeySet) {
    build(options());
    auto r = check(good_grant());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, "viewer-1");
    EXPECT_EQ(r->session_id, std::optional<std::string>("s-1"));
    EXPECT_EQ(platform.jwks_fetches(), 1u);

    // One plain GET: nothing of the host's own goes with it.
    const auto requests = platform.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string(platform_jwks_path));
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_FALSE(requests[0].header("cookie"));

    EXPECT_TRUE(check(good_grant()));
    EXPECT_EQ(platform.jwks_fetches(), 1u) << "a fresh cache answers without fetching";

    // A key the platform starts signing with is fetched when a grant names it.
    auto rotated = platform.add_key("platform-key-2");
    // The cached set lacks "platform-key-2", so this lookup misses and fetches a second time.
    EXPECT_TRUE(check(rotated->sign_grant(platform.grant_claims(kInstance, "s-2"))));
    EXPECT_EQ(platform.jwks_fetches(), 2u);
}

TEST_F(KeyFetchTest, StatusOfTheAnswerIsNotLookedAt) {
    build(options());
    // A usable key set under status 500 still admits the grant: the body alone decides.
    serve_key_set(Reply::json(500, torvex_fakes::jwks({platform.key().get()}).dump()));
    auto r = check(good_grant());
    EXPECT_TRUE(r) << r.error().display();

    // A second build empties the cache; with the first authenticator the key just fetched would
    // answer and the 404 would not be requested.
    build(options());
    serve_key_set(Reply::text(404, "<html><body>Not Found</body></html>"));
    r = check(good_grant());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
    // rfind(prefix, 0) can match at position 0 only, so this is a "starts with" check. The HTML
    // page fails as a parse error, not as a fetch error.
    EXPECT_EQ(r.error().text.rfind("platform JWKS parse failed: ", 0), 0u) << r.error().text;
}

TEST_F(KeyFetchTest, FetchFailuresAreInternalWithTheClientsDescription) {
    struct Case {
        const char* name;
        // Empty when the case needs no reply of its own; the loop tests for that before calling
        // it.
        std::function<void(KeyFetchTest&)> arrange;
        AuthenticatorOptions options;
        std::optional<std::string> url;
        std::string text;  // the start of the error text
    };
    auto quick = options();
    // Far below the 5 s delay of the slow answer, so the timeout ends the request first.
    quick.http.timeout = 300ms;
    std::vector<Case> cases;
    cases.push_back({"nothing listens",
                     {},
                     options(),
                     "https://127.0.0.1:" + std::to_string(torvex_testenv::free_loopback_port()) +
                         std::string(platform_jwks_path),
                     "platform JWKS fetch failed: connection refused"});
    cases.push_back({"certificate not trusted", {}, options(false), std::nullopt,
                     "platform JWKS fetch failed: server certificate not trusted"});
    cases.push_back({"URL does not parse", {}, options(), "https://[bad/api/signaling/platform-jwks",
                     "platform JWKS fetch failed: invalid request"});
    cases.push_back({"unsupported scheme", {}, options(), "gopher://127.0.0.1/api/signaling/platform-jwks",
                     "platform JWKS fetch failed: invalid request"});
    cases.push_back({"answer too slow",
                     [](KeyFetchTest& t) {
                         Reply r = Reply::json(200, R"({"keys":[]})");
                         r.delay = 5s;
                         t.serve_key_set(std::move(r));
                     },
                     quick, std::nullopt, "platform JWKS fetch failed: request timed out"});
    cases.push_back({"body breaks off",
                     [](KeyFetchTest& t) {
                         Reply r = Reply::chunks(200, {{R"({"keys":[)", 0ms}});
                         r.cut_off = true;
                         t.serve_key_set(std::move(r));
                     },
                     options(), std::nullopt, "platform JWKS fetch failed: "});
    // Sixteen pieces of 64 KiB make exactly 1048576 bytes, so the seventeenth passes the bound.
    cases.push_back({"body without end",
                     [](KeyFetchTest& t) {
                         t.serve_key_set(Reply::endless(200, std::string(64 * 1024, ' '), 1ms));
                     },
                     options(), std::nullopt, "platform JWKS fetch failed: key set is larger than 1048576 bytes"});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        build(c.options, c.url);
        // The grant is good in each case, so a refusal comes from the fetch.
        auto r = check(good_grant());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
        EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
        // Some detail must follow the prefix; the "body breaks off" case names no more than the
        // prefix itself.
        EXPECT_GT(r.error().text.size(), std::string("platform JWKS fetch failed: ").size());
        // Keeps one case's reply from answering the next.
        platform.server().clear_routes();
    }
}

}  // namespace
