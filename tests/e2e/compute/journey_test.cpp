// A Compute's life through the front end's commands, from the sign-in to
// the sign-out, with the platform faked and everything else real: the
// machine enrolls, its daemon publishes presence and health, reports its
// inventory, runs the contract's workloads on the engine and follows the
// contract as it changes, sees a container killed behind its back, lives
// through a restart of nats-server and an outage of the platform, and
// across its own restart adopts what it had. Another Compute's container
// with the same labels and an unlabelled one share the engine and are never
// touched. Sign-out stops the daemon and the workloads still running then
// (nothing could manage them once the key that proves them this Compute's
// is gone), keeps their containers, declared volumes and volume records,
// and leaves no identity behind.
//
// The daemon's periodic pass is set beyond the test's length: every pass
// here comes from the start of an epoch, a word on the control subject or
// the engine's event stream, so the step that sees a container killed
// behind the agent's back can only have seen it through the events.
//
// Disk limits: this machine's filesystems hold no project quotas, so no
// disk limit is enforced here, and the declared volume is shown made,
// recorded and kept, not limited. (The disk floor is covered by the disk
// limits test, the project quota itself in the qemu guest of
// volumes.project_quota_vm.)

#include <functional>

#include "compute_rig.hpp"

namespace compute_e2e {
namespace {

// A sync period no run of the journey reaches.
constexpr std::chrono::milliseconds kNoTick = std::chrono::hours(1);

// The checker of the hardening, on the settings the engine would be given:
// it judges what the engine applies, not which words are present.
TEST(ComputeRigChecks, HardeningIsJudgedAsTheEngineAppliesIt) {
    auto hardened = [] {
        te::HostConfig h;
        h.cap_drop = std::vector<std::string>{"NET_RAW"};
        h.security_opt = std::vector<std::string>{"no-new-privileges:true"};
        h.sysctls = te::StringMap{{"net.ipv4.ip_forward", "0"}};
        return h;
    };
    struct Case {
        const char* what;
        std::function<void(te::HostConfig&)> change;
        std::string gaps;
    };
    const std::vector<Case> cases = {
        {"as the executor writes it", [](te::HostConfig&) {}, ""},
        {"other spellings", [](te::HostConfig& h) {
             h.cap_drop = std::vector<std::string>{"cap_net_raw"};
             h.security_opt = std::vector<std::string>{"no-new-privileges"};
         }, ""},
        {"switched off again after", [](te::HostConfig& h) { h.security_opt->push_back("no-new-privileges:false"); },
         " no-new-privileges"},
        {"switched off with =", [](te::HostConfig& h) { h.security_opt->push_back("no-new-privileges=false"); },
         " no-new-privileges"},
        {"switched on again last", [](te::HostConfig& h) {
             h.security_opt = std::vector<std::string>{"no-new-privileges:false", "no-new-privileges=true"};
         }, ""},
        {"a value the engine refuses", [](te::HostConfig& h) { h.security_opt->push_back("no-new-privileges:yes"); },
         " no-new-privileges"},
        {"no options", [](te::HostConfig& h) { h.security_opt.reset(); }, " no-new-privileges"},
        {"NET_RAW added back", [](te::HostConfig& h) { h.cap_add = std::vector<std::string>{"CAP_NET_RAW"}; }, " NET_RAW"},
        {"ALL added, NET_RAW dropped", [](te::HostConfig& h) { h.cap_add = std::vector<std::string>{"ALL"}; }, ""},
        {"ALL dropped", [](te::HostConfig& h) { h.cap_drop = std::vector<std::string>{"ALL"}; }, ""},
        {"ALL dropped, NET_RAW added", [](te::HostConfig& h) {
             h.cap_drop = std::vector<std::string>{"ALL"};
             h.cap_add = std::vector<std::string>{"NET_RAW"};
         }, " NET_RAW"},
        {"privileged", [](te::HostConfig& h) { h.privileged = true; }, " NET_RAW"},
        {"not dropped", [](te::HostConfig& h) { h.cap_drop.reset(); }, " NET_RAW"},
        {"forwarding left on", [](te::HostConfig& h) { (*h.sysctls)["net.ipv4.ip_forward"] = "1"; },
         " net.ipv4.ip_forward"},
        {"no sysctls", [](te::HostConfig& h) { h.sysctls.reset(); }, " net.ipv4.ip_forward"},
    };
    for (const auto& c : cases) {
        auto h = hardened();
        c.change(h);
        EXPECT_EQ(ComputeRig::hardening_gaps(h), c.gaps) << c.what;
    }
}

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
    rig.start_supervisor(kNoTick);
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
    // The status says running once the daemon has started, which may be
    // before its first session refresh has moved the platform to the next
    // epoch: the epoch is read again at each look.
    EXPECT_TRUE(eventually([&] {
        const auto epoch = rig.platform_epoch();
        return rig.presences(epoch) >= 2 && rig.healths(epoch) >= 1;
    }))
        << "presences " << rig.presences(rig.platform_epoch()) << " healths " << rig.healths(rig.platform_epoch())
        << " of epoch " << rig.platform_epoch()
        << " under " << rig.own() << "; seen:\n"
        << rig.seen_text() << rig.status() << "\n" << rig.log_tail();

    // The inventory was accepted: the platform's revision moved on.
    EXPECT_TRUE(eventually([&] { return rig.sync.inventory_revision() >= 1; }))
        << "inventory reports: " << rig.sync.count(Route::inventory);

    // Both workloads run on the engine, hardened and labelled as this Compute's.
    ASSERT_TRUE(eventually([&] { return rig.state_of(a) == "running" && rig.state_of(b) == "running"; }, 90s))
        << rig.state_of(a) << " / " << rig.state_of(b) << "\n" << rig.log_tail();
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
        // Without disk limits (the executor as built here enforces none) no
        // derived seccomp profile is asked for, and the container says so.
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

    // Killed behind the agent's back: the engine's event stream wakes a pass,
    // which reports it as having stopped on its own and leaves it stopped
    // while the platform still asks for the same revision; the next revision
    // starts it again, in the same container. Nothing else can start a pass
    // meanwhile: the passes the restart set off are over, no word is sent,
    // there is no periodic pass, and the epoch stays the same (a new one
    // would begin with a pass of its own).
    ASSERT_TRUE(rig.settled()) << "the passes after the restart did not end";
    ASSERT_EQ(rig.latest_reports()[b]["observedRuntimeState"], "running") << rig.latest_reports()[b].dump();
    const auto reports_before = rig.reports_naming(b);
    const auto epoch_before = rig.platform_epoch();
    ASSERT_TRUE(rig.run(rig.engine->kill_container(restarted->id)));
    EXPECT_TRUE(eventually([&] { return rig.reports_naming(b) > reports_before; }, 20s)) << "no report after the kill";
    EXPECT_TRUE(eventually([&] {
        auto r = rig.latest_reports()[b];
        return r["observedRuntimeState"] == "error" && r.value("errorReason", "") == "exited";
    }, 20s)) << rig.latest_reports()[b].dump();
    EXPECT_EQ(rig.state_of(b), "exited");
    EXPECT_EQ(rig.platform_epoch(), epoch_before) << "a new epoch's own pass may have seen the kill";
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
        if (first_refusal && recovered) {
            EXPECT_GE(*recovered - *first_refusal, 2900ms) << "the daemon did not wait between its attempts";
        }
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
    rig.start_supervisor(kNoTick);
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
    // declared volume with it. c, new in the contract, runs into the sign-out.
    const std::string c = new_id();
    rig.sync.set_placements({{a, "archived"}, {b, "active"}});
    rig.set_contract({rig.service(c, "started", 1, true), ComputeRig::hosted(h)});
    rig.nudge();
    EXPECT_TRUE(eventually([&] { return rig.state_of(a) == "absent" && rig.state_of(b) == "absent"; }))
        << rig.state_of(a) << " / " << rig.state_of(b);
    ASSERT_TRUE(eventually([&] { return rig.state_of(c) == "running"; }, 60s)) << rig.state_of(c);
    const auto kept = rig.container_of(c);
    ASSERT_TRUE(kept);
    EXPECT_EQ(ComputeRig::hardening_gaps(*kept), "");
    const auto kept_volume = ComputeRig::volume_at(*kept, "/data");
    ASSERT_TRUE(kept_volume) << "no volume at the declared path";
    EXPECT_NE(*kept_volume, *volume);
    EXPECT_TRUE(eventually([&] { return rig.declared_volumes() == std::vector<std::string>{*kept_volume}; }))
        << "the archived Instance's volume stayed";
    EXPECT_EQ(rig.foreign_fingerprint(), foreign) << "a container that is not this Compute's was touched";
    ASSERT_TRUE(rig.settled()) << "the passes did not end";
    const auto kept_records = rig.volume_records();
    EXPECT_TRUE(kept_records.contains(c + ".json")) << "c's volume is not recorded";

    // Sign-out: the daemon stops, then c's workload, as turning container
    // execution off stops it; and no seed, state, pins or key is left. c's
    // container stays (stopped), with its declared volume, and the volume
    // records stay beside the state file: nothing of its data is deleted.
    const auto stops_before = count_of(*rig.logs, "container execution is turned off; stopping this workload");
    ASSERT_EQ(rig.ok("sign_out"), "null");
    EXPECT_FALSE(rig.daemon_running());
    auto stopped_and_kept = [&] {
        auto now = rig.container_of(c);
        ASSERT_TRUE(now) << "c's container is gone";
        EXPECT_EQ(now->id, kept->id);
        EXPECT_FALSE(now->state.running) << "c runs on unmanaged: " << now->state.status << "\n" << rig.log_tail();
        EXPECT_EQ(rig.declared_volumes(), std::vector<std::string>{*kept_volume});
        EXPECT_EQ(rig.volume_records(), kept_records);
    };
    stopped_and_kept();
    EXPECT_EQ(count_of(*rig.logs, "container execution is turned off; stopping this workload"), stops_before + 1)
        << rig.log_tail();
    EXPECT_EQ(rig.foreign_fingerprint(), foreign) << "a container that is not this Compute's was touched";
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
    stopped_and_kept();
}

}  // namespace
}  // namespace compute_e2e
