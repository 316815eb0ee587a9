// The container executor's reconcile pass and managed listing on the real
// engine that the CTest fixture started, with containers, networks and
// volumes a test makes itself from the fixture's local image.

#include <gtest/gtest.h>

#include "../live_engine_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core {
// Failures show the observation, not its bytes.
inline void PrintTo(const ContainerObservation& o, std::ostream* os) {
    static constexpr const char* kNames[] = {"stopped", "absent", "running", "unhealthy", "execution_off", "unserved"};
    *os << kNames[o.value.index()];
    auto identity = [&](const std::optional<std::string>& id) { *os << " identity=" << (id ? *id : "<none>"); };
    if (const auto* s = std::get_if<ContainerObservation::Stopped>(&o.value)) {
        identity(s->identity);
        *os << " state_file_missing=" << s->state_file_missing << " drift=" << s->drift.value.index();
        if (const auto* r = std::get_if<HardwareDrift::Recreate>(&s->drift.value)) *os << " (" << r->reason << ")";
        if (const auto* w = std::get_if<HardwareDrift::Waiting>(&s->drift.value)) *os << " (" << w->device << ")";
    }
    if (const auto* r = std::get_if<ContainerObservation::Running>(&o.value)) identity(r->identity);
    if (const auto* u = std::get_if<ContainerObservation::Unhealthy>(&o.value)) identity(u->identity);
}
}  // namespace torvex_compute_core

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;
namespace tb = torvex_base;
using namespace std::chrono_literals;
using Obs = ContainerObservation;

constexpr std::string_view kImage = "local/busybox:latest";

// The executor with its tables in view.
class ReconcileExecutor final : public DockerExecutor {
public:
    using DockerExecutor::DockerExecutor;

    std::optional<std::string> verified(const std::string& instance) {
        std::lock_guard lock(verified_containers_->mutex);
        auto it = verified_containers_->entries.find(instance);
        if (it == verified_containers_->entries.end()) return std::nullopt;
        return it->second;
    }
    bool observed(const std::string& instance) {
        std::lock_guard lock(observed_desks_.mutex);
        return observed_desks_.entries.contains(instance);
    }
};

class LiveReconcile : public compute_live::LiveEngineTest {
protected:
    void SetUp() override {
        LiveEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        networks_.push_back(workspace_network());
        capture_log();
    }

    std::string compute_id() const { return "c-" + suffix_; }
    std::string workspace_network() const { return "torvex-ws-ws-" + suffix_; }

    // `key_made_at`: containers made before it count as this Compute's own
    // without provenance, made after it they are held.
    std::shared_ptr<ReconcileExecutor> executor(std::int64_t key_made_at, HardwareOffer offer = {},
                                                std::optional<local_policy::PolicyValue> execution = std::nullopt) {
        DockerExecutorSettings s;
        s.engine = client_;
        s.compute_id = compute_id();
        s.workspace_id = "ws-" + suffix_;
        s.offer = offer;
        s.common_labels = {{"torvex.test", suffix_}};
        provenance::ProvenanceKey key;
        key.key.fill(3);
        key.created_at = key_made_at;
        s.provenance_key = key;
        if (execution) {
            auto [tx, rx] = tb::rt::watch(local_policy::LocalPolicy{local_policy::PolicyValue::blocked, *execution});
            policies_.push_back(std::move(tx));
            s.policy = std::move(rx);
        }
        return std::make_shared<ReconcileExecutor>(std::move(s));
    }

    RuntimeContractEntry desk() {
        RuntimeContractEntry e{.instance_id = tb::Uuid::new_v4()->to_string()};
        e.workload = WorkloadSpawn{std::string(kImage)};
        return e;
    }

    // The Instance's container, stopped; on the workspace network when asked.
    std::string make_container(const std::string& instance, Labels labels = {}, bool on_workspace = false) {
        const std::string name = *instance_container_name(instance);
        te::ContainerCreate create;
        create.config.image = std::string(kImage);
        create.config.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 3600 & wait $!; done"};
        labels["torvex.test"] = suffix_;
        create.config.labels = std::move(labels);
        if (on_workspace) create.host_config.network_mode = workspace_network();
        auto made = run(client_->create_container(create, name));
        EXPECT_TRUE(made) << made.error();
        return made ? made->id : std::string();
    }

    void make_workspace_network() {
        te::NetworkCreate create;
        create.name = workspace_network();
        create.labels = Labels{{"torvex.managed", "true"}, {"torvex.test", suffix_}};
        auto made = run(client_->create_network(create));
        ASSERT_TRUE(made) << made.error();
    }

    void make_volume(const std::string& name, Labels labels) {
        labels["torvex.test"] = suffix_;
        te::VolumeCreate create;
        create.name = name;
        create.labels = std::move(labels);
        auto made = run(client_->create_volume(create));
        ASSERT_TRUE(made) << made.error();
    }

    Obs reconcile(const std::shared_ptr<ReconcileExecutor>& ex, const RuntimeContractEntry& entry) {
        auto r = run(ex->reconcile_containers(entry));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Obs{Obs::Unserved{}};
    }

    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log_->find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::vector<tb::rt::WatchSender<local_policy::LocalPolicy>> policies_;
};

constexpr std::int64_t kLongAgo = 1000000000;    // 2001: every container here is newer
constexpr std::int64_t kFarAhead = 4000000000;   // 2096: every container here is older

TEST_F(LiveReconcile, AContainerIsJudgedStoppedThenRunningThenAbsent) {
    auto ex = executor(kFarAhead);
    auto entry = desk();
    const std::string id = make_container(entry.instance_id);

    // Not on the workspace network, so not the wanted workload: no hardware
    // check; the desk's state file is looked for and missing.
    auto stopped = reconcile(ex, entry);
    EXPECT_EQ(stopped, (Obs{Obs::Stopped{HardwareDrift{}, std::string(kImage), true}}));
    EXPECT_EQ(ex->verified(entry.instance_id), id);
    EXPECT_TRUE(ex->image_differs(stopped, entry));

    // A stopped service, and a desk the contract wants stopped, have no file check.
    auto service = entry;
    service.kind = InstanceKind::service;
    EXPECT_EQ(reconcile(ex, service), (Obs{Obs::Stopped{HardwareDrift{}, std::string(kImage), false}}));
    auto parked = entry;
    parked.desired_state = DesiredRuntimeState::stopped;
    EXPECT_EQ(reconcile(ex, parked), (Obs{Obs::Stopped{HardwareDrift{}, std::string(kImage), false}}));

    // Running with the entry's ports, hardening and volume: the wanted identity.
    ASSERT_TRUE(run(client_->start_container(id)));
    auto running = reconcile(ex, entry);
    EXPECT_EQ(running, (Obs{Obs::Running{std::string(kImage) + " network"}}));
    EXPECT_FALSE(ex->image_differs(running, entry));

    // Removed by hand: absent, and no longer vouched for; its observed entry stays.
    te::RemoveContainerOptions force;
    force.force = true;
    ASSERT_TRUE(run(client_->remove_container(id, force)));
    EXPECT_EQ(reconcile(ex, entry), (Obs{Obs::Absent{}}));
    EXPECT_EQ(ex->verified(entry.instance_id), std::nullopt);
    EXPECT_TRUE(ex->observed(entry.instance_id));
    EXPECT_EQ(count("holding this container"), 0u) << *log_;
}

TEST_F(LiveReconcile, AStoppedDeskOfTheWantedWorkloadIsCheckedForDrift) {
    make_workspace_network();
    // The containers get the engine's default 64 MiB of shared memory.
    auto ex = executor(kFarAhead, HardwareOffer{GpuOffer::Auto, KvmOffer::Auto, 2147483648u});
    auto entry = desk();
    // A desk that has run: the engine names the network of an endpoint only
    // once the container has been started.
    const std::string id = make_container(entry.instance_id, {}, true);
    ASSERT_TRUE(run(client_->start_container(id)));
    ASSERT_TRUE(run(client_->stop_container(id, 10)));
    auto observed = reconcile(ex, entry);
    EXPECT_EQ(observed,
              (Obs{Obs::Stopped{HardwareDrift{HardwareDrift::Recreate{
                                    "--container-shm-size is 2147483648 bytes, it has 67108864"}},
                                std::string(kImage) + " network", true}}));
    EXPECT_TRUE(ex->image_differs(observed, entry));

    // Without the setting nothing drifts.
    auto plain = executor(kFarAhead);
    EXPECT_EQ(reconcile(plain, entry), (Obs{Obs::Stopped{HardwareDrift{}, std::string(kImage) + " network", true}}));
}

TEST_F(LiveReconcile, AContainerThisComputeCannotProveIsHeldAndNeverStopped) {
    auto entry = desk();
    const std::string id = make_container(entry.instance_id);
    ASSERT_TRUE(run(client_->start_container(id)));

    auto ex = executor(kLongAgo);
    const std::string held = std::string(kImage) + " network provenance=held";
    auto observed = reconcile(ex, entry);
    EXPECT_EQ(observed, (Obs{Obs::Running{held}}));
    EXPECT_FALSE(ex->image_differs(observed, entry));
    EXPECT_EQ(ex->verified(entry.instance_id), std::nullopt);
    EXPECT_FALSE(ex->observed(entry.instance_id));
    EXPECT_EQ(count("holding this container: neither started, adopted, pinned nor removed"), 1u) << *log_;
    EXPECT_NE(log_->find("it carries no provenance and was not created before this Compute bound its containers"),
              std::string::npos);

    // With container execution off it is still not stopped; the refusal repeats every pass.
    auto off = executor(kLongAgo, {}, local_policy::PolicyValue::blocked);
    EXPECT_EQ(reconcile(off, entry), (Obs{Obs::ExecutionOff{}}));
    EXPECT_EQ(count("holding this container"), 2u) << *log_;
    auto c = run(client_->inspect_container(id));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->state.running);
}

TEST_F(LiveReconcile, ContainerExecutionOffStopsOurRunningWorkload) {
    auto entry = desk();
    const std::string id = make_container(entry.instance_id);
    auto off = executor(kFarAhead, {}, local_policy::PolicyValue::blocked);
    // Stopped already: nothing to stop.
    EXPECT_EQ(reconcile(off, entry), (Obs{Obs::ExecutionOff{}}));
    EXPECT_EQ(count("container execution is turned off; stopping this workload"), 0u);

    ASSERT_TRUE(run(client_->start_container(id)));
    EXPECT_EQ(reconcile(off, entry), (Obs{Obs::ExecutionOff{}}));
    EXPECT_EQ(count("container execution is turned off; stopping this workload"), 1u) << *log_;
    auto c = run(client_->inspect_container(id));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->state.running);

    // An Instance without a container is off too.
    EXPECT_EQ(reconcile(off, desk()), (Obs{Obs::ExecutionOff{}}));
}

TEST_F(LiveReconcile, ManagedInstancesAreListedByContainersAndAgentVolumesWithThisComputesLabels) {
    auto ex = executor(kFarAhead);
    const Labels ours{{"torvex.managed", "true"}, {"torvex.compute_id", compute_id()}};
    auto with = [](Labels labels, std::string instance) {
        labels["torvex.instance_id"] = std::move(instance);
        return labels;
    };
    const std::string b = "b-" + suffix_, a = "a-" + suffix_, v = "v-" + suffix_;
    make_container(b, with(ours, b));
    make_container(a, with(ours, a));
    // No Instance label, another Compute's, and one not managed: none listed.
    make_container("n-" + suffix_, ours);
    make_container("o-" + suffix_, with({{"torvex.managed", "true"}, {"torvex.compute_id", "other"}}, "o-" + suffix_));
    make_container("f-" + suffix_, with({{"torvex.managed", "false"}, {"torvex.compute_id", compute_id()}}, "f-" + suffix_));
    // Agent volumes name their Instance; a data volume does not, and another Compute's does not count.
    make_volume("torvex-agent-" + v, with(ours, v));
    make_volume("torvex-agent-" + a, with(ours, a));
    make_volume("torvex-data-d-" + suffix_ + "-x", with(ours, "d-" + suffix_));
    make_volume("torvex-agent-w-" + suffix_, with({{"torvex.managed", "true"}, {"torvex.compute_id", "other"}}, "w-" + suffix_));

    auto listed = run(ex->list_managed_instances());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::string>{a, b, v}));
}

}  // namespace
}  // namespace torvex_compute_core::docker
