/*
 * Describes the machine for the inventory report: host name, system, processor, memory,
 * capabilities and local policy. build_inventory_snapshot is the asynchronous entry; it takes a
 * copy of the policy, awaits the executor's capabilities and passes both to
 * collect_host_inventory. That function reads small text files below the HostPaths directories and
 * asks the kernel directly for the host name, release and CPU affinity. The parsing helpers return
 * an empty optional for what they cannot read, and the collector turns that into "unknown", a
 * count of 1 or an unset field, so one unreadable source does not fail the whole snapshot.
 */
#include "torvex_compute_core/inventory.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "torvex_base/log.hpp"
#include "torvex_client_core/text.hpp"

namespace torvex_compute_core {

namespace fs = std::filesystem;
namespace log = torvex_base::log;
using local_policy::LocalPolicy;
using local_policy::PolicyValue;

// Takes a whole fixed-size buffer and cuts it at the first NUL, so "box-1" followed by zero bytes
// gives "box-1". Without a NUL the full view is used. Text that is not UTF-8, or is blank after
// trimming, becomes "unknown".
std::string host_name_from(std::string_view raw) {
    raw = raw.substr(0, raw.find('\0'));
    if (!torvex_client_core::is_utf8(raw)) return "unknown";
    auto trimmed = torvex_client_core::trim_white_space(raw);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

std::string local_host_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf gives -1 when it has no limit to report, hence the fallback to HOST_NAME_MAX. The
    // extra byte leaves room for the terminating NUL: a limit of 64 makes a buffer of 65.
    std::vector<char> buffer(static_cast<std::size_t>(max > 0 ? max : HOST_NAME_MAX) + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) return "unknown";
    return host_name_from(std::string_view(buffer.data(), buffer.size()));
}

std::string host_text_or_unknown(const std::optional<std::string>& text) {
    // A text that is not UTF-8 (a damaged release file, say) cannot go into
    // the report's JSON: it counts as unreadable.
    if (!text || !torvex_client_core::is_utf8(*text)) return "unknown";
    auto trimmed = torvex_client_core::trim_white_space(*text);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

// Every value other than `allowed` is reported as 2, so a value added to PolicyValue later would
// also count as not allowed.
std::int32_t inventory_policy_number(PolicyValue value) { return value == PolicyValue::allowed ? 1 : 2; }

// Brings the lists into an order that does not depend on how they were discovered. The sorts are
// stable, so entries with equal keys keep their relative order. collect_host_inventory does not
// call this; its capabilities stay in the order given.
void sort_snapshot_lists(InventorySnapshot& s) {
    auto by_device = [](const auto& a, const auto& b) { return a.device < b.device; };
    std::stable_sort(s.host.storage.begin(), s.host.storage.end(), by_device);
    std::stable_sort(s.host.gpus.begin(), s.host.gpus.end(), by_device);
    std::stable_sort(s.host.displays.begin(), s.host.displays.end(), by_device);
    std::stable_sort(s.capabilities.begin(), s.capabilities.end(),
                     [](const CapabilityEntry& a, const CapabilityEntry& b) { return a.kind < b.kind; });
}

bool snapshot_equal(const InventorySnapshot& a, const InventorySnapshot& b) { return a == b; }

InventorySnapshot clone_snapshot(const InventorySnapshot& snapshot) { return snapshot; }

namespace {

// Reads in pieces up to the end because files under /proc do not report a usable size beforehand.
// An empty file gives an empty string, whereas one over 4 MiB gives nothing rather than a cut-off
// text.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buf[4096];
    // The last, short read sets the fail bit but still delivers bytes, hence the gcount test. A
    // 5000-byte file comes as 4096, then 904, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > (4u << 20)) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be the number: "100000\n" parses, while "12 kB", an empty text or a
// value too large for N gives nothing. A minus sign is accepted for signed N, which the CPU quota
// relies on.
template <class N>
std::optional<N> parse_number(std::string_view s) {
    s = trim_ascii(s);
    N value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept, and parse_cpuinfo needs those: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The control-group paths of this process: the v2 path ("0::/path") and the
// v1 path of the hierarchy that carries `controller`.
struct CgroupPaths {
    std::optional<std::string> v2;
    std::optional<std::string> v1;
};
// Each line reads "id:controllers:path". Just the first two colons split it, so a path may itself
// contain colons. For example "4:cpu,cpuacct:/jobs" sets v1 to "/jobs" when the controller is
// "cpu". If the file cannot be read, both paths stay unset.
CgroupPaths cgroup_paths(const HostPaths& paths, std::string_view controller) {
    CgroupPaths out;
    auto text = read_small_file(paths.proc / "self" / "cgroup");
    if (!text) return out;
    for (auto line : lines_of(*text)) {
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        auto id = line.substr(0, first);
        auto controllers = line.substr(first + 1, second - first - 1);
        auto path = std::string(line.substr(second + 1));
        if (id == "0" && controllers.empty()) {
            out.v2 = path;
            continue;
        }
        std::string_view rest = controllers;
        // Whole names are compared between the commas, so "cpu" does not match "cpuset" or
        // "cpuacct".
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (rest.substr(0, comma) == controller) out.v1 = path;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// The file `name` in the process's own group below `root`, falling back to
// the root group's (a container sees its own group as the root).
std::optional<std::string> group_file(const fs::path& root, const std::optional<std::string>& group, std::string_view name) {
    if (group) {
        // The group path starts with a slash, and appending an absolute path with operator/ would
        // discard `root`; relative_path() strips the slash first.
        fs::path relative = fs::path(*group).relative_path();
        if (auto text = read_small_file(root / relative / name)) return text;
    }
    return read_small_file(root / name);
}

// Linux writes PAGE_COUNTER_MAX * page size for an unlimited v1 group:
// LONG_MAX rounded down to the page size. Anything at or above that value
// rounded down to the largest page size (1 MiB covers every page size in use)
// means "no limit".
constexpr std::uint64_t kV1UnlimitedFloor = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &
                                            ~static_cast<std::uint64_t>((1u << 20) - 1);

}  // namespace

// A v1 memory hierarchy is asked first. Once its file has been read the answer is final, even if
// it is "no limit"; v2 is tried when there is no v1 path or its file cannot be read.
std::optional<std::uint64_t> cgroup_memory_limit(const HostPaths& paths) {
    auto groups = cgroup_paths(paths, "memory");
    if (groups.v1) {
        if (auto text = group_file(paths.cgroup / "memory", groups.v1, "memory.limit_in_bytes")) {
            auto value = parse_number<std::uint64_t>(*text);
            // With 4 KiB pages an unlimited group reads 9223372036854771712, which lies above the
            // floor of 9223372036853727232.
            if (!value || *value == 0 || *value >= kV1UnlimitedFloor) return std::nullopt;
            return value;
        }
    }
    if (auto text = group_file(paths.cgroup, groups.v2, "memory.max")) {
        if (trim_ascii(*text) == "max") return std::nullopt;
        auto value = parse_number<std::uint64_t>(*text);
        if (!value || *value == 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The limit in whole processors, from the CPU time (quota) allowed per period. As with memory, v1
// comes before v2, but here v1 values that are missing or do not parse also lead on to v2.
std::optional<std::uint32_t> cgroup_cpu_limit(const HostPaths& paths) {
    auto rounded_up = [](std::int64_t quota, std::int64_t period) -> std::optional<std::uint32_t> {
        // A v1 group without a limit has a quota of -1, which ends here as "no limit".
        if (quota <= 0 || period <= 0) return std::nullopt;
        // Rounds up, so a limit never becomes zero processors: 150000 per 100000 gives 249999 /
        // 100000 = 2, and 50000 per 100000 gives 1.
        auto n = (quota + period - 1) / period;
        return static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
    };
    auto groups = cgroup_paths(paths, "cpu");
    if (groups.v1) {
        auto quota = group_file(paths.cgroup / "cpu", groups.v1, "cpu.cfs_quota_us");
        auto period = group_file(paths.cgroup / "cpu", groups.v1, "cpu.cfs_period_us");
        if (quota && period) {
            auto q = parse_number<std::int64_t>(*quota);
            auto p = parse_number<std::int64_t>(*period);
            if (q && p) return rounded_up(*q, *p);
        }
    }
    if (auto text = group_file(paths.cgroup, groups.v2, "cpu.max")) {
        auto line = trim_ascii(*text);
        auto space = line.find(' ');
        // The v2 file holds "quota period" on one line; "max 100000" means there is no quota.
        if (space == std::string_view::npos || line.substr(0, space) == "max") return std::nullopt;
        auto q = parse_number<std::int64_t>(line.substr(0, space));
        auto p = parse_number<std::int64_t>(line.substr(space + 1));
        if (q && p) return rounded_up(*q, *p);
    }
    return std::nullopt;
}

namespace {

struct ReleaseValues {
    std::optional<std::string> name;
    std::optional<std::string> version;
};
// The first line for each key wins. Keys include the "=" and must start the line, so "NAME=" does
// not pick up "PRETTY_NAME=". Nothing is returned when neither key occurs, which lets the caller
// try another file.
std::optional<ReleaseValues> release_values(const fs::path& file, std::string_view name_key,
                                            std::string_view version_key) {
    auto text = read_small_file(file);
    if (!text) return std::nullopt;
    ReleaseValues out;
    for (auto line : lines_of(*text)) {
        auto value_of = [&](std::string_view key) {
            std::string v(line.substr(key.size()));
            std::erase(v, '"');
            if (!v.empty() && v.back() == '\r') v.pop_back();
            return v;
        };
        if (!out.name && line.starts_with(name_key)) out.name = value_of(name_key);
        else if (!out.version && line.starts_with(version_key)) out.version = value_of(version_key);
    }
    if (!out.name && !out.version) return std::nullopt;
    return out;
}

// Fields stay unset when the processor's block lacks the line. A single missing package or core
// makes collect_host_inventory drop its count of physical cores.
struct Processor {
    std::optional<std::string> vendor;
    std::optional<std::string> model;
    std::optional<std::string> package;
    std::optional<std::string> core;
};

std::vector<Processor> parse_cpuinfo(std::string_view text) {
    std::vector<Processor> out;
    bool open = false;
    for (auto line : lines_of(text)) {
        if (trim_ascii(line).empty()) {
            open = false;
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trim_ascii(line.substr(0, colon));
        auto value = std::string(trim_ascii(line.substr(colon + 1)));
        // One block of lines per processor, blocks parted by a blank line.
        if (!open) {
            out.emplace_back();
            open = true;
        }
        auto& p = out.back();
        if (key == "vendor_id") p.vendor = value;
        else if (key == "model name") p.model = value;
        else if (key == "physical id") p.package = value;
        else if (key == "core id") p.core = value;
    }
    return out;
}

// For "MemTotal: 16314252 kB" the result is 16314252 * 1024 = 16705794048 bytes. A number without
// the "kB" unit is taken as bytes.
std::optional<std::uint64_t> meminfo_total(std::string_view text) {
    for (auto line : lines_of(text)) {
        if (!line.starts_with("MemTotal:")) continue;
        auto rest = trim_ascii(line.substr(9));
        auto space = rest.find(' ');
        auto number = parse_number<std::uint64_t>(rest.substr(0, space));
        if (!number) return std::nullopt;
        std::uint64_t unit = 1;
        if (space != std::string_view::npos && trim_ascii(rest.substr(space)) == "kB") unit = 1024;
        // Checked before multiplying, so an oversized figure is held at the maximum instead of
        // wrapping round to a small one.
        if (*number > UINT64_MAX / unit) return UINT64_MAX;
        return *number * unit;
    }
    return std::nullopt;
}

// Counts the CPUs the calling thread may run on, not those installed, so an affinity mask set on
// the process lowers the result.
std::optional<std::uint64_t> affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

std::optional<std::string> kernel_release() {
    struct utsname name {};
    if (::uname(&name) != 0) return std::nullopt;
    std::string release;
    for (char c : std::string_view(name.release, strnlen(name.release, sizeof name.release)))
        if (c != '\0') release.push_back(c);
    if (!torvex_client_core::is_utf8(release)) return std::nullopt;
    return release;
}

}  // namespace

std::string operating_system_version(const HostPaths& paths) {
    auto values = release_values(paths.etc / "os-release", "NAME=", "VERSION_ID=");
    // The second file is consulted when the first is unreadable or holds neither key. With the
    // name Example and version 12 the text becomes "Linux (Example 12)"; a version alone gives
    // "Linux (unknown 12)", a name alone "Linux (Example)".
    if (!values) values = release_values(paths.etc / "lsb-release", "DISTRIB_ID=", "DISTRIB_RELEASE=");
    std::string text = "Linux";
    if (values && values->version) {
        text += " (" + values->name.value_or("unknown") + " " + *values->version + ")";
    } else if (values && values->name) {
        text += " (" + *values->name + ")";
    }
    return host_text_or_unknown(text);
}

InventorySnapshot collect_host_inventory(std::vector<CapabilityEntry> capabilities, LocalPolicy policy,
                                         const HostPaths& paths) {
    auto meminfo = read_small_file(paths.proc / "meminfo");
    auto cpuinfo = read_small_file(paths.proc / "cpuinfo");
    std::optional<std::uint64_t> memory_total = meminfo ? meminfo_total(*meminfo) : std::nullopt;
    // All three are needed together. If one is missing, the processor list stays empty as well, so
    // vendor and model become "unknown", the physical count stays 1 and the memory field keeps its
    // default.
    bool system_ok = meminfo && cpuinfo && memory_total;
    std::vector<Processor> processors;
    if (!system_ok) {
        log::warn(kInventoryLogTarget, "host inventory: system information unavailable",
                  {{"error", !meminfo ? "the memory figures cannot be read"
                             : !memory_total ? "the memory figures carry no total"
                                             : "the processor list cannot be read"}});
    } else {
        processors = parse_cpuinfo(*cpuinfo);
    }

    std::uint32_t logical = 1;
    if (auto n = affinity_count(); n && *n > 0) {
        std::uint64_t count = *n;
        // The smaller of affinity and quota counts: 8 usable CPUs under a quota of 3 are reported
        // as 3. Both are at least 1 here, so the result is too.
        if (auto quota = cgroup_cpu_limit(paths)) count = std::min<std::uint64_t>(count, *quota);
        logical = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
    }

    std::uint32_t physical = 1;
    {
        // Hardware threads of one core share the same package and core id, so the set counts them
        // once: 8 processors on 4 cores leave 4 pairs. The package belongs in the key because core
        // ids can repeat from one package to the next.
        std::set<std::pair<std::string, std::string>> pairs;
        bool complete = !processors.empty();
        for (const auto& p : processors) {
            if (!p.package || !p.core) {
                // One processor without its ids makes the count unreliable, so it is given up and
                // 1 is reported.
                complete = false;
                break;
            }
            pairs.emplace(*p.package, *p.core);
        }
        // Capped at the logical count, so a quota of 3 on a 16-core machine reports 3 physical
        // cores, not 16.
        if (complete && !pairs.empty() && pairs.size() <= UINT32_MAX)
            physical = std::min(static_cast<std::uint32_t>(pairs.size()), logical);
    }

    InventorySnapshot s;
    s.host.hostname = host_text_or_unknown(local_host_name());
    s.host.operating_system = OperatingSystemInfo{"linux", operating_system_version(paths),
                                                  host_text_or_unknown(kernel_release())};
    s.host.architecture = "x86_64";
    CpuInfo cpu;
    cpu.vendor = processors.empty() ? "unknown" : host_text_or_unknown(processors.front().vendor);
    cpu.model = processors.empty() ? "unknown" : host_text_or_unknown(processors.front().model);
    cpu.physical_cores = physical;
    cpu.logical_processors = logical;
    s.host.cpu = cpu;
    if (system_ok) {
        auto limit = cgroup_memory_limit(paths);
        s.host.memory_total_bytes = limit ? *limit : *memory_total;
    }
    s.capabilities = std::move(capabilities);
    s.local_policy = InventoryPolicy{inventory_policy_number(policy.host_access),
                                     inventory_policy_number(policy.container_execution)};
    return s;
}

boost::asio::awaitable<BuiltSnapshot> build_inventory_snapshot(
    InstanceExecutor& executor, const torvex_base::rt::WatchReceiver<LocalPolicy>& policy, bool can_apply_updates,
    HostPaths paths) {
    // Copied before the first suspension, so a policy change while the executor is reporting
    // cannot split the result: the snapshot and the policy returned beside it come from the same
    // value.
    LocalPolicy pair = *policy.borrow();
    auto capabilities = co_await executor.report_capabilities();
    if (can_apply_updates) capabilities.push_back(CapabilityEntry{"software_update", "1"});
    auto snapshot = collect_host_inventory(std::move(capabilities), pair, paths);
    co_return BuiltSnapshot{std::move(snapshot), pair};
}

}  // namespace torvex_compute_core
