// The machine session refresh against the fake platform, which issues the
// challenge, verifies the machine's signature with its enrolled key and
// answers a credential bundle; waits are recorded, not slept.

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"
#include "torvex_compute_core/net/session_refresh.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_nats_accounts.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "unused_executor.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::net {
namespace {

namespace tf = torvex_fakes;
namespace tb = torvex_base;
using M = MachineIdentityError;
using I = IdentityError;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Counts the suspension hook's calls; every other operation is unused here.
class SuspensionProbe final : public test::UnusedExecutor {
public:
    // Counts calls rather than setting a flag, so that a test can tell one report from one per
    // refused attempt.
    int suspended = 0;
    Async<void> on_organization_suspended() override {
        ++suspended;
        co_return;
    }
};

tf::Reply refusal(int status, const std::string& body) { return tf::Reply::json(status, body); }

// Each test starts with a machine already enrolled at the fake platform, its state and key in this
// fixture. Replies scripted on the identity come before the platform's real answers, so a test can
// put failures in front of a refresh that then succeeds.
class SessionRefresh : public ::testing::Test {
protected:
    SessionRefresh() {
        runtime.start();
        tb::log::capture_for_tests(logs);
        torvex_client_core::HttpClientSettings s;
        // The fake platform serves with a certificate from its own authority, so the client is
        // given that authority's file.
        s.ca_file = platform.ca().ca_file();
        client.emplace(PlatformClient::create(platform.origin(), runtime.executor(), s).value());
        enroll();
    }
    ~SessionRefresh() override { tb::log::reset_sinks(); }

    // An enrolled machine as the platform knows it.
    void enroll() {
        // A separate void function because ASSERT_TRUE returns from the function it stands in,
        // which a constructor does not allow. A fatal failure here still keeps the test body from
        // running.
        auto grant = tb::Secret<std::string>(identity.enrollment_grant());
        auto proof = build_identity_proof(client->origin(), key, kEnrollmentProof, grant, std::nullopt).value();
        auto body = encode_identity_request(grant, proof, std::nullopt).value();
        auto answer = torvex_test::run_within(runtime, exchange_identity(*client, kEnrollmentRoute, body));
        ASSERT_TRUE(answer) << answer.error();
        // The refresh works from this state, so the origin and the issued credentials, among them
        // the compute id, session id and epoch, have to be stored before a test calls refresh().
        state.api_public_origin = client->origin();
        update_persisted_state(state, *answer->credentials);
    }

    // Runs one whole refresh, retries included, to its end. The waits and hook calls are appended
    // to the members, so a test that refreshes more than once clears them in between where it
    // checks them.
    tb::Result<CredentialBundle, I> refresh(bool rotate, bool paused = false) {
        // Returns at once after noting the wait, so that a backoff of a minute takes no time and
        // the exact sequence can be compared.
        RefreshSleep sleep = [this](milliseconds wait) -> boost::asio::awaitable<void> {
            waits.push_back(wait);
            co_return;
        };
        DaemonStatusHook hook = [this](const std::optional<M>& refusal) { hooked.push_back(refusal); };
        status = std::move(hook);
        return torvex_test::run_within(runtime, refresh_machine_session(*client, key, state, executor, status, rotate,
                                                                        paused, std::move(sleep)));
    }

    std::size_t session_requests() {
        std::size_t n = 0;
        // The prefix covers both steps, "session-challenges" and "sessions/<id>/refresh". The
        // comparison adds 1 or 0 per request.
        for (const auto& r : platform.server().requests()) n += r.path().rfind("/api/compute/session", 0) == 0;
        return n;
    }

    // The runtime is declared first and so destroyed last, after the client that was built on its
    // executor. The identity is built from the platform and has to follow it.
    tb::rt::Runtime runtime;
    tf::FakePlatform platform;
    tf::FakeMachineIdentity identity{platform};
    std::optional<PlatformClient> client;
    tb::NKeyPair key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    PersistedComputeState state;
    SuspensionProbe executor;
    DaemonStatusHook status;
    std::vector<milliseconds> waits;
    std::vector<std::optional<M>> hooked;
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
};

TEST_F(SessionRefresh, ASignedChallengeYieldsTheNextEpochsCredentials) {
    // Enrollment leaves the machine at epoch 1, which the expected epoch 2 below builds on.
    ASSERT_EQ(state.connection_epoch, 1u);
    auto bundle = refresh(true);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->connection_epoch, 2u);
    EXPECT_EQ(bundle->compute_id, state.compute_id);
    EXPECT_EQ(bundle->public_nkey, key.public_key());
    EXPECT_TRUE(waits.empty());
    // Call 0 is the fixture's enrollment, call 1 the challenge and call 2 the signed refresh. The
    // same numbering holds for the recorded requests.
    auto calls = identity.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[1].accepted) << calls[1].refusal;
    EXPECT_TRUE(calls[2].accepted) << calls[2].refusal;

    // The wire forms: compact, keys in order, no Authorization header, the
    // session id as the path segment.
    auto requests = platform.server().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path(), "/api/compute/session-challenges");
    // Compared as raw text, since parsing would hide a changed key order or added white space.
    EXPECT_EQ(requests[1].body, "{\"protocolVersion\":1,\"computeId\":\"" + state.compute_id + "\",\"sessionId\":\"" +
                                    state.session_id + "\",\"publicNkey\":\"" + key.public_key() +
                                    "\",\"rotateConnectionEpoch\":true}");
    EXPECT_EQ(requests[2].path(), "/api/compute/sessions/" + state.session_id + "/refresh");
    // ordered_json keeps the keys as they were sent; the plain json type would sort them and the
    // order check would mean nothing.
    auto body = nlohmann::ordered_json::parse(requests[2].body);
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "challengeId", "signature", "proofPayload"}));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(requests[i].header("Authorization"));
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    }

    // Without rotation the epoch stays.
    update_persisted_state(state, *bundle);
    // The new epoch was stored just before. Without rotation the machine's epoch has to agree with
    // the platform's, and a state still at 1 would be refused as a mismatch.
    auto same = refresh(false);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->connection_epoch, 2u);
}

// The wait is the larger of the doubling backoff and Retry-After, the latter capped at 60 s: 300
// becomes 60, while 3 loses to 16. Retry-After does not disturb the doubling, so after the 60 s
// wait the next one is 8 s, as the fourth failure would have had anyway.
TEST_F(SessionRefresh, TransientFailuresRetryOneSecondDoublingToAMinuteHonouringRetryAfter) {
    tf::Reply limited = refusal(429, "{}");
    limited.headers.push_back({"Retry-After", "300"});
    tf::Reply limited_short = refusal(429, "{}");
    limited_short.headers.push_back({"Retry-After", "3"});
    std::vector<tf::Reply> script = {
        tf::Reply::text(503, "down"),                         // 1 s
        tf::Reply::text(500, "oops"),                         // 2 s
        limited,                                              // 4 s, but Retry-After: 60 s
        refusal(409, R"({"code":"challenge_in_progress"})"),  // 8 s
        limited_short,                                        // 16 s (more than 3 s)
        tf::Reply::text(502, ""),                             // 32 s
        tf::Reply::text(504, ""),                             // 60 s
        tf::Reply::text(503, ""),                             // 60 s
    };
    // Eight scripted replies use up eight attempts; the ninth reaches the platform's real answer
    // and succeeds.
    identity.script_challenge_replies(std::move(script));
    auto bundle = refresh(true);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(waits, (std::vector<milliseconds>{1s, 2s, 60s, 8s, 16s, 32s, 60s, 60s}));
    // One warning is expected per failed attempt, hence as many as there are waits.
    std::size_t warnings = 0;
    for (auto at = logs->find("session refresh failed; retrying"); at != std::string::npos;
         at = logs->find("session refresh failed; retrying", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 8u) << *logs;
    EXPECT_NE(logs->find("HTTP 503 Service Unavailable: down"), std::string::npos) << *logs;
}

TEST_F(SessionRefresh, APausedRefreshWaitsFirstAndLogsQuietly) {
    identity.script_challenge_replies({tf::Reply::text(503, "")});
    auto bundle = refresh(true, true);
    ASSERT_TRUE(bundle) << bundle.error();
    // The 1 s comes before the first request, the 2 s after its 503. The opening pause is thus the
    // first step of the same backoff, not an extra wait in front of it.
    EXPECT_EQ(waits, (std::vector<milliseconds>{1s, 2s}));
    EXPECT_EQ(logs->find("session refresh failed; retrying"), std::string::npos) << *logs;
}

// The platform has written the suspension code both at the top of the body
// and inside its "error" object: either one is a suspension, never a broken
// identity.
TEST_F(SessionRefresh, ASuspensionIsReportedOnceThenWaitedOutInEitherBodyForm) {
    // Each pass scripts three refusals before the real answer. All three are waited out with the
    // usual doubling, but the executor and the status hook hear of the suspension once.
    for (const char* body : {R"({"code":"organization_suspended"})",
                             R"({"error":{"code":"organization_suspended","message":"suspended"}})"}) {
        // The fixture outlives both passes, so the records of the first must go before the second
        // is counted.
        waits.clear();
        hooked.clear();
        executor.suspended = 0;
        identity.script_challenge_replies({refusal(403, body), refusal(403, body), refusal(403, body)});
        auto bundle = refresh(true);
        ASSERT_TRUE(bundle) << body << ": " << bundle.error();
        EXPECT_EQ(waits, (std::vector<milliseconds>{1s, 2s, 4s})) << body;
        EXPECT_EQ(executor.suspended, 1) << body;
        ASSERT_EQ(hooked.size(), 1u) << body;
        ASSERT_TRUE(hooked[0]);
        EXPECT_TRUE(is_organization_suspended(*hooked[0]));
        EXPECT_EQ(refresh_denied_text(*hooked[0]),
                  "Organization suspended. Wait for it to resume, or contact support. Torvex retries automatically.");
        // Carries the epoch just issued into the second pass, as a daemon would before its next
        // refresh.
        update_persisted_state(state, *bundle);
    }
    EXPECT_NE(logs->find("Organization suspended."), std::string::npos) << *logs;
}

// Shows how narrow the retried cases are. A suspension is waited out with status 403 and rotation,
// but ends the refresh without rotation or with 401. A 409 is retried for "challenge_in_progress",
// not for another code or a body that is not JSON.
TEST_F(SessionRefresh, RefusalsEndTheRefresh) {
    struct Case {
        tf::Reply reply;
        bool rotate;
        std::string text;
    };
    const std::vector<Case> cases = {
        {refusal(403, R"({"code":"organization_suspended"})"), false,
         "machine identity denied (HTTP 403): {\"code\":\"organization_suspended\"}"},
        {refusal(401, R"({"code":"organization_suspended"})"), true,
         "machine identity denied (HTTP 401): {\"code\":\"organization_suspended\"}"},
        {refusal(409, R"({"code":"other"})"), true, "machine identity denied (HTTP 409): {\"code\":\"other\"}"},
        {tf::Reply::text(409, "busy"), true, "machine identity denied (HTTP 409): busy"},
        {tf::Reply::text(404, "gone"), true, "machine identity denied (HTTP 404): this API does not serve the route: gone"},
    };
    for (const auto& c : cases) {
        identity.script_challenge_replies({c.reply});
        executor.suspended = 0;
        waits.clear();
        auto r = refresh(c.rotate);
        ASSERT_FALSE(r) << c.reply.body;
        // get returns null when the error is of another kind, so the pointer check also proves
        // that the refusal arrived as RefreshDenied.
        const auto* denied = r.error().get<I::RefreshDenied>();
        ASSERT_NE(denied, nullptr) << r.error();
        if (!c.text.empty()) {
            EXPECT_EQ(machine_identity_error_text(denied->error), c.text);
        }
        // No wait means the first refusal was final. The suspension hook stays silent too, even
        // for the cases whose body carries the suspension code.
        EXPECT_TRUE(waits.empty()) << c.reply.body;
        EXPECT_EQ(executor.suspended, 0);
    }
    // An extra key in the challenge answer makes it unreadable.
    identity.script_challenge_replies({tf::Reply::json(
        200, R"({"protocolVersion":1,"challengeId":"c","proofPayload":"AA","expiresAtUnixMs":0,"x":1})")});
    auto r = refresh(true);
    ASSERT_FALSE(r);
    // The answer has status 200, so the failure comes from reading the body: an unknown key is
    // refused rather than ignored.
    auto text = identity_error_text(r.error());
    EXPECT_NE(text.find("invalid response body: "), std::string::npos) << text;
}

// 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit value. The refresh must
// stop on its own check, which the unchanged request count proves.
TEST_F(SessionRefresh, AnEpochBeyondSigned64BitsEndsBeforeAnyRequest) {
    auto before = session_requests();
    state.connection_epoch = std::uint64_t(1) << 63;
    auto r = refresh(true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().get<I::EpochOutOfRange>(), nullptr);
    EXPECT_EQ(session_requests(), before);
}

TEST_F(SessionRefresh, AMachineBehindTheApiWithoutRotationIsAnEpochMismatch) {
    // The platform is at epoch 1; the machine believes 0.
    state.connection_epoch = 0;
    // The mismatch names the machine's epoch first and the platform's second, so 0 and 1 here.
    auto r = refresh(false);
    ASSERT_FALSE(r);
    const auto* denied = r.error().get<I::RefreshDenied>();
    ASSERT_NE(denied, nullptr) << r.error();
    EXPECT_EQ(denied->error, M(M::EpochMismatch{0, 1}));
    // With rotation the same step is accepted.
    auto rotated = refresh(true);
    ASSERT_TRUE(rotated) << rotated.error();
    EXPECT_EQ(rotated->connection_epoch, 2u);
}

// The signer holds a reference to the key, so the key must outlive each connection attempt that
// uses it. Both callers meet this: one key is a fixture member, the other a local that outlasts
// the blocking login.
tb::nats::NonceSigner signer_of(const tb::NKeyPair& key) {
    return [&key](std::span<const std::uint8_t> nonce) -> tb::Result<std::vector<std::uint8_t>> {
        auto sig = key.sign(nonce);
        if (!sig) return tb::unexpected(sig.error());
        return std::vector<std::uint8_t>(sig->begin(), sig->end());
    };
}

// The broker knows the platform's operator and account; the bundle's user
// token admits the machine only with the broker's nonce signed by its key.
TEST_F(SessionRefresh, TheBundlesNatsTokenLogsInWithTheMachinesSignatureOnly) {
    auto accounts = std::make_shared<tf::FakeNatsAccounts>();
    torvex_testenv::NatsServer broker(torvex_testenv::NatsConfig().extra(accounts->server_config()));
    // Has to come before the refresh, because the user token and the broker's address travel in
    // the bundle. The lambda shares ownership of the accounts, which also supplied the broker's
    // configuration, so broker and token agree on the issuer.
    identity.issue_nats([accounts](const std::string& nkey) { return accounts->user_jwt(nkey); }, {broker.url()});
    auto bundle = refresh(true);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->nats_servers, std::vector<std::string>{broker.url()});

    // Both logins present the same token and differ only in the key that signs the nonce, so a
    // different outcome can come only from the signature.
    auto login = [&](const tb::NKeyPair& signer) {
        tb::nats::ConnectOptions o;
        o.servers = bundle->nats_servers;
        o.connect_timeout = 5s;
        o.auth = tb::nats::UserJwtAuth(bundle->nats_user_jwt, signer_of(signer));
        // The options are passed as a parameter and nothing is captured, so the coroutine's frame
        // owns all it needs and does not depend on the lambda object after the first suspension.
        auto run = [](tb::nats::ConnectOptions o) -> boost::asio::awaitable<tb::Status> {
            auto client = co_await tb::nats::Client::connect(std::move(o));
            if (!client) co_return tb::unexpected(std::move(client).error());
            co_return co_await client->flush(5s);
        };
        return torvex_test::run_within(runtime, run(std::move(o)));
    };
    auto machine = login(key);
    EXPECT_TRUE(machine) << machine.error().to_string();
    auto stranger_key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    auto stranger = login(stranger_key);
    ASSERT_FALSE(stranger);
    EXPECT_TRUE(stranger.error().is(tb::nats::NatsError::AuthenticationFailed)) << stranger.error().to_string();
}

TEST(RefreshedBundleChecks, IdentityVersionAndEpoch) {
    PersistedComputeState state;
    state.compute_id = "compute-1";
    state.session_id = "session-1";
    CredentialBundle good;
    good.compute_id = "compute-1";
    good.session_id = "session-1";
    good.public_nkey = "UKEY";
    good.control_protocol_version = 1;
    good.connection_epoch = 5;
    struct Case {
        std::function<void(CredentialBundle&)> change;
        bool rotate;
        std::int64_t epoch;
        std::string error;
    };
    // The bundle says epoch 5 throughout. With rotation an observed 4 is accepted and 5 refused;
    // without rotation it is the other way round. The remaining cases change one field each, with
    // an epoch that would pass, so the error can come from that field alone.
    const std::vector<Case> cases = {
        {[](CredentialBundle&) {}, true, 4, ""},
        {[](CredentialBundle&) {}, false, 5, ""},
        {[](CredentialBundle&) {}, true, 5, "refreshed connection epoch 5 contradicts observed epoch 5"},
        {[](CredentialBundle&) {}, false, 4, "refreshed connection epoch 5 contradicts observed epoch 4"},
        {[](CredentialBundle& b) { b.control_protocol_version = 2; }, true, 4, "unsupported control protocol version 2"},
        {[](CredentialBundle& b) { b.compute_id = "compute-2"; }, true, 4,
         "refreshed credentials identify a different machine session"},
        {[](CredentialBundle& b) { b.session_id = "session-2"; }, true, 4,
         "refreshed credentials identify a different machine session"},
        {[](CredentialBundle& b) { b.public_nkey = "UOTHER"; }, true, 4,
         "refreshed credentials identify a different machine session"},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so no change leaks into the next.
        auto b = good;
        c.change(b);
        auto checked = check_refreshed_bundle(b, state, "UKEY", c.rotate, c.epoch);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error(), protocol_error(c.error));
        }
    }
}

// Slashes and question marks are percent-encoded, so an id cannot add path segments or start a
// query. Dots stay as they are within a longer segment, but an id that is just ".." has them
// encoded as well.
TEST(SessionRefreshRoute, TheSessionIdIsOneSegment) {
    EXPECT_EQ(session_refresh_route("session-1"), "/api/compute/sessions/session-1/refresh");
    EXPECT_EQ(session_refresh_route("../../admin?x"), "/api/compute/sessions/..%2F..%2Fadmin%3Fx/refresh");
    EXPECT_EQ(session_refresh_route(".."), "/api/compute/sessions/%2E%2E/refresh");
}

}  // namespace
}  // namespace torvex_compute_core::net
