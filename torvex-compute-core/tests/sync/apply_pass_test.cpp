// The per-Instance work of a pass, through whole passes against the fake
// platform: which observation leads to a start or a stop, the state and
// reason each Instance is reported with, the texts a failed start is told
// with, the exited rule across passes and revisions, and the digest, client
// version and disk members of each report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync_pass_fixture.hpp"
#include "torvex_base/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::apply_pass_cases {

using nlohmann::json;
using testing::contract;
using testing::entry;
using testing::SyncPass;
using Obs = ContainerObservation;
using namespace std::chrono_literals;

json without_workload(const std::string& id, const std::string& desired = "started") {
    return {{"instanceId", id}, {"desiredRuntimeState", desired}, {"desiredStateRevision", 1}};
}

class ApplyPass : public SyncPass {
public:
    void SetUp() override {
        logs = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(logs);
    }
    void TearDown() override { torvex_base::log::reset_sinks(); }
    std::size_t logged(std::string_view text) const {
        torvex_base::log::flush_all();
        std::size_t n = 0;
        for (auto at = logs->find(text); at != std::string::npos; at = logs->find(text, at + 1)) ++n;
        return n;
    }
    std::shared_ptr<std::string> logs;
};

TEST_F(ApplyPass, ObservationAndDesiredStateDecideTheActionAndTheReportedState) {
    struct Case {
        const char* what;
        std::optional<Obs> before;  // none: absent
        std::string desired;
        bool differs;
        std::vector<std::string> actions;  // besides the reconciles
        std::string state;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"absent, wanted stopped", std::nullopt, "stopped", false, {}, "stopped", {}},
        {"absent, wanted started", std::nullopt, "started", false, {"ensure"}, "running", {}},
        {"running, same workload", Obs{Obs::Running{}}, "started", false, {}, "running", {}},
        {"running, another workload", Obs{Obs::Running{}}, "started", true, {"ensure"}, "running", {}},
        {"running, wanted stopped", Obs{Obs::Running{}}, "stopped", false, {"stop"}, "stopped", {}},
        {"unhealthy, nothing to do", Obs{Obs::Unhealthy{}}, "started", false, {}, "error", "unhealthy"},
        {"unhealthy, wanted stopped", Obs{Obs::Unhealthy{}}, "stopped", false, {"stop"}, "stopped", {}},
        {"stopped, wanted stopped", Obs{Obs::Stopped{}}, "stopped", false, {}, "stopped", {}},
        {"stopped, never started by this daemon", Obs{Obs::Stopped{}}, "started", false, {"ensure"}, "running", {}},
        {"blocked", Obs{Obs::ExecutionOff{}}, "started", false, {}, "blocked", {}},
        {"blocked, wanted stopped", Obs{Obs::ExecutionOff{}}, "stopped", false, {}, "blocked", {}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        const std::string id = "i" + std::to_string(n++);
        ex.containers.clear();
        ex.differing.clear();
        ex.clear_journal();
        if (c.before) ex.containers[id] = *c.before;
        if (c.differs) ex.differing.insert(id);
        sync.set_contract(contract(json::array({entry(id, c.desired)})));
        pass();
        std::vector<std::string> actions;
        for (const auto& call : ex.journal()) {
            if (call.starts_with("ensure") || call.starts_with("stop")) actions.push_back(call.substr(0, call.find(' ')));
        }
        EXPECT_EQ(actions, c.actions) << c.what;
        // One look, and one more after acting.
        EXPECT_EQ(ex.count("reconcile " + id), c.actions.empty() ? 1u : 2u) << c.what;
        auto r = last_reports()[id];
        EXPECT_EQ(r["observedRuntimeState"], c.state) << c.what;
        if (c.reason) {
            EXPECT_EQ(r["errorReason"], *c.reason) << c.what;
        } else {
            EXPECT_FALSE(r.contains("errorReason")) << c.what;
        }
        EXPECT_FALSE(r.contains("errorDetail")) << c.what;
        EXPECT_FALSE(r.contains("startProgress")) << c.what;
    }
    // The platform calls go to a start only when the workload differs.
    EXPECT_EQ(ex.platform_given, (std::vector<bool>{false, true, false}));
}

TEST_F(ApplyPass, AnUnservedInstanceIsUnavailableAndAFailedObservationGetsNoReport) {
    ex.serves_workloads = false;
    ex.failing_reconciles["h1"] = 1;
    ex.containers["h2"] = Obs{Obs::Running{}};
    sync.set_contract(contract(json::array({entry("w1"), without_workload("h1"), without_workload("h2")})));
    pass();
    EXPECT_EQ(ex.journal(), (std::vector<std::string>{"list managed", "list declared", "converge", "reconcile h1",
                                                      "reconcile h2", "observe h2", "converge"}));
    auto reports = last_reports();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports["w1"]["observedRuntimeState"], "unavailable");
    EXPECT_FALSE(reports.contains("h1"));
    EXPECT_FALSE(state.observed_stamps.contains("h1"));
    EXPECT_EQ(logged("instance observation failed"), 1u);
    // Without a workload there is no digest to ask for.
    EXPECT_EQ(ex.count("digest h2"), 0u);

    // The failure is gone on the next pass.
    pass();
    EXPECT_TRUE(last_reports().contains("h1"));
}

TEST_F(ApplyPass, AFailedStartIsToldWithItsReasonAndOnlyAFixedText) {
    // A two-byte character across the 4096th byte, and a known text that
    // ends exactly there.
    const std::string split(4095, 'x');
    const std::string fits(4096 - std::string_view("port is already allocated").size(), 'x');
    struct Case {
        const char* what;
        ExecutorError failure;
        bool fresh_guard;
        std::string reason;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {"port in capitals", ExecutorError("Bind for 0.0.0.0:80 failed: PORT IS ALREADY ALLOCATED", ErrorReason::start_failed),
         false, "start_failed", "Host port is already allocated"},
        {"driver mismatch before the port",
         ExecutorError("nvml error: driver/library version mismatch; port is already allocated", ErrorReason::start_failed),
         false, "start_failed", "NVML error: driver/library version mismatch"},
        {"unknown runtime", ExecutorError("Unknown or invalid runtime name: nvidia", ErrorReason::start_failed), false,
         "start_failed", "Container runtime is unavailable"},
        {"runtime path", ExecutorError("error while looking up the specified runtime path", ErrorReason::start_failed),
         false, "start_failed", "Container runtime is unavailable"},
        {"anything else", ExecutorError("/var/lib/secret/path: exit 1", ErrorReason::start_failed), false,
         "start_failed", "Container start failed"},
        {"the known text past the first 4096 bytes", ExecutorError(split + "é port is already allocated", ErrorReason::start_failed),
         false, "start_failed", "Container start failed"},
        {"the known text within the first 4096 bytes", ExecutorError(fits + "port is already allocated: more", ErrorReason::start_failed),
         false, "start_failed", "Host port is already allocated"},
        {"no kind given", ExecutorError("port is already allocated"), false, "start_failed", "Host port is already allocated"},
        {"a known volume refusal",
         ExecutorError("A recorded data volume is missing or was replaced", ErrorReason::volume_refused), false,
         "volume_refused", "A recorded data volume is missing or was replaced"},
        {"an unknown volume refusal", ExecutorError("volume torvex-vol-x is busy", ErrorReason::volume_refused), false,
         "volume_refused", std::nullopt},
        {"low disk, fresh measurement", ExecutorError("low", ErrorReason::disk_low), true, "disk_low",
         "The machine this Instance runs on is low on disk space; it starts once space is freed"},
        {"low disk, old measurement", ExecutorError("low", ErrorReason::disk_low), false, "create_refused", std::nullopt},
        {"another kind", ExecutorError("denied by registry", ErrorReason::unauthorized), false, "unauthorized",
         std::nullopt},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        const std::string id = "i" + std::to_string(n++);
        ex.guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
        auto snapshot = std::make_shared<disk::DiskSnapshot>();
        snapshot->taken_at = c.fresh_guard ? mono - 600s : mono - 600s - 1ms;
        ex.guard->publish(snapshot);
        ex.start_failure = c.failure;
        sync.set_contract(contract(json::array({entry(id)})));
        pass();
        auto r = last_reports()[id];
        EXPECT_EQ(r["observedRuntimeState"], "error") << c.what;
        EXPECT_EQ(r["errorReason"], c.reason) << c.what;
        if (c.detail) {
            EXPECT_EQ(r["errorDetail"], *c.detail) << c.what;
        } else {
            EXPECT_FALSE(r.contains("errorDetail")) << c.what;
        }
        EXPECT_EQ(ex.count("reconcile " + id), 2u) << c.what;
    }
    EXPECT_EQ(logged("instance start failed"), cases.size());
    // The message reaches only the log.
    EXPECT_EQ(sync.requests(Route::runtime).back().body.find("/var/lib/secret"), std::string::npos);
}

TEST_F(ApplyPass, AReasonFromAFailedStartIsDroppedWhenTheContainerRunsAfterAll) {
    ex.start_failure = ExecutorError("port is already allocated", ErrorReason::start_failed);
    ex.during_start = [this](const RuntimeContractEntry& e) -> Async<void> {
        ex.containers[e.instance_id] = Obs{Obs::Running{}};
        co_return;
    };
    sync.set_contract(contract(json::array({entry("i1")})));
    pass();
    auto r = last_reports()["i1"];
    EXPECT_EQ(r["observedRuntimeState"], "running");
    EXPECT_FALSE(r.contains("errorReason"));
    EXPECT_FALSE(r.contains("errorDetail"));
}

TEST_F(ApplyPass, AFailedStopOrAFailedLookAfterActingIsReportedAsLastSeen) {
    struct Case {
        const char* what;
        std::optional<Obs> before;  // none: absent
        std::string desired;
        bool stop_fails;
        bool look_fails;  // the look after acting
        std::optional<ExecutorError> start_failure;
        std::vector<std::string> calls;  // of this Instance, in order
        std::string state;
        std::optional<std::string> reason;
        std::optional<std::string> detail;
        bool recorded;  // the started-revision record is written
        std::string next_state;  // on the next pass, nothing failing
    };
    const std::vector<std::string> stop_seen = {"reconcile", "stop", "reconcile", "digest", "observe"};
    const std::vector<std::string> start_unseen = {"reconcile", "ensure", "reconcile"};
    const std::vector<Case> cases = {
        // The stop's failure sets no reason: the container is told as seen again.
        {"a failed stop of a running container", Obs{Obs::Running{}}, "stopped", true, false, std::nullopt, stop_seen,
         "running", std::nullopt, std::nullopt, true, "stopped"},
        {"a failed stop of an unhealthy container", Obs{Obs::Unhealthy{}}, "stopped", true, false, std::nullopt,
         stop_seen, "error", "unhealthy", std::nullopt, true, "stopped"},
        // The look after acting fails: the first look is what is told.
        {"the look after a start fails", std::nullopt, "started", false, true, std::nullopt, start_unseen, "error",
         std::nullopt, std::nullopt, true, "running"},
        {"the look after a stop fails", Obs{Obs::Running{}}, "stopped", false, true, std::nullopt, stop_seen, "running",
         std::nullopt, std::nullopt, true, "stopped"},
        {"the look after a failed start fails", std::nullopt, "started", false, true,
         ExecutorError("Bind failed: port is already allocated", ErrorReason::start_failed), start_unseen, "error",
         "start_failed", "Host port is already allocated", false, "running"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        const std::string id = "i" + std::to_string(n);
        const std::string next = "n" + std::to_string(n++);  // handled after it in the same pass
        ex.containers.clear();
        ex.clear_journal();
        if (c.before) ex.containers[id] = *c.before;
        ex.containers[next] = Obs{Obs::Running{}};
        ex.failing_stops.clear();
        ex.failing_looks_after_action.clear();
        if (c.stop_fails) ex.failing_stops.insert(id);
        if (c.look_fails) ex.failing_looks_after_action.insert(id);
        ex.start_failure = c.start_failure;
        sync.set_contract(contract(json::array({entry(id, c.desired), entry(next)})));
        pass();
        std::vector<std::string> calls;
        for (const auto& call : ex.journal()) {
            if (call.ends_with(" " + id)) calls.push_back(call.substr(0, call.rfind(' ')));
        }
        EXPECT_EQ(calls, c.calls) << c.what;
        auto reports = last_reports();
        ASSERT_TRUE(reports.contains(id)) << c.what;
        const auto& r = reports[id];
        EXPECT_EQ(r["observedRuntimeState"], c.state) << c.what;
        if (c.reason) {
            EXPECT_EQ(r["errorReason"], *c.reason) << c.what;
        } else {
            EXPECT_FALSE(r.contains("errorReason")) << c.what;
        }
        if (c.detail) {
            EXPECT_EQ(r["errorDetail"], *c.detail) << c.what;
        } else {
            EXPECT_FALSE(r.contains("errorDetail")) << c.what;
        }
        EXPECT_EQ(state.apply_records.contains(id), c.recorded) << c.what;
        EXPECT_EQ(reports[next]["observedRuntimeState"], "running") << c.what;
        // Beside the report: a failed stop is logged with its Instance; a
        // failed look after acting is not logged at all.
        EXPECT_EQ(logged("instance stop failed instance=" + id + " "), c.stop_fails ? 1u : 0u) << c.what;
        EXPECT_EQ(logged("instance start failed instance=" + id + " "), c.start_failure ? 1u : 0u) << c.what;

        // The next pass looks again and acts on what it sees.
        ex.failing_stops.clear();
        ex.failing_looks_after_action.clear();
        ex.start_failure.reset();
        pass();
        EXPECT_EQ(last_reports()[id]["observedRuntimeState"], c.next_state) << c.what;
    }
    EXPECT_EQ(logged("instance observation failed"), 0u);
    EXPECT_EQ(logged("the look after acting"), 0u);
}

TEST_F(ApplyPass, AContainerThatExitedIsNotStartedAgainUntilANewRevision) {
    ex.containers["i1"] = Obs{Obs::Running{}};
    sync.set_contract(contract(json::array({entry("i1", "started", 7)})));
    pass();
    EXPECT_EQ(state.apply_records.at("i1"), (ApplyRecord{7, false}));

    ex.containers["i1"] = Obs{Obs::Stopped{}};  // it stopped on its own
    for (int i = 0; i < 3; ++i) {
        pass();
        auto r = last_reports()["i1"];
        EXPECT_EQ(r["observedRuntimeState"], "error") << i;
        EXPECT_EQ(r["errorReason"], "exited") << i;
    }
    EXPECT_EQ(ex.count("ensure i1"), 0u);
    EXPECT_TRUE(state.apply_records.at("i1").warned);
    EXPECT_EQ(logged("stopped on its own since this daemon started it"), 1u);

    // A workload that differs starts it, unless the container carries the
    // recreate mark.
    ex.differing.insert("i1");
    ex.containers["i1"] = Obs{Obs::Stopped{HardwareDrift{}, std::nullopt, true}};
    pass();
    EXPECT_EQ(ex.count("ensure i1"), 0u);
    EXPECT_EQ(last_reports()["i1"]["errorReason"], "exited");
    ex.containers["i1"] = Obs{Obs::Stopped{}};
    pass();
    EXPECT_EQ(ex.count("ensure i1"), 1u);
    EXPECT_EQ(last_reports()["i1"]["observedRuntimeState"], "running");
    EXPECT_FALSE(state.apply_records.at("i1").warned);

    // Stopped again at the same revision: exited, and told once more.
    ex.differing.clear();
    ex.containers["i1"] = Obs{Obs::Stopped{}};
    pass();
    EXPECT_EQ(last_reports()["i1"]["errorReason"], "exited");
    EXPECT_EQ(logged("stopped on its own since this daemon started it"), 2u);

    // A new revision starts it again.
    sync.set_contract(contract(json::array({entry("i1", "started", 8)})));
    pass();
    EXPECT_EQ(ex.count("ensure i1"), 2u);
    EXPECT_EQ(last_reports()["i1"]["observedRuntimeState"], "running");
    EXPECT_EQ(state.apply_records.at("i1"), (ApplyRecord{8, false}));
}

TEST_F(ApplyPass, DigestClientVersionAndDiskAreAskedForObservedContainersOnly) {
    ex.containers["run"] = Obs{Obs::Running{}};
    ex.containers["stop"] = Obs{Obs::Stopped{}};
    ex.containers["pinned"] = Obs{Obs::Running{}};
    ex.digests = {{"run", "sha256:r"}, {"stop", "sha256:s"}, {"pinned", "sha256:p"}, {"gone", "sha256:g"}};
    ex.versions = {{"run", InstanceObservation{"1.2.0", "1.3.0"}},
                   {"stop", InstanceObservation{std::nullopt, std::nullopt}},
                   {"gone", InstanceObservation{"9.9.9", std::nullopt}}};
    ex.usage = std::make_shared<disk::DiskUsageState>();
    ex.usage->set_measured_at(mono - 10s);
    ex.usage->with_figures([](disk::DiskUsageFigures& f) {
        f.volume_verdict = disk::VolumeVerdict::unlimited;
        f.volume_walks["run"] = disk::UsageRecord{true, 123, 1700000000000, true};
    });
    json pinned = entry("pinned");
    pinned["workload"]["digest"] = "sha256:p";
    sync.set_contract(contract(json::array({entry("run"), entry("stop", "stopped"), pinned, entry("gone", "stopped")})));
    pass();
    auto reports = last_reports();
    EXPECT_EQ(reports["run"]["pinnedDigest"], "sha256:r");
    EXPECT_EQ(reports["run"]["clientVersion"], (json{{"version", "1.2.0"}, {"available", "1.3.0"}}));
    EXPECT_EQ(reports["run"]["disk"],
              (json{{"volumes", {{"usedBytes", 123}, {"state", "unlimited"}, {"basis", "walk"}, {"measuredAtUnixMs", 1700000000000}}}}));
    EXPECT_EQ(reports["stop"]["pinnedDigest"], "sha256:s");
    EXPECT_EQ(reports["stop"]["clientVersion"], json::object());
    EXPECT_FALSE(reports["pinned"].contains("pinnedDigest"));
    EXPECT_FALSE(reports["pinned"].contains("clientVersion"));  // the executor knows none
    EXPECT_EQ(ex.count("digest pinned"), 0u);
    EXPECT_FALSE(reports["gone"].contains("pinnedDigest"));
    EXPECT_FALSE(reports["gone"].contains("clientVersion"));
    EXPECT_EQ(ex.count("digest gone") + ex.count("observe gone"), 0u);
    // The disk status is every report's, also of an Instance the sampler has no record of.
    EXPECT_EQ(reports["gone"]["disk"], (json{{"volumes", {{"state", "unlimited"}, {"reason", "Not measured yet"}}}}));

    // A measurement older than 600 s is not reported.
    mono += 591s;
    pass();
    for (const auto& [id, r] : last_reports()) EXPECT_FALSE(r.contains("disk")) << id;
}

TEST_F(ApplyPass, AnEmptyContractAsksTheExecutorNothingPerInstance) {
    sync.set_contract(contract(json::array()));
    pass();
    for (const auto& call : ex.journal()) {
        EXPECT_FALSE(call.starts_with("reconcile") || call.starts_with("ensure") || call.starts_with("stop") ||
                     call.starts_with("observe") || call.starts_with("digest"))
            << call;
    }
    EXPECT_EQ(sync.count(Route::runtime), 0u);
}

TEST_F(ApplyPass, OutcomesOtherThanAppliedAreNotSentAgain) {
    ex.containers["a"] = Obs{Obs::Running{}};
    ex.containers["b"] = Obs{Obs::Running{}};
    sync.set_runtime_outcomes({{"a", "rejected"}, {"b", "ignored_stale"}});
    sync.set_contract(contract(json::array({entry("a"), entry("b")})));
    pass();
    pass();
    // One request a pass, each with one report of each Instance, at a later time.
    auto bodies = sync.bodies(Route::runtime);
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) EXPECT_EQ(body["reports"].size(), 2u);
    EXPECT_LT(bodies[0]["reports"][0]["observedAtUnixMs"].get<std::int64_t>(),
              bodies[1]["reports"][0]["observedAtUnixMs"].get<std::int64_t>());
}

}  // namespace torvex_compute_core::apply_pass_cases
