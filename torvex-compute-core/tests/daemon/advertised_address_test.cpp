// The address workload containers advertise: what each setting settles on,
// and the automatic search on a machine with nothing but loopback (a
// network namespace of the test's own).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/networking.hpp"
#include "torvex_test_support/own_network.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/process.hpp"
#include "daemon_rig.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace ip = boost::asio::ip;
using namespace torvex_compute_core;
using namespace std::chrono_literals;

constexpr const char* kInsideLoopbackOnly = "TORVEX_ADVERTISE_LOOPBACK_ONLY";

// Runs the current test again in a network namespace of its own, where only
// loopback exists.
void rerun_with_only_loopback(std::chrono::seconds limit) {
    EXPECT_EQ(torvex_test::run_in_own_network_namespace(kInsideLoopbackOnly, limit), 0);
}

struct Settled {
    daemon::AdvertiseSetting setting;
    std::optional<ip::address> address;
};

TEST(AdvertisedAddress, AFixedSettingGivesItsAddressAndADisabledOneNone) {
    rt::Runtime runtime;
    auto log = std::make_shared<std::string>();
    tb::log::capture_for_tests(log);
    const std::vector<Settled> cases = {
        {{daemon::AdvertiseSetting::Fixed{ip::make_address("203.0.113.7")}}, ip::make_address("203.0.113.7")},
        {{daemon::AdvertiseSetting::Fixed{ip::make_address("2001:db8::5")}}, ip::make_address("2001:db8::5")},
        {{daemon::AdvertiseSetting::Disabled{}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = torvex_test::run_within(
            runtime, networking::settle_advertised_address(c.setting, daemon::PortPool{24000, 26999}, 0s));
        EXPECT_EQ(got, c.address) << daemon::to_string(c.setting);
    }
    // 3000 ports in 16-port slices: 187 instances.
    EXPECT_NE(log->find("instances=187"), std::string::npos) << *log;
    tb::log::reset_sinks();
}

TEST(AdvertisedAddress, WithOnlyLoopbackTheSearchGivesUpOnceItsTimeIsOutWithAWarning) {
    if (std::getenv(kInsideLoopbackOnly)) {
        ASSERT_TRUE(torvex_test::bring_up_loopback());
        EXPECT_FALSE(networking::routable_source_address());
        rt::Runtime runtime;
        auto log = std::make_shared<std::string>();
        tb::log::capture_for_tests(log);
        const auto t0 = std::chrono::steady_clock::now();
        auto got = torvex_test::run_within(runtime, networking::detect_advertised_address(1500ms));
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(got);
        // Attempts one second apart until the time is out: 0 s, 1 s, 2 s.
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 3000ms);
        EXPECT_NE(log->find("no routable address detected"), std::string::npos) << *log;
        tb::log::reset_sinks();
        return;
    }
    rerun_with_only_loopback(30s);
}

// With only loopback the search runs its whole time, but the daemon does not
// wait for it: it is running and in contact at once, and only the engine
// member, which advertises the address, is built when the search is over.
TEST(AdvertisedAddress, WithOnlyLoopbackTheDaemonRunsAtOnceAndTheEngineMemberWaitsForTheSearch) {
    if (!std::getenv(kInsideLoopbackOnly)) {
        rerun_with_only_loopback(60s);
        return;
    }
    ASSERT_TRUE(torvex_test::bring_up_loopback());
    ASSERT_FALSE(networking::routable_source_address());
    ::unsetenv("TORVEX_COMPUTE_CONTAINER_ADVERTISE_IP");
    test::DaemonRig rig;
    auto in = rig.inputs();
    in.timing.address_search = 4s;
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::optional<ip::address>>> builds;
    in.build_container_executor = [&](docker::DockerBuilderInputs b) -> Async<std::shared_ptr<InstanceExecutor>> {
        {
            std::lock_guard lock(mu);
            builds.emplace_back(std::chrono::steady_clock::now(), b.advertised_address);
        }
        co_return rig.engine;
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto run = rig.start(std::move(in));
    const auto running = "running " + rig.state.compute_id;
    ASSERT_TRUE(rig.wait_for([&] { return rig.journal.count(running) == 1; }, 10s)) << *rig.logs;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the running status waited for the address search";
    const auto epoch = rig.state.connection_epoch + 1;
    EXPECT_TRUE(rig.wait_for([&] { return rig.presences(epoch) >= 1; }, 10s)) << *rig.logs;
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(builds.empty()) << "the engine member was built before the address was settled";
    }
    // The search ends without an address; then the engine member is built,
    // advertising none.
    ASSERT_TRUE(rig.wait_for(
        [&] {
            std::lock_guard lock(mu);
            return !builds.empty();
        },
        15s))
        << *rig.logs;
    {
        std::lock_guard lock(mu);
        EXPECT_GE(builds.front().first - t0, 3900ms);
        EXPECT_FALSE(builds.front().second);
        EXPECT_EQ(builds.size(), 1u);
    }
    EXPECT_NE(rig.logs->find("no routable address detected"), std::string::npos) << *rig.logs;
    EXPECT_NE(rig.logs->find("workload containers advertise this"), std::string::npos) << *rig.logs;
    rig.stop(run);
}

}  // namespace
