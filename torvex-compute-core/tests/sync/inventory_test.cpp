// The host inventory from a host tree of the test's own: memory with and
// without a control-group limit (v1 and v2, and their "no limit" forms),
// processor counts, the operating-system text; and the snapshot operations.

#include <gtest/gtest.h>

#include <fstream>

#include "torvex_compute_core/inventory.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core {
namespace {

namespace fs = std::filesystem;
using local_policy::LocalPolicy;
using local_policy::PolicyValue;

// Parent directories are made first, so a caller can name a file at any depth of a tree that is
// still empty. The stream is a temporary that closes at the end of its statement, so the text is
// written out before the code under test reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// /proc, /sys/fs/cgroup and /etc of a made-up host.
class HostTree {
public:
    // Sets only the paths and makes no file under them, so a fresh tree stands for a host whose
    // system files are absent until a helper or a test writes them.
    HostTree() {
        paths.proc = dir / "proc";
        paths.cgroup = dir / "cgroup";
        paths.etc = dir / "etc";
    }
    void meminfo(std::uint64_t kb) { write_file(paths.proc / "meminfo", "MemTotal:       " + std::to_string(kb) + " kB\nMemFree: 1 kB\n"); }
    // `pairs` (package, core) per logical processor.
    void cpuinfo(const std::vector<std::pair<int, int>>& pairs, const std::string& vendor = "GenuineIntel",
                 const std::string& model = " Test CPU @ 3.00GHz ") {
        // One block per pair, its index serving as the processor number: {{0, 0}, {0, 1}} gives
        // processors 0 and 1 in package 0 with core ids 0 and 1. The default model text has a
        // blank at each end, which the collector is expected to trim.
        std::string text;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: " + vendor + "\nmodel name\t: " + model +
                    "\nphysical id\t: " + std::to_string(pairs[i].first) + "\ncore id\t\t: " +
                    std::to_string(pairs[i].second) + "\n\n";
        }
        write_file(paths.proc / "cpuinfo", text);
    }
    void cgroup_v2(const std::string& memory_max, const std::string& group = "/user.slice/agent.scope") {
        write_file(paths.proc / "self" / "cgroup", "0::" + group + "\n");
        // relative_path() drops the leading slash of the group. Joining an absolute path would
        // replace the left side, and the file would land outside the temporary tree.
        write_file(paths.cgroup / fs::path(group).relative_path() / "memory.max", memory_max + "\n");
    }
    void cgroup_v1(const std::string& limit, const std::string& group = "/agent") {
        // The v1 form has a "0::/" line too, so a reader must pick the line that names the memory
        // controller and not take the host for v2.
        write_file(paths.proc / "self" / "cgroup", "12:cpu,cpuacct:" + group + "\n11:memory:" + group + "\n0::/\n");
        write_file(paths.cgroup / "memory" / fs::path(group).relative_path() / "memory.limit_in_bytes", limit + "\n");
    }

    torvex_testenv::TempDir dir{"inventory"};
    HostPaths paths;
};

// The two values differ, so a snapshot that mixed up the two fields would be noticed.
const LocalPolicy kHostPolicy{PolicyValue::allowed, PolicyValue::blocked};

TEST(HostInventory, MemoryFollowsTheControlGroupLimitAndItsNoLimitForms) {
    constexpr std::uint64_t kTotalKb = 16ull * 1024 * 1024;  // 16 GiB
    constexpr std::uint64_t kTotal = kTotalKb * 1024;
    struct Case {
        std::string name;
        std::function<void(HostTree&)> arrange;
        std::uint64_t memory;
    };
    // A limit counts when it lies below the 17179869184 bytes of the host: 2147483648 is reported
    // as it stands, while "max", 0 and text that is no number fall back to the total. The two
    // unlimited v1 values are 2^63 less one page, 4096 or 65536 bytes, and so far above the total.
    const std::vector<Case> cases = {
        {"no control group", [](HostTree&) {}, kTotal},
        {"v2 limit of 2 GiB", [](HostTree& t) { t.cgroup_v2("2147483648"); }, 2147483648ull},
        {"v2 without a limit", [](HostTree& t) { t.cgroup_v2("max"); }, kTotal},
        {"v2 limit 0", [](HostTree& t) { t.cgroup_v2("0"); }, kTotal},
        {"v2 seen as the root group (container)",
         [](HostTree& t) {
             write_file(t.paths.proc / "self" / "cgroup", "0::/\n");
             write_file(t.paths.cgroup / "memory.max", "1073741824\n");
         },
         1073741824ull},
        {"v1 limit of 2 GiB", [](HostTree& t) { t.cgroup_v1("2147483648"); }, 2147483648ull},
        // What the kernel writes for an unlimited v1 group with 4 KiB and
        // with 64 KiB pages: no limit, not eight exabytes.
        {"v1 unlimited, 4 KiB pages", [](HostTree& t) { t.cgroup_v1("9223372036854771712"); }, kTotal},
        {"v1 unlimited, 64 KiB pages", [](HostTree& t) { t.cgroup_v1("9223372036854710272"); }, kTotal},
        {"v1 unreadable value", [](HostTree& t) { t.cgroup_v1("lots"); }, kTotal},
    };
    for (const auto& c : cases) {
        HostTree tree;
        tree.meminfo(kTotalKb);
        tree.cpuinfo({{0, 0}});
        c.arrange(tree);
        auto s = collect_host_inventory({}, kHostPolicy, tree.paths);
        EXPECT_EQ(s.host.memory_total_bytes, c.memory) << c.name;
    }
}

TEST(HostInventory, UnreadableSystemFiguresGiveZeroMemoryAndUnknownProcessor) {
    HostTree tree;  // neither meminfo nor cpuinfo
    // The limit is readable here but the total is not. The expected result is 0, so a limit does
    // not stand in for a missing total.
    tree.cgroup_v2("2147483648");
    auto s = collect_host_inventory({}, kHostPolicy, tree.paths);
    EXPECT_EQ(s.host.memory_total_bytes, 0u);
    ASSERT_TRUE(s.host.cpu);
    EXPECT_EQ(s.host.cpu->vendor, "unknown");
    EXPECT_EQ(s.host.cpu->model, "unknown");
    EXPECT_EQ(s.host.cpu->physical_cores, 1u);
    // The logical count comes from the machine running the test, not from the tree, so only a
    // lower bound can be checked.
    EXPECT_GE(s.host.cpu->logical_processors, 1u);
}

TEST(HostInventory, ProcessorCounts) {
    // An empty tree sets no quota, so this is the count the running machine gives, and the
    // expectations below are capped by it. The temporary tree lives until the end of the full
    // expression, so its directory is still there while the inventory is collected.
    const std::uint32_t logical = collect_host_inventory({}, kHostPolicy, HostTree().paths).host.cpu->logical_processors;
    ASSERT_GE(logical, 1u);
    struct Case {
        std::string name;
        std::vector<std::pair<int, int>> pairs;
        std::uint32_t physical;
    };
    // Physical cores never exceed the processors this process may use.
    const std::vector<Case> cases = {
        {"one core", {{0, 0}}, 1},
        {"two threads per core", {{0, 0}, {0, 0}, {0, 1}, {0, 1}}, std::min<std::uint32_t>(2, logical)},
        {"two packages", {{0, 0}, {1, 0}}, std::min<std::uint32_t>(2, logical)},
        {"many distinct pairs", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {4, 0}, {4, 1}, {4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {6, 0}, {6, 1}, {6, 2}, {6, 3}, {7, 0}, {7, 1}, {7, 2}, {7, 3}, {8, 0}}, std::min<std::uint32_t>(33, logical)},
    };
    // Distinct (package, core) pairs are what counts: four processors on pairs (0, 0) and (0, 1)
    // are two cores, and core 0 of two packages is two as well. The long list holds 33 pairs, so a
    // machine with 8 usable processors expects min(33, 8) = 8.
    for (const auto& c : cases) {
        HostTree tree;
        tree.meminfo(1024);
        tree.cpuinfo(c.pairs);
        auto s = collect_host_inventory({}, kHostPolicy, tree.paths);
        EXPECT_EQ(s.host.cpu->physical_cores, c.physical) << c.name;
        EXPECT_EQ(s.host.cpu->vendor, "GenuineIntel") << c.name;
        EXPECT_EQ(s.host.cpu->model, "Test CPU @ 3.00GHz") << c.name;
    }
    // Without package and core lines the count cannot be made: 1.
    HostTree tree;
    tree.meminfo(1024);
    // The second block has no vendor line, and the vendor of the first is still expected. The
    // missing model line gives "unknown".
    write_file(tree.paths.proc / "cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\n\nprocessor\t: 1\n\n");
    auto s = collect_host_inventory({}, kHostPolicy, tree.paths);
    EXPECT_EQ(s.host.cpu->physical_cores, 1u);
    EXPECT_EQ(s.host.cpu->vendor, "AuthenticAMD");
    EXPECT_EQ(s.host.cpu->model, "unknown");
}

TEST(HostInventory, ControlGroupCpuQuotaBoundsTheProcessorCount) {
    struct Case {
        std::string name;
        std::string cgroup;
        std::string file;
        std::string text;
        std::optional<std::uint32_t> limit;
    };
    // The limit is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2. "max"
    // in v2 and -1 in v1 mean no quota, which is nullopt and not a number.
    const std::vector<Case> cases = {
        {"v2 one and a half", "0::/g\n", "g/cpu.max", "150000 100000\n", 2},
        {"v2 no quota", "0::/g\n", "g/cpu.max", "max 100000\n", std::nullopt},
        {"v1 quota", "3:cpu,cpuacct:/g\n0::/\n", "cpu/g/cpu.cfs_quota_us", "100000\n", 1},
        {"v1 unlimited", "3:cpu,cpuacct:/g\n0::/\n", "cpu/g/cpu.cfs_quota_us", "-1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        HostTree tree;
        write_file(tree.paths.proc / "self" / "cgroup", c.cgroup);
        write_file(tree.paths.cgroup / c.file, c.text);
        // Only the v1 cases need this file, since v2 keeps the period beside the quota in cpu.max.
        write_file(tree.paths.cgroup / "cpu" / "g" / "cpu.cfs_period_us", "100000\n");
        EXPECT_EQ(cgroup_cpu_limit(tree.paths), c.limit) << c.name;
    }
    // The same quota seen through the whole inventory: cpuinfo shows two cores, but a quota of one
    // processor brings both counts down to 1.
    HostTree tree;
    tree.meminfo(1024);
    tree.cpuinfo({{0, 0}, {0, 1}});
    write_file(tree.paths.proc / "self" / "cgroup", "0::/g\n");
    write_file(tree.paths.cgroup / "g" / "cpu.max", "100000 100000\n");
    auto s = collect_host_inventory({}, kHostPolicy, tree.paths);
    EXPECT_EQ(s.host.cpu->logical_processors, 1u);
    EXPECT_EQ(s.host.cpu->physical_cores, 1u);
}

TEST(HostInventory, OperatingSystemText) {
    struct Case {
        std::string name;
        // An unset text means the file is not written at all, which differs from a file that lacks
        // the wanted keys.
        std::optional<std::string> os_release;
        std::optional<std::string> lsb_release;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"name and version", "PRETTY_NAME=\"x\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", std::nullopt, "Linux (Ubuntu 24.04)"},
        {"name only", "NAME=\"Ubuntu\"\n", std::nullopt, "Linux (Ubuntu)"},
        {"version only", "VERSION_ID=12\n", std::nullopt, "Linux (unknown 12)"},
        {"first line of each key", "NAME=Debian GNU/Linux\nNAME=Other\nVERSION_ID=\"12\"\n", std::nullopt,
         "Linux (Debian GNU/Linux 12)"},
        {"lsb when os-release lacks both", "ID=x\n", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", "Linux (Ubuntu 22.04)"},
        {"lsb only", std::nullopt, "DISTRIB_ID=Arch\n", "Linux (Arch)"},
        {"neither", std::nullopt, std::nullopt, "Linux"},
        {"a name that is not UTF-8", "NAME=\"Deb\xffian\"\n", std::nullopt, "unknown"},
    };
    // A missing name becomes "unknown" only when a version is there to show; with neither, the
    // text is plain "Linux". One invalid byte in the name makes the whole text "unknown", not just
    // the name part.
    for (const auto& c : cases) {
        HostTree tree;
        if (c.os_release) write_file(tree.paths.etc / "os-release", *c.os_release);
        if (c.lsb_release) write_file(tree.paths.etc / "lsb-release", *c.lsb_release);
        EXPECT_EQ(operating_system_version(tree.paths), c.version) << c.name;
    }
}

TEST(HostInventory, SnapshotCarriesFixedFieldsCapabilitiesAndPolicy) {
    HostTree tree;
    tree.meminfo(1024);
    tree.cpuinfo({{0, 0}});
    // Deliberately out of alphabetical order: the snapshot must hold the list as it was passed,
    // since sorting is a separate step.
    std::vector<CapabilityEntry> caps{{"isolated_networks", "1"}, {"container_runtime", "27.0"}};
    auto s = collect_host_inventory(caps, kHostPolicy, tree.paths);
    ASSERT_TRUE(s.host.operating_system);
    EXPECT_EQ(s.host.operating_system->family, "linux");
    // Kernel and host name come from the running machine, so they can only be checked for being
    // non-empty.
    EXPECT_FALSE(s.host.operating_system->kernel.empty());
    EXPECT_EQ(s.host.architecture, "x86_64");
    EXPECT_FALSE(s.host.hostname.empty());
    EXPECT_TRUE(s.host.storage.empty() && s.host.gpus.empty() && s.host.displays.empty());
    EXPECT_EQ(s.capabilities, caps);
    // The allowed and blocked of kHostPolicy appear as 1 and 2. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(s.local_policy, (InventoryPolicy{1, 2}));
}

TEST(HostInventory, TextsAreTrimmedOrUnknown) {
    // U+3000 is the ideographic space, so trimming has to go beyond ASCII blanks.
    EXPECT_EQ(host_text_or_unknown(std::string(" \t name\u3000\n")), "name");
    EXPECT_EQ(host_text_or_unknown(std::string("  ")), "unknown");
    EXPECT_EQ(host_text_or_unknown(std::nullopt), "unknown");
    EXPECT_EQ(host_text_or_unknown(std::string("bad \xff text")), "unknown");
    // The length of 11 is given because a view made from the bare literal would end at the NUL.
    // The name is cut at that NUL and then trimmed.
    EXPECT_EQ(host_name_from(std::string_view(" host \0junk", 11)), "host");
    EXPECT_EQ(host_name_from(""), "unknown");
}

TEST(InventorySnapshots, SortingMakesListOrderIrrelevantAndEqualityIsExact) {
    InventorySnapshot a;
    a.host.hostname = "h";
    a.capabilities = {{"b", "1"}, {"a", "2"}, {"ab", "3"}};
    a.host.storage = {{"sdb", "ssd", 1, false}, {"sda", "hdd", 2, true}};
    InventorySnapshot b = clone_snapshot(a);
    std::reverse(b.capabilities.begin(), b.capabilities.end());
    std::reverse(b.host.storage.begin(), b.host.storage.end());
    // Reversing the clone's lists must leave the original alone, and comparison before sorting
    // still sees the order.
    EXPECT_FALSE(snapshot_equal(a, b));
    sort_snapshot_lists(a);
    sort_snapshot_lists(b);
    EXPECT_TRUE(snapshot_equal(a, b));
    EXPECT_EQ(a.capabilities[0].kind, "a");
    EXPECT_EQ(a.capabilities[1].kind, "ab");  // a prefix sorts first
    EXPECT_EQ(a.host.storage[0].device, "sda");

    // Equal keys keep their order.
    InventorySnapshot c;
    // The version is not part of the sort key, so "2" stays ahead of "1".
    c.capabilities = {{"k", "2"}, {"k", "1"}};
    sort_snapshot_lists(c);
    EXPECT_EQ(c.capabilities[0].version, "2");

    // Each clone from here on differs from the sorted snapshot in one respect, and that alone must
    // break equality.
    InventorySnapshot with_os = clone_snapshot(a);
    with_os.host.operating_system = OperatingSystemInfo{"linux", "Linux", "6.1"};
    EXPECT_FALSE(snapshot_equal(a, with_os));
    InventorySnapshot longer = clone_snapshot(a);
    longer.capabilities.push_back({"z", "1"});
    EXPECT_FALSE(snapshot_equal(a, longer));
    InventorySnapshot no_policy = clone_snapshot(a);
    // A policy that was never set is not equal to one with default fields.
    no_policy.local_policy = InventoryPolicy{};
    EXPECT_FALSE(snapshot_equal(a, no_policy));
}

}  // namespace
}  // namespace torvex_compute_core
