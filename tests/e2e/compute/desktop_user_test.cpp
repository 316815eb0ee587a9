// The compute road as the person at the desktop walks it: the real
// torvex-desktop runs as a user of its own (not root: its own home, login
// session bus and keyring), a member of the engine socket's group and of no
// other, on a rootful dockerd that keeps its data-root at 0710 root:root on
// a small filesystem (a 256 MiB tmpfs) the user cannot list. Through the
// pages' own commands it signs in and enrolls against the fake platform,
// runs a workload, holds the next create while the disk is below the
// owner's floor (64 MiB) and lets it through once space is freed, and
// reports each Instance's disk block with the writable layer's figures;
// and signing out stops its workloads and keeps their containers and
// volumes.
//
// The test stays root: it starts the engine, fills its disk from outside and
// reads what the engine holds.

#include <sys/stat.h>

#include "compute_rig.hpp"
#include "desktop_user.hpp"
#include "small_disk_engine.hpp"
#include "torvex_testenv/wait.hpp"
#include "torvex_testenv/x_server.hpp"
// Last: Xlib's macros.
#include "desktop_pages.hpp"

namespace compute_e2e {
namespace {

using desktop_test_support::Pages;

// The first id from `from` on that no account and no group has.
gid_t unused_group(unsigned from) {
    for (unsigned id = from; id < 60000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id)) return id;
    return 0;
}

// The machine, the platform and the person's session, signed in and
// enrolled through the pages' own commands, with `first` in the contract.
class LiveDesktopUser : public ::testing::Test {
protected:
    void SetUp() override {
        engine_group = unused_group(41000 + static_cast<unsigned>(::getpid()) % 900);
        ASSERT_NE(engine_group, 0u);
        disk.emplace(engine_group);
        ASSERT_TRUE(disk->up) << disk->why;
        rig.emplace(ComputeRig::OverPlainHttp{});
        ASSERT_TRUE(rig->engine);
        // The application's update checks ask the platform, which has no release.
        rig->platform.server().route("GET", "/client/updater/", tf::Reply::text(204, ""), tf::Match::prefix);
        x.emplace(torvex_testenv::XvfbOptions{1280, 800});
        user.emplace(engine_group);
        ASSERT_TRUE(user->usable());

        // The machine as the person finds it: the engine's socket is theirs
        // to use through its group, its data-root is not theirs to list.
        struct stat root {};
        ASSERT_EQ(::stat(disk->data().c_str(), &root), 0);
        EXPECT_EQ(root.st_mode & 07777, 0710u);
        EXPECT_EQ(root.st_uid, 0u);
        EXPECT_EQ(root.st_gid, 0u);
        EXPECT_FALSE(user->run({"ls", disk->data().string()}).ok());
        const auto ping = user->run({"curl", "-fsS", "--unix-socket", disk->socket(), "http://engine/_ping"});
        ASSERT_TRUE(ping.ok()) << ping.describe();

        contract({rig->service(a, "started", 1, true)});
        rig->watch();
        torvex_testenv::Environment env = x->env();
        env["GDK_BACKEND"] = "x11";
        env["NO_AT_BRIDGE"] = "1";
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        env["XDG_SESSION_TYPE"] = "x11";
        env["TORVEX_API_ORIGIN"] = rig->platform.origin();
        env["TORVEX_UPDATER_ENDPOINT"] = rig->platform.origin() + "/client/updater/{{target}}/latest.json";
        env["DOCKER_HOST"] = disk->address();
        env["TORVEX_COMPUTE_DISK_FLOOR"] = "64m";
        env["TORVEX_COMPUTE_VOLUME_BUDGET"] = "64m";
        app = &user->start_desktop(env);
        ASSERT_TRUE(torvex_testenv::wait_for_unix_socket(user->home() / "bus", 30s)) << tail();
        pages.emplace(user->bus_address(), user->hook());
        ASSERT_TRUE(pages->ready("main")) << tail();

        // Sign-in, the organisation and workspace, and the enrollment, as the
        // wizard's buttons call them.
        auto began = command("begin_sign_in", {{"apiOrigin", rig->platform.origin()}});
        ASSERT_TRUE(began.contains("ok")) << began << tail();
        auto account = command("complete_sign_in");
        ASSERT_TRUE(account.contains("ok")) << account << tail();
        auto joined = command("enroll_in_workspace",
                              {{"orgId", ComputeRig::kOrg}, {"workspaceId", rig->workspace}, {"machineName", "desk"}});
        ASSERT_TRUE(joined.contains("ok")) << joined << tail();
        ASSERT_FALSE(rig->compute_id().empty());
        // What it keeps is the user's own.
        struct stat state {};
        ASSERT_TRUE(eventually([&] { return ::stat((user->app_data() / "compute-state.json").c_str(), &state) == 0; }))
            << tail();
        EXPECT_EQ(state.st_uid, user->uid());
        EXPECT_EQ(state.st_mode & 0077, 0u);
        ASSERT_TRUE(eventually([&] { return rig->state_of(a) == "running"; }, 120s)) << rig->log_tail() << tail();
    }

    void TearDown() override {
        if (!app) return;
        // Quit as the person does; the program ends cleanly.
        pages->fire("main", "quit_app");
        const auto status = app->wait_exit(30s);
        ASSERT_TRUE(status) << tail();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << torvex_testenv::describe_wait_status(*status) << tail();
    }

    void contract(std::vector<json> instances) {
        rig->sync.set_contract(
            json{{"protocolVersion", 1}, {"diskGuard", true}, {"diskUsage", true}, {"instances", instances}});
    }
    json command(const std::string& name, const json& args = json::object()) {
        return pages->invoke("main", name, args.dump());
    }
    std::string tail() { return app ? app->log_tail(8000) : std::string(); }

    const std::string a = new_id();  // its image declares a volume
    const std::string b = new_id();
    gid_t engine_group = 0;
    // In this order: the engine outlives the rig, which removes what the
    // test left on it, and the display the person's session.
    std::optional<SmallDiskEngine> disk;
    std::optional<ComputeRig> rig;
    std::optional<torvex_testenv::Xvfb> x;
    std::optional<DesktopUser> user;
    torvex_testenv::ChildProcess* app = nullptr;
    std::optional<Pages> pages;
};

// Its workloads run as the person's Compute; signing out stops them and
// keeps their containers and a's declared volume.
TEST_F(LiveDesktopUser, RunsWorkloadsAndSigningOutStopsThem) {
    contract({rig->service(a, "started", 1, true), rig->service(b, "started", 1, false)});
    rig->nudge();
    ASSERT_TRUE(eventually([&] { return rig->state_of(b) == "running"; }, 90s)) << rig->log_tail() << tail();
    const auto volumes = rig->declared_volumes();
    ASSERT_EQ(volumes.size(), 1u);
    auto out = command("sign_out");
    ASSERT_TRUE(out.contains("ok")) << out << tail();
    for (const auto& id : {a, b}) {
        auto c = rig->container_of(id);
        ASSERT_TRUE(c) << id << " is gone";
        EXPECT_FALSE(c->state.running) << id << " runs on unmanaged\n" << tail();
    }
    EXPECT_EQ(rig->declared_volumes(), volumes);
    EXPECT_EQ(command("compute_status")["ok"]["state"], "not_enrolled");
}

// The owner's floor holds the next create while the disk is low and lets it
// through once space is freed; the reports carry the disk block with the
// writable layer's figures.
TEST_F(LiveDesktopUser, HoldsCreatesBelowTheFloorAndReportsLayerFigures) {
    // The agent's own beat is the product's (a pass every 300 s): the
    // platform asks for a pass now and then, as its console does.
    auto last_nudge = std::chrono::steady_clock::now();
    auto nudge_now_and_then = [&] {
        if (std::chrono::steady_clock::now() - last_nudge < 3s) return;
        rig->nudge();
        last_nudge = std::chrono::steady_clock::now();
    };
    // Filled from outside to half the floor: the next create waits.
    ASSERT_GT(disk->free_bytes(), kFloor);
    const auto fill = disk->fill_until(kFloor / 2);
    ASSERT_FALSE(fill.empty());
    ASSERT_LT(disk->free_bytes(), kFloor);
    contract({rig->service(a, "started", 1, true), rig->service(b, "started", 1, false)});
    rig->nudge();
    ASSERT_TRUE(eventually([&] {
        nudge_now_and_then();
        auto r = rig->latest_reports();
        return r.contains(b) && r[b].value("errorReason", "") == "disk_low";
    }, 90s)) << rig->latest_reports()[b].dump() << "\n" << tail();
    EXPECT_EQ(rig->latest_reports()[b]["errorDetail"],
              "The machine this Instance runs on is low on disk space; it starts once space is freed");
    EXPECT_EQ(rig->state_of(b), "absent");
    EXPECT_EQ(rig->state_of(a), "running");

    // Space freed: the create goes through.
    std::filesystem::remove(fill);
    rig->nudge();
    EXPECT_TRUE(eventually([&] {
        nudge_now_and_then();
        return rig->state_of(b) == "running";
    }, 90s)) << rig->latest_reports()[b].dump() << "\n" << tail();

    // The layer's figures come through the engine; the volumes, under the
    // engine's root-only directory, cannot be counted by this user, and the
    // report says so rather than showing a figure.
    EXPECT_TRUE(eventually([&] {
        nudge_now_and_then();
        auto r = rig->latest_reports();
        return r.contains(a) && r[a].contains("disk") && r[a]["disk"].contains("layer") &&
               r[a]["disk"]["layer"].contains("usedBytes");
    }, 90s)) << "no figures of a's writable layer: " << rig->latest_reports()[a].dump() << "\n" << tail();
    const json layer = rig->latest_reports()[a]["disk"]["layer"];
    EXPECT_EQ(layer["basis"], "walk") << layer.dump();
    EXPECT_TRUE(layer.contains("measuredAtUnixMs")) << layer.dump();
    // a's workload writes nothing: the figure is its (all but empty) layer's,
    // not its image's.
    EXPECT_LT(layer.value("usedBytes", std::uint64_t{0}), std::uint64_t{256} << 10) << layer.dump();
    const json volumes = rig->latest_reports()[a]["disk"]["volumes"];
    EXPECT_FALSE(volumes.contains("usedBytes")) << volumes.dump();
    EXPECT_EQ(volumes["reason"], "This machine's storage cannot be measured") << volumes.dump();
}

}  // namespace
}  // namespace compute_e2e
