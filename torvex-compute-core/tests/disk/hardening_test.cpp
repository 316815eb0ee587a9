// Workload hardening rules, device lookups and the engine socket probe.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>

#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace h = torvex_compute_core::docker::hardening;
namespace fs = std::filesystem;
using torvex_engine::HostConfig;
using Strings = std::vector<std::string>;

namespace {

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(VolumesHardening, DropNetRawAppendsOnlyTheExactName) {
    struct Case {
        std::optional<Strings> in;
        Strings out;
    };
    const std::vector<Case> cases{
        {std::nullopt, {"NET_RAW"}},
        {Strings{"NET_RAW"}, {"NET_RAW"}},
        {Strings{"net_raw"}, {"net_raw", "NET_RAW"}},
        {Strings{"CAP_NET_RAW"}, {"CAP_NET_RAW", "NET_RAW"}},
        {Strings{"MKNOD", "NET_RAW", "CHOWN"}, {"MKNOD", "NET_RAW", "CHOWN"}},
    };
    for (const auto& c : cases) {
        HostConfig host;
        host.cap_drop = c.in;
        EXPECT_EQ(h::drop_net_raw(host).cap_drop, c.out);
    }
}

TEST(VolumesHardening, HardenIsIdempotentAndKeepsWhatWasThere) {
    HostConfig host;
    host.security_opt = Strings{"seccomp=x"};
    host.sysctls = torvex_engine::StringMap{{"net.ipv4.ip_forward", "1"}, {"kernel.shmmax", "9"}};
    host.cap_drop = Strings{"MKNOD"};
    auto once = h::harden_host_config(host);
    EXPECT_EQ(once.cap_drop, (Strings{"MKNOD", "NET_RAW"}));
    EXPECT_EQ(once.security_opt, (Strings{"seccomp=x", "no-new-privileges:true"}));
    EXPECT_EQ(once.sysctls->at("net.ipv4.ip_forward"), "0");
    EXPECT_EQ(once.sysctls->at("kernel.shmmax"), "9");
    auto twice = h::harden_host_config(once);
    EXPECT_EQ(twice.cap_drop, once.cap_drop);
    EXPECT_EQ(twice.security_opt, once.security_opt);
    EXPECT_EQ(twice.sysctls, once.sysctls);
    EXPECT_TRUE(h::is_hardened(once));
    EXPECT_TRUE(h::is_hardened(h::harden_host_config(HostConfig{})));
}

TEST(VolumesHardening, HardenedTestOfAnInspectedContainer) {
    auto make = [](std::optional<Strings> caps, std::optional<Strings> opts,
                   std::optional<torvex_engine::StringMap> sysctls) {
        HostConfig host;
        host.cap_drop = std::move(caps);
        host.security_opt = std::move(opts);
        host.sysctls = std::move(sysctls);
        return host;
    };
    const torvex_engine::StringMap off{{"net.ipv4.ip_forward", "0"}};
    struct Case {
        HostConfig host;
        bool hardened;
    };
    const std::vector<Case> cases{
        {make(Strings{"cap_net_raw"}, Strings{"no-new-privileges"}, off), true},
        {make(Strings{"Net_Raw"}, Strings{"no-new-privileges=true"}, off), true},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true"}, off), true},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true"}, torvex_engine::StringMap{{"net.ipv4.ip_forward", "00"}}), false},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true"}, torvex_engine::StringMap{}), false},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true"}, std::nullopt), false},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:false"}, off), false},
        {make(Strings{"NET_ADMIN"}, Strings{"no-new-privileges"}, off), false},
        {make(std::nullopt, Strings{"no-new-privileges"}, off), false},
        {make(Strings{"NET_RAW"}, std::nullopt, off), false},
        // The last no-new-privileges option is the one the engine applies.
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true", "no-new-privileges:false"}, off), false},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges", "no-new-privileges=false"}, off), false},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:false", "no-new-privileges"}, off), true},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:false", "seccomp=x", "no-new-privileges:true"}, off), true},
        {make(Strings{"NET_RAW"}, Strings{"no-new-privileges:true", "seccomp=unconfined"}, off), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(h::is_hardened(cases[i].host), cases[i].hardened) << i;
}

// Podman's inspections carry no `Sysctls`: from Podman a missing map is not
// held against a container, while what it does report is judged as ever.
TEST(VolumesHardening, HardenedTestOfAContainerPodmanInspected) {
    auto make = [](Strings caps, Strings opts, std::optional<torvex_engine::StringMap> sysctls) {
        HostConfig host;
        host.cap_drop = std::move(caps);
        host.security_opt = std::move(opts);
        host.sysctls = std::move(sysctls);
        return host;
    };
    struct Case {
        HostConfig host;
        bool docker, podman;
    };
    const std::vector<Case> cases{
        // What Podman reports of a hardened container.
        {make({"NET_RAW"}, {"no-new-privileges"}, std::nullopt), false, true},
        {make({"NET_RAW"}, {"no-new-privileges"}, torvex_engine::StringMap{{"net.ipv4.ip_forward", "0"}}), true, true},
        {make({"NET_RAW"}, {"no-new-privileges"}, torvex_engine::StringMap{{"net.ipv4.ip_forward", "1"}}), false, false},
        {make({"NET_RAW"}, {"no-new-privileges"}, torvex_engine::StringMap{}), false, false},
        {make({}, {"no-new-privileges"}, std::nullopt), false, false},
        {make({"NET_RAW"}, {}, std::nullopt), false, false},
        {make({"NET_RAW"}, {"no-new-privileges", "no-new-privileges=false"}, std::nullopt), false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(h::is_hardened(cases[i].host), cases[i].docker) << i;
        EXPECT_EQ(h::is_hardened(cases[i].host, h::EngineKind::docker), cases[i].docker) << i;
        EXPECT_EQ(h::is_hardened(cases[i].host, h::EngineKind::podman), cases[i].podman) << i;
    }
}

TEST(VolumesHardening, PodmanIsTheEngineWhoseVersionNamesIt) {
    auto version = [](std::vector<std::string> names) {
        torvex_engine::Version v;
        for (auto& n : names) v.components.push_back({std::move(n), "4.3.1"});
        return v;
    };
    EXPECT_EQ(h::engine_kind(version({"Podman Engine"})), h::EngineKind::podman);
    EXPECT_EQ(h::engine_kind(version({"Conmon", "OCI Runtime (runc)", "PODMAN"})), h::EngineKind::podman);
    EXPECT_EQ(h::engine_kind(version({"Engine", "containerd", "runc", "docker-init"})), h::EngineKind::docker);
    EXPECT_EQ(h::engine_kind(version({})), h::EngineKind::docker);
}

// NET_RAW counts as dropped only when the running container lacks it: the
// engine applies the drops and then the additions.
TEST(VolumesHardening, AnAddedNetRawIsNotDropped) {
    auto make = [](std::optional<Strings> add, std::optional<bool> privileged = std::nullopt) {
        HostConfig host = h::harden_host_config(HostConfig{});
        host.cap_add = std::move(add);
        host.privileged = privileged;
        return host;
    };
    struct Case {
        HostConfig host;
        bool hardened;
    };
    const std::vector<Case> cases{
        {make(std::nullopt), true},
        {make(Strings{}), true},
        {make(Strings{"NET_ADMIN"}), true},
        {make(Strings{"NET_RAW"}), false},
        {make(Strings{"cap_net_raw"}), false},
        {make(Strings{"SYS_ADMIN", "Net_Raw"}), false},
        // With every capability added, the explicit drops still apply.
        {make(Strings{"ALL"}), true},
        {make(std::nullopt, false), true},
        {make(std::nullopt, true), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(h::is_hardened(cases[i].host), cases[i].hardened) << i;
}

TEST(VolumesHardening, DeviceLookups) {
    EXPECT_FALSE(h::find_device_entry("/dev/kvm", std::nullopt));
    std::vector<torvex_engine::DeviceMapping> devices{
        {"/dev/dri", "/dev/dri", "rwm"}, {"/dev/kvm", "/dev/kvm", "rw"}, {"/dev/kvm", "/dev/kvm2", "r"}};
    auto kvm = h::find_device_entry("/dev/kvm", devices);
    ASSERT_TRUE(kvm);
    EXPECT_EQ(kvm->path_in_container, "/dev/kvm");
    EXPECT_FALSE(h::find_device_entry("/dev/KVM", devices));

    using torvex_engine::DeviceRequest;
    EXPECT_FALSE(h::requests_nvidia_gpu(std::nullopt));
    DeviceRequest none, nvidia, upper;
    nvidia.driver = "nvidia";
    upper.driver = "NVIDIA";
    EXPECT_FALSE(h::requests_nvidia_gpu(std::vector<DeviceRequest>{none, upper}));
    EXPECT_TRUE(h::requests_nvidia_gpu(std::vector<DeviceRequest>{none, nvidia}));
}

TEST(VolumesHardening, RenderNodeNeedsARealCharacterDevice) {
    torvex_testenv::TempDir tmp("dri");
    const auto dir = tmp.path();
    EXPECT_FALSE(h::find_render_node_in(dir / "missing"));
    ASSERT_EQ(::mknod((dir / "card0").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << "needs root";
    EXPECT_FALSE(h::find_render_node_in(dir));
    // A link named like a render node that points at a character device.
    fs::create_symlink(dir / "card0", dir / "renderD128");
    EXPECT_FALSE(h::find_render_node_in(dir));
    // A regular file of that name.
    fs::remove(dir / "renderD128");
    { std::ofstream(dir / "renderD128") << "x"; }
    EXPECT_FALSE(h::find_render_node_in(dir));
    fs::remove(dir / "renderD128");
    ASSERT_EQ(::mknod((dir / "renderD129").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    EXPECT_TRUE(h::find_render_node_in(dir));
}

TEST(VolumesHardening, EngineAddressTakesOnlyUnixSchemes) {
    {
        EnvVar e("DOCKER_HOST", nullptr);
        EXPECT_EQ(h::engine_address(), "unix:///var/run/docker.sock");
    }
    struct Case {
        const char* value;
        const char* address;
    };
    for (const Case& c : {Case{"unix:///tmp/e.sock", "unix:///tmp/e.sock"},
                          Case{"tcp://127.0.0.1:2375", "unix:///var/run/docker.sock"},
                          Case{"UNIX:///tmp/e.sock", "unix:///var/run/docker.sock"},
                          Case{"unix:///tmp/\xff.sock", "unix:///var/run/docker.sock"},
                          Case{"", "unix:///var/run/docker.sock"}}) {
        EnvVar e("DOCKER_HOST", c.value);
        EXPECT_EQ(h::engine_address(), c.address) << c.value;
    }
}

TEST(VolumesHardening, ProbeTellsOnlyPermissionDenied) {
    torvex_testenv::TempDir tmp("probe");
    const auto dir = tmp.path();
    ::chmod(dir.c_str(), 0755);
    const auto sock_path = dir / "engine.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock_path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Owned by root:root, no access for others.
    ASSERT_EQ(::chmod(sock_path.c_str(), 0660), 0);
    const std::string address = "unix://" + sock_path.string();

    {
        EnvVar e("DOCKER_HOST", address.c_str());
        EXPECT_FALSE(h::probe_engine_socket());  // accepted
    }
    {
        EnvVar e("DOCKER_HOST", ("unix://" + (dir / "missing.sock").string()).c_str());
        EXPECT_FALSE(h::probe_engine_socket());
    }
    {
        // A TCP address falls back to the default socket, whatever it is here.
        EnvVar e("DOCKER_HOST", "tcp://127.0.0.1:1");
        EXPECT_EQ(h::engine_address(), "unix:///var/run/docker.sock");
    }
    // Another user, outside the socket's group: refused.
    EnvVar e("DOCKER_HOST", address.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(h::probe_engine_socket() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the probe in an outsider's process did not report the refusal";
    ::close(listener);
}
