// The compute API's request convention and the credential bundle's reading
// and merge, against the fake platform's HTTPS server.

#include <gtest/gtest.h>

#include "torvex_base/json.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/net/compute_api.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::net {

// A versioned answer (outside the unnamed namespace: the call's coroutine
// frame names it).
namespace json = torvex_base::json;
struct Versioned {
    std::uint32_t protocol_version = 0;
};
torvex_base::Result<Versioned> decode_versioned(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 16}));
    auto r = TORVEX_TRY(doc.object("Versioned", json::Unknown::skip));
    Versioned v;
    v.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    TORVEX_TRY(r.finish());
    return v;
}

namespace {

namespace tf = torvex_fakes;
using M = MachineIdentityError;

class ComputeApi : public ::testing::Test {
protected:
    ComputeApi() { runtime.start(); }

    PlatformClient client() {
        torvex_client_core::HttpClientSettings s;
        s.ca_file = platform.ca().ca_file();
        return PlatformClient::create(platform.origin(), runtime.executor(), s).value();
    }

    Result<Versioned, M> call(std::optional<Secret<std::string>> token = std::nullopt) {
        auto c = client();
        return torvex_test::run_within(runtime, compute_api_call<Versioned>(c, "PUT", "/api/compute/inventory",
                                                                            std::move(token), std::string("{\"a\":1}"),
                                                                            decode_versioned, VersionCheck("inventory")));
    }

    torvex_base::rt::Runtime runtime;
    tf::FakePlatform platform;
};

TEST_F(ComputeApi, AnswersAreSortedIntoTheirFailures) {
    tf::Reply limited = tf::Reply::text(429, "slow down");
    limited.headers.push_back({"Retry-After", "7"});
    tf::Reply limited_soon = tf::Reply::text(429, "slow down");
    limited_soon.headers.push_back({"Retry-After", "soon"});
    struct Case {
        tf::Reply reply;
        std::optional<M> expected;
    };
    const std::vector<Case> cases = {
        {tf::Reply::text(404, "no such route"), M(M::Denied{404, "this API does not serve the route: no such route"})},
        {tf::Reply::text(403, ""), M(M::Denied{403, ""})},
        {tf::Reply::text(409, "a\x01" "b\x7f" "c"), M(M::Denied{409, "abc"})},
        {limited, M(M::RateLimited{"slow down", 7})},
        {limited_soon, M(M::RateLimited{"slow down", std::nullopt})},
        {tf::Reply::text(429, ""), M(M::RateLimited{"", std::nullopt})},
        {tf::Reply::text(500, "oops"), M(M::Transport{"HTTP 500 Internal Server Error: oops"})},
        {tf::Reply::text(302, "moved"), M(M::Transport{"HTTP 302 Found: moved"})},
        {tf::Reply::text(599, "odd"), M(M::Transport{"HTTP 599 <unknown status code>: odd"})},
        {tf::Reply::json(200, R"({"protocolVersion":2})"), M(M::Protocol{"unsupported inventory protocol version 2"})},
        {tf::Reply::json(200, R"( {"protocolVersion":1,"extra":true} )"), std::nullopt},
    };
    for (const auto& c : cases) {
        platform.server().route("PUT", "/api/compute/inventory", c.reply);
        auto answer = call();
        if (!c.expected) {
            EXPECT_TRUE(answer) << c.reply.status << ": " << answer.error();
            continue;
        }
        ASSERT_FALSE(answer) << c.reply.status;
        EXPECT_EQ(answer.error(), *c.expected) << c.reply.status << " " << c.reply.body;
    }
}

TEST_F(ComputeApi, UnreadableSuccessIsAProtocolFailure) {
    for (const char* body : {"not json", R"({"protocolVersion":1} trailing)", R"({"other":1})"}) {
        platform.server().route("PUT", "/api/compute/inventory", tf::Reply::json(200, body));
        auto answer = call();
        ASSERT_FALSE(answer) << body;
        const auto* p = answer.error().get<M::Protocol>();
        ASSERT_NE(p, nullptr) << answer.error();
        EXPECT_EQ(p->text.rfind("invalid response body: ", 0), 0u) << p->text;
    }
}

TEST_F(ComputeApi, LongFailureBodiesAreCutAndControlCharactersDropped) {
    std::string body(5000, 'x');
    body[10] = '\n';
    platform.server().route("PUT", "/api/compute/inventory", tf::Reply::text(400, body));
    auto answer = call();
    ASSERT_FALSE(answer);
    const auto* d = answer.error().get<M::Denied>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->body, std::string(2047, 'x'));
}

TEST_F(ComputeApi, TheBearerTokenIsSentOnlyWhenGiven) {
    platform.server().route("PUT", "/api/compute/inventory", tf::Reply::json(200, R"({"protocolVersion":1})"));
    ASSERT_TRUE(call());
    ASSERT_TRUE(call(Secret<std::string>("api-token-1")));
    auto requests = platform.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer api-token-1");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, "{\"a\":1}");

    // A token no header may carry fails the send, and its text stays out
    // of the error.
    auto bad = call(Secret<std::string>("tok\nen-secret"));
    ASSERT_FALSE(bad);
    ASSERT_NE(bad.error().get<M::Transport>(), nullptr) << bad.error();
    EXPECT_EQ(machine_identity_error_text(bad.error()).find("secret"), std::string::npos);
    EXPECT_EQ(platform.server().request_count(), 2u);
}

// --- The credential bundle --------------------------------------------------

nlohmann::ordered_json good_bundle() {
    return {{"computeId", "compute-1"},
            {"orgId", "org-a"},
            {"workspaceId", "ws-1"},
            {"publicNkey", "UKEY"},
            {"sessionId", "session-1"},
            {"apiAccessToken", "api-token"},
            {"apiAccessExpiresAtUnixMs", 1700000000000},
            {"natsUserJwt", "nats-jwt"},
            {"natsExpiresAtUnixMs", 1700000000000},
            {"natsServers", {"nats://a:4222", "nats://b:4222"}},
            {"connectionEpoch", 3},
            {"inventoryRevision", 9},
            {"controlProtocolVersion", 1}};
}

TEST(CredentialBundleReader, StrictKeysAndRanges) {
    struct Case {
        const char* what;
        std::function<std::string()> body;
        bool readable;
    };
    auto with = [](const char* key, nlohmann::ordered_json value) {
        return [key, value] {
            auto b = good_bundle();
            b[key] = value;
            return b.dump();
        };
    };
    const std::vector<Case> cases = {
        {"good", [] { return good_bundle().dump(); }, true},
        {"fourteenth key", with("extra", 1), false},
        {"missing key",
         [] {
             auto b = good_bundle();
             b.erase("controlProtocolVersion");
             return b.dump();
         },
         false},
        {"repeated key",
         [] {
             auto text = good_bundle().dump();
             return "{\"orgId\":\"org-b\"," + text.substr(1);
         },
         false},
        {"negative epoch", with("connectionEpoch", -1), false},
        {"negative expiry", with("apiAccessExpiresAtUnixMs", -1), true},
        {"no servers", with("natsServers", nlohmann::ordered_json::array()), true},
        {"server not a string", with("natsServers", {1}), false},
        {"fraction", with("inventoryRevision", 1.5), false},
        {"exponent", with("inventoryRevision", 1e3), false},
        {"control version above 32 bits", with("controlProtocolVersion", 4294967296ull), false},
        {"signed above 63 bits", with("natsExpiresAtUnixMs", 9223372036854775808ull), false},
        {"trailing text", [] { return good_bundle().dump() + " x"; }, false},
        {"white space around", [] { return "\n " + good_bundle().dump() + " \t"; }, true},
    };
    for (const auto& c : cases) {
        auto read = decode_credential_bundle(c.body());
        EXPECT_EQ(bool(read), c.readable) << c.what << (read ? "" : ": " + read.error().to_string());
    }
}

TEST(CredentialBundleMerge, ChangesOnlyWhatIsPersisted) {
    auto bundle = decode_credential_bundle(good_bundle().dump()).value();
    PersistedComputeState state;
    state.api_public_origin = "https://api.example";
    state.owner_user_id = "user-1";
    EXPECT_TRUE(update_persisted_state(state, bundle));
    EXPECT_EQ(state.nats_servers, (std::vector<std::string>{"nats://a:4222", "nats://b:4222"}));
    EXPECT_EQ(state.connection_epoch, 3u);
    EXPECT_EQ(state.inventory_revision, 9u);
    EXPECT_EQ(state.api_public_origin, "https://api.example");
    EXPECT_EQ(state.owner_user_id, std::optional<std::string>("user-1"));

    EXPECT_FALSE(update_persisted_state(state, bundle)) << "the same values";
    auto new_tokens = bundle;
    new_tokens.api_access_token = Secret<std::string>("another");
    new_tokens.nats_user_jwt = Secret<std::string>("another");
    new_tokens.api_access_expires_at_unix_ms += 1;
    EXPECT_FALSE(update_persisted_state(state, new_tokens)) << "tokens are not persisted";
    auto reordered = bundle;
    std::swap(reordered.nats_servers[0], reordered.nats_servers[1]);
    EXPECT_TRUE(update_persisted_state(state, reordered));
}

}  // namespace
}  // namespace torvex_compute_core::net
