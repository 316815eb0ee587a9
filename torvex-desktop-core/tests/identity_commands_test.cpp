// Enrollment and recovery commands end to end: a sign-in against the fake
// platform, its proof-verifying identity endpoints, the machine's seed in a
// real gnome-keyring and the compute daemon started afterwards.

#include <signal.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "onboarding_fixture.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace onboarding_test {
namespace {

namespace tcc_id = torvex_compute_core;
namespace tt = torvex_testenv;
using UC = tdc::UiErrorCode;

std::optional<std::string> keyring_seed(const tt::Environment& env) {
    auto r = tt::run_command({"secret-tool", "lookup", "xdg:schema", "io.torvex.desktop.MachineSeed", "service",
                              std::string(tcc_id::kApplicationIdentifier), "username", std::string(tcc_id::kSeedEntry)},
                             env, 30s);
    if (!r.ok()) return std::nullopt;
    return r.out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class IdentityCommandsTest : public OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
        idp.token_replies({sf::access_token()});
        identity.add_owner(sf::kAccessToken, "user-ada");
        identity.serve_enrollment_grants();
    }

    std::shared_ptr<tdc::ComputeSupervisor> make_real_supervisor(tcc_id::KeyringWait wait = {},
                                                                 tcc_id::KeyringWaitObserver observer = {}) {
        tdc::SupervisorOptions options;
        options.executor = runtime.executor();
        options.sign_in.http = http_settings();
        options.sign_in.timing.second = 5ms;
        options.enrollment = tdc::make_app_enrollment(dir.path(), runtime.executor(), http_settings());
        options.keyring_wait = wait;
        options.keyring_observer = std::move(observer);
        return adopt(tdc::ComputeSupervisor::create(std::move(options)));
    }

    torvex_base::Result<CommandAnswer> call(const std::string& command, const std::string& arguments) {
        return OnboardingTest::command(command, arguments, supervisor);
    }

    void sign_in() {
        ASSERT_TRUE(call("begin_sign_in", R"({"apiOrigin":")" + platform.origin() + R"("})"));
        auto done = call("complete_sign_in", "{}");
        ASSERT_TRUE(done && *done) << (done ? tdc::serialize_ui_error(done->error()) : done.error().to_string());
    }

    bool daemon_running() { return run(supervisor->daemon_running()); }

    tt::SecretService keyring;
    tt::ScopedEnv keyring_env{keyring.env()};
    tt::TempDir dir{"identity-e2e"};
    std::filesystem::path state_file = dir.path() / "compute-state.json";
    tf::FakeMachineIdentity identity{platform};
    std::shared_ptr<tdc::ComputeSupervisor> supervisor = make_real_supervisor();
};

TEST_F(IdentityCommandsTest, SignInThenEnrollInAWorkspace) {
    sign_in();
    EXPECT_FALSE(daemon_running());
    auto enrolled = call("enroll_in_workspace", R"({"orgId":"org-a","workspaceId":"ws-1","machineName":"desk"})");
    ASSERT_TRUE(enrolled);
    ASSERT_TRUE(*enrolled) << tdc::serialize_ui_error(enrolled->error());
    EXPECT_EQ(**enrolled, "null");

    // The platform verified the proof and knows the machine's key.
    auto computes = identity.computes();
    ASSERT_EQ(computes.size(), 1u);
    EXPECT_EQ(computes[0].org_id, "org-a");
    EXPECT_EQ(computes[0].workspace_id, "ws-1");
    EXPECT_EQ(computes[0].owner_user_id, "user-ada");

    // The seed is in the keyring, and only there; it is the key the platform knows.
    auto seed = keyring_seed(keyring.env());
    ASSERT_TRUE(seed);
    EXPECT_EQ(torvex_base::NKeyPair::from_seed(*seed)->public_key(), computes[0].public_nkey);
    auto file = read_file(state_file);
    EXPECT_EQ(file.find(*seed), std::string::npos);
    EXPECT_NE(file.find(computes[0].compute_id), std::string::npos);

    // The daemon runs for the new identity, its owner needs no consent, and
    // the sign-in served this one enrollment.
    EXPECT_TRUE(daemon_running());
    EXPECT_EQ(supervisor->consent_free_owner(), std::optional<std::string>("user-ada"));
    auto again = call("enroll_with_grant", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ((*again).error().code, UC::signInLost);

    // A new sign-in cannot enroll the machine twice.
    idp.token_replies({sf::access_token()});
    sign_in();
    auto twice = call("enroll_with_grant", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(twice && !*twice);
    EXPECT_EQ((*twice).error().code, UC::alreadyEnrolled);
    EXPECT_EQ(identity.computes().size(), 1u);
    EXPECT_TRUE(daemon_running()) << "a refused enrollment leaves the running daemon alone";
}

TEST_F(IdentityCommandsTest, EnrollWithGrantAndRecoverAfterTheSeedWasLost) {
    sign_in();
    auto enrolled = call("enroll_with_grant", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(enrolled && *enrolled) << tdc::serialize_ui_error(enrolled->error());
    auto first_key = identity.computes().at(0).public_nkey;

    // The keyring loses the seed: recovery (no sign-in) gives the machine a fresh key.
    auto cleared = tt::run_command({"secret-tool", "clear", "xdg:schema", "io.torvex.desktop.MachineSeed", "service",
                                    std::string(tcc_id::kApplicationIdentifier), "username",
                                    std::string(tcc_id::kSeedEntry)},
                                   keyring.env(), 30s);
    ASSERT_TRUE(cleared.ok());
    auto recovered =
        call("recover", R"({"grant":")" + identity.recovery_grant(identity.computes().at(0).compute_id) + R"("})");
    ASSERT_TRUE(recovered && *recovered) << tdc::serialize_ui_error(recovered->error());
    auto second_key = identity.computes().at(0).public_nkey;
    EXPECT_NE(second_key, first_key);
    EXPECT_EQ(torvex_base::NKeyPair::from_seed(*keyring_seed(keyring.env()))->public_key(), second_key);
    EXPECT_TRUE(daemon_running());
    EXPECT_EQ(supervisor->consent_free_owner(), std::optional<std::string>("user-ada")) << "the owner is kept";

    // A refused recovery leaves no daemon running.
    auto refused = call("recover", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ((*refused).error().code, UC::grantRejected);
    EXPECT_FALSE(daemon_running());

    // Signed in, restore_with_grant recovers and consumes the sign-in.
    idp.token_replies({sf::access_token()});
    sign_in();
    auto restored = call("restore_with_grant",
                         R"({"grant":")" + identity.recovery_grant(identity.computes().at(0).compute_id) + R"("})");
    ASSERT_TRUE(restored && *restored) << tdc::serialize_ui_error(restored->error());
    EXPECT_TRUE(daemon_running());
    EXPECT_EQ(identity.computes().at(0).public_nkey, second_key) << "the stored key proved itself";
    auto consumed = call("restore_with_grant", R"({"grant":"x"})");
    ASSERT_TRUE(consumed && !*consumed);
    EXPECT_EQ((*consumed).error().code, UC::signInLost);
}

TEST_F(IdentityCommandsTest, ALockedKeyringStopsEnrollmentBeforeThePlatform) {
    tt::SecretService locked({.unlocked = false});
    tt::ScopedEnv locked_env(locked.env());
    sign_in();
    auto r = call("enroll_with_grant", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ((*r).error().code, UC::secretStoreUnavailable);
    EXPECT_EQ((*r).error().detail.rfind("compute state cannot be stored here: the OS keyring did not take a write "
                                        "(service io.torvex.desktop): ",
                                        0),
              0u)
        << (*r).error().detail;
    EXPECT_TRUE(identity.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(state_file));
    EXPECT_FALSE(daemon_running());

    // The sign-in is still there for a retry.
    auto kept = run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<bool> {
        auto slot = co_await s->sign_in_slot().lock();
        co_return tdc::copy_completed_sign_in(*slot).has_value();
    }(supervisor));
    EXPECT_TRUE(kept);
}

TEST_F(IdentityCommandsTest, StartWaitsForTheKeyringAndNeverTakesItForLost) {
    sign_in();
    auto enrolled = call("enroll_with_grant", R"({"grant":")" + identity.enrollment_grant() + R"("})");
    ASSERT_TRUE(enrolled && *enrolled) << tdc::serialize_ui_error(enrolled->error());

    // A later start of the agent finds the machine enrolled and starts its
    // daemon. The first agent ends first: its daemon holds the state file's
    // instance lock, which refuses a second daemon on the same file.
    (void)run([](std::shared_ptr<tdc::ComputeSupervisor> sup) -> asio::awaitable<bool> {
        co_await sup->shutdown();
        co_return true;
    }(supervisor));
    auto restarted = make_real_supervisor();
    auto loaded = run(restarted->start());
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no state" : tcc_id::compute_state_error_text(loaded.error()));
    EXPECT_EQ((*loaded)->compute_id, identity.computes().at(0).compute_id);
    EXPECT_TRUE(run(restarted->daemon_running()));

    // The keyring is not running at the next start: a bounded wait, then an
    // error that says the keyring is unavailable; the machine is not lost.
    ASSERT_EQ(::kill(keyring.keyring_pid(), SIGKILL), 0);
    std::vector<int> waits;
    auto waiting = make_real_supervisor({.attempts = 3, .first_delay = 10ms, .max_delay = 20ms},
                                        [&](int attempt, std::chrono::milliseconds, const tdc::ComputeStateError&) {
                                            waits.push_back(attempt);
                                        });
    auto unavailable = run(waiting->start());
    ASSERT_FALSE(unavailable);
    const auto* backend = unavailable.error().get<tdc::ComputeStateError::Backend>();
    ASSERT_TRUE(backend) << tcc_id::compute_state_error_text(unavailable.error());
    EXPECT_TRUE(backend->transient);
    EXPECT_EQ(backend->text.rfind("keyring unavailable: ", 0), 0u) << backend->text;
    EXPECT_EQ(waits, (std::vector<int>{1, 2}));
    EXPECT_FALSE(run(waiting->daemon_running()));
    EXPECT_EQ(tdc::daemon_error_to_ui_error(tdc::IdentityError::State{unavailable.error()}).code, UC::stateUnreadable);
}

TEST_F(IdentityCommandsTest, TwoEnrollmentsAtOnceEnrollTheMachineOnce) {
    sign_in();
    auto enroll = [this](std::string grant) {
        return std::async(std::launch::async, [this, grant] {
            return call("enroll_with_grant", R"({"grant":")" + grant + R"("})");
        });
    };
    auto a = enroll(identity.enrollment_grant());
    auto b = enroll(identity.enrollment_grant());
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    int enrolled = 0, refused = 0;
    for (const auto* r : {&*ra, &*rb}) {
        if (r->has_value()) {
            ++enrolled;
        } else {
            EXPECT_EQ(r->error().code, UC::alreadyEnrolled);
            ++refused;
        }
    }
    EXPECT_EQ(enrolled, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(identity.computes().size(), 1u) << "the second waited for the first and saw its state";
    EXPECT_TRUE(daemon_running());
}

TEST_F(IdentityCommandsTest, GrantArgumentsAndSignInNeeds) {
    for (std::string command : {"enroll_with_grant", "restore_with_grant", "recover"}) {
        SCOPED_TRACE(command);
        const std::string prefix = "invalid args `grant` for command `" + command + "`: ";
        auto missing = call(command, "{}");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().to_string(), prefix + "command " + command + " missing required key grant");
        auto wrong = call(command, R"({"grant":7})");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().to_string().rfind(prefix, 0), 0u) << wrong.error().to_string();
    }
    for (std::string command : {"enroll_with_grant", "restore_with_grant"}) {
        auto r = call(command, R"({"grant":"g"})");
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ((*r).error(), (tdc::UiError{UC::signInLost, "no sign-in is in progress"}));
    }
    EXPECT_TRUE(identity.calls().empty());
}

// A grant mistyped into the wizard or the failure screen is no grant: it is
// refused as one, before anything is sent, and the person is not told that
// the server answered oddly.
//
// The grants are fixed: a 43-character grant cut by one character leaves 42
// characters, 31 bytes and four bits, and those are canonical base64url (of
// 31 bytes, so the wrong length) exactly when the four bits, the high half
// of the last byte, are zero. Both kinds of cut are cases of their own.
TEST_F(IdentityCommandsTest, AMistypedGrantIsRefusedAsAGrantWithoutAskingThePlatform) {
    auto grant_ending_in = [](std::uint8_t last) {
        torvex_base::Bytes b(32, 0x5c);
        b.back() = last;
        return torvex_base::encode_base64url(b);
    };
    const std::string good = grant_ending_in(0xab);
    const std::string low_last = grant_ending_in(0x0b);
    ASSERT_EQ(good.size(), 43u);
    struct Case {
        std::string grant;
        std::string detail;
    };
    const Case cases[] = {
        {good.substr(0, good.size() - 1),
         "machine identity protocol error: grant token must use unpadded canonical base64url"},
        {low_last.substr(0, low_last.size() - 1),
         "machine identity protocol error: grant token must be 32 bytes of unpadded canonical base64url"},
        // The first character lost: the last one keeps the low half of the
        // last byte (0xb), four bits too many.
        {good.substr(1), "machine identity protocol error: grant token must use unpadded canonical base64url"},
        {good + "=", "machine identity protocol error: grant token must use unpadded canonical base64url"},
        {"not a grant", "machine identity protocol error: grant token must use unpadded canonical base64url"},
        {torvex_base::encode_base64url(torvex_base::Bytes(31, 7)),
         "machine identity protocol error: grant token must be 32 bytes of unpadded canonical base64url"},
    };
    sign_in();
    for (const auto& c : cases) {
        for (std::string command : {"enroll_with_grant", "restore_with_grant", "recover"}) {
            SCOPED_TRACE(command + " " + c.grant);
            auto r = call(command, nlohmann::json{{"grant", c.grant}}.dump());
            ASSERT_TRUE(r && !*r);
            EXPECT_EQ((*r).error(), (tdc::UiError{UC::grantRejected, c.detail}));
        }
    }
    EXPECT_TRUE(identity.calls().empty());
    EXPECT_FALSE(daemon_running());
}

}  // namespace
}  // namespace onboarding_test
