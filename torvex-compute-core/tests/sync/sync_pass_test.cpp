// Whole synchronisation passes against the fake platform with an executor of
// the test's own: what a failed fetch leaves alone, the order of the steps,
// start and stop, the restart-in-place rule, unconverged networks, start
// progress beside a slow start, and the console-requested update.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_executor.hpp"
#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/sync.hpp"
#include "torvex_fakes/fake_releases.hpp"
#include "torvex_testenv/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::sync_pass_cases {

namespace tf = torvex_fakes;
namespace rt = torvex_base::rt;
using nlohmann::json;
using testing::FakeSyncExecutor;
using Obs = ContainerObservation;
using namespace std::chrono_literals;

json entry(const std::string& id, const std::string& desired = "started", std::int64_t revision = 1) {
    return {{"instanceId", id}, {"desiredRuntimeState", desired}, {"desiredStateRevision", revision},
            {"workload", {{"ociReference", "reg.test/x:1"}}}};
}
json contract(json entries, json extra = json::object()) {
    json c = {{"protocolVersion", 1}, {"instances", std::move(entries)}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

class SyncPass : public testing::SyncFixture {
public:
    void pass(ConsoleUpdateState* update = nullptr) {
        auto c = client();
        run([](SyncPass* self, torvex_client_core::PlatformClient c, ConsoleUpdateState* update) -> boost::asio::awaitable<int> {
            SyncClocks clocks;
            clocks.wall = [self] { return self->wall; };
            clocks.monotonic = [self] { return self->mono; };
            SyncInputs in{c, torvex_base::Secret<std::string>("tok"), self->ex, update, self->state, clocks, 100ms};
            co_await sync_runtime(std::move(in));
            co_return 0;
        }(this, c, update));
    }
    // The reports of the last runtime request, by instance.
    std::map<std::string, json> last_reports() {
        std::map<std::string, json> out;
        auto bodies = sync.bodies(Route::runtime);
        if (bodies.empty()) return out;
        for (const auto& r : bodies.back()["reports"]) out[r["instanceId"]] = r;
        return out;
    }

    FakeSyncExecutor ex;
    SyncState state;
    std::int64_t wall = 1700000000000;
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(std::chrono::hours(100));
};

TEST_F(SyncPass, AFailedFetchChangesNothing) {
    ex.guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    ex.usage = std::make_shared<disk::DiskUsageState>();
    ex.managed = std::vector<std::string>{"gone"};
    state.observed_stamps = {{"gone", 5}};
    state.apply_records = {{"gone", ApplyRecord{3, false}}};
    state.restart_tracker = {{"gone", RestartRecord{std::nullopt, 1}}};
    const std::vector<tf::Reply> replies = {
        tf::Reply::text(500, "oops"),
        tf::Reply::json(200, R"({"protocolVersion":2,"instances":[],"diskGuard":true})"),
        tf::Reply::json(200, R"({"protocolVersion":1,"instances":[{"instanceId":"x"}],"diskGuard":true})"),
        tf::Reply::text(401, "expired"),
    };
    for (const auto& reply : replies) {
        sync.queue_reply(Route::instances, reply);
        pass();
    }
    EXPECT_TRUE(ex.journal().empty());
    EXPECT_EQ(state.observed_stamps.size(), 1u);
    EXPECT_EQ(state.apply_records.size(), 1u);
    EXPECT_EQ(state.restart_tracker.size(), 1u);
    EXPECT_EQ(ex.guard->generation(), 0u);
    EXPECT_FALSE(ex.guard->is_armed(mono));
    EXPECT_EQ(sync.count(Route::runtime), 0u);
    EXPECT_EQ(sync.requests(Route::instances)[0].header("authorization"), "Bearer tok");
}

TEST_F(SyncPass, AnEmptyContractRemovesEveryManagedInstanceAndSendsNoReport) {
    ex.managed = std::vector<std::string>{"a", "b"};
    state.observed_stamps = {{"a", 5}};
    state.apply_records = {{"a", ApplyRecord{3, false}}};
    state.restart_tracker = {{"b", RestartRecord{}}};
    sync.set_contract(contract(json::array()));
    pass();
    EXPECT_EQ(ex.count("remove a"), 1u);
    EXPECT_EQ(ex.count("remove b"), 1u);
    EXPECT_TRUE(state.observed_stamps.empty());
    EXPECT_TRUE(state.apply_records.empty());
    EXPECT_TRUE(state.restart_tracker.empty());
    EXPECT_EQ(sync.count(Route::runtime), 0u);
}

TEST_F(SyncPass, StepsRunInOrderStartingStoppingAndReporting) {
    ex.guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    ex.usage = std::make_shared<disk::DiskUsageState>();
    ex.containers["i2"] = Obs{Obs::Running{}};
    ex.managed = std::vector<std::string>{"i1", "i2"};
    json entries = json::array({entry("i1"), entry("i2", "stopped"), entry("i3", "stopped")});
    entries[0]["commandId"] = "cmd-9";
    sync.set_contract(contract(entries, {{"diskGuard", true}, {"diskUsage", true}}));
    pass();
    EXPECT_EQ(ex.journal(), (std::vector<std::string>{"list managed", "list declared", "converge", "reconcile i1",
                                                      "ensure i1", "reconcile i1", "reconcile i2", "stop i2",
                                                      "reconcile i2", "reconcile i3", "converge"}));
    EXPECT_TRUE(ex.guard->is_armed(mono));
    EXPECT_EQ(ex.guard->generation(), 1u);
    EXPECT_TRUE(ex.usage->is_armed(mono));
    auto reports = last_reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports["i1"]["observedRuntimeState"], "running");
    EXPECT_EQ(reports["i1"]["acknowledgedCommandId"], "cmd-9");
    EXPECT_EQ(reports["i2"]["observedRuntimeState"], "stopped");
    EXPECT_EQ(reports["i3"]["observedRuntimeState"], "stopped");
    EXPECT_FALSE(reports["i3"].contains("errorReason"));
    EXPECT_EQ(state.observed_stamps.at("i1"), wall);
    EXPECT_EQ(state.apply_records.at("i1").revision, 1);

    // A later contract without the flags clears them (the counter still counts).
    sync.set_contract(contract(entries));
    pass();
    EXPECT_FALSE(ex.guard->is_armed(mono));
    EXPECT_FALSE(ex.usage->is_armed(mono));
    EXPECT_EQ(ex.guard->generation(), 2u);
    // Same millisecond, later pass: the stamp moves on by one.
    EXPECT_EQ(last_reports()["i1"]["observedAtUnixMs"], wall + 1);
}

TEST_F(SyncPass, AFailedStartIsReportedAsAnErrorWithTheExecutorsReason) {
    ex.start_failure = ExecutorError("image pull denied", ErrorReason::unauthorized);
    sync.set_contract(contract(json::array({entry("i1")})));
    pass();
    auto r = last_reports()["i1"];
    EXPECT_EQ(r["observedRuntimeState"], "error");
    EXPECT_EQ(r["errorReason"], "unauthorized");
}

TEST_F(SyncPass, AConnectRefusedOnTwoCountedPassesRestartsInPlaceAtMostHourly) {
    ex.containers["i1"] = Obs{Obs::Running{}};
    ex.containers["i2"] = Obs{Obs::Running{}};
    ex.failing_restarts = {"i1"};  // a failed restart does not stop the next one
    sync.set_contract(contract(json::array({entry("i1"), entry("i2")})));
    const NetworkOutcome refused{{"i1", "i2"}, {}};
    struct Step {
        std::optional<NetworkOutcome> recheck;
        std::chrono::seconds advance;
        std::size_t restarts_so_far;  // of each Instance
    };
    const std::vector<Step> steps = {
        {refused, 0s, 0},
        {refused, 1s, 1},        // second counted pass: restart
        {std::nullopt, 1s, 1},   // re-check without an answer counts for nothing
        {refused, 1s, 1},
        {refused, 1s, 1},        // two again, but within the hour
        {refused, 3600s, 2},     // an hour after the restart
        {NetworkOutcome{}, 1s, 2},  // a clean pass starts the count again
        {refused, 3601s, 2},
        {refused, 1s, 3},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        mono += steps[i].advance;
        ex.recheck = steps[i].recheck;
        pass();
        EXPECT_EQ(ex.count("restart i1"), steps[i].restarts_so_far) << "step " << i;
        EXPECT_EQ(ex.count("restart i2"), steps[i].restarts_so_far) << "step " << i;
    }
    EXPECT_EQ(state.restart_tracker.at("i2").refused_passes, 0u);
    EXPECT_EQ(state.restart_tracker.at("i2").last_restart, mono);
}

TEST_F(SyncPass, UnconvergedNetworksTurnRunningReportsIntoErrors) {
    ex.containers["i1"] = Obs{Obs::Running{}};
    ex.containers["i2"] = Obs{Obs::Stopped{}};
    ex.containers["i3"] = Obs{Obs::Unhealthy{}};
    ex.containers["i4"] = Obs{Obs::Running{}};
    ex.recheck = NetworkOutcome{{}, {"i1", "i2", "i3"}};
    sync.set_contract(contract(json::array({entry("i1"), entry("i2", "stopped"), entry("i3"), entry("i4")})));
    pass();
    auto reports = last_reports();
    EXPECT_EQ(reports["i1"]["observedRuntimeState"], "error");
    EXPECT_EQ(reports["i1"]["errorReason"], "network_unconverged");
    EXPECT_EQ(reports["i2"]["observedRuntimeState"], "stopped");
    EXPECT_EQ(reports["i3"]["errorReason"], "network_unconverged");
    EXPECT_EQ(reports["i4"]["observedRuntimeState"], "running");
}

TEST_F(SyncPass, StartProgressGoesOutDuringASlowStartAndTheFinalReportComesAfterIt) {
    ex.progress = std::make_shared<docker::runtime::StartProgressTable>();
    // Each progress step waits until the platform has seen the one before,
    // so that a slow send cannot swallow a step.
    ex.during_start = [this](const RuntimeContractEntry& e) -> Async<void> {
        auto reported = [this](std::size_t n) -> Async<void> {
            for (int i = 0; i < 500 && sync.count(Route::runtime) < n; ++i) co_await rt::sleep(10ms);
        };
        docker::runtime::set_start_progress(*ex.progress, e.instance_id,
                                            StartProgress{docker::runtime::StartStage::pulling, 0, 2, std::nullopt, std::nullopt});
        co_await reported(1);
        wall -= 3600000;  // the clock steps back an hour meanwhile
        docker::runtime::set_start_progress(*ex.progress, e.instance_id,
                                            StartProgress{docker::runtime::StartStage::pulling, 1, 2, std::nullopt, std::nullopt});
        co_await reported(2);
    };
    state.observed_stamps["i1"] = wall + 10;  // an earlier pass's report
    sync.set_contract(contract(json::array({entry("i1")})));
    pass();
    auto all = sync.runtime_reports();
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i]["observedRuntimeState"], "starting");
        EXPECT_LT(all[i]["observedAtUnixMs"].get<std::int64_t>(), all[i + 1]["observedAtUnixMs"].get<std::int64_t>());
    }
    EXPECT_EQ(all.front()["observedAtUnixMs"], 1700000000011);
    EXPECT_EQ(all.back()["observedRuntimeState"], "running");
    EXPECT_EQ(state.observed_stamps.at("i1"), all.back()["observedAtUnixMs"].get<std::int64_t>());
}

TEST_F(SyncPass, AnInstanceThatLeavesLosesItsStampAndStartsAgainFromTheClock) {
    ex.containers["i1"] = Obs{Obs::Running{}};
    sync.set_contract(contract(json::array({entry("i1")})));
    pass();
    pass();
    EXPECT_EQ(state.observed_stamps.at("i1"), wall + 1);
    sync.set_contract(contract(json::array()));
    pass();
    EXPECT_FALSE(state.observed_stamps.contains("i1"));
    sync.set_contract(contract(json::array({entry("i1")})));
    pass();
    EXPECT_EQ(last_reports()["i1"]["observedAtUnixMs"], wall);
}


// A daemon that can apply console updates, at version 1.0.0, whose releases
// are served (or not) by the fake platform under a long path, so that a
// failure's chain runs past 240 characters.
class ConsoleUpdatePass : public SyncPass {
public:
    ConsoleUpdatePass() {
        auto info = std::make_shared<torvex_client_core::update::AgentReleaseInfo>();
        info->embodiment = "agent";
        info->product_label = "agent";
        info->binary_name = "torvex-agent";
        info->version = "1.0.0";
        info->release_origin = platform.origin() + "/" + long_path;
        info->updater_public_key = key.public_key_base64();
        info->binary_description = "the Torvex agent";
        update.release = info;
        update.options.install_path = dir.path() / "torvex-agent";
        update.options.http.ca_file = platform.ca().ca_file();
        update.restart_pending = restart_sender;
        ex.managed = std::vector<std::string>{"gone"};
    }
    void set_request(const std::string& id, const std::string& version) {
        sync.set_contract(contract(json::array(), {{"softwareUpdate", {{"requestId", id}, {"targetVersion", version}}}}));
    }
    std::vector<json> statuses() { return sync.bodies(Route::software_update); }
    // Waits for the installer of the last claim to end.
    void await_installer() {
        std::optional<rt::JoinHandle<void>> handle;
        {
            std::lock_guard lock(update.installer_mutex);
            handle = std::move(update.installer_task);
            update.installer_task.reset();
        }
        ASSERT_TRUE(handle);
        (void)handle->blocking_join();
        std::lock_guard lock(update.installer_mutex);
        update.installer_task = std::move(handle);
    }

    const std::string long_path = std::string(260, 'p');
    torvex_testenv::TempDir dir{"console-update"};
    torvex_testenv::TempDir keys{"console-update-keys"};
    tf::MinisignKey key{keys.path()};
    std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> restart = rt::watch(false);
    std::shared_ptr<const rt::WatchSender<bool>> restart_sender =
        std::make_shared<const rt::WatchSender<bool>>(std::move(restart.first));
    ConsoleUpdateState update;
};

TEST_F(ConsoleUpdatePass, OnlyANewerStableReleaseIsClaimedAndAnIgnoredRequestIsRecordedOnce) {
    const std::vector<std::string> ignored = {"1.0.0", "0.9.0", "1.2.0-rc.1", "1.2.0+b7", "soon"};
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        set_request("r" + std::to_string(i), ignored[i]);
        pass(&update);
        pass(&update);
        EXPECT_EQ(update.last_ignored_request, "r" + std::to_string(i)) << ignored[i];
    }
    EXPECT_TRUE(statuses().empty());
    // Without the update state the request is never looked at.
    set_request("r9", "2.0.0");
    pass();
    EXPECT_TRUE(statuses().empty());

    // A claim that is not granted leaves no trace: the next pass claims again.
    sync.set_update_answer("false");
    pass(&update);
    pass(&update);
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(sync.requests(Route::software_update)[0].body,
              R"({"error":null,"protocolVersion":1,"requestId":"r9","status":"installing"})");
    EXPECT_FALSE(update.installer_task);
    // Every pass went on past the update step.
    EXPECT_EQ(ex.count("remove gone"), ignored.size() * 2 + 3);
}

TEST_F(ConsoleUpdatePass, AGrantedClaimInstallsAndAFailureIsReportedCutTo240Characters) {
    // The catalog comes late, so that a pass meanwhile finds the installer running.
    tf::Reply late = tf::Reply::json(200, "{}");
    late.delay = 1500ms;
    platform.server().route("GET", "/" + long_path + "/downloads/v2.0.0.json", late);
    sync.set_update_answer("true");
    set_request("r1", "2.0.0");
    pass(&update);
    ASSERT_EQ(statuses().size(), 1u);
    ASSERT_TRUE(update.installer_task);
    pass(&update);  // the installer runs: no claim, no warning
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_FALSE(update.last_ignored_request);
    await_installer();
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["status"], "failed");
    EXPECT_EQ(sent[1]["requestId"], "r1");
    const std::string chain = "release catalog at " + platform.origin() + "/" + long_path +
                              "/downloads/v2.0.0.json is not valid: missing field `version`";
    EXPECT_EQ(sent[1]["error"], chain.substr(0, 240));
    EXPECT_FALSE(*restart.second.borrow());
    // The installer has ended: the same request is claimed again.
    pass(&update);
    EXPECT_EQ(statuses().size(), 3u);
    await_installer();
}

TEST_F(ConsoleUpdatePass, APendingRestartEndsThePassAfterTheUpdateStep) {
    ex.guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    restart_sender->send(true);
    sync.set_update_answer("false");
    state.observed_stamps = {{"gone", 1}};
    set_request("r1", "2.0.0");
    pass(&update);
    EXPECT_EQ(statuses().size(), 1u);  // the claim step still runs
    EXPECT_EQ(ex.guard->generation(), 1u);
    EXPECT_TRUE(ex.journal().empty());  // no sweeps, no Instances
    EXPECT_EQ(state.observed_stamps.size(), 1u);
    EXPECT_EQ(sync.count(Route::runtime), 0u);
}

}  // namespace torvex_compute_core::sync_pass_cases
