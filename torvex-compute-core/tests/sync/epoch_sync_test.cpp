// The epoch's synchronisation over the platform, as the epoch loop calls
// it: a fresh inventory state per epoch, reports only of changed snapshots
// when asked so, the bearer token, and the per-Instance state kept across
// epochs.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_executor.hpp"
#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/platform_epoch_sync.hpp"
#include "torvex_testenv/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::epoch_sync_cases {

namespace rt = torvex_base::rt;
using local_policy::LocalPolicy;
using local_policy::PolicyValue;
using nlohmann::json;

// Drives the EpochSync that make_platform_epoch_sync returns against a fake platform and a fake
// executor. A test starts an epoch with a credential bundle, builds a snapshot and reports it, or
// runs a runtime pass with a token, then reads the requests the fake platform recorded. The
// executor, the policy channel and the wall clock belong to the fixture and are shared with the
// sync, so a test changes them between calls to see what the next one does.
class PlatformEpoch : public testing::SyncFixture {
public:
    // The members below are initialised before this body runs, so the directory exists. Each
    // stream is a temporary that closes at the end of its statement, which puts the files on disk
    // before a test starts.
    PlatformEpoch() {
        std::ofstream(host.path() / "meminfo") << "MemTotal: 1024 kB\n";
        std::ofstream(host.path() / "cpuinfo") << "processor\t: 0\nvendor_id\t: V\n\n";
    }
    std::unique_ptr<EpochSync> make(std::shared_ptr<ConsoleUpdateState> update = nullptr) {
        EpochSyncInputs in{client(), executor, policy.second, "0.9.1", std::move(update)};
        // The clock reads the member on each call, so a test can move the time after the sync is
        // made. It holds a pointer to the fixture, which the sync must not outlive.
        in.clocks.wall = [this] { return wall; };
        in.host_paths.proc = host.path();
        // Nothing creates "none", so these two lookups find no files and the machine running the
        // test does not show in the results.
        in.host_paths.cgroup = host.path() / "none";
        in.host_paths.etc = host.path() / "none";
        return make_platform_epoch_sync(std::move(in));
    }
    static CredentialBundle bundle(std::uint64_t revision, std::string token) {
        CredentialBundle b;
        b.inventory_revision = revision;
        b.api_access_token = torvex_base::Secret<std::string>(std::move(token));
        return b;
    }
    std::vector<CapabilityEntry> build(EpochSync& s) { return run(s.build_snapshot()); }
    InventoryReportOutcome report(EpochSync& s, bool only_when_changed, InventoryReportOutcome last = {}) {
        return run(s.report_inventory(only_when_changed, last));
    }
    void pass(EpochSync& s, std::string token) {
        // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame,
        // while captures would live in the lambda object and end with it.
        run([](EpochSync& s, std::string token) -> boost::asio::awaitable<int> {
            co_await s.sync_runtime(torvex_base::Secret<std::string>(std::move(token)));
            co_return 0;
        }(s, std::move(token)));
    }

    torvex_testenv::TempDir host{"epoch-host"};
    std::shared_ptr<testing::FakeSyncExecutor> executor = std::make_shared<testing::FakeSyncExecutor>();
    std::pair<rt::WatchSender<LocalPolicy>, rt::WatchReceiver<LocalPolicy>> policy =
        rt::watch(LocalPolicy{PolicyValue::allowed, PolicyValue::allowed});
    std::int64_t wall = 1700000000000;
};

TEST_F(PlatformEpoch, ReportsStartFromTheBundlesRevisionAndOnlyChangesAreReportedWhenAsked) {
    auto s = make();
    // The platform and the bundle start from the same revision, so the first report meets no
    // conflict and sends one request.
    sync.set_inventory_revision(7);
    s->begin_epoch(bundle(7, "tok-1"));
    EXPECT_EQ(build(*s), executor->capabilities);
    auto first = report(*s, false);
    // The outcome is the policy pair, host access and then container execution, followed by
    // whether the report was accepted.
    EXPECT_EQ(first, (InventoryReportOutcome{true, true, true}));
    auto bodies = sync.bodies(Route::inventory);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["expectedRevision"], 7);
    EXPECT_EQ(bodies[0]["clientVersion"], "0.9.1");
    // The fixture's 1024 kB, told in bytes: 1024 * 1024 = 1048576.
    EXPECT_EQ(bodies[0]["host"]["memoryTotalBytes"], 1024 * 1024);
    EXPECT_EQ(sync.requests(Route::inventory)[0].header("authorization"), "Bearer tok-1");

    // The same snapshot again (its capabilities in another order): not sent.
    executor->capabilities = {{"b", "1"}, {"a", "1"}};
    build(*s);
    EXPECT_TRUE(report(*s, false).accepted);
    executor->capabilities = {{"a", "1"}, {"b", "1"}};
    build(*s);
    // Nothing is sent, so the outcome handed in comes back and the count stays at 2: the first
    // report and the unconditional one above.
    EXPECT_EQ(report(*s, true, InventoryReportOutcome{true, true, true}), (InventoryReportOutcome{true, true, true}));
    EXPECT_EQ(sync.count(Route::inventory), 2u);
    // ...unless the last report was not accepted.
    report(*s, true, InventoryReportOutcome{true, true, false});
    EXPECT_EQ(sync.count(Route::inventory), 3u);

    // A policy change is a different snapshot, and its outcome carries the new pair.
    policy.first.send(LocalPolicy{PolicyValue::blocked, PolicyValue::allowed});
    build(*s);
    EXPECT_EQ(report(*s, true, InventoryReportOutcome{true, true, true}), (InventoryReportOutcome{false, true, true}));
    EXPECT_EQ(sync.bodies(Route::inventory).back()["localPolicy"]["hostAccess"], 2);

    // A new epoch forgets what was accepted: its first report is sent.
    s->begin_epoch(bundle(sync.inventory_revision(), "tok-2"));
    build(*s);
    // The snapshot and policy are as before and the last outcome says accepted, so just the new
    // epoch can be why this is sent.
    report(*s, true, InventoryReportOutcome{false, true, true});
    EXPECT_EQ(sync.count(Route::inventory), 5u);
    EXPECT_EQ(sync.requests(Route::inventory).back().header("authorization"), "Bearer tok-2");
}

TEST_F(PlatformEpoch, PassesUseTheirTokenAndKeepPerInstanceStateAcrossEpochs) {
    auto s = make();
    sync.set_contract(json{{"protocolVersion", 1},
                           {"instances", json::array({json{{"instanceId", "i1"},
                                                           {"desiredRuntimeState", "started"},
                                                           {"desiredStateRevision", 1},
                                                           {"workload", {{"ociReference", "x"}}}}})}});
    s->begin_epoch(bundle(0, "tok-1"));
    pass(*s, "tok-1");
    s->begin_epoch(bundle(0, "tok-2"));
    wall -= 1000;  // the clock stepped back between the epochs
    pass(*s, "tok-3");
    auto reports = sync.runtime_reports();
    ASSERT_EQ(reports.size(), 2u);
    // The second pass runs with the clock 1000 ms earlier, yet its report is one millisecond later
    // than the first. The last time told must therefore outlive begin_epoch, or times would run
    // backwards.
    EXPECT_EQ(reports[1]["observedAtUnixMs"].get<std::int64_t>(), reports[0]["observedAtUnixMs"].get<std::int64_t>() + 1);
    // The token given to the pass counts, not the bundle's "tok-2".
    EXPECT_EQ(sync.requests(Route::instances).back().header("authorization"), "Bearer tok-3");
    // The token of the last pass also serves the reports that follow it.
    build(*s);
    report(*s, false);
    EXPECT_EQ(sync.requests(Route::inventory).back().header("authorization"), "Bearer tok-3");
}

TEST_F(PlatformEpoch, ADaemonThatCanApplyUpdatesSaysSoInItsCapabilities) {
    auto s = make(std::make_shared<ConsoleUpdateState>());
    s->begin_epoch(bundle(0, "t"));
    auto caps = build(*s);
    // Stops the test here if the list is empty, as back() on an empty vector is undefined.
    ASSERT_FALSE(caps.empty());
    EXPECT_EQ(caps.back(), (CapabilityEntry{"software_update", "1"}));
    // The entry is added to the executor's own capabilities and replaces none of them.
    EXPECT_EQ(caps.size(), executor->capabilities.size() + 1);
}

}  // namespace torvex_compute_core::epoch_sync_cases
