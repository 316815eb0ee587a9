// Containers on the real engine: creation with a full host configuration,
// archives, logs, waits and the lifecycle calls, and how the engine's
// refusals come back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine_test_support.hpp"
#include "torvex_engine/archive.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
using testing::idle_command;

class LiveSystem : public testing::LiveEngine {};
class LiveContainers : public testing::LiveEngine {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LiveSystem, PingVersionInfoAndNegotiatedVersion) {
    EXPECT_TRUE(ok(client_->ping()));
    auto version = ok(client_->version());
    ASSERT_TRUE(version);
    EXPECT_EQ(version->api_version, "1.41");
    ASSERT_TRUE(version->min_api_version);
    EXPECT_FALSE(version->components.empty());
    EXPECT_EQ(ok(client_->api_version()), (ApiVersion{1, 41}));

    auto info = ok(client_->info());
    auto again = ok(client_->info());
    ASSERT_TRUE(info && again);
    EXPECT_FALSE(info->id.empty());
    EXPECT_FALSE(info->driver.empty());
    EXPECT_FALSE(info->docker_root_dir.empty());
    EXPECT_GT(info->ncpu, 0);
    bool has_runc = false;
    for (const auto& r : info->runtimes) has_runc = has_runc || r.name == "runc";
    EXPECT_TRUE(has_runc);
    if (podman()) {
        // Podman makes up a new id for every answer.
        EXPECT_NE(info->id, again->id);
    } else {
        EXPECT_EQ(info->id, again->id);
    }
}

TEST_F(LiveSystem, MaliciousIdsAreRefusedBeforeAnyRequest) {
    // Each would address the container listing (or another endpoint) if it
    // reached the engine's router; the real engine is there to answer.
    auto id = make_container(idle_command(), name("target"));
    ASSERT_TRUE(id);
    const std::vector<EngineError> refusals{
        fails(client_->inspect_container("../../containers/json")),
        fails(client_->inspect_container("..%2F..%2Fcontainers%2Fjson")),
        fails(client_->remove_container(*id + "?force=1")),
        fails(client_->stop_container(*id + "#", 1)),
        fails(client_->inspect_image("../../containers/json")),
        fails(client_->inspect_network("../containers/json")),
        fails(client_->inspect_volume("../../containers/json")),
    };
    for (const auto& e : refusals) {
        EXPECT_TRUE(e.refused()) << e;
        EXPECT_EQ(e.status, 0) << e;
    }
    // The container they might have reached is untouched.
    auto still = ok(client_->inspect_container(*id));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->state.status, "created");
}

TEST_F(LiveContainers, CreateWithFullHostConfigurationAndRunToTheEnd) {
    // A bind source and a named volume.
    auto dir = std::filesystem::temp_directory_path() / ("torvex-engine-bind-" + suffix_);
    std::filesystem::create_directories(dir);
    struct RemoveDir {
        std::filesystem::path p;
        ~RemoveDir() { std::filesystem::remove_all(p); }
    } remove_dir{dir};
    std::ofstream(dir / "hostfile.txt") << "from-host\n";
    auto volume = name("data");
    ASSERT_TRUE(ok(client_->create_volume({volume, std::nullopt, std::nullopt, labels_})));
    remove_later_volume(volume);

    ContainerCreate create;
    create.config.image = "local/busybox:latest";
    // The engine reads stdout and stderr through two pipes and stamps each
    // line when it reads it, so lines of the two streams written close
    // together can be stamped in either order under load: the one stderr
    // line comes a second after the last stdout line, so that the tail
    // across both streams is known.
    create.config.cmd = std::vector<std::string>{
        "sh", "-c",
        "echo hello-from-container; echo FOO=$FOO; cat /bind/hostfile.txt; cat /tmp/injected.txt;"
        " grep -E '^(CapEff|NoNewPrivs):' /proc/self/status; echo ip_forward=$(cat /proc/sys/net/ipv4/ip_forward);"
        " echo nofile=$(ulimit -n); grep static.example /etc/hosts; echo vol > /data/v.txt && echo volume-written;"
        " grep -q ' /scratch tmpfs' /proc/mounts && echo tmpfs-mounted; echo cwd=$(pwd); sleep 1; echo to-stderr >&2; exit 3"};
    create.config.env = std::vector<std::string>{"FOO=bar"};
    create.config.labels = labels_;
    create.config.exposed_ports = std::vector<std::string>{"8080/tcp"};
    create.config.working_dir = "/tmp";
    auto& h = create.host_config;
    h.binds = std::vector<std::string>{dir.string() + ":/bind:ro"};
    h.mounts = std::vector<Mount>{{.type = "volume", .source = volume, .target = "/data"}};
    h.port_bindings = std::map<std::string, std::vector<PortBinding>>{{"8080/tcp", {{"127.0.0.1", ""}}}};
    h.cap_drop = std::vector<std::string>{"NET_RAW"};
    h.security_opt = std::vector<std::string>{"no-new-privileges:true"};
    h.sysctls = StringMap{{"net.ipv4.ip_forward", "0"}};
    h.memory = 64 << 20;
    h.pids_limit = 128;
    h.extra_hosts = std::vector<std::string>{"static.example:10.1.2.3"};
    h.ulimits = std::vector<Ulimit>{{"nofile", 1024, 2048}};
    // Given any limit, Podman drops its configured defaults for its own process
    // limit, which is above this machine's hard limit: name one of ours.
    if (podman()) h.ulimits->push_back({"nproc", 1000, 2000});
    h.tmpfs = StringMap{{"/scratch", "size=1m"}};
    h.restart_policy = RestartPolicy{"no", std::nullopt};

    auto created = ok(client_->create_container(create, name("full")));
    ASSERT_TRUE(created);
    remove_later_container(created->id);

    // A file put in before the start.
    auto tar = make_tar({.name = "injected.txt", .content = "injected-by-archive\n"});
    ASSERT_TRUE(tar);
    EXPECT_TRUE(ok(client_->put_archive(created->id, "/tmp", *tar)));
    auto stat = ok(client_->stat_path(created->id, "/tmp/injected.txt"));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "injected.txt");
    EXPECT_EQ(stat->size, 20);
    EXPECT_FALSE(stat->is_dir());
    EXPECT_EQ(stat->mode & 0777u, 0644u);
    auto etc = ok(client_->stat_path(created->id, "/etc"));
    ASSERT_TRUE(etc);
    EXPECT_TRUE(etc->is_dir());
    EXPECT_TRUE(fails(client_->stat_path(created->id, "/no/such/path")).not_found());

    auto inspect = ok(client_->inspect_container(created->id));
    ASSERT_TRUE(inspect);
    EXPECT_EQ(inspect->id, created->id);
    EXPECT_EQ(inspect->name, "/" + name("full"));
    EXPECT_EQ(inspect->state.status, "created");
    EXPECT_EQ(inspect->config.labels.value_or(Labels{})["torvex.test"], suffix_);
    ASSERT_TRUE(inspect->host_config.cap_drop);
    EXPECT_NE(std::find(inspect->host_config.cap_drop->begin(), inspect->host_config.cap_drop->end(), "NET_RAW"),
              inspect->host_config.cap_drop->end());
    if (podman()) {
        // Podman reports the option in its short spelling and leaves the
        // sysctls out of the inspection (they are applied all the same: see
        // the container's output below).
        EXPECT_EQ(inspect->host_config.security_opt, std::vector<std::string>{"no-new-privileges"});
        EXPECT_FALSE(inspect->host_config.sysctls);
    } else {
        EXPECT_EQ(inspect->host_config.security_opt, create.host_config.security_opt);
        ASSERT_TRUE(inspect->host_config.sysctls);
        EXPECT_EQ(inspect->host_config.sysctls->at("net.ipv4.ip_forward"), "0");
    }
    EXPECT_EQ(inspect->host_config.memory, 64 << 20);
    EXPECT_EQ(inspect->host_config.pids_limit, 128);
    ASSERT_TRUE(inspect->host_config.port_bindings);
    EXPECT_EQ(inspect->host_config.port_bindings->at("8080/tcp").at(0).host_ip, "127.0.0.1");

    ContainerListOptions by_label{.all = true, .filters = {{"label", {"torvex.test=" + suffix_}}}};
    auto listed = ok(client_->list_containers(by_label));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).id, created->id);
    EXPECT_EQ(listed->at(0).labels.at("torvex.test"), suffix_);
    by_label.all = false;
    EXPECT_EQ(ok(client_->list_containers(by_label))->size(), 0u);  // not running

    ASSERT_TRUE(ok(client_->start_container(created->id)));
    auto waited = ok(client_->wait_container(created->id));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status_code, 3);

    auto logs = ok(client_->container_logs(created->id));
    ASSERT_TRUE(logs);
    EXPECT_FALSE(logs->truncated);
    std::string out = logs->text(LogStream::stdout_stream);
    for (const char* line : {"hello-from-container", "FOO=bar", "from-host", "injected-by-archive", "NoNewPrivs:\t1",
                             "ip_forward=0", "nofile=1024", "10.1.2.3\tstatic.example", "volume-written",
                             "tmpfs-mounted", "cwd=/tmp"}) {
        EXPECT_TRUE(contains(out, line)) << line << " not in:\n" << out;
    }
    // NET_RAW (bit 13) is gone from the effective set.
    auto cap = out.find("CapEff:\t");
    ASSERT_NE(cap, std::string::npos);
    auto caps = std::strtoull(out.substr(cap + 8, 16).c_str(), nullptr, 16);
    EXPECT_EQ(caps & (1ull << 13), 0u) << out.substr(cap, 24);
    EXPECT_EQ(logs->text(LogStream::stderr_stream), "to-stderr\n");
    EXPECT_FALSE(contains(out, "to-stderr"));

    // The last two lines, of both streams together.
    auto tail = ok(client_->container_logs(created->id, {.tail = "2"}));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->text(LogStream::stdout_stream), "cwd=/tmp\n");
    EXPECT_EQ(tail->text(LogStream::stderr_stream), "to-stderr\n");
    auto capped = ok(client_->container_logs(created->id, {.max_bytes = 10}));
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->truncated);
    EXPECT_EQ(capped->all(), "hello-from");

    ASSERT_TRUE(ok(client_->remove_container(created->id, {.force = false, .volumes = true})));
    auto gone = fails(client_->inspect_container(created->id));
    EXPECT_TRUE(gone.not_found()) << gone;
    EXPECT_FALSE(gone.message.empty());
    EXPECT_TRUE(fails(client_->remove_container(created->id)).not_found());
}

TEST_F(LiveContainers, LifecycleCallsAndTheirRefusals) {
    auto id = make_container(idle_command(), name("life"));
    ASSERT_TRUE(id);

    // A second container of the same name.
    ContainerCreate twin;
    twin.config.image = "local/busybox:latest";
    twin.config.labels = labels_;
    // dockerd answers a conflict with 409, Podman with 500 (its text says why).
    const int conflict_status = podman() ? 500 : 409;
    auto conflict = fails(client_->create_container(twin, name("life")));
    EXPECT_TRUE(conflict.has_status(conflict_status)) << conflict;
    EXPECT_TRUE(contains(conflict.message, "already in use")) << conflict;

    ASSERT_TRUE(ok(client_->start_container(*id)));
    auto again = fails(client_->start_container(*id));
    EXPECT_TRUE(again.not_modified()) << again;
    EXPECT_EQ(again.code, EngineErrc::status);

    auto busy = fails(client_->remove_container(*id));  // running, without force
    EXPECT_TRUE(busy.has_status(conflict_status)) << busy;

    ASSERT_TRUE(ok(client_->stop_container(*id, 5)));
    EXPECT_EQ(ok(client_->inspect_container(*id))->state.status, "exited");
    auto stopped = fails(client_->stop_container(*id, 5));
    EXPECT_TRUE(stopped.not_modified()) << stopped;

    ASSERT_TRUE(ok(client_->restart_container(*id, 5)));
    auto running = ok(client_->inspect_container(*id));
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->state.running);

    ASSERT_TRUE(ok(client_->kill_container(*id, "SIGKILL")));
    auto waited = ok(client_->wait_container(*id));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status_code, 137);
    auto dead = fails(client_->kill_container(*id));  // not running
    EXPECT_TRUE(dead.has_status(conflict_status)) << dead;

    EXPECT_TRUE(fails(client_->kill_container(*id, "NOT A SIGNAL")).refused());
    auto missing = name("missing");
    // Braced lists run their elements in order.
    const std::vector<EngineError> refusals{fails(client_->inspect_container(missing)), fails(client_->start_container(missing)),
                                            fails(client_->stop_container(missing, 1)),
                                            fails(client_->remove_container(missing))};
    for (const auto& e : refusals) EXPECT_TRUE(e.not_found()) << e;
}

TEST_F(LiveContainers, WaitForRemovalAndTerminalLogs) {
    ContainerCreate create;
    create.config.image = "local/busybox:latest";
    create.config.cmd = std::vector<std::string>{"sh", "-c", "echo one; echo two >&2"};
    create.config.tty = true;
    create.config.labels = labels_;
    auto created = ok(client_->create_container(create));
    ASSERT_TRUE(created);
    remove_later_container(created->id);
    ASSERT_TRUE(ok(client_->start_container(created->id)));
    ASSERT_TRUE(ok(client_->wait_container(created->id, WaitCondition::not_running)));
    auto logs = ok(client_->container_logs(created->id, {.tty = true}));
    ASSERT_TRUE(logs);
    // One raw stream: the terminal joins both outputs (with its CR LF line ends).
    ASSERT_EQ(logs->frames.size(), 1u);
    EXPECT_EQ(logs->frames[0].stream, LogStream::raw);
    EXPECT_TRUE(contains(logs->all(), "one\r\n")) << logs->all();
    EXPECT_TRUE(contains(logs->all(), "two\r\n")) << logs->all();
}

TEST_F(LiveContainers, EngineSpecificHardening) {
    // An inline seccomp profile that refuses mkdir.
    const std::string profile =
        R"({"defaultAction":"SCMP_ACT_ALLOW","syscalls":[{"names":["mkdir","mkdirat"],"action":"SCMP_ACT_ERRNO"}]})";
    HostConfig host;
    host.security_opt = std::vector<std::string>{"seccomp=" + profile};
    host.extra_hosts = std::vector<std::string>{"host.docker.internal:host-gateway"};
    ContainerCreate create;
    create.config.image = "local/busybox:latest";
    // The engine reads stdout and stderr through two pipes and stamps each
    // line when it reads it, so lines of the two streams written close
    // together can be stamped in either order under load: the one stderr
    // line comes a second after the last stdout line, so that the tail
    // across both streams is known.
    create.config.cmd = std::vector<std::string>{
        "sh", "-c", "mkdir /tmp/x && echo mkdir-allowed || echo mkdir-denied; grep host.docker.internal /etc/hosts"};
    create.config.labels = labels_;
    create.host_config = host;
    if (podman()) {
        // Podman takes a profile only as a file path on the host.
        auto refused = fails(client_->create_container(create));
        EXPECT_EQ(refused.code, EngineErrc::status);
        EXPECT_TRUE(contains(refused.message, "seccomp")) << refused;
        // Without it, host-gateway is written literally instead of an address.
        create.host_config.security_opt.reset();
    }
    auto created = ok(client_->create_container(create));
    ASSERT_TRUE(created);
    remove_later_container(created->id);
    ASSERT_TRUE(ok(client_->start_container(created->id)));
    ASSERT_TRUE(ok(client_->wait_container(created->id)));
    auto logs = ok(client_->container_logs(created->id));
    ASSERT_TRUE(logs);
    std::string out = logs->all();
    if (podman()) {
        EXPECT_TRUE(contains(out, "mkdir-allowed")) << out;
        EXPECT_TRUE(contains(out, "host-gateway")) << out;
    } else {
        EXPECT_TRUE(contains(out, "mkdir-denied")) << out;
        EXPECT_FALSE(contains(out, "host-gateway")) << out;
        EXPECT_TRUE(contains(out, "host.docker.internal")) << out;
    }
}

}  // namespace
}  // namespace torvex_engine
