#pragma once
// The pieces a workload container's create request is assembled from: what
// the host can lend and what one container is lent, the environment maps,
// the host configuration and the port bindings of published ports and of a
// desk's UDP port slice. Apart from the device detection (one engine call),
// everything here is a pure function of its arguments.
//
// Some variables belong to this machine, not to the workload's sources: the
// ones derived from the port pool and the advertised address (UDP_PORT_MIN,
// UDP_PORT_MAX, ENABLE_NAT_1TO1, NAT_1TO1_IPS, ICE_CANDIDATE_TYPE), and in a
// desk the runtime's own (RUNTIME_API_ORIGIN, U_CODE, RUNTIME_STATE_FILE,
// PLATFORM_JWKS_URL, RUNTIME_BOOTSTRAP_GRANT, TORVEX_RUNTIME_VERSION).
// Neither the owner's configured list nor the platform's create-time maps
// can set them: the builders leave such names out of what they take from
// those sources, so the values this machine inserts are the only ones.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/runtime_contract.hpp"
#include "torvex_compute_core/workload_platform.hpp"
#include "torvex_engine/client.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker {

// ---------------------------------------------------------------------------
// Devices

// What the owner lets the executor lend to desks (fixed when it is built).
enum class GpuOffer : std::uint8_t { Auto, None, Nvidia, Intel };
enum class KvmOffer : std::uint8_t { Auto, None };
struct HardwareOffer {
    GpuOffer gpu = GpuOffer::Auto;
    KvmOffer kvm = KvmOffer::Auto;
    std::optional<std::uint64_t> shm_size_bytes{};
    friend bool operator==(const HardwareOffer&, const HardwareOffer&) = default;
};

// What this host can lend.
struct LendableDevices {
    bool nvidia = false;       // /dev/nvidiactl and the engine's "nvidia" runtime
    bool render_node = false;  // a render node in /dev/dri
    bool kvm = false;          // /dev/kvm
    friend bool operator==(const LendableDevices&, const LendableDevices&) = default;
};

// What one container is lent. A service is lent nothing.
struct LentDevices {
    std::optional<std::uint64_t> shm_size_bytes{};
    bool nvidia = false;
    bool dri = false;
    bool kvm = false;
    friend bool operator==(const LentDevices&, const LentDevices&) = default;
};

// The host files the detection looks at; tests point them elsewhere.
struct DeviceNodes {
    std::filesystem::path nvidiactl = "/dev/nvidiactl";
    std::filesystem::path dri = "/dev/dri";
    std::filesystem::path kvm = "/dev/kvm";
};

// Whether the path (links followed) is a character device.
bool is_character_device(const std::filesystem::path& path);

// Whether the engine's registered runtimes include one named "nvidia".
bool has_nvidia_runtime(const torvex_engine::SystemInfo& info);

// Looks at the host's device nodes; asks the engine for its runtimes only
// when /dev/nvidiactl is a character device. An engine that does not answer
// means no NVIDIA GPU, with the warning "cannot read Docker runtimes; lending
// no NVIDIA GPU". Never fails.
boost::asio::awaitable<LendableDevices> detect_lendable_devices(std::shared_ptr<torvex_engine::Client> engine,
                                                                DeviceNodes nodes);

// The same on this host's own nodes. A plain function, not a defaulted
// argument of the coroutine: GCC 12 destroys a defaulted aggregate argument
// of an awaited coroutine call twice.
inline boost::asio::awaitable<LendableDevices> detect_lendable_devices(std::shared_ptr<torvex_engine::Client> engine) {
    DeviceNodes nodes;
    return detect_lendable_devices(std::move(engine), std::move(nodes));
}

// The lend decision: what a container of that kind gets of what the offer
// allows and the host has. An explicit GPU kind still lends only what exists.
LentDevices lend_devices(const HardwareOffer& offer, const LendableDevices& host, InstanceKind kind);

// ---------------------------------------------------------------------------
// Environment

// The owner's configured workload environment, in the order it was given.
using ConfiguredEnvironment = std::vector<std::pair<std::string, std::string>>;
using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kPlatformEnvPrefix = "TORVEX_AGENT_";
inline constexpr std::string_view kRuntimeStateFile = "/var/lib/torvex/runtime-identity.json";
inline constexpr std::string_view kJwksPath = "/api/signaling/platform-jwks";

// The owner's setting must not name a variable the daemon derives or the
// platform's per-spawn namespace; the refusal text names every derived name
// (or, when there is none, every name in the platform's namespace), in the
// order given, joined with ", ".
torvex_base::Result<void, std::string> check_configured_environment(const ConfiguredEnvironment& configured);

// Whether the name is one the daemon derives from the port pool and the
// advertised address.
bool is_derived_variable(std::string_view name);
// Whether the name lies in the platform's per-spawn namespace (begins with
// "TORVEX_AGENT_", the bare prefix included).
bool is_platform_env_name(std::string_view name);

// The configured environment (last repeat wins), then the exchange's
// launchEnv and secretEnv. Names that cannot be a variable's (empty, holding
// '=' or NUL) and derived names are taken from no source.
EnvMap base_environment(const ConfiguredEnvironment& configured, const std::optional<CreateExchange>& exchange);

// base_environment without the runtime's own names, then those names, then
// the grant and the exchange's platformEnv (only names in the platform's
// namespace: it may replace the workload's values, never the runtime's).
EnvMap desk_runtime_environment(std::string_view api_origin, const ConfiguredEnvironment& configured,
                                std::string_view instance_id, const std::optional<CreateExchange>& exchange);

// NVIDIA_DRIVER_CAPABILITIES=all when the NVIDIA GPU is lent; nothing else.
EnvironmentPairs nvidia_environment(bool nvidia_lent);

// The pairs inserted in list order, each replacing a value of its name.
EnvMap insert_environment_pairs(EnvMap env, const EnvironmentPairs& pairs);

// The request's Env: "name=value" in name order.
std::vector<std::string> environment_entries(const EnvMap& env);

// ---------------------------------------------------------------------------
// Host configuration

// ShmSize, the host-gateway extra host, the lent devices and the NVIDIA
// device request; every other field unset.
torvex_engine::HostConfig base_host_config(const LentDevices& lent);

// "/dev/dri" then "/dev/kvm", each at the same path inside with "rwm".
std::vector<torvex_engine::DeviceMapping> lent_device_mappings(bool dri, bool kvm);

// StorageOpt "size" = the limit in decimal bytes.
torvex_engine::HostConfig set_layer_size_option(torvex_engine::HostConfig host, std::uint64_t size_bytes);

// ---------------------------------------------------------------------------
// Ports

using PortBindingMap = std::map<std::string, std::vector<torvex_engine::PortBinding>>;

// "{port}/tcp" or "{port}/udp".
std::string port_key(const HostPort& port);

// Each published port bound on 0.0.0.0 at the same host port; a repeated
// key keeps one entry.
PortBindingMap published_port_bindings(const std::vector<HostPort>& ports);
// The same keys in entry order, repeats kept.
std::vector<std::string> exposed_port_keys(const std::vector<HostPort>& ports);

// "{port}/udp" bound on 0.0.0.0 at the same host port.
PortBindingMap bind_udp_port(PortBindingMap bindings, std::uint16_t port);

// Every port from `first` to `last`, both included (none when last < first),
// bound as bind_udp_port does, with the same keys for ExposedPorts in port
// order. Counted in 32 bits, so a slice that ends at 65535 ends.
struct UdpSliceBindings {
    PortBindingMap bindings;
    std::vector<std::string> exposed;
};
UdpSliceBindings udp_slice_bindings(std::uint16_t first, std::uint16_t last);

// "24000" or "24000-24015".
std::string port_range_text(std::uint16_t port);
std::string port_range_text(std::uint16_t first, std::uint16_t last);

}  // namespace torvex_compute_core::docker
