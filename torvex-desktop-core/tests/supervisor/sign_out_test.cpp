// Sign-out against the real state store and keyring: the daemon stops first,
// then the description, the state file, the seed, the runtime pins and the
// provenance key go, and only a complete clear reads as signed out.

#include <signal.h>

#include "supervisor_fixture.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_fakes/fake_platform.hpp"

namespace supervisor_test {
namespace {

class SignOutTest : public SupervisorTest {
protected:
    std::filesystem::path key = dir.path() / "compute-state.provenance.key";
    std::filesystem::path marker = dir.path() / "compute-state.provenance.made";
    std::filesystem::path pins = dir.path() / "compute-state.runtime-pins";
    std::filesystem::path policy_file = dir.path() / "local-policy.json";

    // An enrolled machine whose daemon runs, with its provenance key and pins.
    std::shared_ptr<tdc::ComputeSupervisor> enrolled_and_running(tdc::SupervisorOptions o) {
        EXPECT_TRUE(save_enrolled());
        write_text(key, "key");
        write_text(marker, "made 1\n");
        write_text(pins / "instance-1" / "pin", "sha256:abc");
        write_text(policy_file, "{\n  \"host_access\": \"allowed\",\n  \"container_execution\": \"allowed\"\n}");
        auto sup = make(std::move(o));
        (void)run(sup->start());
        EXPECT_TRUE(eventually(
            [&] { return std::holds_alternative<tdc::ComputeStatus::Running>(sup->current_status().value); }));
        return sup;
    }

    bool seed_in_keyring() {
        auto seed = compute::make_keyring_seed_store()->load();
        return seed && *seed;
    }
};

TEST_F(SignOutTest, ForgetsTheMachineAfterTheDaemonHasStopped) {
    auto o = options();
    // The daemon's end is slow and leaves its executors in the link until then.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    o.daemon_runner = [ended](tdc::DaemonInputs in) -> asio::awaitable<torvex_base::Result<void, compute::IdentityError>> {
        std::optional<tdc::HostAccessPair> pair_left{tdc::HostAccessPair{}};
            co_await in.leave_host_access(std::move(pair_left));
        in.publish_running();
        co_await in.token.cancelled();
        co_await rt::sleep(200ms);
        *ended = true;
        co_return torvex_base::Result<void, compute::IdentityError>();
    };
    auto sup = enrolled_and_running(std::move(o));
    sup->machine()->publish(
        {{"c", "desk"}, {"o", "org"}, {"w", "ws"}, tdc::description::MachineOwner{"u", "Ada", "ada@example.com"}});
    ASSERT_TRUE(seed_in_keyring());
    const auto policy_before = read_text(policy_file);
    auto machine_watcher = sup->machine()->subscribe();
    LogLines logs;

    EXPECT_EQ(ok("sign_out"), "null");
    EXPECT_TRUE(*ended) << "answered before the daemon had ended";
    EXPECT_EQ(ok("compute_status"), R"({"state":"not_enrolled"})");
    EXPECT_FALSE(run(sup->daemon_running()));
    EXPECT_EQ(ok("host_capabilities"), "null");
    EXPECT_TRUE(machine_watcher.has_changed());
    EXPECT_EQ(ok("machine_description"), "null");
    for (const auto& p : {state_file, dir.path() / "compute-state.tmp", key, marker, pins})
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
    EXPECT_FALSE(seed_in_keyring());
    // What sign-out does not own stays.
    EXPECT_EQ(read_text(policy_file), policy_before);
    EXPECT_EQ(logs.count("delete it by hand"), 0u) << logs.text();

    // A next start finds nothing: not enrolled.
    auto again = make();
    (void)run(again->start());
    EXPECT_EQ(status_json(again), R"({"state":"not_enrolled"})");
}

TEST_F(SignOutTest, NeverEnrolledStillPublishesNotEnrolled) {
    auto sup = make();
    auto watcher = sup->status()->subscribe();
    LogLines logs;
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i) both.emplace_back([&] { EXPECT_EQ(ok("sign_out"), "null"); });
    for (auto& t : both) t.join();
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(status_json(sup), R"({"state":"not_enrolled"})");
    EXPECT_EQ(logs.count("delete it by hand"), 0u) << logs.text();
    EXPECT_EQ(logs.count("info torvex_desktop_core::supervisor: signed out: this machine forgot its identity"), 2u)
        << logs.text();
}

// A description fetch that waits on the platform holds nothing a sign-out
// needs: the sign-out answers at once, and the late answer is not shown.
TEST_F(SignOutTest, ADescriptionFetchInFlightNeitherHoldsUpTheSignOutNorOutlivesIt) {
    torvex_fakes::FakePlatform platform{false};
    auto late = torvex_fakes::Reply::json(
        200, R"({"compute":{"id":"c-1","name":"Desk 7"},"organization":{"id":"o-1","name":"Acme"},)"
             R"("workspace":{"id":"w-1","name":"Design"},"owner":{"userId":"u-1","displayName":"Ada","email":"a@b.c"}})");
    late.delay = 5s;
    platform.server().route("GET", std::string(tdc::description::kIdentityRoute), late);
    auto sup = make();
    tdc::host_access::HostAccessOptions o;
    o.api_origin = platform.origin();
    o.machine_seed = torvex_base::Secret<std::string>(fresh_seed());
    o.consent = sup->consent();
    o.sessions = sup->sessions();
    o.policy = sup->policy()->watch;
    o.machine = sup->machine();
    o.http.ca_file = platform.ca().ca_file();
    auto state = tdc::host_access::HostAccessState::create(std::move(o), runtime.executor());
    ASSERT_TRUE(state) << state.error().to_string();
    auto fetch = rt::spawn(runtime.executor(),
                           tdc::description::fetch_machine_description(*state, torvex_base::Secret<std::string>("t")));
    ASSERT_TRUE(platform.server().wait_for_requests(1, 5s));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ok("sign_out"), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the sign-out waited for the platform";
    EXPECT_EQ(ok("machine_description"), "null");
    ASSERT_TRUE(fetch.blocking_join());
    EXPECT_EQ(ok("machine_description"), "null") << "an answer asked for before the sign-out was shown after it";
}

// A key file that cannot be removed is reported by hand, not as a failure.
TEST_F(SignOutTest, ALeftoverKeyIsWarnedAboutAndTheSignOutSucceeds) {
    auto sup = enrolled_and_running(options());
    std::filesystem::remove(key);
    write_text(key / "in-the-way", "x");  // a non-empty directory where the key was
    LogLines logs;
    EXPECT_EQ(ok("sign_out"), "null");
    EXPECT_EQ(ok("compute_status"), R"({"state":"not_enrolled"})");
    EXPECT_EQ(logs.count("cannot remove the provenance key; delete it by hand"), 1u) << logs.text();
    EXPECT_EQ(logs.count(key.string()), 1u) << logs.text();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(pins));
    EXPECT_TRUE(std::filesystem::exists(key));
}

// The keyring is gone while the seed is still in it: never "signed out".
TEST_F(SignOutTest, AClearThatFailsIsAFailure) {
    auto sup = enrolled_and_running(options());
    ASSERT_EQ(::kill(keyring.keyring_pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !keyring.running(); }));

    LogLines logs;
    auto a = call("sign_out");
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    auto failure = json::parse(a.json);
    EXPECT_EQ(logs.count("error torvex_desktop_core::supervisor: sign-out could not erase the compute state"), 1u)
        << logs.text();
    EXPECT_NE(logs.text().find(failure["detail"].get<std::string>()), std::string::npos) << logs.text();
    EXPECT_EQ(logs.count("signed out:"), 0u) << logs.text();
    EXPECT_EQ(failure["code"], "stateUnreadable");
    EXPECT_EQ(failure["detail"].get<std::string>().rfind("compute state backend error: keyring", 0), 0u) << a.json;
    auto status = json::parse(status_json(sup));
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["failure"], failure);
    EXPECT_EQ(status["needs_recovery"], false);
    EXPECT_FALSE(run(sup->daemon_running()));
    // The file went first; what comes after the keyring was not touched.
    EXPECT_FALSE(std::filesystem::exists(state_file));
    for (const auto& p : {key, marker, pins}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace supervisor_test
