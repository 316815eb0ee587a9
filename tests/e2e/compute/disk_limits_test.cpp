// The disk floor of a Compute whose engine keeps its data on a small
// filesystem, through the whole daemon: an engine of the test's own with its
// data-root on a 256 MiB tmpfs, the floor set to 64 MiB by the owner's
// setting (and the volume budget to 64 MiB), and the disk filled from
// outside. The next create is refused as
// low disk, the health message on NATS carries the disk check, the runtime
// reports carry each Instance's disk block; once the space is freed the
// create goes through and the check is fine again.
//
// This machine's filesystems hold no project quotas and tmpfs takes no
// writable-layer limit, so no Instance here gets a disk policy: the
// container says so ("none") and runs under the engine's own seccomp
// profile. The limits themselves are shown in the quota guest.

#include <iostream>

#include "compute_rig.hpp"
#include "small_disk_engine.hpp"

namespace compute_e2e {
namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(LiveDiskLimits, AFullDiskHoldsNewInstancesUntilSpaceIsFreed) {
    SmallDiskEngine disk;
    ASSERT_TRUE(disk.up) << disk.why;
    ComputeRig rig;
    ASSERT_TRUE(rig.engine);
    rig.watch();
    const std::string a = new_id();  // its image declares a volume
    const std::string b = new_id();
    auto contract = [&](std::vector<json> instances) {
        rig.sync.set_contract(
            json{{"protocolVersion", 1}, {"diskGuard", true}, {"diskUsage", true}, {"instances", instances}});
    };
    contract({rig.service(a, "started", 1, true)});
    rig.start_supervisor(1s);
    rig.onboard();
    ASSERT_TRUE(rig.daemon_running());

    // The disk check, as the platform decodes it from the health subject.
    auto disk_check_since = [&](std::chrono::steady_clock::time_point since, const std::string& code)
        -> std::optional<std::pair<torvex_proto::HealthCheck, std::chrono::steady_clock::time_point>> {
        for (const auto& s : rig.publications()) {
            if (!s.health || s.at < since) continue;
            for (const auto& c : s.health->checks)
                if (c.kind == 5 && c.code == code) return std::pair{c, s.at};
        }
        return std::nullopt;
    };

    // A roomy disk: the Instance runs, with no disk policy on this machine,
    // and the check is fine.
    ASSERT_TRUE(eventually([&] { return rig.state_of(a) == "running"; }, 90s)) << rig.log_tail();
    {
        auto c = rig.container_of(a);
        ASSERT_TRUE(c);
        const auto labels = c->config.labels.value_or(te::Labels{});
        EXPECT_EQ(labels.at("torvex.disk_policy"), "none");
        for (const auto& o : c->host_config.security_opt.value_or(std::vector<std::string>{}))
            EXPECT_NE(o.rfind("seccomp=", 0), 0u) << "a derived profile without a disk limit";
    }
    const auto started = std::chrono::steady_clock::now() - 1h;
    ASSERT_TRUE(eventually([&] { return disk_check_since(started, "ok").has_value(); }, 30s))
        << rig.seen_text() << rig.log_tail();
    // Its report carries the disk block: the volume is counted, and this
    // machine cannot hold it to a limit.
    ASSERT_TRUE(eventually([&] {
        auto r = rig.latest_reports();
        return r.contains(a) && r[a].contains("disk") && r[a]["disk"]["volumes"].contains("usedBytes");
    }, 30s)) << rig.latest_reports()[a].dump();
    const json volumes = rig.latest_reports()[a]["disk"]["volumes"];
    EXPECT_EQ(volumes["state"], "not_enforced") << volumes.dump();
    EXPECT_EQ(volumes["reason"], "The storage on this machine cannot enforce a limit") << volumes.dump();
    EXPECT_EQ(volumes["basis"], "walk") << volumes.dump();
    EXPECT_FALSE(volumes.contains("limitBytes")) << volumes.dump();

    // Filled from outside to half the floor.
    const std::uint64_t free_before = disk.free_bytes();
    ASSERT_GT(free_before, kFloor);
    const auto fill = disk.fill_until(kFloor / 2);
    ASSERT_FALSE(fill.empty());
    const auto filled_at = std::chrono::steady_clock::now();
    const std::uint64_t free_filled = disk.free_bytes();
    ASSERT_LT(free_filled, kFloor);
    contract({rig.service(a, "started", 1, true), rig.service(b, "started", 1, false)});
    rig.nudge();

    // The create is refused as low disk, with the text the platform shows.
    ASSERT_TRUE(eventually([&] {
        auto r = rig.latest_reports();
        return r.contains(b) && r[b].value("errorReason", "") == "disk_low";
    }, 30s)) << rig.latest_reports()[b].dump() << rig.log_tail();
    const auto refused_at = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.latest_reports()[b]["errorDetail"],
              "The machine this Instance runs on is low on disk space; it starts once space is freed");
    EXPECT_EQ(rig.latest_reports()[b]["observedRuntimeState"], "error");
    EXPECT_EQ(rig.state_of(b), "absent");
    // The health check says what is paused and until when.
    ASSERT_TRUE(eventually([&] { return disk_check_since(filled_at, "disk_full_guard").has_value(); }, 30s))
        << rig.seen_text();
    const auto [check, checked_at] = *disk_check_since(filled_at, "disk_full_guard");
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.message.rfind("engine root, volumes, writable layers, images: ", 0), 0u) << check.message;
    EXPECT_NE(check.message.find(" GiB free of 0."), std::string::npos) << check.message;
    EXPECT_NE(check.message.find("new allocation paused until 0.1 GiB is free (the owner's --disk-floor)"),
              std::string::npos)
        << check.message;

    // Space freed: the create goes through and the check is fine again.
    std::filesystem::remove(fill);
    const auto freed_at = std::chrono::steady_clock::now();
    rig.nudge();
    ASSERT_TRUE(eventually([&] { return rig.state_of(b) == "running"; }, 60s))
        << rig.latest_reports()[b].dump() << rig.log_tail();
    EXPECT_TRUE(eventually([&] { return disk_check_since(freed_at, "ok").has_value(); }, 30s)) << rig.seen_text();

    // The machine's lack of project quotas was told once, with what to do.
    std::size_t told = 0;
    for (std::size_t at = 0; (at = rig.logs->find("enforces no project quotas", at)) != std::string::npos; ++at) ++told;
    EXPECT_EQ(told, 1u) << rig.log_tail();
    EXPECT_NE(rig.logs->find("mounted with project quotas (ext4 with prjquota"), std::string::npos);

    std::cout << "disk figures: filesystem " << kFsSize / MiB << " MiB, floor " << kFloor / MiB
              << " MiB, free before the fill " << free_before / MiB << " MiB, free when creates stopped "
              << free_filled / MiB << " MiB; fill to refusal " << seconds(refused_at - filled_at)
              << " s, fill to health check " << seconds(checked_at - filled_at) << " s\n";
}

}  // namespace
}  // namespace compute_e2e
