// The whole agent killed with SIGKILL at random points of its passes, again
// and again, and started again each time: no workload is started twice, no
// container or volume is lost or duplicated, the state file and the volume
// records stay readable, and the containers that are not this Compute's
// are never touched. The contract grows while the agent is killed, so
// that kills also land in the middle of creating and starting containers.

#include <signal.h>

#include "compute_rig.hpp"
#include "torvex_test_support/paths.hpp"

namespace compute_e2e {
namespace {

class LiveSlowKilledAgent : public ::testing::Test {
protected:
    // The agent in a process of its own over the test's data directory,
    // keyring and engine, passing every 300 ms.
    tt::ChildProcess start_agent(int round) {
        tt::ProcessOptions o;
        o.argv = {torvex_test::paths::e2e_agent(), "--data-dir", rig.dir.path().string(),
                  "--ca-file", rig.platform.ca().ca_file(),
                  "--sync-ms", "300"};
        tt::add_env(o, rig.keyring.env());
        o.log = rig.dir.path() / ("agent-" + std::to_string(round) + ".log");
        return tt::ChildProcess(std::move(o));
    }

    // What must hold whenever the agent is gone, whatever it was doing.
    void check_invariants(const std::string& when) {
        SCOPED_TRACE(when);
        // The state file reads, with the identity it had.
        auto loaded = rig.load_state();
        ASSERT_TRUE(loaded) << compute::compute_state_error_text(loaded.error());
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->compute_id, compute_id);
        // Every volume record is whole, and the declared volume's is there.
        const auto records = rig.volume_records();
        for (const auto& [name, text] : records) {
            if (name.ends_with(".json")) {
                EXPECT_TRUE(json::accept(text)) << name << ": " << text;
            }
        }
        auto record = records.find(instances[0] + ".json");
        ASSERT_NE(record, records.end()) << "the declared volume's record is gone";
        EXPECT_NE(record->second.find(volume), std::string::npos) << record->second;
        // At most one container per Instance; once one ran, it is the same
        // container, started once.
        for (const auto& [id, n] : rig.labelled_containers()) EXPECT_LE(n, 1) << id;
        for (const auto& id : instances) {
            auto c = rig.container_of(id);
            auto seen = started.find(id);
            if (seen != started.end()) {
                ASSERT_TRUE(c) << id << " lost its container";
                EXPECT_EQ(c->id + " " + c->state.started_at, seen->second) << id << " was recreated or started again";
            } else if (c && !c->state.started_at.empty() && c->state.started_at.rfind("0001-", 0) != 0) {
                started[id] = c->id + " " + c->state.started_at;
            }
        }
        // At most one declared volume per Instance; once one was made, it
        // is the same one.
        for (const auto& [id, names] : rig.volumes_by_instance()) {
            ASSERT_EQ(names.size(), 1u) << id << " has its declared volume twice";
            auto seen = volumes.find(id);
            if (seen == volumes.end())
                volumes[id] = names[0];
            else
                EXPECT_EQ(names[0], seen->second) << id << " lost its declared volume";
        }
        for (const auto& [id, name] : volumes)
            EXPECT_TRUE(rig.volumes_by_instance().contains(id)) << id << " lost its declared volume " << name;
        EXPECT_EQ(rig.foreign_fingerprint(), foreign) << "a container that is not this Compute's was touched";
    }

    // Every Instance but the second runs the image that declares a volume.
    std::vector<json> contract() {
        std::vector<json> out;
        for (std::size_t i = 0; i < instances.size(); ++i)
            out.push_back(rig.service(instances[i], "started", 1, i != 1));
        return out;
    }

    ComputeRig rig;
    std::string compute_id;
    std::vector<std::string> instances;
    std::map<std::string, std::string> started;  // Instance -> "container-id started-at"
    std::map<std::string, std::string> volumes;  // Instance -> its declared volume
    std::string volume;
    std::vector<std::string> foreign;
};

TEST_F(LiveSlowKilledAgent, KilledAtRandomPointsLosesAndDuplicatesNothing) {
    if (!rig.engine) GTEST_SKIP() << "DOCKER_HOST is not set (the CTest fixture starts the engine)";
    // Enrolled through the commands, with two workloads running; then the
    // in-process agent quits and the process of its own takes over.
    instances = {new_id(), new_id()};
    rig.set_contract(contract());
    rig.start_supervisor(60s);
    rig.onboard();
    ASSERT_TRUE(rig.daemon_running());
    compute_id = rig.compute_id();
    ASSERT_TRUE(eventually([&] { return rig.state_of(instances[0]) == "running" && rig.state_of(instances[1]) == "running"; }, 90s));
    auto with_volume = rig.container_of(instances[0]);
    ASSERT_TRUE(with_volume);
    volume = ComputeRig::volume_at(*with_volume, "/data").value_or("");
    ASSERT_FALSE(volume.empty());
    rig.start_foreign_containers(*with_volume);
    foreign = rig.foreign_fingerprint();
    ASSERT_EQ(rig.ok("quit_app"), "null");
    ASSERT_TRUE(eventually([&] { return rig.app->exited == 0; }));
    rig.app->supervisor_.reset();
    check_invariants("after the first agent quit");

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(300, 3500);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // Now and then a new Instance, for the next agent to create (with its
    // declared volume) and start.
        if (round % 4 == 1) {
            instances.push_back(new_id());
            rig.set_contract(contract());
        }
        const auto runtime_before = rig.sync.count(Route::runtime);
        auto agent = start_agent(round);
        const auto delay = std::chrono::milliseconds(delay_ms(random));
        std::this_thread::sleep_for(delay);
        ASSERT_TRUE(agent.running()) << "round " << round << ": the agent ended by itself\n" << agent.log_tail();
        agent.signal_group(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(10s)) << "round " << round;
        check_invariants("round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) +
                         " ms, " + std::to_string(rig.sync.count(Route::runtime) - runtime_before) + " reports");
        if (HasFatalFailure()) return;
    }

    // A last agent settles everything: after a whole pass of its own every
    // Instance runs, in its one container, and what had run was never
    // started again.
    const auto runtime_before = rig.sync.count(Route::runtime);
    auto agent = start_agent(kRounds);
    EXPECT_TRUE(eventually([&] {
        if (rig.sync.count(Route::runtime) <= runtime_before) return false;
        for (const auto& id : instances)
            if (rig.state_of(id) != "running") return false;
        return true;
    }, 90s)) << agent.log_tail();
    EXPECT_EQ(agent.stop(30s), 0) << agent.log_tail();
    check_invariants("after the last agent");
    const auto by_instance = rig.volumes_by_instance();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto& id = instances[i];
        EXPECT_EQ(rig.labelled_containers()[id], 1) << id;
        if (i == 1) continue;
        auto c = rig.container_of(id);
        ASSERT_TRUE(c);
        ASSERT_TRUE(by_instance.contains(id)) << id << " has no declared volume";
        EXPECT_EQ(ComputeRig::volume_at(*c, "/data"), std::optional<std::string>(by_instance.at(id)[0])) << id;
    }
    EXPECT_EQ(rig.identity.computes().size(), 1u);
}

}  // namespace
}  // namespace compute_e2e
