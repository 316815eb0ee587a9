// The stopped desk's hardware drift decision, with the monotonic clock given
// by the test.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/desk_hardware.hpp"

namespace torvex_compute_core::docker {
namespace {

using namespace std::chrono_literals;
using Drift = HardwareDrift;
namespace ip = boost::asio::ip;

Drift recreate(std::string why) { return Drift{Drift::Recreate{std::move(why)}}; }
Drift waiting(std::string device) { return Drift{Drift::Waiting{std::move(device)}}; }

TEST(DeskHardware, TheFirstDriftThatAppliesDecides) {
    const LendableDevices all{true, true, true};
    const LendableDevices none{};
    const auto v4 = ip::make_address("192.0.2.10");
    struct Case {
        HardwareOffer offer;
        AdvertiseMode advertise;
        HeldHardware held;
        LendableDevices lendable;
        Drift expected;
    };
    const Case cases[] = {
        {{GpuOffer::Nvidia}, AdvertiseMode::Auto, {.dri = true}, none,
         recreate("--container-gpu nvidia withholds a device it holds")},
        {{GpuOffer::None, KvmOffer::None}, AdvertiseMode::Auto, {.nvidia = true, .kvm = true}, all,
         recreate("--container-gpu none withholds a device it holds")},
        {{GpuOffer::Intel}, AdvertiseMode::Auto, {.nvidia = true}, all,
         recreate("--container-gpu intel withholds a device it holds")},
        {{GpuOffer::Auto, KvmOffer::None}, AdvertiseMode::Auto, {.kvm = true}, all,
         recreate("--container-kvm none withholds a device it holds")},
        {{GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, AdvertiseMode::Auto, {}, all,
         recreate("--container-shm-size is 2147483648 bytes, it has the default")},
        {{GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, AdvertiseMode::Auto, {.shm_size_bytes = 67108864}, all,
         recreate("--container-shm-size is 2147483648 bytes, it has 67108864")},
        {{GpuOffer::Auto, KvmOffer::Auto, 4096u}, AdvertiseMode::Auto, {.shm_size_bytes = 4096}, all, Drift{}},
        {{}, AdvertiseMode::None, {.advertised = v4}, all,
         recreate("--container-advertise-ip none, it advertises an address")},
        {{}, AdvertiseMode::Address, {}, all, recreate("--container-advertise-ip 192.0.2.10, it advertises none")},
        {{}, AdvertiseMode::Address, {.advertised = ip::make_address("2001:db8::1")}, all,
         recreate("--container-advertise-ip 192.0.2.10, it advertises 2001:db8::1")},
        {{}, AdvertiseMode::Address, {.advertised = v4}, all, Drift{}},
        {{}, AdvertiseMode::Auto, {.advertised = v4}, all, Drift{}},
        {{GpuOffer::Nvidia}, AdvertiseMode::Auto, {}, all,
         recreate("--container-gpu nvidia grants a GPU it lacks and this host can lend")},
        {{GpuOffer::Intel}, AdvertiseMode::Auto, {}, all,
         recreate("--container-gpu intel grants a GPU it lacks and this host can lend")},
        {{GpuOffer::Nvidia}, AdvertiseMode::Auto, {}, none, Drift{}},
        // Auto never asks a desk to drop what it holds.
        {{}, AdvertiseMode::Auto, {.nvidia = true, .dri = true, .kvm = true}, all, Drift{}},
        {{}, AdvertiseMode::Auto, {.dri = true, .kvm = true}, {.kvm = false}, waiting("/dev/dri (no render node)")},
        {{}, AdvertiseMode::Auto, {.kvm = true}, {.nvidia = true, .render_node = true}, waiting("/dev/kvm")},
        {{}, AdvertiseMode::Auto, {.nvidia = true}, none, waiting("the NVIDIA runtime")},
    };
    for (const auto& c : cases) {
        runtime::MissingDeviceTable missing;
        const auto now = std::chrono::steady_clock::now();
        EXPECT_EQ(judge_desk_hardware(c.offer, c.advertise, v4, c.held, c.lendable, missing, "i", now), c.expected)
            << (std::holds_alternative<Drift::Recreate>(c.expected.value)
                    ? std::get<Drift::Recreate>(c.expected.value).reason
                    : "");
        EXPECT_EQ(missing.entries.size(), std::holds_alternative<Drift::Waiting>(c.expected.value) ? 1u : 0u);
    }
}

TEST(DeskHardware, AMissingDeviceGetsSixtySecondsFromItsFirstSighting) {
    runtime::MissingDeviceTable missing;
    const HeldHardware kvm_desk{.kvm = true};
    const LendableDevices lost{}, back{.kvm = true};
    const auto t0 = std::chrono::steady_clock::now();
    auto judge = [&](const LendableDevices& host, std::chrono::steady_clock::duration at) {
        return judge_desk_hardware({}, AdvertiseMode::Auto, std::nullopt, kvm_desk, host, missing, "i", t0 + at);
    };
    EXPECT_EQ(judge(lost, 0s), waiting("/dev/kvm"));
    EXPECT_EQ(judge(lost, 59s + 999ms), waiting("/dev/kvm"));
    // A reading before the first sighting counts as within the grace.
    EXPECT_EQ(judge(lost, -5s), waiting("/dev/kvm"));
    EXPECT_EQ(judge(lost, 60s), recreate("/dev/kvm has been missing on this host for 60s"));
    EXPECT_EQ(judge(lost, 75s + 500ms), recreate("/dev/kvm has been missing on this host for 75s"));
    ASSERT_EQ(missing.entries.count("i"), 1u);
    EXPECT_EQ(missing.entries.at("i"), t0);

    // Back before the grace ran out: the clock is dropped, a later loss starts anew.
    EXPECT_EQ(judge(back, 80s), Drift{});
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_EQ(judge(lost, 100s), waiting("/dev/kvm"));
    EXPECT_EQ(judge(lost, 159s), waiting("/dev/kvm"));
    EXPECT_EQ(judge(lost, 160s), recreate("/dev/kvm has been missing on this host for 60s"));
}

TEST(DeskHardware, HeldHardwareIsReadFromTheHostConfigurationAndEnvironment) {
    torvex_engine::HostConfig host;
    host.devices = std::vector<torvex_engine::DeviceMapping>{{"/dev/kvm", "/dev/kvm", "rwm"},
                                                             {"/dev/dri/renderD128", "/dev/dri/renderD128", "rwm"}};
    host.shm_size = 4096;
    auto held = held_hardware(host, {"A=1", "NAT_1TO1_IPS=2001:db8::2", "NAT_1TO1_IPS=192.0.2.1"});
    EXPECT_TRUE(held.kvm);
    EXPECT_FALSE(held.dri);  // only the directory itself counts
    EXPECT_FALSE(held.nvidia);
    EXPECT_EQ(held.shm_size_bytes, 4096);
    EXPECT_EQ(held.advertised, ip::make_address("2001:db8::2"));
    // Two addresses are none; without a host configuration nothing is held.
    auto none = held_hardware(std::nullopt, {"NAT_1TO1_IPS=192.0.2.1,192.0.2.2", "NAT_1TO1_IPS=192.0.2.3"});
    EXPECT_EQ(none.advertised, std::nullopt);
    EXPECT_FALSE(none.kvm);
    EXPECT_EQ(none.shm_size_bytes, std::nullopt);
    // With an address setting that container is replaced; with none it is not.
    runtime::MissingDeviceTable missing;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(judge_desk_hardware({}, AdvertiseMode::Address, ip::make_address("192.0.2.1"), none, {}, missing, "i", now),
              recreate("--container-advertise-ip 192.0.2.1, it advertises none"));
    EXPECT_EQ(judge_desk_hardware({}, AdvertiseMode::None, std::nullopt, none, {}, missing, "i", now), Drift{});
}

}  // namespace
}  // namespace torvex_compute_core::docker
