#pragma once
// Host-facing rules for workload containers: the hardening of a host
// configuration and its recognition on an existing container, the device
// lookups, the engine address and the probe that tells whether the engine's
// socket refuses this user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker::hardening {

inline constexpr std::string_view kNetRaw = "NET_RAW";
inline constexpr std::string_view kNoNewPrivileges = "no-new-privileges:true";
inline constexpr std::string_view kIpForward = "net.ipv4.ip_forward";
inline constexpr std::string_view kDefaultEngineAddress = "unix:///var/run/docker.sock";

// "NET_RAW" appended to CapDrop unless present exactly.
torvex_engine::HostConfig drop_net_raw(torvex_engine::HostConfig host);
// NET_RAW dropped, no-new-privileges on, IP forwarding off. Idempotent.
torvex_engine::HostConfig harden_host_config(torvex_engine::HostConfig host);
// Whether the list drops the raw-network capability, in any case, with or
// without the "CAP_" prefix.
bool drops_net_raw(const std::vector<std::string>& cap_drop);
// The engine behind the socket, where its requests or answers differ from
// Docker's.
enum class EngineKind { docker, podman };
// Podman when a component of the engine's version answer has a name that
// holds "podman" in any letter case; Docker otherwise.
EngineKind engine_kind(const torvex_engine::Version& version);

// Whether an inspected container carries the hardening (more spellings
// accepted than harden_host_config writes). Podman's inspections leave
// `Sysctls` out whatever the container runs with: from Podman, a missing
// map is not held against the container (one that is there is judged).
bool is_hardened(const torvex_engine::HostConfig& host, EngineKind engine = EngineKind::docker);

// Whether the directory holds a character device named "renderD*" (no links
// followed); find_render_node looks in /dev/dri.
bool find_render_node_in(const std::filesystem::path& dir);
bool find_render_node();

// The first mapping whose host path equals `path_on_host`.
std::optional<torvex_engine::DeviceMapping> find_device_entry(
    std::string_view path_on_host, const std::optional<std::vector<torvex_engine::DeviceMapping>>& devices);
bool requests_nvidia_gpu(const std::optional<std::vector<torvex_engine::DeviceRequest>>& requests);

// DOCKER_HOST when it is valid UTF-8 and begins "unix://", else the default.
std::string engine_address();
// True exactly when connecting to the engine's socket fails for lack of
// permission; every other outcome (no socket, nobody listening) is false.
bool probe_engine_socket();

}  // namespace torvex_compute_core::docker::hardening
