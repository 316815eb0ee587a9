// The capability queries against what a running daemon's executors really
// find: an X display (Xvfb) for desktop capture and the container engine
// that the CTest fixture starts (reached through DOCKER_HOST, as the daemon
// reaches it).

#include <cstdlib>

#include "../supervisor/supervisor_fixture.hpp"
#include "torvex_compute_core/composite.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/executor.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_testenv/x_server.hpp"

namespace supervisor_test {
namespace {

namespace ha = tdc::host_access;

// Puts real executors into a supervisor's link without running a daemon, then asks the capability
// commands what they see.
class CapabilitiesTest : public SupervisorTest {
protected:
    void SetUp() override {
        const char* socket = std::getenv("TORVEX_ENGINE_SOCKET");
        // Skipping in SetUp keeps the test body from running. It applies to each test of this
        // class, even the one that points away from the engine.
        if (!socket || !*socket) GTEST_SKIP() << "TORVEX_ENGINE_SOCKET is not set (the CTest fixture starts the engine)";
        engine_socket = socket;
    }

    // The daemon's executors as it builds them: host access first, the
    // container executor from its builder.
    void link_executors(const std::shared_ptr<tdc::ComputeSupervisor>& sup) {
        ha::HostAccessOptions o;
        o.api_origin = platform.origin();
        o.machine_seed = torvex_base::Secret<std::string>(fresh_seed());
        // Consent, sessions, policy and machine come from the supervisor itself, so the executors
        // and the commands look at the same state.
        o.consent = sup->consent();
        o.sessions = sup->sessions();
        o.policy = sup->policy()->watch;
        o.machine = sup->machine();
        o.http.ca_file = platform.ca().ca_file();
        auto state = ha::HostAccessState::create(std::move(o), runtime.executor());
        // A failure here leaves only this helper, not the calling test, which goes on with an
        // empty link.
        ASSERT_TRUE(state) << state.error().to_string();
        compute::docker::DockerBuilderInputs inputs;
        inputs.compute_id = "compute-caps";
        inputs.workspace_id = "ws-1";
        inputs.api_origin = platform.origin();
        inputs.provenance_key_file = dir.path() / "compute-state.provenance.key";
        inputs.policy = sup->policy()->watch->subscribe();
        // Copies the inputs, so the builder can still be called after this function has returned.
        compute::ContainerBuilder builder = [inputs]() { return compute::docker::build_docker_executor(inputs); };
        auto composite = std::make_shared<compute::CompositeExecutor>(
            std::vector<std::shared_ptr<compute::InstanceExecutor>>{std::make_shared<ha::HostAccessExecutor>(*state)},
            builder);
        // Waits until the hook has finished, so the pair has been handed over before the next
        // command is sent.
        run_void(sup->daemon_inputs(enrolled_state()).leave_host_access(tdc::HostAccessPair{*state, composite}));
    }

    std::string engine_socket;
    torvex_fakes::FakePlatform platform{false};
};

TEST_F(CapabilitiesTest, TheDaemonsExecutorsReportWhatTheyFind) {
    tt::Xvfb x;
    // Set before the supervisor and executors are made, so that both the display and the engine
    // are in place when they look.
    tt::ScopedEnv env({{"DISPLAY", x.display()}, {"DOCKER_HOST", "unix://" + engine_socket}});
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    auto sup = make();
    // Null means that no executors are linked, which differs from the empty list of a linked pair
    // that found nothing.
    EXPECT_EQ(ok("host_capabilities"), "null");
    EXPECT_EQ(ok("host_container_capabilities"), "null");
    link_executors(sup);

    auto all = json::parse(ok("host_capabilities"));
    // Stops the test on a wrong size, since the lines below index the array.
    ASSERT_EQ(all.size(), 3u) << all;
    EXPECT_EQ(all[0].dump(), R"({"kind":"desktop_capture","version":"x11"})");
    EXPECT_EQ(all[1]["kind"], "container_runtime");
    // The version depends on the engine in use, so only its presence is checked.
    EXPECT_FALSE(all[1]["version"].get<std::string>().empty());
    EXPECT_EQ(all[2].dump(), R"({"kind":"isolated_networks","version":"1"})");
    auto containers = json::parse(ok("host_container_capabilities"));
    ASSERT_EQ(containers.size(), 2u) << containers;
    // The container query gives the same entries in the same order, without desktop capture.
    EXPECT_EQ(containers[0], all[1]);
    EXPECT_EQ(containers[1], all[2]);

    // The link emptied (the daemon's end): null again.
    run_void(sup->daemon_inputs(enrolled_state()).leave_host_access(std::nullopt));
    EXPECT_EQ(ok("host_capabilities"), "null");
}

TEST_F(CapabilitiesTest, WithoutAnEngineOrADisplayNothingIsOffered) {
    // A path inside the fresh temporary directory, where no socket has been created.
    tt::ScopedEnv env({{"DOCKER_HOST", "unix://" + (dir.path() / "no-engine.sock").string()}});
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    auto sup = make();
    link_executors(sup);
    // The executors are linked, so the answer is an empty list and not null.
    EXPECT_EQ(ok("host_container_capabilities"), "[]");
    EXPECT_EQ(ok("host_capabilities"), "[]");
}

}  // namespace
}  // namespace supervisor_test
