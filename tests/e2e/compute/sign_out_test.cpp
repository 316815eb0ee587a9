// Signing out from the failure screen: the daemon has ended (the platform
// refused the machine's session), the workloads it started still run, and
// the person forgets the machine. The sign-out stops them though no daemon
// runs, and keeps their containers, the declared volume and its record.

#include "compute_rig.hpp"

namespace compute_e2e {
namespace {

TEST(LiveSignOut, FromTheFailureScreenStopsTheWorkloadsTheEndedDaemonLeft) {
    ComputeRig rig;
    if (!rig.engine) GTEST_SKIP() << "DOCKER_HOST is not set (the CTest fixture starts the engine)";
    rig.watch();
    const std::string a = new_id();  // its image declares a volume
    rig.set_contract({rig.service(a, "started", 1, true)});
    rig.start_supervisor(std::chrono::hours(1));
    rig.onboard();
    ASSERT_TRUE(eventually([&] { return rig.state_of(a) == "running"; }, 90s)) << rig.log_tail();
    ASSERT_TRUE(eventually([&] { return rig.volume_records().contains(a + ".json"); })) << rig.log_tail();
    const auto kept = *rig.container_of(a);
    const auto volumes = rig.declared_volumes();
    const auto records = rig.volume_records();
    ASSERT_EQ(volumes.size(), 1u);

    // The next start's session refresh is refused: the daemon ends and the
    // status says why; the workload runs on.
    ASSERT_EQ(rig.ok("quit_app"), "null");
    ASSERT_TRUE(eventually([&] { return rig.app->exited == 0; }));
    rig.identity.script_challenge_replies(
        {tf::Reply::json(403, R"({"error":{"code":"compute_revoked","message":"this compute was removed"}})")});
    rig.start_supervisor(std::chrono::hours(1));
    ASSERT_TRUE(eventually([&] { return rig.status().find("\"failed\"") != std::string::npos; }, 60s))
        << rig.status() << rig.log_tail();
    ASSERT_FALSE(rig.daemon_running());
    ASSERT_EQ(rig.state_of(a), "running");

    ASSERT_EQ(rig.ok("sign_out"), "null");
    auto now = rig.container_of(a);
    ASSERT_TRUE(now) << "a's container is gone";
    EXPECT_EQ(now->id, kept.id);
    EXPECT_FALSE(now->state.running) << "a runs on unmanaged\n" << rig.log_tail();
    EXPECT_EQ(rig.declared_volumes(), volumes);
    EXPECT_EQ(rig.volume_records(), records);
    EXPECT_EQ(count_of(*rig.logs, "container execution is turned off; stopping this workload"), 1u) << rig.log_tail();
    EXPECT_NE(rig.status().find("not_enrolled"), std::string::npos) << rig.status();
    EXPECT_FALSE(std::filesystem::exists(rig.key_file));
}

}  // namespace
}  // namespace compute_e2e
