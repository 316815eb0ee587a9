#pragma once
// Whether a stopped desk must be replaced for the hardware and network
// settings it was created with: devices the owner now withholds or grants,
// the shared-memory size, the advertised address, and lent devices that have
// gone missing from the machine (given 60 s to come back first).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker {

// How workload containers advertise this machine: an address of the
// daemon's choosing (`Auto`, never compared), none, or the given address.
enum class AdvertiseMode : std::uint8_t { Auto, None, Address };

// What an existing container was created with.
struct HeldHardware {
    bool nvidia = false;
    bool dri = false;
    bool kvm = false;
    std::optional<std::int64_t> shm_size_bytes{};
    std::optional<boost::asio::ip::address> advertised{};
};

// Read from its host configuration (nothing without one) and environment
// (the first "NAT_1TO1_IPS=" entry, when it is one address).
HeldHardware held_hardware(const std::optional<torvex_engine::HostConfig>& host, const std::vector<std::string>& env);

// The drift decision. `missing` is the executor's table of when a held
// device was first found missing; `now` is the monotonic clock's reading.
HardwareDrift judge_desk_hardware(const HardwareOffer& offer, AdvertiseMode advertise,
                                  const std::optional<boost::asio::ip::address>& advertised_address,
                                  const HeldHardware& held, const LendableDevices& lendable,
                                  runtime::MissingDeviceTable& missing, std::string_view instance_id,
                                  std::chrono::steady_clock::time_point now);

}  // namespace torvex_compute_core::docker
