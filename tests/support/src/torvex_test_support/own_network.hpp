#pragma once
// Running a test in a network namespace of its own, so that what its host and
// viewer send stays inside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "torvex_testenv/process.hpp"

namespace torvex_test {

// The test binary again, running only the current test, in a network
// namespace of its own (as root there: `--map-root-user` when this process
// is not), with `marker` and `env` set in its environment; its exit status,
// or -1 when it ran out of `limit`. Its output goes to this test's output.
inline int run_in_own_network_namespace(const char* marker, std::chrono::seconds limit = std::chrono::seconds(240),
                                        const torvex_testenv::Environment& env = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = {"unshare", "--net"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    argv.push_back("--");
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    torvex_testenv::ProcessOptions o;
    o.argv = std::move(argv);
    torvex_testenv::add_env(o, env);
    o.env[marker] = "1";
    auto r = torvex_testenv::run_command(std::move(o), limit);
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    if (r.timed_out) return -1;
    return r.exit_code();
}

inline bool run_ok(std::vector<std::string> argv) {
    auto r = torvex_testenv::run_command(argv);
    if (!r.ok()) ADD_FAILURE() << argv.front() << ": " << r.describe();
    return r.ok();
}

// Inside such a namespace: loopback up, as a new namespace has it down; what
// failed goes to stderr.
inline bool bring_up_loopback() {
    auto up = torvex_testenv::run_command({"ip", "link", "set", "lo", "up"});
    if (!up.ok()) std::cerr << "ip link set lo up: " << up.describe() << std::endl;
    return up.ok();
}

// Inside such a namespace: loopback up, and a veth pair whose first end has
// `address` and the default route through `gateway`, for a viewer that
// gathers no candidates on loopback alone nor on an interface without a
// default route (Firefox). Both ends stay in the namespace, so nothing sent
// to the gateway leaves it.
inline bool bring_up_namespace_links(const std::string& interface, const std::string& address,
                                     const std::string& gateway) {
    return run_ok({"ip", "link", "set", "lo", "up"}) &&
           run_ok({"ip", "link", "add", interface, "type", "veth", "peer", "name", interface + "p"}) &&
           run_ok({"ip", "addr", "add", address, "dev", interface}) &&
           run_ok({"ip", "link", "set", interface, "up"}) && run_ok({"ip", "link", "set", interface + "p", "up"}) &&
           run_ok({"ip", "route", "add", "default", "via", gateway, "dev", interface});
}

}  // namespace torvex_test
