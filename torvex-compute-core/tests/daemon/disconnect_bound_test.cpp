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
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "control_broker.hpp"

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

TEST(DisconnectPresence, BoundedWhileReconnectingIntoDroppedPackets) {
    if (std::getenv(kInside)) {
        stop_while_reconnecting_into_dropped_packets();
        return;
    }
    torvex_testenv::TempDir dir;
    auto stamp = dir.path() / "started";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = {"unshare", "--net"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    argv.push_back("--");
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    torvex_testenv::ProcessOptions o;
    o.argv = std::move(argv);
    o.env[kInside] = "1";
    o.env[kStampFile] = stamp.string();
    auto r = torvex_testenv::run_command(std::move(o), 40s);
    const auto exited = wall_ms();
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::int64_t started = 0;
    std::ifstream(stamp) >> started;
    ASSERT_GT(started, 0);
    // From the stop to the process's exit. Measured, not asserted: libnats'
    // own clean-up at process exit waits for the reconnection attempt, whose
    // TCP connect into dropped packets runs to its 5 s time-out, so the exit
    // comes up to that long after the daemon has finished.
    RecordProperty("exit_after_stop_ms", std::to_string(exited - started));
    std::printf("process exit %lld ms after the stop\n", static_cast<long long>(exited - started));
    EXPECT_LT(exited - started, 2000 + 5000 + 1000);
}

}  // namespace
