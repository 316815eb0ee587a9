// The create requests the workload container builders make, sent to the real
// engine the CTest fixture started: the engine takes them and its inspection
// gives back what was asked for. The containers are created, never started,
// so no port is bound on the host.

#include <gtest/gtest.h>

#include <algorithm>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/hardening.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;

class LiveContainerSpec : public te::testing::LiveEngine {
protected:
    std::optional<te::ContainerInspect> create_and_inspect(te::ContainerCreate create, const std::string& base) {
        create.config.image = "local/busybox:latest";
        create.config.cmd = std::vector<std::string>{"true"};
        create.config.labels = labels_;
        auto created = ok(client_->create_container(std::move(create), name(base)));
        if (!created) return std::nullopt;
        remove_later_container(created->id);
        return ok(client_->inspect_container(created->id));
    }

    static bool holds(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
};

TEST_F(LiveContainerSpec, ADeskWithItsDevicesSizeCapabilityDropAndUdpSlice) {
    constexpr std::uint64_t kShm = 256ull << 20;
    // What this host has is what gets lent: the devices appear only where
    // the host has them.
    auto host_devices = run(detect_lendable_devices(client_));
    ASSERT_TRUE(host_devices);
    const HardwareOffer offer{GpuOffer::Auto, KvmOffer::Auto, kShm};
    const LentDevices lent = lend_devices(offer, *host_devices, InstanceKind::desk);

    CreateExchange exchange;
    exchange.launch_env = {{"LAUNCH", "1"}, {"UDP_PORT_MIN", "1"}};
    exchange.platform_env = {{"TORVEX_AGENT_ID", "agent-1"}};
    exchange.grant_token.emplace("grant-1");
    EnvMap env = desk_runtime_environment("https://api.example.test", {{"TZ", "UTC"}}, "inst-1", exchange);
    env = insert_environment_pairs(std::move(env), nvidia_environment(lent.nvidia));
    if (!lent.nvidia) env["NVIDIA_VISIBLE_DEVICES"] = "void";
    env["UDP_PORT_MIN"] = "46000";
    env["UDP_PORT_MAX"] = "46015";

    auto slice = udp_slice_bindings(46000, 46015);
    te::ContainerCreate create;
    create.config.env = environment_entries(env);
    create.config.exposed_ports = slice.exposed;
    create.host_config = hardening::drop_net_raw(base_host_config(lent));
    create.host_config.port_bindings = slice.bindings;
    auto inspected = create_and_inspect(std::move(create), "desk");
    ASSERT_TRUE(inspected);
    const auto& host = inspected->host_config;

    EXPECT_EQ(host.shm_size, static_cast<std::int64_t>(kShm));
    EXPECT_EQ(host.cap_drop, (std::vector<std::string>{"NET_RAW"}));
    EXPECT_EQ(host.extra_hosts, (std::vector<std::string>{"host.docker.internal:host-gateway"}));
    EXPECT_EQ(hardening::find_device_entry("/dev/dri", host.devices).has_value(), lent.dri);
    EXPECT_EQ(hardening::find_device_entry("/dev/kvm", host.devices).has_value(), lent.kvm);
    EXPECT_EQ(hardening::requests_nvidia_gpu(host.device_requests), lent.nvidia);
    if (auto kvm = hardening::find_device_entry("/dev/kvm", host.devices)) {
        EXPECT_EQ(kvm->path_in_container, "/dev/kvm");
        EXPECT_EQ(kvm->cgroup_permissions, "rwm");
    }

    ASSERT_TRUE(host.port_bindings);
    EXPECT_EQ(*host.port_bindings, slice.bindings);
    ASSERT_TRUE(inspected->config.exposed_ports);
    auto exposed = *inspected->config.exposed_ports;
    std::sort(exposed.begin(), exposed.end());
    EXPECT_EQ(exposed, slice.exposed);

    // The engine adds the image's variables; ours are all there, the fixed
    // ones with this machine's values.
    ASSERT_TRUE(inspected->config.env);
    for (const auto& entry : environment_entries(env)) EXPECT_TRUE(holds(*inspected->config.env, entry)) << entry;
    EXPECT_TRUE(holds(*inspected->config.env, "UDP_PORT_MIN=46000"));
    EXPECT_FALSE(holds(*inspected->config.env, "UDP_PORT_MIN=1"));
    EXPECT_TRUE(holds(*inspected->config.env, "RUNTIME_BOOTSTRAP_GRANT=grant-1"));
    EXPECT_TRUE(holds(*inspected->config.env, "TORVEX_AGENT_ID=agent-1"));
}

TEST_F(LiveContainerSpec, AServicePublishesItsPortsAndIsLentNothing) {
    const std::vector<HostPort> ports = {{46080, PortProtocol::tcp}, {46080, PortProtocol::udp}, {46081, PortProtocol::tcp},
                                         {46080, PortProtocol::tcp}};
    const LentDevices lent =
        lend_devices({GpuOffer::Auto, KvmOffer::Auto, 1ull << 30},
                     LendableDevices{.nvidia = true, .render_node = true, .kvm = true}, InstanceKind::service);
    te::ContainerCreate create;
    create.config.env = environment_entries(base_environment({{"A", "1"}}, std::nullopt));
    create.config.exposed_ports = exposed_port_keys(ports);
    create.host_config = base_host_config(lent);
    create.host_config.port_bindings = published_port_bindings(ports);
    auto inspected = create_and_inspect(std::move(create), "service");
    ASSERT_TRUE(inspected);
    const auto& host = inspected->host_config;
    const te::PortBinding any{"0.0.0.0", "46080"};
    ASSERT_TRUE(host.port_bindings);
    EXPECT_EQ(*host.port_bindings, (PortBindingMap{{"46080/tcp", {any}},
                                                   {"46080/udp", {any}},
                                                   {"46081/tcp", {{"0.0.0.0", "46081"}}}}));
    // No devices, no device request; the shared memory is the engine's default.
    EXPECT_FALSE(hardening::find_device_entry("/dev/dri", host.devices));
    EXPECT_FALSE(hardening::find_device_entry("/dev/kvm", host.devices));
    EXPECT_FALSE(hardening::requests_nvidia_gpu(host.device_requests));
    EXPECT_NE(host.shm_size, std::optional<std::int64_t>(1ll << 30));
}

// The writable-layer size option needs a storage driver that can bound a
// layer (overlay2 on xfs with project quotas, btrfs, zfs); on any other the
// engine refuses the create, which the create path's layer probe learns.
TEST_F(LiveContainerSpec, TheLayerSizeOptionReachesTheEngine) {
    te::ContainerCreate create;
    create.config.image = "local/busybox:latest";
    create.config.cmd = std::vector<std::string>{"true"};
    create.config.labels = labels_;
    create.host_config = set_layer_size_option(base_host_config({}), 1ull << 30);
    auto r = run(client_->create_container(create, name("layer")));
    ASSERT_TRUE(r);
    if (!*r) {
        const auto& e = r->error();
        // Only the driver's known refusal may pass; anything else fails.
        ASSERT_TRUE(e.code == te::EngineErrc::status && e.message.find("storage-opt") != std::string::npos) << e;
        auto info = ok(client_->info());
        GTEST_SKIP() << "the " << (info ? info->driver : std::string("?"))
                     << " driver under this data root bounds no writable layer: " << e.message;
    }
    remove_later_container((*r)->id);
    auto inspected = ok(client_->inspect_container((*r)->id));
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->host_config.storage_opt, (te::StringMap{{"size", "1073741824"}}));
}

}  // namespace
}  // namespace torvex_compute_core::docker
