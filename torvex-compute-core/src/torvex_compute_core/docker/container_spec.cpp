/*
 * Turns what the host has, what the owner allows and what a create exchange delivers into parts of
 * an engine create request. On the device path, detection finds what exists, `lend_devices`
 * narrows it by offer and instance kind, and `base_host_config` writes the result into engine
 * fields. On the environment path a later write to a name replaces the earlier one, so the order
 * of sources is the order of precedence. Filtering happens while the maps are built from their
 * sources; `insert_environment_pairs` filters nothing, which lets a caller add the derived values
 * afterwards. Port bindings and exposed ports share `port_key`, so their keys agree.
 */
#include "torvex_compute_core/docker/container_spec.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker {

namespace log = torvex_base::log;

namespace {

// Both the refusal in `check_configured_environment` and the filter in `base_environment` rest on
// this list. A newly derived variable must be added here, or a source could set it.
constexpr std::array<std::string_view, 5> kDerivedVariables = {"NAT_1TO1_IPS", "UDP_PORT_MIN", "UDP_PORT_MAX",
                                                               "ICE_CANDIDATE_TYPE", "ENABLE_NAT_1TO1"};

// The names a desk's runtime reads from this machine alone.
constexpr std::array<std::string_view, 6> kRuntimeVariables = {"RUNTIME_API_ORIGIN",      "U_CODE",
                                                               "RUNTIME_STATE_FILE",      "PLATFORM_JWKS_URL",
                                                               "RUNTIME_BOOTSTRAP_GRANT", "TORVEX_RUNTIME_VERSION"};

constexpr std::string_view kAnyAddress = "0.0.0.0";

// A name the Env entry "name=value" can carry unchanged: one holding '='
// would be read back as a shorter name (possibly a fixed one).
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The desk runtime's names pass this test: `U_CODE` from a source stays in `base_environment`, and
// only `desk_runtime_environment` removes it.
bool taken_from_sources(std::string_view name) { return usable_name(name) && !is_derived_variable(name); }

torvex_engine::PortBinding any_address(std::uint32_t port) {
    return torvex_engine::PortBinding{std::string(kAnyAddress), std::to_string(port)};
}

}  // namespace

// A failed stat for whatever reason, such as a missing node or a denied path, counts as no device.
bool is_character_device(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool has_nvidia_runtime(const torvex_engine::SystemInfo& info) {
    return std::any_of(info.runtimes.begin(), info.runtimes.end(),
                       [](const torvex_engine::Runtime& r) { return r.name == "nvidia"; });
}

// Both parameters are taken by value so that the coroutine frame owns them across the suspension;
// references could dangle by the time it resumes.
boost::asio::awaitable<LendableDevices> detect_lendable_devices(std::shared_ptr<torvex_engine::Client> engine,
                                                                DeviceNodes nodes) {
    LendableDevices found;
    if (is_character_device(nodes.nvidiactl)) {
        auto info = co_await engine->info();
        if (info) {
            found.nvidia = has_nvidia_runtime(*info);
        } else {
            // A failed query leaves `nvidia` false and detection goes on, so the render node and
            // KVM can still be lent.
            log::warn(kLogTarget, "cannot read Docker runtimes; lending no NVIDIA GPU",
                      {{"error", info.error().to_string()}});
        }
    }
    found.render_node = hardening::find_render_node_in(nodes.dri);
    found.kvm = is_character_device(nodes.kvm);
    co_return found;
}

// `Auto` doesn't choose between GPUs: a host with both an NVIDIA GPU and a render node lends both.
// `Nvidia` on a host with only a render node lends no GPU, with no fallback to the other kind.
LentDevices lend_devices(const HardwareOffer& offer, const LendableDevices& host, InstanceKind kind) {
    // The shared-memory size is withheld here too, so other kinds keep the engine's own default.
    if (kind != InstanceKind::desk) return {};
    LentDevices lent;
    lent.shm_size_bytes = offer.shm_size_bytes;
    lent.nvidia = (offer.gpu == GpuOffer::Auto || offer.gpu == GpuOffer::Nvidia) && host.nvidia;
    lent.dri = (offer.gpu == GpuOffer::Auto || offer.gpu == GpuOffer::Intel) && host.render_node;
    lent.kvm = offer.kvm == KvmOffer::Auto && host.kvm;
    return lent;
}

bool is_derived_variable(std::string_view name) {
    return std::find(kDerivedVariables.begin(), kDerivedVariables.end(), name) != kDerivedVariables.end();
}

bool is_platform_env_name(std::string_view name) { return name.starts_with(kPlatformEnvPrefix); }

// Desk runtime names such as `U_CODE` are not refused here; they are dropped later, when a desk's
// environment is built. An empty list passes.
torvex_base::Result<void, std::string> check_configured_environment(const ConfiguredEnvironment& configured) {
    std::string derived;
    for (const auto& [name, value] : configured) {
        if (!is_derived_variable(name)) continue;
        if (!derived.empty()) derived += ", ";
        derived += name;
    }
    if (!derived.empty())
        return torvex_base::unexpected(derived +
                                       " is reserved: the daemon derives it from the machine's advertised address "
                                       "and port pool, so it cannot be set as workload environment");
    std::string namespaced;
    for (const auto& [name, value] : configured) {
        if (!is_platform_env_name(name)) continue;
        if (!namespaced.empty()) namespaced += ", ";
        namespaced += name;
    }
    if (!namespaced.empty())
        return torvex_base::unexpected(namespaced + " is reserved: " + std::string(kPlatformEnvPrefix) +
                                       "* is the platform's namespace and is delivered per spawn, so it cannot be "
                                       "set as workload environment");
    return {};
}

EnvMap base_environment(const ConfiguredEnvironment& configured, const std::optional<CreateExchange>& exchange) {
    EnvMap env;
    for (const auto& [name, value] : configured)
        if (taken_from_sources(name)) env[name] = value;
    if (exchange) {
        for (const auto& [name, value] : exchange->launch_env)
            if (taken_from_sources(name)) env[name] = value;
        // Secrets come last, so with `FOO` in all three sources the secret value wins. From here
        // on the map holds them in plain text, as do the entries made from it, so keep both out of
        // logs.
        for (const auto& [name, value] : exchange->secret_env)
            if (taken_from_sources(name)) env[name] = value.expose();
    }
    return env;
}

EnvMap desk_runtime_environment(std::string_view api_origin, const ConfiguredEnvironment& configured,
                                std::string_view instance_id, const std::optional<CreateExchange>& exchange) {
    EnvMap env = base_environment(configured, exchange);
    // Whatever the sources said, these come from this machine or not at all
    // (no grant without an exchange, no runtime version unless the create
    // path sets one).
    for (auto name : kRuntimeVariables) env.erase(std::string(name));
    env["RUNTIME_API_ORIGIN"] = std::string(api_origin);
    env["U_CODE"] = std::string(instance_id);
    env["RUNTIME_STATE_FILE"] = std::string(kRuntimeStateFile);
    // The path begins with a slash, so the origin must come without a trailing one to avoid a
    // double slash.
    env["PLATFORM_JWKS_URL"] = std::string(api_origin) + std::string(kJwksPath);
    // Running after the runtime's values are set is harmless: none of those names, nor any derived
    // one, begins with the platform prefix, so this loop cannot replace them.
    if (exchange) {
        if (exchange->grant_token) env["RUNTIME_BOOTSTRAP_GRANT"] = exchange->grant_token->expose();
        for (const auto& [name, value] : exchange->platform_env)
            if (is_platform_env_name(name) && usable_name(name)) env[name] = value;
    }
    return env;
}

EnvironmentPairs nvidia_environment(bool nvidia_lent) {
    if (!nvidia_lent) return {};
    return {{"NVIDIA_DRIVER_CAPABILITIES", "all"}};
}

EnvMap insert_environment_pairs(EnvMap env, const EnvironmentPairs& pairs) {
    for (const auto& [name, value] : pairs) env[name] = value;
    return env;
}

// The name ends at the first "=", so a value may hold more of them: `A` with value `b=c` becomes
// `A=b=c` and still reads back as `A`.
std::vector<std::string> environment_entries(const EnvMap& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

torvex_engine::HostConfig base_host_config(const LentDevices& lent) {
    torvex_engine::HostConfig host;
    if (lent.shm_size_bytes) {
        // The engine takes a signed 64-bit size; a larger one saturates
        // instead of turning negative.
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        host.shm_size = static_cast<std::int64_t>(std::min(*lent.shm_size_bytes, kMax));
    }
    // The engine replaces `host-gateway` with the host's gateway address, which lets a workload
    // reach the host by this name on Linux too.
    host.extra_hosts = std::vector<std::string>{"host.docker.internal:host-gateway"};
    if (lent.dri || lent.kvm) host.devices = lent_device_mappings(lent.dri, lent.kvm);
    if (lent.nvidia) {
        torvex_engine::DeviceRequest request;
        request.driver = "nvidia";
        // To the engine, -1 means every GPU. In the capabilities, the outer list holds
        // alternatives and each inner list a set needed together.
        request.count = -1;
        request.capabilities = std::vector<std::vector<std::string>>{{"gpu"}};
        host.device_requests = std::vector<torvex_engine::DeviceRequest>{std::move(request)};
    }
    return host;
}

std::vector<torvex_engine::DeviceMapping> lent_device_mappings(bool dri, bool kvm) {
    std::vector<torvex_engine::DeviceMapping> out;
    // "rwm" grants read, write and mknod. `/dev/dri` is a directory, which the engine expands to
    // the device nodes inside it.
    auto map = [&](std::string path) { out.push_back({path, path, "rwm"}); };
    if (dri) map("/dev/dri");
    if (kvm) map("/dev/kvm");
    return out;
}

// Storage options already present are kept; only `size` is replaced. The engine refuses this
// option where its storage driver cannot enforce a size.
torvex_engine::HostConfig set_layer_size_option(torvex_engine::HostConfig host, std::uint64_t size_bytes) {
    auto& opts = host.storage_opt ? *host.storage_opt : host.storage_opt.emplace();
    opts["size"] = std::to_string(size_bytes);
    return host;
}

// The protocol is part of the key, so 53/tcp and 53/udp stay separate entries.
std::string port_key(const HostPort& port) {
    return std::to_string(port.port) + (port.protocol == PortProtocol::udp ? "/udp" : "/tcp");
}

PortBindingMap published_port_bindings(const std::vector<HostPort>& ports) {
    PortBindingMap out;
    for (const auto& p : ports) out[port_key(p)] = {any_address(p.port)};
    return out;
}

std::vector<std::string> exposed_port_keys(const std::vector<HostPort>& ports) {
    std::vector<std::string> out;
    out.reserve(ports.size());
    for (const auto& p : ports) out.push_back(port_key(p));
    return out;
}

PortBindingMap bind_udp_port(PortBindingMap bindings, std::uint16_t port) {
    bindings[port_key({port, PortProtocol::udp})] = {any_address(port)};
    return bindings;
}

UdpSliceBindings udp_slice_bindings(std::uint16_t first, std::uint16_t last) {
    UdpSliceBindings out;
    // This must come before the reserve: with first 10 and last 5, the unsigned 5 - 10 + 1 would
    // wrap to 4294967292. For 24000 to 24015 it gives 16.
    if (last < first) return out;
    out.exposed.reserve(std::uint32_t{last} - first + 1);
    for (std::uint32_t port = first; port <= last; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        // The map is moved in and back out, so adding a port doesn't copy the ones already bound.
        out.bindings = bind_udp_port(std::move(out.bindings), p);
        out.exposed.push_back(port_key({p, PortProtocol::udp}));
    }
    return out;
}

std::string port_range_text(std::uint16_t port) { return std::to_string(port); }

std::string port_range_text(std::uint16_t first, std::uint16_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace torvex_compute_core::docker
