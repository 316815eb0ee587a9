// Enrollment and recovery against the fake platform, which verifies every
// proof with the machine's public key, and a real gnome-keyring.

#include <sys/stat.h>

#include <glib.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

#include "keyring_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_platform.hpp"

namespace identity_test {
namespace {

namespace tf = torvex_fakes;
using I = tcc::IdentityError;
using M = tcc::MachineIdentityError;
using S = tcc::ComputeStateError;
using nlohmann::json;

// The fixture registers this token with the fake identity service, and the tests later search the
// state file and the logs for it, so its text has to be one that would not turn up there by
// chance.
constexpr const char* kOwnerToken = "owner-access-token-7d1e";

// Returns the whole file as text. A file that cannot be opened gives an empty string and no error,
// so a test that looks for the absence of something must also show that the content is there, as
// the first enrollment test does by decoding it.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps the two coroutine flows, enrollment and recovery, into blocking calls on one store. gtest
// makes a new fixture for each test, so the computes, the grants and the captured log start empty
// every time, while calls within one test build on the state the earlier ones left.
class EnrollmentFlowTest : public KeyringTest {
protected:
    // The members are initialised before this body runs, so the identity service is there when the
    // owner is added. The token stands for user-42, the id the tests expect back as owner_user_id.
    // The capture starts here so that the secret checks cover a flow from its beginning.
    EnrollmentFlowTest() {
        identity.add_owner(kOwnerToken, "user-42");
        torvex_base::log::capture_for_tests(logs);
    }
    // The capture is installed through a free function and is not owned by the fixture, so it
    // would outlast the test if it were not taken out here.
    ~EnrollmentFlowTest() override { torvex_base::log::reset_sinks(); }

    // The fake's origin is https with a certificate from its own authority, so the client has to
    // be given that CA file or the connection would fail before any answer.
    tcc::IdentityClientSettings settings() {
        tcc::IdentityClientSettings s;
        s.executor = runtime.executor();
        s.http.ca_file = platform.ca().ca_file();
        return s;
    }

    // Runs one enrollment to its end and returns its result. By default it signs in as the known
    // owner against the fake's own origin. Pass nullopt as the owner for an enrollment with no
    // sign-in, or another origin to reach the origin check.
    tb::Result<tcc::PersistedComputeState, I> enroll(const std::string& grant,
                                                     std::optional<std::string> owner = std::string(kOwnerToken),
                                                     std::optional<std::string> origin = std::nullopt) {
        std::optional<tb::Secret<std::string>> token;
        if (owner) token = tb::Secret<std::string>(*owner);
        return run(tcc::enroll_identity(store, settings(), origin.value_or(platform.origin()),
                                        tb::Secret<std::string>(grant), std::move(token)));
    }

    // The defaults differ from those of enroll: the origin has to be stated and there is no
    // sign-in unless one is given. A nullopt origin is handed on as it is, which leaves the flow
    // to the origin in the stored state; the test that starts without a state passes a real one.
    tb::Result<tcc::PersistedComputeState, I> recover(const std::string& grant, std::optional<std::string> origin,
                                                      std::optional<std::string> owner = std::nullopt) {
        std::optional<tb::Secret<std::string>> token;
        if (owner) token = tb::Secret<std::string>(*owner);
        return run(tcc::recover_identity(store, settings(), std::move(origin), tb::Secret<std::string>(grant),
                                         std::move(token)));
    }

    // Copies the recorded requests under /api/compute/, so that other traffic to the same server
    // does not disturb the counts. A count that stays the same is how the tests show that a
    // refusal was made locally.
    std::vector<tf::RecordedRequest> identity_requests() {
        std::vector<tf::RecordedRequest> out;
        // rfind with position 0 can match only at the start of the path, which makes this a prefix
        // test.
        for (auto& r : platform.server().requests())
            if (r.path().rfind("/api/compute/", 0) == 0) out.push_back(r);
        return out;
    }

    // Every secret of the flows so far must be absent from `text`.
    void expect_no_secret_in(const std::string& text, const std::vector<std::string>& secrets) {
        // An empty entry is found at position 0 and fails the check, so every secret passed in
        // must have some text.
        for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "a secret leaked: " << text;
    }

    // The order of these members matters: identity is built from platform, so platform has to be
    // declared first, and it is then also destroyed after identity.
    tf::FakePlatform platform;
    tf::FakeMachineIdentity identity{platform};
    tcc::ComputeStateStore store{state_file(), seeds};
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
};

// Looks at one successful enrollment from three sides: the returned state against the fake's
// record of the compute, the request as it was sent, and what is left in the keyring, the file and
// the logs.
TEST_F(EnrollmentFlowTest, EnrollsAndStoresTheSeedInTheKeyringOnly) {
    auto grant = identity.enrollment_grant("org-a", "ws-1");
    auto enrolled = enroll(grant);
    ASSERT_TRUE(enrolled) << enrolled.error();

    auto computes = identity.computes();
    ASSERT_EQ(computes.size(), 1u);
    const auto& c = computes[0];
    EXPECT_EQ(enrolled->compute_id, c.compute_id);
    EXPECT_EQ(enrolled->public_nkey, c.public_nkey);
    EXPECT_EQ(enrolled->org_id, "org-a");
    EXPECT_EQ(enrolled->workspace_id, "ws-1");
    EXPECT_EQ(enrolled->session_id, c.session_id);
    EXPECT_EQ(enrolled->owner_user_id, std::optional<std::string>("user-42"));
    EXPECT_EQ(enrolled->api_public_origin, platform.origin());
    EXPECT_EQ(enrolled->version, 2u);
    EXPECT_EQ(enrolled->connection_epoch, 1u);
    EXPECT_EQ(enrolled->control_protocol_version, 1u);
    EXPECT_EQ(enrolled->nats_servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
    // Derives the public key from the returned seed again. Equality with the registered key shows
    // that the seed belongs to this compute and is not merely well formed.
    auto key = tb::NKeyPair::from_seed(enrolled->nkey_seed.expose());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->public_key(), c.public_nkey);

    // The request the platform verified.
    auto sent = identity_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path(), "/api/compute/enrollments");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // The grant and the owner token travel in the body, so no authorization header is expected.
    EXPECT_FALSE(sent[0].header("authorization"));
    // ordered_json keeps the members in the order they were sent. The plain json type sorts its
    // keys, and the comparison below would then say nothing about the order in the request.
    auto body = nlohmann::ordered_json::parse(sent[0].body);
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "grantToken", "publicNkey", "clientNonce", "signature",
                                              "ownerToken"}));
    // Looks for a space anywhere in the body, values included, so it holds only as long as no
    // value sent here contains one.
    EXPECT_EQ(sent[0].body.find(' '), std::string::npos) << "compact";
    EXPECT_EQ(identity.calls().at(0).accepted, true) << identity.calls().at(0).refusal;

    // The seed is in the keyring; the file has everything else, never the seed or a token.
    EXPECT_EQ(lookup(keyring.env(), tcc::kSeedEntry), enrolled->nkey_seed.expose());
    auto file = read_file(state_file());
    auto stored = tcc::decode_persisted_state(file);
    ASSERT_TRUE(stored);
    // The file has to decode as a state even without its seed; the seed field is then empty and
    // the other fields are still filled.
    EXPECT_TRUE(stored->nkey_seed.empty());
    EXPECT_EQ(stored->compute_id, c.compute_id);
    // The last two entries are prefixes and not whole values, so any text that begins with one of
    // them fails the check, whatever follows.
    expect_no_secret_in(file, {enrolled->nkey_seed.expose(), grant, kOwnerToken, "api-access-", "nats-jwt-"});
    expect_no_secret_in(*logs, {enrolled->nkey_seed.expose(), grant, kOwnerToken, body["signature"].get<std::string>()});

    // A second enrollment is refused before the platform is asked.
    auto again = enroll(identity.enrollment_grant());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), I(I::AlreadyEnrolled{}));
    // The second attempt had a fresh grant, so a used one cannot be the reason for the refusal,
    // and the count is still 1 because nothing more was sent.
    EXPECT_EQ(identity_requests().size(), 1u);
}

// In the desktop the windowing loop runs the process's global main context
// on its own thread while the keyring is written on the blocking pool: an
// enrollment beside such a loop must leave GLib and libsecret nothing to
// complain about (they used to log a dozen criticals: the keyring's signals
// were handled on the loop's thread after the service was let go).
TEST_F(EnrollmentFlowTest, AnEnrollmentBesideARunningMainLoopRaisesNoCriticals) {
    // Lines can come from the loop's thread, from the blocking pool or from the test's own thread,
    // so each access to the vector takes the mutex.
    struct Complaints {
        std::mutex mu;
        std::vector<std::string> lines;
    } complaints;
    // The default handler belongs to the whole process, and this one points to a local of the
    // test, so the previous handler must be put back before the test returns. That is why the
    // checks up to then are EXPECT and not ASSERT: an early return would leave a dangling pointer
    // behind and destroy a thread that was never joined.
    GLogFunc before = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
            // The level is a bit mask that can carry flags beside the level itself, so it is
            // tested by bits and not by equality. Messages of the lower levels are dropped.
            if (!(level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR))) return;
            auto* c = static_cast<Complaints*>(data);
            std::lock_guard lock(c->mu);
            c->lines.push_back(std::string(domain ? domain : "?") + ": " + (message ? message : ""));
        },
        &complaints);
    // A null context means the global default main context, the one a desktop's windowing loop
    // runs.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loop_thread([loop] { g_main_loop_run(loop); });

    auto enrolled = enroll(identity.enrollment_grant("org-a", "ws-1"));
    EXPECT_TRUE(enrolled) << enrolled.error();
    EXPECT_TRUE(run(store.load())) << "the seed reads back";
    // Whatever the loop was handed is handled by now.
    std::this_thread::sleep_for(500ms);

    // Quit makes the loop return, the join waits until its thread has left it, and only then is
    // the loop released. The handler is put back after that, so a complaint raised while stopping
    // is still recorded.
    g_main_loop_quit(loop);
    loop_thread.join();
    g_main_loop_unref(loop);
    g_log_set_default_handler(before, nullptr);
    std::lock_guard lock(complaints.mu);
    // The message, lines[0] included, is evaluated only when the check fails, and then the vector
    // has at least one element.
    EXPECT_TRUE(complaints.lines.empty()) << complaints.lines.size() << " complaints, the first: " << complaints.lines[0];
}

// A state file whose keyring entry is gone does not count as a machine that was never enrolled.
// The attempt ends in MachineKeyMissing and the request count stays at 1, so no second compute is
// registered. Recovery is the way on from here, as RecoveryWithALostSeedUsesAFreshKey shows.
TEST_F(EnrollmentFlowTest, EnrollmentWithAStateWhoseSeedIsGone) {
    ASSERT_TRUE(enroll(identity.enrollment_grant()));
    ASSERT_TRUE(clear_from_outside(keyring.env(), tcc::kSeedEntry).ok());
    auto again = enroll(identity.enrollment_grant());
    ASSERT_FALSE(again);
    ASSERT_TRUE(again.error().is<I::State>());
    EXPECT_TRUE(again.error().get<I::State>()->error.is<S::MachineKeyMissing>()) << again.error();
    EXPECT_EQ(identity_requests().size(), 1u);
}

// With the seed still in the keyring, recovery keeps the key and renews the rest: the seed and the
// public key are equal, the session is a new one and the epoch goes from 1 to 2.
TEST_F(EnrollmentFlowTest, RecoveryProvesTheStoredKey) {
    auto enrolled = enroll(identity.enrollment_grant());
    ASSERT_TRUE(enrolled);
    auto recovered = recover(identity.recovery_grant(enrolled->compute_id), std::nullopt);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->public_nkey, enrolled->public_nkey);
    EXPECT_EQ(recovered->nkey_seed, enrolled->nkey_seed);
    EXPECT_NE(recovered->session_id, enrolled->session_id);
    EXPECT_EQ(recovered->connection_epoch, 2u);
    EXPECT_EQ(recovered->owner_user_id, std::optional<std::string>("user-42")) << "no sign-in keeps the owner";
    ASSERT_EQ(identity.calls().back().route, "/api/compute/recoveries");
    EXPECT_TRUE(identity.calls().back().accepted) << identity.calls().back().refusal;
    // Without a sign-in the field is still sent, as an empty string; a key that was left out would
    // not compare equal to it.
    EXPECT_EQ(identity.calls().back().request["ownerToken"], "");

    // The stored origin holds, byte for byte.
    std::string upper = platform.origin();
    // Changes only the letter case of the scheme, the first five characters. By URL rules that is
    // still the same origin, yet it is refused, and the error names the given origin first and the
    // stored one second.
    upper.replace(0, 5, "HTTPS");
    auto elsewhere = recover(identity.recovery_grant(enrolled->compute_id), upper);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), I(I::OriginMismatch{upper, platform.origin()}));
}

// Without the seed the old key cannot be proved, so the flow makes a new one and the fake replaces
// the key of the same compute, the first in its list. The origin still comes from the state file,
// which has survived.
TEST_F(EnrollmentFlowTest, RecoveryWithALostSeedUsesAFreshKey) {
    auto enrolled = enroll(identity.enrollment_grant());
    ASSERT_TRUE(enrolled);
    ASSERT_TRUE(clear_from_outside(keyring.env(), tcc::kSeedEntry).ok());

    auto recovered = recover(identity.recovery_grant(enrolled->compute_id), std::nullopt, std::string(kOwnerToken));
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_NE(recovered->public_nkey, enrolled->public_nkey);
    EXPECT_EQ(identity.computes().at(0).public_nkey, recovered->public_nkey);
    EXPECT_EQ(recovered->api_public_origin, enrolled->api_public_origin);
    EXPECT_EQ(recovered->owner_user_id, std::optional<std::string>("user-42"));
    EXPECT_EQ(lookup(keyring.env(), tcc::kSeedEntry), recovered->nkey_seed.expose());
    EXPECT_NE(logs->find("machine key is gone; recovering this machine with a fresh key"), std::string::npos) << *logs;
    expect_no_secret_in(*logs, {recovered->nkey_seed.expose(), kOwnerToken});
}

TEST_F(EnrollmentFlowTest, RecoveryWithoutAStateAndTheSeedThatDoesNotDecode) {
    // A compute the platform knows, on a machine that has no state.
    auto grant = identity.enrollment_grant();
    {
        // Enrolls through a store with a file of its own, so that the platform knows the compute
        // while state_file() does not exist yet. Both stores are given the same `seeds`; the state
        // file is what sets them apart.
        tcc::ComputeStateStore elsewhere(dir.path() / "other.json", seeds);
        ASSERT_TRUE(run(tcc::enroll_identity(elsewhere, settings(), platform.origin(), tb::Secret<std::string>(grant),
                                             std::nullopt)));
    }
    auto compute = identity.computes().at(0).compute_id;
    auto recovered = recover(identity.recovery_grant(compute), platform.origin());
    ASSERT_TRUE(recovered) << recovered.error();
    // Neither the enrollment nor this recovery had a sign-in, so the owner has to be absent, not
    // an empty string.
    EXPECT_FALSE(recovered->owner_user_id) << "the platform sent no owner";
    EXPECT_EQ(recovered->api_public_origin, platform.origin());

    // A stored seed that is no NKey seed.
    ASSERT_TRUE(store_from_outside(keyring.env(), tcc::kSeedEntry, "SUNOTASEED").ok());
    // The recovery above has written a state, so no origin is needed now. A seed that does not
    // decode is treated differently from a missing one: no fresh key takes its place, and the
    // error text must not repeat what was stored.
    auto unusable = recover(identity.recovery_grant(compute), std::nullopt);
    ASSERT_FALSE(unusable);
    ASSERT_TRUE(unusable.error().is<I::SeedUnusable>()) << unusable.error();
    EXPECT_EQ(tcc::identity_error_text(unusable.error()).find("SUNOTASEED"), std::string::npos);
}

// Each case changes one thing in an otherwise good answer and expects the exact error text, no
// state file and no keyring entry. The cases depend on that too: a state left by one of them would
// turn the next result into AlreadyEnrolled.
TEST_F(EnrollmentFlowTest, AnswersThatFailTheChecksStoreNothing) {
    // `owner` decides whether the enrollment signs in. Two cases need it, because the answer's
    // owner has to match the sign-in: user-9 is refused when no token was sent, and an empty owner
    // is refused when one was.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::optional<std::string> owner;
        std::string text;
    } cases[] = {
        {"protocol version 2", [](json& a) { a["protocolVersion"] = 2; }, kOwnerToken,
         "unsupported enrollment protocol version 2"},
        {"no bundle", [](json& a) { a["credentials"] = nullptr; }, kOwnerToken,
         "response is missing the credential bundle"},
        {"control protocol 2", [](json& a) { a["credentials"]["controlProtocolVersion"] = 2; }, kOwnerToken,
         "unsupported control protocol version 2"},
        {"another key",
         [](json& a) { a["credentials"]["publicNkey"] = tb::NKeyPair::generate(tb::NKeyType::User)->public_key(); },
         kOwnerToken, "credential bundle names a different public NKey"},
        {"an owner without a sign-in", [](json& a) { a["ownerUserId"] = "user-9"; }, std::nullopt,
         "server returned an owner for a enrollment with no sign-in"},
        {"no owner with a sign-in", [](json& a) { a["ownerUserId"] = ""; }, kOwnerToken,
         "server returned no owner for a enrollment with a sign-in"},
        {"an unknown key", [](json& a) { a["credentials"]["region"] = "eu"; }, kOwnerToken,
         "invalid response body: error decoding response body from " + platform.url("/api/compute/enrollments")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identity.tamper(c.change);
        auto r = enroll(identity.enrollment_grant(), c.owner);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), I(I::Identity{M::Protocol{c.text}}));
        EXPECT_FALSE(std::filesystem::exists(state_file()));
        EXPECT_FALSE(lookup(keyring.env(), tcc::kSeedEntry));
    }
    // The same flow with an untouched answer succeeds: the failures were the answers'.
    identity.tamper({});
    EXPECT_TRUE(enroll(identity.enrollment_grant()));
}

// The route gives a fixed reply here, so the fake verifies nothing and only the client's mapping
// is tested. 302 and the 5xx answers become Transport with the status in the text, 400, 403 and
// 404 become Denied, 429 becomes RateLimited, and a 200 that is not JSON becomes Protocol.
TEST_F(EnrollmentFlowTest, FailedAnswersByStatus) {
    const std::string route = "/api/compute/enrollments";
    // 3000 characters, of which the expected error keeps the 2040 letters and none of the 960
    // newlines. The 400 case shows the same on a small scale: "bad\x01 grant\n" is reported as
    // "bad grant".
    const std::string long_body = std::string(2040, 'x') + std::string(960, '\n');
    struct Case {
        const char* name;
        tf::Reply reply;
        I error;
    } cases[] = {
        {"302", tf::Reply::text(302, "moved"), I::Identity{M::Transport{"HTTP 302 Found: moved"}}},
        {"404 empty", tf::Reply::text(404, ""), I::Identity{M::Denied{404, "this API does not serve the route: "}}},
        {"403 suspended", tf::Reply::json(403, R"({"error":{"code":"organization_suspended","message":"s"}})"),
         I::Identity{M::Denied{403, R"({"error":{"code":"organization_suspended","message":"s"}})"}}},
        {"400 control characters", tf::Reply::text(400, "bad\x01 grant\n"), I::Identity{M::Denied{400, "bad grant"}}},
        {"429", tf::Reply::text(429, "slow down"), I::Identity{M::RateLimited{"slow down", std::nullopt}}},
        {"503", tf::Reply::text(503, "down"), I::Identity{M::Transport{"HTTP 503 Service Unavailable: down"}}},
        {"599", tf::Reply::text(599, "?"), I::Identity{M::Transport{"HTTP 599 <unknown status code>: ?"}}},
        {"500 long body", tf::Reply::text(500, long_body),
         I::Identity{M::Transport{"HTTP 500 Internal Server Error: " + std::string(2040, 'x')}}},
        {"200 not JSON", tf::Reply::text(200, "ok"),
         I::Identity{M::Protocol{"invalid response body: error decoding response body from " + platform.url(route)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the reply from the previous case, so each enrollment meets the status
        // under test.
        platform.server().route("POST", route, c.reply);
        auto r = enroll(identity.enrollment_grant());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }

    auto rate_limited = tf::Reply::text(429, "wait");
    // With the header the error carries 17; the 429 case in the table has no such header and
    // expects nullopt in the same place.
    rate_limited.headers.push_back({"Retry-After", "17"});
    platform.server().route("POST", route, rate_limited);
    EXPECT_EQ(enroll(identity.enrollment_grant()).error(), I(I::Identity{M::RateLimited{"wait", 17}}));
    EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(EnrollmentFlowTest, A201AnswerCountsAsSuccess) {
    // The fake's own verification, then its answer resent with status 201.
    auto grant = identity.enrollment_grant();
    // The answer is put together by hand, and only the public key is taken from the request, since
    // a bundle that names another key is refused. The owner is filled in because enroll signs in
    // by default. An empty server list and expiry times of 1 do not stop the enrollment.
    platform.server().route("POST", "/api/compute/enrollments", [this](const tf::RecordedRequest& r) {
        auto body = json::parse(r.body);
        json answer = {{"protocolVersion", 1},
                       {"credentials",
                        {{"computeId", "compute-201"}, {"orgId", "o"}, {"workspaceId", "w"}, {"publicNkey", body["publicNkey"]},
                         {"sessionId", "s"}, {"apiAccessToken", "t"}, {"apiAccessExpiresAtUnixMs", 1},
                         {"natsUserJwt", "j"}, {"natsExpiresAtUnixMs", 1}, {"natsServers", json::array()},
                         {"connectionEpoch", 1}, {"inventoryRevision", 0}, {"controlProtocolVersion", 1}}},
                       {"ownerUserId", "user-42"}};
        return tf::Reply::json(201, answer.dump());
    });
    auto r = enroll(grant);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->compute_id, "compute-201");
}

// The bad origin and the padded grant are refused by the client's own checks, so the request list
// is examined after these two and before the third attempt, which does reach the platform.
TEST_F(EnrollmentFlowTest, RefusedBeforeAnyRequest) {
    auto bad_origin = enroll(identity.enrollment_grant(), kOwnerToken, platform.origin() + "/");
    ASSERT_FALSE(bad_origin);
    // Compares only the beginning of the message; the reason after the last colon is left open.
    EXPECT_EQ(tcc::identity_error_text(bad_origin.error()).rfind("machine identity protocol error: " + platform.origin() +
                                                                 "/ is not a usable API origin: ", 0),
              0u)
        << bad_origin.error();

    // One '=' after a grant that is otherwise valid, so the padding alone can be the cause of the
    // refusal.
    const std::string padded = identity.enrollment_grant() + "=";
    auto bad_grant = enroll(padded);
    ASSERT_FALSE(bad_grant);
    EXPECT_EQ(bad_grant.error(), I(I::Identity{M::Protocol{"grant token must use unpadded canonical base64url", true}}));
    EXPECT_TRUE(identity_requests().empty());

    // A grant the platform did not issue is refused by it, after a valid proof.
    auto unknown = enroll(tb::encode_base64url(tb::Bytes(32, 1)));
    // Thirty-two bytes of value 1 encode to proper unpadded base64url, so this grant passes the
    // check that stopped the padded one, and the refusal comes from the fake.
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().is<I::Identity>());
    EXPECT_TRUE(unknown.error().get<I::Identity>()->error.is<M::Denied>());
    EXPECT_EQ(identity.calls().back().refusal, "unknown grant");
}

}  // namespace
}  // namespace identity_test
