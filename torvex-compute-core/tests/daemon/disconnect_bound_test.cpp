// The stopping daemon's disconnect presence is bounded even while its CONTROL
// client reconnects to an address whose packets are dropped. Runs in a
// network namespace of its own, where an iptables rule drops the packets; how
// long the process then takes to exit is measured and recorded.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_test_support/own_network.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "control_broker.hpp"
#include "daemon_rig.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
using namespace torvex_compute_core;
using namespace std::chrono_literals;

constexpr const char* kInside = "TORVEX_DISCONNECT_BOUND_INSIDE";
constexpr const char* kStampFile = "TORVEX_DISCONNECT_BOUND_STAMP";

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool run_ok(std::vector<std::string> argv) {
    auto r = torvex_testenv::run_command(argv);
    if (!r.ok()) ADD_FAILURE() << argv.front() << ": " << r.describe();
    return r.ok();
}

// Inside the namespace: a broker that takes the machine's NKey login, a
// connected CONTROL client, then the broker gone and its port dropping SYNs.
void stop_while_reconnecting_into_dropped_packets() {
    ASSERT_TRUE(run_ok({"ip", "link", "set", "lo", "up"}));
    test::Broker broker;
    torvex_testenv::NatsServer server(broker.config);
    rt::Runtime runtime;
    auto log = std::make_shared<std::string>();
    tb::log::capture_for_tests(log);

    const auto bundle = broker.bundle({server.url()});
    auto connected = torvex_test::run_within(
        runtime, control::connect_control(rt::Clock::now() + 30s, bundle, broker.machine_key, nullptr));
    ASSERT_TRUE(connected);
    auto* connection = std::get_if<control::ControlConnection>(&*connected);
    ASSERT_TRUE(connection);

    const auto port = std::to_string(server.port());
    server.stop();
    ASSERT_TRUE(run_ok({"iptables", "-I", "INPUT", "-p", "tcp", "--dport", port, "-j", "DROP"}));
    auto lost = torvex_test::run_within(runtime, [](control::ControlConnection& c) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < 200 && c.client.is_connected(); ++i) co_await rt::sleep(25ms);
        // The first attempt follows at once; the second, 3 s later, sends
        // SYNs that go unanswered.
        co_await rt::sleep(3500ms);
        co_return !c.client.is_connected();
    }(*connection));
    ASSERT_TRUE(lost);

    const auto started = wall_ms();
    {
        std::ofstream(std::getenv(kStampFile)) << started;
    }
    auto shutdown = [](control::ControlConnection& c) -> boost::asio::awaitable<int> {
        co_await control::publish_disconnect_presence(c);
        co_await c.client.close();
        co_return 0;
    };
    torvex_test::run_within(runtime, shutdown(*connection));
    const auto took = wall_ms() - started;
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 2600);
    EXPECT_NE(log->find("disconnect presence publish timed out; the lease will expire instead"), std::string::npos)
        << *log;
    tb::log::reset_sinks();
    // Everything of the daemon's own ends well within the bound too.
    *connected = control::DeadlineReached{};
    runtime.stop();
    runtime.join();
    EXPECT_LT(wall_ms() - started, 2600);
}

// Inside the namespace: a whole daemon connected and publishing, then its
// broker gone and the port dropping SYNs while the CONTROL client
// reconnects; the daemon is stopped and its task must end within the
// disconnect presence's bound.
void stop_daemon_while_reconnecting_into_dropped_packets() {
    ASSERT_TRUE(run_ok({"ip", "link", "set", "lo", "up"}));
    test::DaemonRig rig;
    auto run = rig.start(rig.inputs());
    const auto epoch = rig.state.connection_epoch + 1;
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch) >= 2; })) << *rig.logs;
    const auto port = std::to_string(rig.broker->port());
    rig.broker->stop();
    ASSERT_TRUE(run_ok({"iptables", "-I", "INPUT", "-p", "tcp", "--dport", port, "-j", "DROP"}));
    // The first attempt follows at once and is refused; the second, 3 s
    // later, sends SYNs that go unanswered.
    std::this_thread::sleep_for(4s);

    const auto started = wall_ms();
    {
        std::ofstream(std::getenv(kStampFile)) << started;
    }
    const auto took = rig.stop(run);
    EXPECT_LT(took, 2600ms);
    EXPECT_NE(rig.logs->find("disconnect presence publish timed out; the lease will expire instead"), std::string::npos)
        << *rig.logs;
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Unknown);
}

// Runs this test again in a network namespace of its own (as root there, for
// iptables); the time from the stop, as the child recorded it, to the
// child's exit.
std::int64_t run_in_own_namespace() {
    torvex_testenv::TempDir dir;
    auto stamp = dir.path() / "started";
    const auto status = torvex_test::run_in_own_network_namespace(kInside, 60s, {{kStampFile, stamp.string()}});
    const auto exited = wall_ms();
    EXPECT_EQ(status, 0);
    std::int64_t started = 0;
    std::ifstream(stamp) >> started;
    EXPECT_GT(started, 0);
    ::testing::Test::RecordProperty("exit_after_stop_ms", std::to_string(exited - started));
    std::printf("process exit %lld ms after the stop\n", static_cast<long long>(exited - started));
    return exited - started;
}

TEST(DisconnectPresence, BoundedWhileReconnectingIntoDroppedPackets) {
    if (std::getenv(kInside)) {
        stop_while_reconnecting_into_dropped_packets();
        return;
    }
    // The process does not wait out the reconnection attempt's TCP connect
    // time-out (5 s) either: from the stop to its exit, the 2 s bound and
    // the client threads' brief wait at exit.
    EXPECT_LT(run_in_own_namespace(), 2000 + 500 + 1000);
}

TEST(DisconnectPresence, TheWholeDaemonStopsWithinTheBoundWhileReconnectingIntoDroppedPackets) {
    if (std::getenv(kInside)) {
        stop_daemon_while_reconnecting_into_dropped_packets();
        return;
    }
    EXPECT_LT(run_in_own_namespace(), 2000 + 500 + 1000);
}

}  // namespace
