// ensure_instance on the real engine that the CTest fixture started: the
// image comes from a registry of the test's own on 127.0.0.1 with a pull
// token the fake platform issues, and the executor is a Compute of the
// test's own (unique ids, records in a temporary directory, its own key).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "../live_engine_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/disk/quota.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/seccomp.hpp"
#include "torvex_compute_core/docker/summaries.hpp"
#include "torvex_compute_core/runtime/disk_status.hpp"
#include "torvex_compute_core/workload_platform.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/fake_registry.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;
namespace tf = torvex_fakes;
namespace tb = torvex_base;
using namespace std::chrono_literals;
using Obs = ContainerObservation;

// The executor with its layer decision and start-progress table in view.
class EnsureTestExecutor final : public DockerExecutor {
public:
    using DockerExecutor::DockerExecutor;

    using DockerExecutor::decide_layer_limit;

    std::size_t progress_entries() {
        std::lock_guard lock(start_progress_->mutex);
        return start_progress_->entries.size();
    }
};

std::string busybox() {
    std::ifstream in("/bin/busybox", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An image whose containers stay up: busybox sleeping.
torvex_test::FakeImageFile sleeper() {
    static const std::string binary = busybox();
    return torvex_test::FakeImageFile{"busybox", binary, {"/busybox", "sleep", "3600"}};
}

std::string label(const te::ContainerInspect& c, std::string_view key) {
    if (!c.config.labels) return "<no labels>";
    auto it = c.config.labels->find(std::string(key));
    return it == c.config.labels->end() ? "<absent>" : it->second;
}

std::optional<std::string> env_of(const te::ContainerInspect& c, std::string_view name) {
    if (!c.config.env) return std::nullopt;
    const std::string prefix = std::string(name) + "=";
    for (const auto& e : *c.config.env) {
        if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return std::nullopt;
}

class LiveEnsure : public compute_live::LiveEngineTest {
protected:
    void SetUp() override {
        LiveEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (podman_ && !on_either_engine())
            GTEST_SKIP() << "Podman's compatible API ignores registry tokens";
        key_.key.fill(7);
        key_.created_at = 1700000000;
        // A pool of four slices of its own, so that parallel runs rarely meet.
        std::random_device rd;
        const auto base = static_cast<std::uint16_t>(40000 + 64 * (rd() % 300));
        pool_ = PortPool{base, static_cast<std::uint16_t>(base + 63)};
        networks_.push_back("torvex-ws-ws-" + suffix_);
        capture_log();
    }

    // The tests that pull without a token run on Podman too.
    virtual bool on_either_engine() const { return false; }

    std::string compute_id() const { return "c-" + suffix_; }
    std::filesystem::path profile_file() const { return dir_.path() / "compute-state.seccomp.json"; }

    std::shared_ptr<EnsureTestExecutor> executor(std::shared_ptr<disk::DiskGuard> guard = nullptr,
                                           std::shared_ptr<const disk::SamplerContext> sampler = nullptr,
                                           std::optional<boost::asio::ip::address> advertised =
                                               boost::asio::ip::make_address("192.0.2.10")) {
        DockerExecutorSettings s;
        s.engine = client_;
        s.compute_id = compute_id();
        s.workspace_id = "ws-" + suffix_;
        s.api_origin = platform_.origin();
        s.configured_env = {{"OWNER_SETTING", "1"}};
        s.port_pool = pool_;
        s.advertised_address = advertised;
        s.offer = HardwareOffer{GpuOffer::None, KvmOffer::None, std::nullopt};
        s.common_labels = {{"torvex.test", suffix_}};
        s.provenance_key = key_;
        s.runtime_pins_dir = dir_.path() / "compute-state.runtime-pins";
        s.volume_records_dir = dir_.path() / "compute-state.volumes";
        s.seccomp_profile_file = profile_file();
        s.disk_guard = std::move(guard);
        s.sampler = std::move(sampler);
        return std::make_shared<EnsureTestExecutor>(std::move(s));
    }

    RuntimeContractEntry desk(const torvex_test::FakeRegistry& registry, std::string repository = "torvex/desk") {
        RuntimeContractEntry e{.instance_id = tb::Uuid::new_v4()->to_string()};
        e.kind = InstanceKind::desk;
        e.slug = "s" + suffix_;
        e.workload = WorkloadSpawn{registry.host() + "/" + repository + ":v1"};
        e.data_volume = "/data";
        e.agent_volume = "/agent";
        e.hardened = true;
        e.env_revision = "7";
        images_.push_back(e.workload->oci_reference);
        return e;
    }

    // `e` without its data and agent volumes.
    static RuntimeContractEntry volumeless(RuntimeContractEntry e) {
        e.data_volume.reset();
        e.agent_volume.reset();
        return e;
    }

    // A service Instance from `registry`'s "torvex/svc", with its agent volume
    // and no data volume.
    RuntimeContractEntry service(const torvex_test::FakeRegistry& registry) {
        auto e = desk(registry, "torvex/svc");
        e.kind = InstanceKind::service;
        e.data_volume.reset();
        return e;
    }

    // The platform calls of one Instance, against the fake platform, which
    // issues `token` for the registry and gives the create-time exchange.
    std::shared_ptr<WorkloadPlatformClient> platform_for(
        const RuntimeContractEntry& entry, const torvex_test::FakeRegistry& registry, const std::string& token,
        std::string platform_env = R"({"TORVEX_AGENT_ROLE":"desk"})") {
        const std::string base = "/api/compute/instances/" + entry.instance_id;
        platform_.server().route("POST", base + "/registry-pull-token",
                                 tf::Reply::json(200, R"({"registry":")" + registry.host() +
                                                          R"(","repository":"torvex/desk","token":")" + token +
                                                          R"(","expiresAtUnixMs":1})"));
        platform_.server().route(
            "POST", base + "/bootstrap-grants",
            tf::Reply::json(200, R"({"grantToken":"grant-)" + suffix_ + R"(","platformEnv":)" + platform_env +
                                     R"(,"launchEnv":{"LAUNCH":"1"},"secretEnv":{"SECRET_X":"s3cr3t"}})"));
        torvex_client_core::HttpClientSettings settings;
        settings.ca_file = platform_.ca().ca_file();
        auto client = torvex_client_core::PlatformClient::create(platform_.origin(), runtime_.executor(), settings);
        EXPECT_TRUE(client) << client.error().to_string();
        return std::make_shared<PlatformWorkloadCalls>(*client, tb::Secret<std::string>("session-token"), entry,
                                                       registry.host());
    }

    ExecResult<void> ensure(const std::shared_ptr<EnsureTestExecutor>& ex, const RuntimeContractEntry& entry,
                            std::shared_ptr<WorkloadPlatformClient> platform, Obs observation) {
        return run(ex->ensure_instance(entry, std::move(platform), std::move(observation)));
    }

    std::optional<te::ContainerInspect> inspect(const std::string& name) {
        auto r = run(client_->inspect_container(name));
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // The log's first "created workload container" record.
    std::string created_line() const {
        const auto at = log_->find("created workload container");
        if (at == std::string::npos) return {};
        return log_->substr(at, log_->find('\n', at) - at);
    }

    torvex_testenv::TempDir dir_{"ensure"};
    tf::FakePlatform platform_;
    provenance::ProvenanceKey key_;
    PortPool pool_;
};

// The tests that start containers with published ports, or wait out the
// pull retries: the engine's start of a desk with its 16 UDP ports takes
// seconds here.
class LiveSlowEnsure : public LiveEnsure {};

TEST_F(LiveSlowEnsure, ADeskIsCreatedHardenedLabelledWithVolumesAndASliceAndStarted) {
    const std::string token = "pull-" + suffix_;
    torvex_test::FakeRegistry registry("torvex/desk", "v1", token, sleeper());
    auto ex = executor();
    auto entry = desk(registry);
    const std::string name = *instance_container_name(entry.instance_id);

    auto made = ensure(ex, entry, platform_for(entry, registry, token), Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(ex->progress_entries(), 0u) << "the start-progress entry outlived the call";

    auto c = inspect(name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state.status, "running");
    auto image = run(client_->inspect_image(entry.workload->oci_reference));
    ASSERT_TRUE(image);
    EXPECT_EQ(c->image, image->id);

    // Labels: ownership, provenance over the name, image and pulled digest.
    EXPECT_EQ(label(*c, kLabelManaged), "true");
    EXPECT_EQ(label(*c, kLabelInstanceId), entry.instance_id);
    EXPECT_EQ(label(*c, kLabelComputeId), compute_id());
    EXPECT_EQ(label(*c, kLabelKind), "desk");
    EXPECT_EQ(label(*c, kLabelSlug), *entry.slug);
    EXPECT_EQ(label(*c, kLabelEnvRevision), "7");
    EXPECT_EQ(label(*c, "torvex.test"), suffix_);
    EXPECT_EQ(label(*c, kLabelExpectedImage), image->id);
    EXPECT_EQ(label(*c, kLabelPulledDigest), registry.manifest_digest());
    EXPECT_EQ(label(*c, kLabelProvenance), *provenance::provenance_label(key_, name, image->id, registry.manifest_digest()));
    EXPECT_EQ(label(*c, kLabelDiskPolicy), "none");
    EXPECT_EQ(provenance::judge_provenance(key_, *c).index(), 0u) << "its own provenance does not verify";

    // Hardened: raw sockets dropped, no new privileges, no forwarding; and
    // without disk limits no derived seccomp profile.
    ASSERT_TRUE(c->host_config.cap_drop);
    EXPECT_NE(std::find(c->host_config.cap_drop->begin(), c->host_config.cap_drop->end(), "NET_RAW"),
              c->host_config.cap_drop->end());
    ASSERT_TRUE(c->host_config.security_opt);
    EXPECT_EQ(*c->host_config.security_opt, std::vector<std::string>{"no-new-privileges:true"});

    // The first slice of the pool, 16 UDP ports on 0.0.0.0, named in the environment.
    ASSERT_TRUE(c->host_config.port_bindings);
    EXPECT_EQ(c->host_config.port_bindings->size(), 16u);
    for (std::uint16_t p = pool_.first; p < pool_.first + 16; ++p) {
        auto it = c->host_config.port_bindings->find(std::to_string(p) + "/udp");
        ASSERT_NE(it, c->host_config.port_bindings->end()) << p;
        ASSERT_EQ(it->second.size(), 1u);
        EXPECT_EQ(it->second[0].host_ip, "0.0.0.0");
        EXPECT_EQ(it->second[0].host_port, std::to_string(p));
    }
    EXPECT_EQ(env_of(*c, "UDP_PORT_MIN"), std::to_string(pool_.first));
    EXPECT_EQ(env_of(*c, "UDP_PORT_MAX"), std::to_string(pool_.first + 15));
    EXPECT_EQ(env_of(*c, "NAT_1TO1_IPS"), "192.0.2.10");
    EXPECT_EQ(env_of(*c, "ENABLE_NAT_1TO1"), "1");
    EXPECT_EQ(env_of(*c, "ICE_CANDIDATE_TYPE"), "srflx");
    EXPECT_EQ(env_of(*c, "NVIDIA_VISIBLE_DEVICES"), "void");
    EXPECT_EQ(env_of(*c, "OWNER_SETTING"), "1");
    EXPECT_EQ(env_of(*c, "TORVEX_AGENT_ROLE"), "desk");
    EXPECT_EQ(env_of(*c, "LAUNCH"), "1");
    EXPECT_EQ(env_of(*c, "SECRET_X"), "s3cr3t");

    // Its volumes, labelled as this Compute's, and its network with the slug.
    const std::string data = "torvex-data-" + compute_id() + "-" + *entry.slug;
    const std::string agent = "torvex-agent-" + entry.instance_id;
    std::map<std::string, std::string> mounted;
    for (const auto& m : c->mounts) mounted[m.destination] = m.name;
    EXPECT_EQ(mounted["/data"], data);
    EXPECT_EQ(mounted["/agent"], agent);
    auto agent_volume = run(client_->inspect_volume(agent));
    ASSERT_TRUE(agent_volume);
    EXPECT_TRUE(is_instances_object(compute_id(), agent_volume->labels, entry.instance_id));
    auto net = c->networks.find("torvex-ws-ws-" + suffix_);
    ASSERT_NE(net, c->networks.end());
    EXPECT_NE(std::find(net->second.aliases.begin(), net->second.aliases.end(), *entry.slug), net->second.aliases.end());

    // The token went to the registry and nowhere else.
    bool presented = false;
    for (const auto& r : registry.requests()) presented = presented || r.header("Authorization") == "Bearer " + token;
    EXPECT_TRUE(presented);
    EXPECT_EQ(log_->find(token), std::string::npos) << *log_;
    EXPECT_NE(log_->find("created workload container"), std::string::npos) << *log_;
    EXPECT_NE(created_line().find(" advertised=192.0.2.10"), std::string::npos) << *log_;

    // The next pass finds it running with the current identity: left alone.
    const std::string identity = format_workload_identity(entry, entry.workload->oci_reference);
    auto again = ensure(ex, entry, nullptr, Obs{Obs::Running{identity}});
    ASSERT_TRUE(again) << again.error();
    auto still = inspect(name);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->id, c->id);
    EXPECT_EQ(still->state.status, "running");

    // Stopped with the current identity: started again, not replaced.
    ASSERT_TRUE(run(client_->kill_container(name)));
    auto started = ensure(ex, entry, nullptr, Obs{Obs::Stopped{{}, identity, false}});
    ASSERT_TRUE(started) << started.error();
    still = inspect(name);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->id, c->id);
    EXPECT_EQ(still->state.status, "running");

    // Drifted: replaced by a new container that keeps the volumes and the slice.
    auto rebuilt = ensure(ex, entry, platform_for(entry, registry, token),
                          Obs{Obs::Stopped{{HardwareDrift::Recreate{"the GPU went away"}}, identity, false}});
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    auto fresh = inspect(name);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, c->id);
    EXPECT_EQ(fresh->state.status, "running");
    EXPECT_EQ(env_of(*fresh, "UDP_PORT_MIN"), std::to_string(pool_.first));
    mounted.clear();
    for (const auto& m : fresh->mounts) mounted[m.destination] = m.name;
    EXPECT_EQ(mounted["/data"], data);
    EXPECT_NE(log_->find("rebuilding the container of instance " + entry.instance_id + ": the GPU went away"),
              std::string::npos)
        << *log_;
}

TEST_F(LiveSlowEnsure, AServiceGetsItsPublishedPortsAndNoSlice) {
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt, sleeper());
    auto ex = executor();
    auto entry = volumeless(service(registry));
    entry.host_ports = {{static_cast<std::uint16_t>(pool_.first + 40), PortProtocol::tcp}};
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error();
    auto c = inspect(*instance_container_name(entry.instance_id));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state.status, "running");
    EXPECT_EQ(label(*c, kLabelKind), "service");
    ASSERT_TRUE(c->host_config.port_bindings);
    EXPECT_EQ(c->host_config.port_bindings->size(), 1u);
    EXPECT_TRUE(c->host_config.port_bindings->contains(std::to_string(pool_.first + 40) + "/tcp"));
    for (const char* name : {"UDP_PORT_MIN", "UDP_PORT_MAX", "NAT_1TO1_IPS", "ENABLE_NAT_1TO1", "ICE_CANDIDATE_TYPE"})
        EXPECT_EQ(env_of(*c, name), std::nullopt) << name;
    // Unpinned from a registry that names its digest: the digest is kept.
    EXPECT_EQ(label(*c, kLabelPulledDigest), registry.manifest_digest());

    // Its slug is now held on the workspace network: another Instance's
    // container with the same alias waits, and nothing is made for it.
    auto second = volumeless(service(registry));
    auto held = ensure(ex, second, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "slug " + *entry.slug + " is held on torvex-ws-ws-" + suffix_ +
                                        " by the running container of instance " + entry.instance_id +
                                        ", which only its own Compute may remove; waiting for that");
    EXPECT_EQ(held.error().reason, ErrorReason::slug_held);
    EXPECT_FALSE(inspect(*instance_container_name(second.instance_id)));
}

TEST_F(LiveSlowEnsure, WithoutAnAdvertisedAddressTheCreateLogNamesNone) {
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt, sleeper());
    auto ex = executor(nullptr, nullptr, std::nullopt);
    auto entry = volumeless(service(registry));
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error();
    const auto line = created_line();
    ASSERT_NE(line.find("instance=" + entry.instance_id), std::string::npos) << *log_;
    EXPECT_NE(line.find(" kind=service"), std::string::npos) << line;
    EXPECT_EQ(line.find("advertised"), std::string::npos) << line;
}

TEST_F(LiveSlowEnsure, ADeskWhosePortIsHeldMovesToTheNextSlice) {
    torvex_test::FakeRegistry registry("torvex/desk", "v1", std::nullopt, sleeper());
    // Another program on this host holds the slice's fourth port.
    const std::uint16_t taken = pool_.first + 3;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(taken);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "port " << taken << " is in use here";
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    auto ex = executor();
    auto entry = volumeless(desk(registry));
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error();
    auto c = inspect(*instance_container_name(entry.instance_id));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state.status, "running");
    EXPECT_EQ(env_of(*c, "UDP_PORT_MIN"), std::to_string(pool_.first + 16));
    EXPECT_EQ(env_of(*c, "UDP_PORT_MAX"), std::to_string(pool_.first + 31));
    EXPECT_NE(log_->find("a port of the slice is held on this host; trying the next slice"), std::string::npos);
    EXPECT_NE(log_->find("udp_ports=" + std::to_string(pool_.first) + "-" + std::to_string(pool_.first + 15)),
              std::string::npos)
        << *log_;

    // A pool of that one slice has nowhere to go: the port is named, the
    // container stays for the next pass.
    pool_ = PortPool{pool_.first, static_cast<std::uint16_t>(pool_.first + 15)};
    auto narrow = executor();
    auto other = volumeless(desk(registry));
    other.slug = "o" + suffix_;
    auto refused = ensure(narrow, other, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, ErrorReason::start_failed);
    EXPECT_TRUE(refused.error().message.starts_with(
        "UDP port " + std::to_string(taken) + " is held by another program on this host, and no other slice of the pool " +
        std::to_string(pool_.first) + "-" + std::to_string(pool_.last) + " is free: free the port, or set "
        "--container-port-pool (TORVEX_COMPUTE_CONTAINER_PORT_POOL) to a range nothing else holds ("))
        << refused.error();
    auto stays = inspect(*instance_container_name(other.instance_id));
    ASSERT_TRUE(stays);
    EXPECT_EQ(stays->state.status, "created");
}

TEST_F(LiveEnsure, TheLayerProbeRunsOncePerEngineAndLeavesNothing) {
    auto ex = executor(nullptr, std::make_shared<const disk::SamplerContext>());
    disk::DiskBudget budget;
    budget.volume = disk::BudgetLimit::unlimited();
    budget.layer = disk::BudgetLimit::limit(10 * disk::kGiB);
    const auto first = run(ex->decide_layer_limit(budget, "local/busybox:latest"));
    const auto second = run(ex->decide_layer_limit(budget, "local/busybox:latest"));
    // This engine's overlay2 on ext4 takes no size limit: learned once, then
    // answered from the cache.
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    std::size_t probes = 0;
    const std::string line = "disk limits: the engine takes no writable-layer limit; layers are counted only";
    for (std::size_t at = 0; (at = log_->find(line, at)) != std::string::npos; ++at) ++probes;
    EXPECT_EQ(probes, 1u) << *log_;
    te::ContainerListOptions all;
    all.all = true;
    all.filters["label"] = {"torvex.probe=true", compute_filter(compute_id())};
    auto left = run(client_->list_containers(all));
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());

    // Without a layer limit in the budget nothing is probed at all.
    budget.layer = disk::BudgetLimit::unlimited();
    EXPECT_EQ(run(ex->decide_layer_limit(budget, "local/busybox:latest")), std::nullopt);
}

TEST_F(LiveEnsure, APlatformVariableOutsideItsNamespaceRefusesTheSpawn) {
    torvex_test::FakeRegistry registry("torvex/desk", "v1", std::nullopt, sleeper());
    auto ex = executor();
    auto entry = volumeless(desk(registry));
    // The bare prefix is the platform's; a lower-case one or another name is not.
    auto platform = platform_for(entry, registry, "unused",
                                 R"({"TORVEX_AGENT_":"ok","torvex_agent_x":"1","PATH":"/evil","TORVEX_AGENT":"2"})");
    auto refused = ensure(ex, entry, platform, Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the platform sent PATH, TORVEX_AGENT, torvex_agent_x, outside its own TORVEX_AGENT_* namespace; "
              "refusing the spawn rather than letting it overwrite a value this machine owns");
    EXPECT_EQ(refused.error().reason, std::nullopt);
    EXPECT_FALSE(inspect(*instance_container_name(entry.instance_id)));
}

TEST_F(LiveEnsure, AHeldOrForeignContainerIsRefusedAndLeftAlone) {
    torvex_test::FakeRegistry registry("torvex/desk", "v1", std::nullopt, sleeper());
    auto ex = executor();
    auto entry = volumeless(desk(registry));
    const std::string name = *instance_container_name(entry.instance_id);
    const std::string identity = format_workload_identity(entry, entry.workload->oci_reference);

    // A container at the Instance's name with this Compute's labels but no
    // provenance of its key: whatever reconcile said of it, it is not replaced.
    te::ContainerCreate create;
    create.config.image = "local/busybox:latest";
    create.config.cmd = std::vector<std::string>{"sleep", "3600"};
    create.config.labels = Labels{{std::string(kLabelManaged), "true"},
                                  {std::string(kLabelComputeId), compute_id()},
                                  {std::string(kLabelInstanceId), entry.instance_id}};
    auto foreign = run(client_->create_container(create, name));
    ASSERT_TRUE(foreign) << foreign.error();
    containers_.push_back(foreign->id);

    const std::string held =
        "the container of instance " + entry.instance_id +
        " is held: it is not what this Compute created it as (see the daemon log), so it is neither started nor "
        "removed until a person looks";
    for (const Obs& o : {Obs{Obs::Running{identity + " provenance=held"}},
                         Obs{Obs::Stopped{{HardwareDrift::Recreate{"drift"}}, identity, false}},
                         Obs{Obs::Stopped{{}, std::string("old:1"), false}}, Obs{Obs::Running{std::nullopt}}}) {
        auto refused = ensure(ex, entry, nullptr, o);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, held);
        auto still = inspect(name);
        ASSERT_TRUE(still);
        EXPECT_EQ(still->id, foreign->id);
        EXPECT_EQ(still->state.status, "created") << "the held container was started";
    }

    // An agent volume of another Instance at this one's name refuses the create.
    auto other = desk(registry);
    other.data_volume.reset();
    const std::string agent = "torvex-agent-" + other.instance_id;
    te::VolumeCreate vc;
    vc.name = agent;
    vc.labels = Labels{{std::string(kLabelManaged), "true"},
                       {std::string(kLabelComputeId), compute_id()},
                       {std::string(kLabelInstanceId), entry.instance_id}};
    ASSERT_TRUE(run(client_->create_volume(vc)));
    volumes_.push_back(agent);
    auto refused = ensure(ex, other, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "volume " + agent + " exists on this host and is not this Instance's agent volume; remove or rename it");
    EXPECT_EQ(refused.error().reason, ErrorReason::create_refused);

    // A data volume that is not this system's refuses it too; one marked
    // managed is used whatever the mark says.
    auto third = desk(registry);
    third.agent_volume.reset();
    third.slug = "d" + suffix_;
    const std::string data = "torvex-data-" + compute_id() + "-" + *third.slug;
    vc.name = data;
    vc.labels = Labels{{"torvex.test", suffix_}};
    ASSERT_TRUE(run(client_->create_volume(vc)));
    volumes_.push_back(data);
    refused = ensure(ex, third, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "volume " + data + " exists on this host and was not created by torvex; remove or rename it");
    EXPECT_EQ(refused.error().reason, ErrorReason::create_refused);
    EXPECT_FALSE(inspect(*instance_container_name(third.instance_id)));
}

TEST_F(LiveEnsure, APausedDiskRefusesTheCreate) {
    torvex_test::FakeRegistry registry("torvex/desk", "v1", std::nullopt, sleeper());
    auto guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    auto snapshot = std::make_shared<disk::DiskSnapshot>();
    disk::FsReading full;
    full.measured = true;
    full.total = 100 * disk::kGiB;
    full.free = 0;
    full.total_inodes = 1000;
    full.free_inodes = 1000;
    full.fs_id = 1;
    full.items = {disk::DiskItem::volumes};
    snapshot->readings.push_back(full);
    snapshot->taken_at = disk::Clock::now();
    guard->publish(snapshot);
    auto ex = executor(guard);
    auto entry = desk(registry);

    // The first create of the generation waits (at most 2 s) for a fresh
    // measurement nobody sends; the next reads the paused map at once.
    for (int pass = 0; pass < 2; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        auto refused = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "The machine this Instance runs on is low on disk space; it starts once space is freed");
        EXPECT_EQ(refused.error().reason, ErrorReason::disk_low);
        if (pass == 0) {
            EXPECT_GE(took, 1900ms);
        } else {
            EXPECT_LT(took, 1s);
        }
    }
    EXPECT_FALSE(inspect(*instance_container_name(entry.instance_id)));
    auto volume = run(client_->inspect_volume("torvex-agent-" + entry.instance_id));
    EXPECT_TRUE(!volume && volume.error().not_found()) << "a volume was made for a refused create";
}

TEST_F(LiveEnsure, PullFailuresCarryTheirReasonAndNeverTheToken) {
    const std::string token = "secret-" + suffix_;
    torvex_test::FakeRegistry registry("torvex/desk", "v1", "the-right-one", sleeper());
    registry.echo_credentials_in_refusals();
    auto ex = executor();
    auto entry = volumeless(desk(registry));

    auto refused = ensure(ex, entry, platform_for(entry, registry, token), Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("pull " + entry.workload->oci_reference + " failed: "))
        << refused.error();
    EXPECT_EQ(refused.error().reason, ErrorReason::unauthorized);
    EXPECT_EQ(refused.error().message.find(token), std::string::npos) << refused.error();
    EXPECT_EQ(log_->find(token), std::string::npos) << *log_;
    EXPECT_EQ(ex->progress_entries(), 0u);

    auto missing = volumeless(desk(registry, "torvex/none"));
    torvex_test::FakeRegistry open("torvex/desk", "v1", std::nullopt, sleeper());
    missing.workload->oci_reference = open.host() + "/torvex/none:v1";
    auto none = ensure(ex, missing, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().reason, ErrorReason::not_found) << none.error();

    // Pinned to a digest the registry does not have: pulled (not found
    // locally) and refused by the registry.
    auto pinned = volumeless(desk(open));
    pinned.workload->digest = "sha256:" + std::string(64, '0');
    auto unpinnable = ensure(ex, pinned, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(unpinnable);
    EXPECT_EQ(unpinnable.error().reason, ErrorReason::not_found) << unpinnable.error();
    EXPECT_TRUE(unpinnable.error().message.starts_with("pull " + pinned.workload->oci_reference + "@sha256:"));
}

TEST_F(LiveSlowEnsure, AnUnreachableRegistryIsTriedThreeTimes) {
    auto ex = executor();
    RuntimeContractEntry entry{.instance_id = tb::Uuid::new_v4()->to_string()};
    entry.kind = InstanceKind::service;
    // Nothing listens on port 1 of loopback.
    entry.workload = WorkloadSpawn{"127.0.0.1:1/torvex/desk:v1"};
    const auto t0 = std::chrono::steady_clock::now();
    auto refused = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, ErrorReason::registry_unreachable) << refused.error();
    EXPECT_GE(took, 7s);
    std::size_t retries = 0;
    for (std::size_t at = 0; (at = log_->find("pull failed on the network; retrying", at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(retries, 2u) << *log_;
}

TEST_F(LiveEnsure, StoppingIsRepeatableAndAnUnknownInstanceIsNoFailure) {
    auto ex = executor();
    const std::string instance = tb::Uuid::new_v4()->to_string();
    const std::string name = *instance_container_name(instance);
    te::ContainerCreate create;
    create.config.image = "local/busybox:latest";
    create.config.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 3600 & wait $!; done"};
    create.config.labels = Labels{{"torvex.test", suffix_}};
    ASSERT_TRUE(run(client_->create_container(create, name)));
    ASSERT_TRUE(run(client_->start_container(name)));

    auto stopped = run(ex->stop_container(instance));
    ASSERT_TRUE(stopped) << stopped.error();
    auto c = inspect(name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state.status, "exited");
    // Not running (304) and not there (404) are both done.
    EXPECT_TRUE(run(ex->stop_container(instance)));
    EXPECT_TRUE(run(ex->stop_container(tb::Uuid::new_v4()->to_string())));
    // An id that names no engine object never reaches the engine.
    auto bad = run(ex->stop_container("../containers/x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the Instance id names no engine object");
}

TEST_F(LiveEnsure, IdsAndSlugsThatNameNoEngineObjectAreRefused) {
    torvex_test::FakeRegistry registry("torvex/desk", "v1", std::nullopt, sleeper());
    auto ex = executor();
    // The Instance id becomes container, volume and network names and so
    // engine request paths: one that would name another object is refused
    // before any request.
    for (std::string bad : {"../../volumes/x", "a/b", "x?force=1", ""}) {
        auto entry = desk(registry);
        entry.instance_id = bad;
        auto refused = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "the Instance id names no engine object") << bad;
    }
    // So is a slug that would make the data volume's name another's.
    auto entry = desk(registry);
    entry.agent_volume.reset();
    entry.slug = "x/../../containers/y";
    auto refused = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the entry's slug names no engine object");
    EXPECT_EQ(refused.error().reason, ErrorReason::create_refused);
    EXPECT_FALSE(inspect(*instance_container_name(entry.instance_id)));
}

// A filesystem that enforces project limits, which this host's kernel cannot
// give: the backend answers as such a filesystem would and records the calls.
class EnforcingQuota final : public disk::QuotaBackend {
public:
    struct Calls {
        std::mutex mutex;
        std::vector<std::uint64_t> limits;
        std::size_t tags = 0;
    };
    explicit EnforcingQuota(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    std::unique_ptr<disk::QuotaHandle> open(disk::UniqueFd) override { return std::make_unique<Handle>(calls_); }

private:
    class Handle final : public disk::QuotaHandle {
    public:
        explicit Handle(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
        tb::Result<bool> enforces() override { return true; }
        tb::Result<disk::Claim> claim(std::uint32_t) override { return disk::Claim::Free; }
        tb::Status set_limit(std::uint32_t, std::uint64_t bytes) override {
            std::lock_guard lock(calls_->mutex);
            calls_->limits.push_back(bytes);
            return {};
        }
        tb::Status tag(int, std::uint32_t) override {
            std::lock_guard lock(calls_->mutex);
            ++calls_->tags;
            return {};
        }

    private:
        std::shared_ptr<Calls> calls_;
    };
    std::shared_ptr<Calls> calls_;
};

TEST_F(LiveSlowEnsure, AnEnforcedVolumeBudgetRunsTheWorkloadUnderTheDerivedProfile) {
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt, sleeper());
    // The sampler reads a real measurement of the engine's volumes
    // directory; the guard's floor is off, so it never pauses.
    auto info = run(client_->info());
    ASSERT_TRUE(info) << info.error();
    auto guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::off());
    const std::vector<std::pair<std::filesystem::path, disk::DiskItems>> wanted = {
        {std::filesystem::path(info->docker_root_dir) / "volumes",
         {disk::DiskItem::volumes, disk::DiskItem::writable_layers}}};
    auto roots = std::make_shared<disk::WatchedRoots>(disk::open_watched_roots(wanted));
    guard->publish(std::make_shared<disk::DiskSnapshot>(disk::measure(*roots, wanted)));
    auto calls = std::make_shared<EnforcingQuota::Calls>();
    auto sampler = std::make_shared<disk::SamplerContext>();
    sampler->floor_policy = disk::DiskFloor::off();
    sampler->readings = guard->readings();
    sampler->roots = roots;
    sampler->quota = std::make_shared<EnforcingQuota>(calls);
    auto ex = executor(guard, sampler);

    auto entry = service(registry);
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error() << "\n" << *log_;
    auto c = inspect(*instance_container_name(entry.instance_id));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state.status, "running");
    // This engine takes no writable-layer limit: the volumes alone are bounded.
    EXPECT_EQ(label(*c, kLabelDiskPolicy), "moby-v0.3.0+torvex-2");
    ASSERT_TRUE(c->host_config.security_opt);
    bool profiled = false;
    for (const auto& opt : *c->host_config.security_opt) profiled = profiled || opt.starts_with("seccomp=");
    EXPECT_TRUE(profiled);
    EXPECT_FALSE(c->host_config.storage_opt && c->host_config.storage_opt->contains("size"));
    // The new agent volume was put under the Instance's project and limited.
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->tags, 1u);
    EXPECT_FALSE(calls->limits.empty());
}


// The probe's "name errno" and "Key:\tvalue" lines.
std::map<std::string, std::string> probe_output_lines(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto sep = line.find_first_of(" \t:");
        if (sep == std::string::npos) continue;
        auto value = line.substr(sep + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        m[line.substr(0, sep)] = value;
    }
    return m;
}

std::string file_bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the create path does alike on Docker and on Podman, with images from
// a registry that asks for no token (Podman passes on none): these run in
// the Podman pass as well.
class LiveSlowEnsureOnEitherEngine : public LiveEnsure {
protected:
    bool on_either_engine() const override { return true; }

    // The measuring task as the executor's builder makes it, while the
    // platform asks for usage figures, and the figures it publishes.
    std::pair<std::shared_ptr<disk::DiskUsageState>, std::shared_ptr<DiskMonitor>> layer_monitor() {
        auto [tx, rx] = tb::rt::channel<std::monostate>(1);
        auto guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor(), std::move(tx));
        auto usage = std::make_shared<disk::DiskUsageState>();
        usage->arm(true);
        auto sampler = std::make_shared<disk::SamplerContext>();
        sampler->readings = guard->readings();
        sampler->roots = std::make_shared<disk::WatchedRoots>();
        auto monitor = std::make_shared<DiskMonitor>(DiskMonitor::Parts{
            .engine = client_,
            .compute_id = compute_id(),
            .guard = guard,
            .usage = usage,
            .sampler = sampler,
            .records_dir = std::nullopt,
            .requests = std::move(rx)});
        return {usage, monitor};
    }

    // An executor whose budget bounds the volumes: the sampler reads a real
    // measurement of the engine's storage, and the filesystem answers as one
    // that enforces project limits would. Its workloads get the derived
    // seccomp profile.
    std::shared_ptr<EnsureTestExecutor> enforcing_executor() {
        auto info = run(client_->info());
        EXPECT_TRUE(info) << info.error();
        if (!info) return nullptr;
        // Docker keeps volumes in a directory of their own; Podman makes its
        // only with the first volume.
        std::filesystem::path root = info->docker_root_dir;
        if (std::filesystem::is_directory(root / "volumes")) root /= "volumes";
        auto guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::off());
        const std::vector<std::pair<std::filesystem::path, disk::DiskItems>> wanted = {
            {root, {disk::DiskItem::volumes, disk::DiskItem::writable_layers}}};
        auto roots = std::make_shared<disk::WatchedRoots>(disk::open_watched_roots(wanted));
        guard->publish(std::make_shared<disk::DiskSnapshot>(disk::measure(*roots, wanted)));
        auto sampler = std::make_shared<disk::SamplerContext>();
        sampler->floor_policy = disk::DiskFloor::off();
        sampler->readings = guard->readings();
        sampler->roots = roots;
        sampler->quota = std::make_shared<EnforcingQuota>(std::make_shared<EnforcingQuota::Calls>());
        return executor(guard, sampler);
    }

    // One pass of the runtime synchronisation over a started entry: the
    // observation, and an ensure when the container is not what the entry
    // asks for.
    ExecResult<void> pass(const std::shared_ptr<EnsureTestExecutor>& ex, const RuntimeContractEntry& entry) {
        auto seen = run(ex->reconcile_containers(entry));
        if (!seen) return tb::unexpected(std::move(seen.error()));
        if (!ex->image_differs(*seen, entry)) return {};
        return ensure(ex, entry, nullptr, std::move(*seen));
    }
};

TEST_F(LiveSlowEnsureOnEitherEngine, AWorkloadWithEnforcedLimitsRunsUnderTheDerivedProfile) {
    const std::vector<std::string> requests{"401c5820", "40086602", "40046602", "401c5821", "40086603", "5401"};
    std::vector<std::string> cmd{"/probe"};
    cmd.insert(cmd.end(), requests.begin(), requests.end());
    torvex_test::FakeRegistry registry("torvex/probe", "v1", std::nullopt,
                                       torvex_test::FakeImageFile{"probe", file_bytes_of(torvex_test::paths::syscall_probe()), cmd});
    auto ex = enforcing_executor();
    ASSERT_TRUE(ex);
    auto entry = desk(registry, "torvex/probe");
    entry.kind = InstanceKind::service;
    entry.data_volume.reset();
    const std::string name = *instance_container_name(entry.instance_id);
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error() << "\n" << *log_;

    auto c = inspect(name);
    ASSERT_TRUE(c);
    EXPECT_EQ(label(*c, kLabelDiskPolicy), "moby-v0.3.0+torvex-2");
    std::vector<std::string> profiles;
    for (const auto& opt : c->host_config.security_opt.value_or(std::vector<std::string>{}))
        if (opt.starts_with("seccomp=")) profiles.push_back(opt);
    ASSERT_EQ(profiles.size(), 1u);
    if (podman_) {
        // By its file beside the state file, which only its owner may read.
        EXPECT_EQ(profiles[0], "seccomp=" + profile_file().string());
        struct stat st {};
        ASSERT_EQ(::stat(profile_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(file_bytes_of(profile_file()), seccomp::build_seccomp_profile());
    } else {
        EXPECT_TRUE(profiles[0].starts_with("seccomp={")) << profiles[0].substr(0, 80);
        EXPECT_FALSE(std::filesystem::exists(profile_file()));
    }

    // In force inside: the requests that would move files out of their
    // project, file_setattr and io_uring are refused; other requests pass.
    ASSERT_TRUE(run(client_->wait_container(name)));
    auto logs = run(client_->container_logs(name));
    ASSERT_TRUE(logs) << logs.error();
    auto out = probe_output_lines(logs->all());
    EXPECT_EQ(out["Seccomp"], "2") << logs->all();
    EXPECT_EQ(out["NoNewPrivs"], "1");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& errno_text = out["ioctl-" + requests[i]];
        ASSERT_FALSE(errno_text.empty()) << requests[i] << "\n" << logs->all();
        if (i < 3) EXPECT_EQ(errno_text, "1") << requests[i];
        else EXPECT_NE(errno_text, "1") << requests[i];
    }
    EXPECT_TRUE(out["file_setattr"] == "1" || out["file_setattr"] == "38") << out["file_setattr"];
    EXPECT_EQ(out["io_uring_setup"], "1");
}

TEST_F(LiveSlowEnsureOnEitherEngine, AHardenedContainerIsKeptFromPassToPass) {
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt, sleeper());
    auto ex = executor();
    auto entry = service(registry);
    // Joined to another Instance's network too: its summary names the hardening.
    entry.attach = {"other-" + suffix_};
    ASSERT_TRUE(hardening_expected(entry));
    const std::string name = *instance_container_name(entry.instance_id);

    auto first = pass(ex, entry);
    ASSERT_TRUE(first) << first.error() << "\n" << *log_;
    auto made = inspect(name);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->state.status, "running");

    // The next pass finds what the entry asks for, and leaves it.
    auto seen = run(ex->reconcile_containers(entry));
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_FALSE(ex->image_differs(*seen, entry));
    auto second = pass(ex, entry);
    ASSERT_TRUE(second) << second.error();
    auto kept = inspect(name);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, made->id);
    EXPECT_EQ(kept->state.status, "running");
    EXPECT_EQ(log_->find("rebuilding the container"), std::string::npos) << *log_;
}

TEST_F(LiveSlowEnsureOnEitherEngine, AHardenedContainerForwardsNoPackets) {
    // The hardening turns forwarding off inside the container, whatever the
    // host (whose engine forwards for its bridges) has: an engine that drops
    // the setting would let a workload route between the networks it joins.
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt,
                                       torvex_test::FakeImageFile{"busybox", busybox(),
                                                                  {"/busybox", "cat", "/proc/sys/net/ipv4/ip_forward"}});
    auto ex = executor();
    auto entry = service(registry);
    entry.attach = {"other-" + suffix_};
    ASSERT_TRUE(hardening_expected(entry));
    const std::string name = *instance_container_name(entry.instance_id);
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error() << "\n" << *log_;
    ASSERT_TRUE(run(client_->wait_container(name)));
    auto logs = run(client_->container_logs(name));
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(logs->all(), "0\n") << (podman_ ? "Podman" : "Docker");
}

TEST_F(LiveSlowEnsureOnEitherEngine, TheWritableLayerIsCountedByTheEngine) {
    // The layer's files lie in the engine's storage, which a desktop user
    // cannot read: its size comes from the engine's sized listing.
    constexpr std::uint64_t kWritten = 2 << 20;
    torvex_test::FakeRegistry registry(
        "torvex/svc", "v1", std::nullopt,
        torvex_test::FakeImageFile{"busybox", busybox(),
                                   {"/busybox", "sh", "-c",
                                    "/busybox dd if=/dev/zero of=/big bs=1024 count=2048 && exec /busybox sleep 3600"}});
    auto ex = executor();
    auto entry = service(registry);
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error() << "\n" << *log_;

    auto [usage, monitor] = layer_monitor();
    disk::UsageRecord layer;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(runtime_.block_on(monitor->measure_once()));
        layer = usage->with_figures([&](const disk::DiskUsageFigures& f) {
            auto it = f.layer_walks.find(entry.instance_id);
            return it == f.layer_walks.end() ? disk::UsageRecord{} : it->second;
        });
        if (layer.has_usage && layer.used_bytes >= kWritten) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(layer.has_usage);
    EXPECT_GE(layer.used_bytes, kWritten);
    EXPECT_LT(layer.used_bytes, 64 * kWritten) << "the layer, not the image";

    // The runtime report's layer block carries it.
    auto report = instance_disk_status(entry.instance_id, usage, disk::Clock::now());
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->layer);
    EXPECT_EQ(report->layer->used_bytes, layer.used_bytes);
    EXPECT_EQ(report->layer->basis, UsageBasis::walk);
    EXPECT_TRUE(report->layer->measured_at_unix_ms);
}

TEST_F(LiveSlowEnsureOnEitherEngine, TheWritableLayerIsCountedByTheEngineAlsoWhenEmpty) {
    // A workload that has written nothing: the engine's sized listing then
    // leaves its size out, which is a figure of 0, not an unknown one.
    torvex_test::FakeRegistry registry(
        "torvex/svc", "v1", std::nullopt,
        torvex_test::FakeImageFile{"busybox", busybox(), {"/busybox", "sleep", "3600"}});
    auto ex = executor();
    auto entry = service(registry);
    auto made = ensure(ex, entry, nullptr, Obs{Obs::Absent{}});
    ASSERT_TRUE(made) << made.error() << "\n" << *log_;

    auto [usage, monitor] = layer_monitor();
    ASSERT_TRUE(runtime_.block_on(monitor->measure_once()));
    const auto layer = usage->with_figures([&](const disk::DiskUsageFigures& f) {
        auto it = f.layer_walks.find(entry.instance_id);
        return it == f.layer_walks.end() ? std::optional<disk::UsageRecord>{} : std::optional(it->second);
    });
    ASSERT_TRUE(layer) << "no layer record";
    EXPECT_TRUE(layer->has_usage) << (podman_ ? "Podman" : "Docker");
    EXPECT_LT(layer->used_bytes, std::uint64_t{256} << 10) << "the layer, not the image";

    auto report = instance_disk_status(entry.instance_id, usage, disk::Clock::now());
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->layer);
    EXPECT_EQ(report->layer->used_bytes, layer->used_bytes);
    EXPECT_EQ(report->layer->basis, UsageBasis::walk);
}

}  // namespace
}  // namespace torvex_compute_core::docker
