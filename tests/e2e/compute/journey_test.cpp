// A Compute's life through the front end's commands, from the sign-in to
// the sign-out, with the platform faked and everything else real: the
// machine enrolls, its daemon publishes presence and health, reports its
// inventory, runs the contract's workloads on the engine and follows the
// contract as it changes, sees a container killed behind its back, lives
// through a restart of nats-server and an outage of the platform, and
// across its own restart adopts what it had. Another Compute's container
// with the same labels and an unlabelled one share the engine and are never
// touched. Sign-out stops it all and leaves no identity behind.
//
// Volume quotas: the host kernel here has no filesystem project quotas, so
// the declared volume is shown made, recorded and kept, not limited (the
// quota itself is covered in the qemu guest of volumes.project_quota_vm).

#include "compute_rig.hpp"

namespace compute_e2e {
namespace {

// Containers with networks and pulls take seconds each here.
TEST(LiveSlowComputeJourney, FromEnrollmentToRunningWorkloadsAndBack) {
    ComputeRig rig;
    if (!rig.engine) GTEST_SKIP() << "DOCKER_HOST is not set (the CTest fixture starts the engine)";
    rig.watch();
    const std::string a = new_id();  // its image declares a volume
    const std::string b = new_id();
    const std::string h = new_id();  // no workload: host access serves it
    rig.set_contract({rig.service(a, "started", 1, true), rig.service(b, "started", 1, false), ComputeRig::hosted(h)});

    // The front end's first start finds no machine; the person signs in,
    // picks the organisation and workspace and enrolls.
    rig.start_supervisor(60s);
    EXPECT_NE(rig.status().find("not_enrolled"), std::string::npos) << rig.status();
    rig.onboard();
    ASSERT_TRUE(rig.daemon_running());
    ASSERT_FALSE(rig.compute_id().empty());
    auto seed = rig.keyring_seed();
    ASSERT_TRUE(seed) << "the machine's seed is in the keyring";
    EXPECT_EQ(tb::NKeyPair::from_seed(*seed)->public_key(), rig.identity.computes().back().public_nkey);
    EXPECT_EQ(file_text(rig.state_file).find(*seed), std::string::npos) << "the seed is not in the state file";
    ASSERT_TRUE(eventually([&] { return rig.status().find("\"running\"") != std::string::npos; })) << rig.status();

    // Presence and health on the epoch's subjects, with the platform's epoch.
    const auto epoch = rig.platform_epoch();
    EXPECT_TRUE(eventually([&] { return rig.presences(epoch) >= 2 && rig.healths(epoch) >= 1; }))
        << "presences " << rig.presences(epoch) << " healths " << rig.healths(epoch) << " of epoch " << epoch;

    // The inventory was accepted: the platform's revision moved on.
    EXPECT_TRUE(eventually([&] { return rig.sync.inventory_revision() >= 1; }))
        << "inventory reports: " << rig.sync.count(Route::inventory);

    // Both workloads run on the engine, hardened and labelled as this Compute's.
    ASSERT_TRUE(eventually([&] { return rig.state_of(a) == "running" && rig.state_of(b) == "running"; }, 90s))
        << rig.state_of(a) << " / " << rig.state_of(b) << "\n" << rig.logs->substr(rig.logs->size() > 6000 ? rig.logs->size() - 6000 : 0);
    std::map<std::string, te::ContainerInspect> first;
    for (const auto& id : {a, b}) {
        auto c = rig.container_of(id);
        ASSERT_TRUE(c);
        first[id] = *c;
        EXPECT_EQ(ComputeRig::hardening_gaps(*c), "") << id;
        const auto labels = c->config.labels.value_or(te::Labels{});
        auto label = [&](std::string_view k) {
            auto it = labels.find(std::string(k));
            return it == labels.end() ? std::string("(none)") : it->second;
        };
        EXPECT_EQ(label(compute::docker::kLabelComputeId), rig.compute_id());
        EXPECT_EQ(label(compute::docker::kLabelInstanceId), id);
        // Without disk limits (none can be enforced here) no derived
        // seccomp profile is asked for, and the container says so.
        EXPECT_EQ(label(compute::docker::kLabelDiskPolicy), "none");
        EXPECT_EQ(label(compute::docker::kLabelProvenance).rfind("v1:", 0), 0u) << label(compute::docker::kLabelProvenance);
    }
    // The declared volume: made for the Instance whose image declares it, recorded.
    const auto volume = ComputeRig::volume_at(first[a], "/data");
    ASSERT_TRUE(volume) << "no volume at the declared path";
    EXPECT_FALSE(ComputeRig::volume_at(first[b], "/data"));
    EXPECT_EQ(rig.declared_volumes(), std::vector<std::string>{*volume});
    EXPECT_FALSE(rig.volume_records().empty());

    // Every Instance is reported, the hosted one too, with what was observed.
    EXPECT_TRUE(eventually([&] {
        auto r = rig.latest_reports();
        return r.contains(a) && r.contains(b) && r.contains(h) && r[a]["observedRuntimeState"] == "running" &&
               r[b]["observedRuntimeState"] == "running";
    })) << rig.latest_reports().size();

    // Another Compute's container with the same labels, and an unlabelled one.
    rig.start_foreign_containers(first[a]);
    const auto foreign = rig.foreign_fingerprint();

    // The platform restarts b: stopped, then started again, each after a
    // word on the control subject. The container is the same one.
    rig.set_contract({rig.service(a, "started", 1, true), rig.service(b, "stopped", 2, false), ComputeRig::hosted(h)});
    const auto fetched = rig.sync.count(Route::instances);
    rig.nudge();
    EXPECT_TRUE(eventually([&] { return rig.sync.count(Route::instances) > fetched; }, 10s))
        << "the word on the control subject caused no pass";
    EXPECT_TRUE(eventually([&] { return rig.state_of(b) == "exited"; })) << rig.state_of(b);
    EXPECT_TRUE(eventually([&] { return rig.latest_reports()[b]["observedRuntimeState"] == "stopped"; }))
        << rig.latest_reports()[b].dump();
    rig.set_contract({rig.service(a, "started", 1, true), rig.service(b, "started", 3, false), ComputeRig::hosted(h)});
    rig.nudge();
    EXPECT_TRUE(eventually([&] { return rig.state_of(b) == "running"; })) << rig.state_of(b);
    auto restarted = rig.container_of(b);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->id, first[b].id) << "restarted in place, not recreated";
    EXPECT_NE(restarted->state.started_at, first[b].state.started_at);

    // Killed behind the agent's back: the engine's event stream wakes a pass
    // (the tick is a minute away), which reports it as having stopped on its
    // own and leaves it stopped while the platform still asks for the same
    // revision; the next revision starts it again, in the same container.
    const auto reports_before = rig.reports_naming(b);
    ASSERT_TRUE(rig.run(rig.engine->kill_container(restarted->id)));
    EXPECT_TRUE(eventually([&] { return rig.reports_naming(b) > reports_before; }, 20s)) << "no report after the kill";
    EXPECT_TRUE(eventually([&] {
        auto r = rig.latest_reports()[b];
        return r["observedRuntimeState"] == "error" && r.value("errorReason", "") == "exited";
    }, 20s)) << rig.latest_reports()[b].dump();
    EXPECT_EQ(rig.state_of(b), "exited");
    rig.set_contract({rig.service(a, "started", 1, true), rig.service(b, "started", 4, false), ComputeRig::hosted(h)});
    rig.nudge();
    EXPECT_TRUE(eventually([&] {
        auto c = rig.container_of(b);
        return c && c->state.running && c->state.started_at != restarted->state.started_at;
    }, 20s)) << rig.state_of(b);
    EXPECT_EQ(rig.container_of(b)->id, first[b].id);

    // nats-server goes away and comes back: the daemon reconnects and its
    // presence resumes on its epoch.
    rig.broker->stop();
    rig.broker->restart();
    rig.watch();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return rig.presences(rig.platform_epoch(), back) >= 2; }, 45s))
        << "no presence after the broker's restart";

    // The platform answers 503 with Retry-After for a while: the session
    // refresh and the contract. The daemon waits between its attempts and
    // recovers; it never fails.
    {
        tf::Reply unavailable = tf::Reply::json(503, R"({"error":"maintenance"})");
        unavailable.headers.push_back({"Retry-After", "1"});
        const auto calls_before = rig.identity.calls().size();
        rig.identity.script_challenge_replies({unavailable, unavailable, unavailable});
        rig.sync.queue_reply(Route::instances, unavailable);
        rig.sync.queue_reply(Route::instances, unavailable);
        std::optional<std::chrono::steady_clock::time_point> first_refusal;
        std::optional<std::chrono::steady_clock::time_point> recovered;
        EXPECT_TRUE(eventually([&] {
            auto calls = rig.identity.calls();
            std::size_t refused = 0;
            for (std::size_t i = calls_before; i < calls.size(); ++i) {
                if (calls[i].route != "/api/compute/session-challenges") continue;
                if (!calls[i].accepted) {
                    if (!first_refusal) first_refusal = std::chrono::steady_clock::now();
                    ++refused;
                } else if (refused == 3 && !recovered) {
                    recovered = std::chrono::steady_clock::now();
                }
            }
            return recovered.has_value();
        }, 45s)) << "the session refresh did not get through after the outage";
        if (first_refusal && recovered)
            EXPECT_GE(*recovered - *first_refusal, 2900ms) << "the daemon did not wait between its attempts";
        EXPECT_TRUE(rig.daemon_running());
        EXPECT_NE(rig.status().find("\"running\""), std::string::npos) << rig.status();
        // Passes get through again once the contract is served.
        const auto runtime_before = rig.sync.count(Route::runtime);
        EXPECT_TRUE(eventually([&] {
            rig.nudge();
            return rig.sync.count(Route::runtime) > runtime_before + 1;
        }, 30s));
    }

    // The agent restarts: the state, the records and the containers are
    // adopted, not recreated or restarted.
    std::map<std::string, te::ContainerInspect> before;
    for (const auto& id : {a, b}) before[id] = *rig.container_of(id);
    const auto records = rig.volume_records();
    const auto compute_id = rig.compute_id();
    ASSERT_EQ(rig.ok("quit_app"), "null");
    ASSERT_TRUE(eventually([&] { return rig.app->exited == 0; })) << "the quit did not end";
    EXPECT_FALSE(rig.daemon_running());
    const auto runtime_before = rig.sync.count(Route::runtime);
    rig.start_supervisor(60s);
    ASSERT_TRUE(rig.daemon_running());
    EXPECT_TRUE(eventually([&] { return rig.sync.count(Route::runtime) > runtime_before; }))
        << "no pass after the restart";
    EXPECT_TRUE(eventually([&] { return rig.presences(rig.platform_epoch(), std::chrono::steady_clock::now() - 1s) >= 1; }));
    for (const auto& id : {a, b}) {
        auto c = rig.container_of(id);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->id, before[id].id) << id;
        EXPECT_EQ(c->state.started_at, before[id].state.started_at) << id << " was started again";
        EXPECT_TRUE(c->state.running) << id;
    }
    EXPECT_EQ(rig.volume_records(), records);
    EXPECT_EQ(rig.declared_volumes(), std::vector<std::string>{*volume});
    EXPECT_EQ(rig.compute_id(), compute_id);
    EXPECT_EQ(rig.identity.computes().size(), 1u) << "the restart enrolled nothing";
    auto per_instance = rig.labelled_containers();
    EXPECT_EQ(per_instance[a], 1);
    EXPECT_EQ(per_instance[b], 1);

    // b leaves the contract, a is archived: both containers go, and a's
    // declared volume with it.
    rig.sync.set_placements({{a, "archived"}, {b, "active"}});
    rig.set_contract({ComputeRig::hosted(h)});
    rig.nudge();
    EXPECT_TRUE(eventually([&] { return rig.state_of(a) == "absent" && rig.state_of(b) == "absent"; }))
        << rig.state_of(a) << " / " << rig.state_of(b);
    EXPECT_TRUE(eventually([&] { return rig.declared_volumes().empty(); })) << "the archived Instance's volume stayed";
    EXPECT_EQ(rig.foreign_fingerprint(), foreign) << "a container that is not this Compute's was touched";

    // Sign-out: the daemon stops, and no seed, state, pins or key is left.
    ASSERT_EQ(rig.ok("sign_out"), "null");
    EXPECT_FALSE(rig.daemon_running());
    EXPECT_NE(rig.status().find("not_enrolled"), std::string::npos) << rig.status();
    EXPECT_FALSE(rig.keyring_seed());
    EXPECT_FALSE(std::filesystem::exists(rig.state_file));
    EXPECT_FALSE(std::filesystem::exists(rig.key_file));
    EXPECT_FALSE(std::filesystem::exists(compute::docker::provenance::made_marker_path(rig.key_file)));
    EXPECT_FALSE(std::filesystem::exists(compute::docker::runtime_pins::runtime_pins_path(rig.key_file)));
    auto loaded = rig.load_state();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // Nothing of the agent speaks any more (five presence periods).
    const auto published = rig.publications().size();
    const auto requested = rig.platform.server().requests().size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rig.publications().size(), published);
    EXPECT_EQ(rig.platform.server().requests().size(), requested);
    EXPECT_EQ(rig.foreign_fingerprint(), foreign);
}

}  // namespace
}  // namespace compute_e2e
