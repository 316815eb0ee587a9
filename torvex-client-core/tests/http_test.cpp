// The platform client over real HTTP: building it, and reading answers.

#include "torvex_client_core/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "torvex_base/rt.hpp"
#include "torvex_fakes/http_server.hpp"

namespace tcc = torvex_client_core;
namespace rt = torvex_base::rt;
namespace asio = boost::asio;
namespace tf = torvex_fakes;
using namespace std::chrono_literals;
using PE = tcc::PlatformError;

namespace {

struct Named {
    std::string name;
};

// With exceptions turned off, broken JSON parses to a discarded value, which is not an object, so
// one test covers bad syntax and a wrong shape. The order matters: `name` is looked up only in an
// object that has it.
torvex_base::Result<Named> decode_named(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
        return torvex_base::unexpected(torvex_base::Error("not a Named"));
    return Named{j["name"].get<std::string>()};
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
// over.
class PlatformClientTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> task) {
        // Two layers of failure meet here: an error from `block_on` itself is thrown and ends the
        // test, while an error inside `T` is returned for the test to examine.
        auto outcome = runtime.block_on(std::move(task));
        if (!outcome) throw std::runtime_error(outcome.error().to_string());
        return std::move(*outcome);
    }

    torvex_base::Result<tcc::http::Response> send(const tcc::PlatformClient& c, std::string path) {
        // `run` blocks until the answer is there, so the borrowed client outlives the request.
        return run(c.http()->send(tcc::http::Request::get(c.url(path))));
    }

    tf::HttpServer server;
    // Declared after the server and therefore destroyed before it.
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(PlatformClientTest, CreateChecksTheOriginAsGiven) {
    auto ok = tcc::PlatformClient::create(server.origin(), runtime.executor());
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->origin(), server.origin());
    EXPECT_EQ(ok->url("/api/x?y=1"), server.origin() + "/api/x?y=1");
    // No settings are passed to `create`, so these two checks pin its default timeouts.
    EXPECT_EQ(ok->http()->options().connect_timeout, 10s);
    EXPECT_EQ(ok->http()->options().timeout, 30s);

    // The slash is refused, not dropped. `url` gives the origin followed directly by the path, so
    // a kept slash would be doubled.
    auto slash = tcc::PlatformClient::create(server.origin() + "/", runtime.executor());
    ASSERT_FALSE(slash.has_value());
    EXPECT_TRUE(slash.error().is(tcc::PlatformClientError::unusable_origin));
    EXPECT_EQ(slash.error().to_string(), server.origin() + "/ is not a usable API origin: an origin ends at the host and "
                                                           "port \xE2\x80\x94 drop the trailing slash");
    // A space in front and a no-break space (bytes C2 A0) behind: neither is trimmed, and the
    // message quotes the input unchanged.
    auto spaced = tcc::PlatformClient::create(" " + server.origin() + "\xC2\xA0", runtime.executor());
    ASSERT_FALSE(spaced.has_value());
    EXPECT_EQ(spaced.error().to_string(),
              " " + server.origin() +
                  "\xC2\xA0 is not a usable API origin: expected ASCII \xE2\x80\x94 give an internationalized host in "
                  "its punycode form");
}

TEST_F(PlatformClientTest, ReadsAnswers) {
    auto client = *tcc::PlatformClient::create(server.origin(), runtime.executor());
    // The body is only spaces, so it would not decode even if complete; the check on the error
    // text below is what tells a broken-off body from a decoding failure.
    tf::Reply cut = tf::Reply::json(200, std::string(100000, ' '));
    cut.cut_off = true;
    tf::Reply cut_failure = tf::Reply::text(500, std::string(100000, 'x'));
    cut_failure.cut_off = true;
    tf::Reply limited = tf::Reply::text(429, "slow down");
    // The padding checks that white space around the number is accepted.
    limited.headers.push_back({"Retry-After", " 17 "});
    server.route("GET", "/ok", tf::Reply::json(200, R"({"name":"n"})"));
    server.route("GET", "/created", tf::Reply::json(201, R"({"name":"c"})"));
    server.route("GET", "/wrong", tf::Reply::json(200, R"({"other":1})"));
    server.route("GET", "/cut", cut);
    server.route("GET", "/cut-failure", cut_failure);
    server.route("GET", "/limited", limited);
    server.route("GET", "/redirect", tf::Reply::text(302, "elsewhere"));

    // Throws when no answer arrives, so the errors compared below come from `read_answer` and not
    // from the transport.
    auto read = [&](const std::string& path) {
        auto answer = send(client, path);
        if (!answer) throw std::runtime_error(answer.error().to_string());
        return tcc::read_answer<Named>(std::move(*answer), decode_named, std::nullopt);
    };
    EXPECT_EQ(read("/ok")->name, "n");
    EXPECT_EQ(read("/created")->name, "c");
    // The decoder's own "not a Named" does not show; the caller sees one fixed text.
    EXPECT_EQ(read("/wrong").error(), PE(PE::Protocol{"error decoding response body"}));
    auto cut_read = read("/cut");
    ASSERT_FALSE(cut_read.has_value());
    ASSERT_TRUE(cut_read.error().is<PE::Protocol>());
    // Only the difference is checked, since the wording for a broken-off body comes from
    // elsewhere.
    EXPECT_NE(cut_read.error().get<PE::Protocol>()->text, "error decoding response body");
    // A failed answer whose body breaks off quotes nothing of it.
    EXPECT_EQ(read("/cut-failure").error(), PE(PE::Protocol{"HTTP 500: "}));
    // A 302 is a failure that quotes its body, whereas 201 above is read like 200.
    EXPECT_EQ(read("/redirect").error(), PE(PE::Protocol{"HTTP 302: elsewhere"}));
    // No such route was registered, so the fake server answers 404 by itself.
    EXPECT_EQ(read("/missing").error(), PE(PE::Protocol{"HTTP 404: no route"}));

    auto answer = send(client, "/limited");
    ASSERT_TRUE(answer.has_value());
    // Read before the answer is moved into `read_api_error` on the next line.
    EXPECT_EQ(tcc::retry_after_secs(*answer), 17u);
    auto api_error = tcc::read_api_error(std::move(*answer));
    EXPECT_EQ(api_error.status, 429);
    EXPECT_EQ(api_error.body, "slow down");
    // The body is plain text, so there is no detail to extract, but `body` still holds it.
    EXPECT_FALSE(api_error.detail.has_value());
    auto plain = send(client, "/ok");
    EXPECT_EQ(tcc::retry_after_secs(*plain), std::nullopt);
}

TEST_F(PlatformClientTest, GetJsonSendsTheBearerToken) {
    auto client = *tcc::PlatformClient::create(server.origin(), runtime.executor());
    server.route("GET", "/api/users/me", tf::Reply::json(200, R"({"name":"me"})"));
    auto r = run(tcc::get_json<Named>(client, "/api/users/me", torvex_base::Secret<std::string>("tok-1"), decode_named));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->name, "me");
    auto sent = server.requests();
    // Exactly one request: the token goes out at once, without a first attempt that lacks it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");

    // No answer at all: Transport with the HTTP client's text, never the token.
    asio::io_context io;
    // Port 0 lets the system choose a free port. Closing the acceptor leaves that port without a
    // listener, so the connection attempt below should fail at once.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    auto gone = *tcc::PlatformClient::create("http://127.0.0.1:" + std::to_string(port), runtime.executor());
    auto failed = run(tcc::get_json<Named>(gone, "/x", torvex_base::Secret<std::string>("tok-1"), decode_named));
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is<PE::Transport>());
    // `npos` means the token does not occur in the text.
    EXPECT_EQ(tcc::platform_error_text(failed.error()).find("tok-1"), std::string::npos);
}

}  // namespace
