// The hardened host configuration and the derived seccomp profile on the real
// engine: accepted, visible in inspect, and in force inside the container.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/seccomp.hpp"
#include "torvex_test_support/paths.hpp"

namespace h = torvex_compute_core::docker::hardening;
namespace s = torvex_compute_core::docker::seccomp;

namespace {

constexpr int kEPERM = 1;
// runc answers ENOSYS, not the default action, for system calls newer than
// every call the profile names; either way the call never runs.
constexpr int kENOSYS = 38;

// "name errno" lines and "Key:\tvalue" lines of the probe's output.
std::map<std::string, std::string> parse(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto sep = line.find_first_of(" \t:");
        if (sep == std::string::npos) continue;
        auto value = line.substr(sep + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        m[line.substr(0, sep)] = value;
    }
    return m;
}

int errno_of(const std::map<std::string, std::string>& out, const std::string& key) {
    auto it = out.find(key);
    if (it == out.end()) {
        ADD_FAILURE() << "the probe printed no " << key;
        return -1;
    }
    return std::stoi(it->second);
}

const std::vector<std::string> kRequests{
    "401c5820", "40086602", "40046602",                 // refused
    "1401c5820", "ffffffff40086602",                 // refused whatever the upper half holds
    "401c5821", "40086603", "40046600", "5401",         // allowed
    "100005401",
};

}  // namespace

class LiveHardening : public torvex_engine::testing::LiveEngine {
protected:
    std::map<std::string, std::string> run_probe(torvex_engine::HostConfig host, torvex_engine::ContainerInspect* seen,
                                                 const std::string& label = "hardening") {
        host.binds = std::vector<std::string>{std::string(torvex_test::paths::syscall_probe()) + ":/probe:ro"};
        torvex_engine::ContainerCreate c;
        c.config.image = "local/busybox:latest";
        std::vector<std::string> cmd{"/probe"};
        cmd.insert(cmd.end(), kRequests.begin(), kRequests.end());
        c.config.cmd = cmd;
        c.config.labels = labels_;
        c.host_config = std::move(host);
        auto created = ok(client_->create_container(std::move(c), name(label)));
        if (!created) return {};
        remove_later_container(created->id);
        if (seen) {
            auto inspected = ok(client_->inspect_container(created->id));
            if (inspected) *seen = *inspected;
        }
        if (!ok(client_->start_container(created->id))) return {};
        auto waited = ok(client_->wait_container(created->id));
        EXPECT_TRUE(waited);
        auto logs = ok(client_->container_logs(created->id));
        if (!logs) return {};
        return parse(logs->all());
    }
};

TEST_F(LiveHardening, HardenedContainerWithDerivedProfileRunsUnderIt) {
    if (podman()) GTEST_SKIP() << "this engine takes seccomp profiles only as host files";
    torvex_engine::HostConfig host;
    host.devices = std::vector<torvex_engine::DeviceMapping>{{"/dev/zero", "/dev/lent-zero", "r"}};
    host = h::harden_host_config(std::move(host));
    host.security_opt->push_back(s::seccomp_security_option());

    torvex_engine::ContainerInspect seen;
    auto out = run_probe(host, &seen);
    ASSERT_FALSE(out.empty());

    // What inspect shows is recognised as hardened, with the device lent.
    EXPECT_TRUE(h::is_hardened(seen.host_config));
    auto lent = h::find_device_entry("/dev/zero", seen.host_config.devices);
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->path_in_container, "/dev/lent-zero");
    ASSERT_TRUE(seen.host_config.security_opt);
    bool has_profile = false;
    for (const auto& o : *seen.host_config.security_opt) has_profile = has_profile || o.rfind("seccomp=", 0) == 0;
    EXPECT_TRUE(has_profile);

    // In force inside.
    EXPECT_EQ(out["NoNewPrivs"], "1");
    EXPECT_EQ(out["Seccomp"], "2");
    EXPECT_EQ(std::stoull(out["CapEff"], nullptr, 16) & (1ull << 13), 0u) << "NET_RAW still effective";
    EXPECT_EQ(out["ip_forward"], "0");
    EXPECT_EQ(out["lent-device"], "0");
    EXPECT_EQ(out["mkdir"], "0");
    const int setattr = errno_of(out, "file_setattr");
    EXPECT_TRUE(setattr == kEPERM || setattr == kENOSYS) << setattr;
    EXPECT_EQ(errno_of(out, "io_uring_setup"), kEPERM);
    for (std::size_t i = 0; i < kRequests.size(); ++i) {
        const int err = errno_of(out, "ioctl-" + kRequests[i]);
        if (i < 5) EXPECT_EQ(err, kEPERM) << kRequests[i];
        else EXPECT_NE(err, kEPERM) << kRequests[i];
    }
}

TEST_F(LiveHardening, EngineDefaultProfileLetsTheSameRequestsThrough) {
    // The control: without the derived profile the refused requests reach
    // the device and fail there, not with EPERM.
    if (podman()) GTEST_SKIP() << "covered by the engine's own default";
    auto out = run_probe(h::harden_host_config({}), nullptr);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out["Seccomp"], "2");
    for (const auto& r : kRequests) EXPECT_NE(errno_of(out, "ioctl-" + r), kEPERM) << r;
}

// The hardened test judges what the engine runs: for each configuration, it
// holds exactly when the probe inside sees no new privileges, no NET_RAW and
// no forwarding.
TEST_F(LiveHardening, TheHardenedTestAgreesWithWhatRunsInside) {
    struct Case {
        const char* what;
        void (*change)(torvex_engine::HostConfig&);
    } cases[] = {
        {"hardened", [](torvex_engine::HostConfig&) {}},
        {"no-new-privileges set and then unset",
         [](torvex_engine::HostConfig& h) { h.security_opt->push_back("no-new-privileges:false"); }},
        {"NET_RAW dropped and added", [](torvex_engine::HostConfig& h) { h.cap_add = std::vector<std::string>{"NET_RAW"}; }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto host = h::harden_host_config({});
        c.change(host);
        torvex_engine::ContainerInspect seen;
        auto out = run_probe(host, &seen, "hardened-" + std::to_string(index++));
        ASSERT_FALSE(out.empty());
        const bool in_force = out["NoNewPrivs"] == "1" &&
                              (std::stoull(out["CapEff"], nullptr, 16) & (1ull << 13)) == 0 && out["ip_forward"] == "0";
        EXPECT_EQ(h::is_hardened(seen.host_config), in_force)
            << "NoNewPrivs " << out["NoNewPrivs"] << ", CapEff " << out["CapEff"];
        EXPECT_EQ(in_force, std::string(c.what) == "hardened");
    }
}
