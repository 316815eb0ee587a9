#pragma once
// What the host is and what it may do: the inventory snapshot the daemon
// reports to the platform, how it is collected from the host, and the
// operations the epoch loop and the report use on it (sorting its lists,
// comparing two, copying one).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/local_policy.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kInventoryLogTarget = "torvex_compute_core::inventory";

// The host's name (gethostname), trimmed of white space; "unknown" when it
// cannot be read, is not UTF-8 or is empty once trimmed. Never fails.
std::string local_host_name();

// The rules of local_host_name applied to a name as the system hands it
// over (cut at the first NUL).
std::string host_name_from(std::string_view raw);

// The text without surrounding (Unicode) white space; "unknown" when there is
// none, it is not UTF-8, or nothing is left.
std::string host_text_or_unknown(const std::optional<std::string>& text);

struct OperatingSystemInfo {
    std::string family;
    std::string version;
    std::string kernel;
    friend bool operator==(const OperatingSystemInfo&, const OperatingSystemInfo&) = default;
};

struct CpuInfo {
    std::string vendor;
    std::string model;
    std::uint32_t physical_cores = 1;
    std::uint32_t logical_processors = 1;
    friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

struct StorageDevice {
    std::string device;
    std::string kind;
    std::uint64_t total_bytes = 0;
    bool removable = false;
    friend bool operator==(const StorageDevice&, const StorageDevice&) = default;
};

struct GpuDevice {
    std::string device;
    std::string vendor;
    std::string model;
    std::uint64_t memory_total_bytes = 0;
    friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

struct DisplayInfo {
    std::string device;
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t refresh_millihz = 0;
    bool primary = false;
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct HostInventory {
    std::string hostname;
    std::optional<OperatingSystemInfo> operating_system;
    std::string architecture;
    std::optional<CpuInfo> cpu;
    std::uint64_t memory_total_bytes = 0;
    // This collector leaves the three lists empty; they exist for the report.
    std::vector<StorageDevice> storage;
    std::vector<GpuDevice> gpus;
    std::vector<DisplayInfo> displays;
    friend bool operator==(const HostInventory&, const HostInventory&) = default;
};

// The local policy as the report carries it: 1 allowed, 2 blocked.
struct InventoryPolicy {
    std::int32_t host_access = 2;
    std::int32_t container_execution = 1;
    friend bool operator==(const InventoryPolicy&, const InventoryPolicy&) = default;
};
std::int32_t inventory_policy_number(local_policy::PolicyValue value);

struct InventorySnapshot {
    HostInventory host;
    std::vector<CapabilityEntry> capabilities;
    std::optional<InventoryPolicy> local_policy;
    friend bool operator==(const InventorySnapshot&, const InventorySnapshot&) = default;
};

// Sorts storage, gpus and displays by device and the capabilities by kind, in
// byte order, keeping the order of equal keys.
void sort_snapshot_lists(InventorySnapshot& snapshot);
// Every field equal: texts byte for byte, lists element by element in their
// order, optional blocks absent in both or present and equal.
bool snapshot_equal(const InventorySnapshot& a, const InventorySnapshot& b);
InventorySnapshot clone_snapshot(const InventorySnapshot& snapshot);

// Where the host facts are read from (a test points these at a tree of its own).
struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
    std::filesystem::path etc = "/etc";
};

// The memory limit of this process's control group in bytes: cgroup v1
// "memory.limit_in_bytes" under the memory hierarchy or cgroup v2
// "memory.max". "No limit" is none: v2's "max", v1's sentinel (the largest
// page-aligned signed 64-bit value the kernel writes for "unlimited"), and 0.
std::optional<std::uint64_t> cgroup_memory_limit(const HostPaths& paths);
// The processor count the control group's CPU quota allows (rounded up), or
// none without a quota.
std::optional<std::uint32_t> cgroup_cpu_limit(const HostPaths& paths);
// "Linux (NAME VERSION_ID)" from os-release, else lsb-release; "Linux" alone
// without either.
std::string operating_system_version(const HostPaths& paths);

// The snapshot of the host with the given capabilities and policy pair;
// unreadable facts take their fallbacks ("unknown", 1, 0). Never fails.
InventorySnapshot collect_host_inventory(std::vector<CapabilityEntry> capabilities, local_policy::LocalPolicy policy,
                                         const HostPaths& paths = {});

// The policy pair read from the watch, the executor's capabilities (and the
// "software_update" entry when the daemon can apply console updates), and the
// host facts.
struct BuiltSnapshot {
    InventorySnapshot snapshot;
    local_policy::LocalPolicy policy;
};
boost::asio::awaitable<BuiltSnapshot> build_inventory_snapshot(
    InstanceExecutor& executor, const torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>& policy,
    bool can_apply_updates, HostPaths paths = {});

}  // namespace torvex_compute_core
