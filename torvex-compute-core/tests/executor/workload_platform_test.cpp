// The pull-token and create-time exchange calls against the fake platform.

#include <gtest/gtest.h>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/workload_platform.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core {
namespace {

namespace tf = torvex_fakes;
using torvex_base::Secret;

// Runs the platform calls made for one instance, the registry pull token and the create-time
// exchange, through a real client against a fake platform. A test registers a reply for a route,
// builds a calls object with the fixture's calls(), runs the coroutine to its result with run(),
// and checks that result or the requests the fake recorded. Replies must be registered before the
// call, and the loops clear the routes first so that each case gets its own answer.
constexpr std::string_view kTokenRoute = "/api/compute/instances/inst-1/registry-pull-token";
constexpr std::string_view kExchangeRoute = "/api/compute/instances/inst-1/bootstrap-grants";

class WorkloadPlatformCalls : public ::testing::Test {
protected:
    // The coroutines and the client use this runtime's executor, so it has to be started before a
    // test calls run().
    void SetUp() override { runtime_.start(); }

    // Builds a new client and a new calls object each time, so no state in them passes from one
    // request to the next. Passing nullopt as bearer stands for a missing session token.
    std::shared_ptr<PlatformWorkloadCalls> calls(std::string reference, std::optional<std::string> registry_host,
                                                 std::optional<std::string> bearer = std::string("session-token"),
                                                 std::string instance = "inst-1") {
        torvex_client_core::HttpClientSettings s;
        // The client needs the fake's own CA file to accept its certificate.
        s.ca_file = platform_.ca().ca_file();
        auto client = torvex_client_core::PlatformClient::create(platform_.origin(), runtime_.executor(), s);
        EXPECT_TRUE(client) << client.error().to_string();
        RuntimeContractEntry entry{.instance_id = std::move(instance)};
        entry.workload = WorkloadSpawn{.oci_reference = std::move(reference)};
        std::optional<Secret<std::string>> token;
        if (bearer) token.emplace(*bearer);
        return std::make_shared<PlatformWorkloadCalls>(*client, std::move(token), std::move(entry), std::move(registry_host));
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return torvex_test::run_within(runtime_, std::move(task));
    }
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        // The comparison adds 1 for an equal path and 0 otherwise; the whole path must match.
        for (const auto& r : platform_.server().requests()) n += r.path() == path;
        return n;
    }

    torvex_base::rt::Runtime runtime_;
    tf::FakePlatform platform_;
};

TEST_F(WorkloadPlatformCalls, ATokenIsAskedOnlyForTheContractsOwnRegistry) {
    // A valid token is on offer from the start, so a request sent by mistake would show both in
    // the result and in the count.
    platform_.server().route("POST", std::string(kTokenRoute),
                             tf::Reply::json(200, R"({"registry":"reg.example","repository":"ws/desk","token":"t-1","expiresAtUnixMs":5})"));
    // The registry host is compared exactly: other letter case, an added port, a reference without
    // a host, and no configured registry each mean that no token is requested.
    for (auto [reference, host] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"REG.example/ws/desk:1", "reg.example"},
             {"reg.example:5000/ws/desk:1", "reg.example"},
             {"desk:1", "reg.example"},
             {"reg.example/ws/desk:1", std::nullopt}}) {
        auto none = run(calls(reference, host)->request_pull_token());
        ASSERT_TRUE(none) << reference;
        // Not asking is a success with an empty value, distinct from an error, so callers have to
        // check both layers.
        EXPECT_FALSE(*none) << reference;
    }
    EXPECT_EQ(requests_to(kTokenRoute), 0u);

    auto token = run(calls("reg.example/ws/desk:1", "reg.example")->request_pull_token());
    ASSERT_TRUE(token && *token) << (token ? "" : token.error().message);
    EXPECT_EQ((*token)->registry, "reg.example");
    EXPECT_EQ((*token)->token.expose(), "t-1");
    EXPECT_EQ((*token)->expires_at_unix_ms, 5);
    auto sent = platform_.server().requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Authorization"), "Bearer session-token");
    EXPECT_TRUE(sent.body.empty());
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);

    // Without a session token no Authorization header goes out.
    ASSERT_TRUE(run(calls("reg.example/ws/desk:1", "reg.example", std::nullopt)->request_pull_token()));
    // This also shows that a request went out: otherwise the last one recorded would still be the
    // earlier one with its Bearer header.
    EXPECT_EQ(platform_.server().requests().back().header("Authorization"), std::nullopt);
}

TEST_F(WorkloadPlatformCalls, PullTokenFailuresCarryTheirReason) {
    struct Case {
        int status;
        std::string body;
        std::string prefix;
        std::optional<ErrorReason> reason;
    };
    // 403 and 404 count as refusals and carry the unauthorized reason. 503, 429 and an unreadable
    // 200 count as failed requests without a reason, so a caller can tell a denial from trouble on
    // the way.
    const std::vector<Case> cases = {
        {403, "nope", "the pull token was refused: machine identity denied (HTTP 403): nope", ErrorReason::unauthorized},
        {404, "x", "the pull token was refused: machine identity denied (HTTP 404): this API does not serve the route: x",
         ErrorReason::unauthorized},
        {503, "busy", "the pull token request failed: machine identity transport error: HTTP 503", std::nullopt},
        {429, "slow", "the pull token request failed: machine identity rate limited (HTTP 429): slow", std::nullopt},
        // Lacking "repository": unreadable, not refused.
        {200, R"({"registry":"r","token":"t","expiresAtUnixMs":1})",
         "the pull token request failed: machine identity protocol error: invalid response body: ", std::nullopt},
    };
    for (const auto& c : cases) {
        platform_.server().clear_routes();
        platform_.server().route("POST", std::string(kTokenRoute), tf::Reply::text(c.status, c.body));
        auto r = run(calls("reg.example/ws/desk:1", "reg.example")->request_pull_token());
        ASSERT_FALSE(r) << c.status;
        // Compared as a prefix, since the unreadable body's message goes on with details of the
        // parse error.
        EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
        EXPECT_EQ(r.error().reason, c.reason) << c.status;
    }
    // A long error body is cut to 2048 characters and loses its line breaks.
    std::string long_body;
    // 500 pieces of 5 characters make 2500, which is over the limit of 2048.
    for (int i = 0; i < 500; ++i) long_body += "abc\n\t";
    platform_.server().clear_routes();
    platform_.server().route("POST", std::string(kTokenRoute), tf::Reply::text(400, long_body));
    auto r = run(calls("reg.example/ws/desk:1", "reg.example")->request_pull_token());
    ASSERT_FALSE(r);
    const std::string prefix = "the pull token was refused: machine identity denied (HTTP 400): ";
    ASSERT_TRUE(r.error().message.starts_with(prefix));
    auto excerpt = r.error().message.substr(prefix.size());
    EXPECT_EQ(excerpt.find_first_of("\n\t"), std::string::npos);
    // The cut comes before the line breaks and tabs are dropped. 2048 characters hold 409 whole
    // pieces and 3 more letters, so 409 * 3 + 3 = 1230 remain. Dropping them first would leave
    // 1500 letters and nothing to cut.
    EXPECT_EQ(excerpt.size(), 2048u / 5 * 3 + 3);
}

TEST_F(WorkloadPlatformCalls, TheExchangeAndItsConnectionReason) {
    platform_.server().route("POST", std::string(kExchangeRoute), tf::Reply::json(200, "{}"));
    // An empty object is a valid answer: the token and the three environments may all be absent.
    // The exchange also needs no registry host, unlike the pull token.
    auto empty = run(calls("reg.example/ws/desk:1", std::nullopt)->create_exchange());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(empty->grant_token);
    EXPECT_TRUE(empty->launch_env.empty() && empty->secret_env.empty() && empty->platform_env.empty());

    platform_.server().clear_routes();
    // The unknown field "extra" must be ignored, so the platform can add fields without breaking
    // this call.
    platform_.server().route("POST", std::string(kExchangeRoute),
                             tf::Reply::json(200, R"({"grantToken":"g","launchEnv":{"B":"2","A":"1"},"secretEnv":{"S":"s"},"extra":1})"));
    auto full = run(calls("x/y", std::nullopt)->create_exchange());
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->grant_token->expose(), "g");
    EXPECT_EQ(full->launch_env, (EnvMap{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(full->secret_env.at("S").expose(), "s");

    struct Case {
        int status;
        std::string body;
        std::optional<ErrorReason> reason;
    };
    // The reason needs both status 409 and the code at the top level of the body; a nested code,
    // another code or status 403 gives none. In the last two cases a 200 still fails: a launchEnv
    // that is present must be an object with string values, and null is not the same as absent.
    const std::vector<Case> cases = {
        {409, R"({"code":"connection_unavailable"})", ErrorReason::connection_unavailable},
        {409, R"({"code":"other"})", std::nullopt},
        {409, R"({"error":{"code":"connection_unavailable"}})", std::nullopt},
        {403, R"({"code":"connection_unavailable"})", std::nullopt},
        {200, R"({"launchEnv":{"A":1}})", std::nullopt},
        {200, R"({"launchEnv":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        platform_.server().clear_routes();
        platform_.server().route("POST", std::string(kExchangeRoute), tf::Reply::json(c.status, c.body));
        auto r = run(calls("x/y", std::nullopt)->create_exchange());
        ASSERT_FALSE(r) << c.body;
        // The shared prefix stops here because the words after it differ by kind of failure.
        EXPECT_TRUE(r.error().message.starts_with("the create exchange failed: machine identity ")) << r.error().message;
        EXPECT_EQ(r.error().reason, c.reason) << c.body;
    }
}

TEST_F(WorkloadPlatformCalls, AnIdThatWouldChangeThePathIsNeverSent) {
    // The prefix route would answer a wrongly built path with a valid reply, so an id that slipped
    // through would make the call succeed and fail the test.
    platform_.server().route("POST", "/api/compute/", tf::Reply::json(200, "{}"), tf::Match::prefix);
    // Placed in the path unchecked, these would climb out of it, add a segment, start a query,
    // start a fragment or leave the segment empty.
    for (std::string bad : {"../enrollments", "a/b", "x?y=1", "a#b", ""}) {
        auto r = run(calls("x/y", std::nullopt, std::string("t"), bad)->create_exchange());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().reason, std::nullopt);
    }
    // No recorded request means the ids were refused before anything was sent, not by the
    // platform's answer.
    EXPECT_TRUE(platform_.server().requests().empty());
}

}  // namespace
}  // namespace torvex_compute_core
