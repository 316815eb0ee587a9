#pragma once
// The seccomp profile of workloads whose disk limits are enforced: the
// engine's default profile, except that the ioctl requests and the system
// call that change a file's project id or inherit flag are refused, so a
// workload cannot move its files out of its Instance's quota project.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_compute_core::docker::seccomp {

// The engine's published default profile, byte for byte (embedded at build).
std::string_view base_profile();

inline constexpr std::string_view kProfileTag = "moby-v0.3.0+torvex-2";

// FS_IOC_FSSETXATTR, FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS.
inline constexpr std::uint32_t kExcludedRequests[] = {0x401c5820u, 0x40086602u, 0x40046602u};

// (mask, value) pairs whose masked-equal matches cover every 32-bit request
// whose top `depth` bits equal the prefix's, except the excluded ones.
void ioctl_mask_cover(std::span<const std::uint32_t> excluded, unsigned depth, std::uint32_t prefix,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& out);

// The derived profile as compact JSON with sorted keys; derived anew per call.
std::string build_seccomp_profile();

// The HostConfig security option that hands the derived profile to the engine.
std::string seccomp_security_option();

// Podman takes a profile only as a host file: the derived profile's file
// beside the compute state file ("{stem}.seccomp.json", the stem as for the
// volume records), the option that names it, and its writer, which replaces
// the file whole with the profile, readable by its owner alone (blocking).
std::filesystem::path profile_file_of_key(const std::filesystem::path& key_file);
std::string seccomp_file_security_option(const std::filesystem::path& profile_file);
torvex_base::Status write_profile_file(const std::filesystem::path& profile_file);
// The container's disk-policy label: the profile's tag, with the writable
// layer's byte limit when the layer is bounded too.
std::string disk_policy_label(std::optional<std::uint64_t> layer_limit);

}  // namespace torvex_compute_core::docker::seccomp
