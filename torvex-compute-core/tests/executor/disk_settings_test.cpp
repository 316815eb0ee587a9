// The owner's disk settings as the container executor's builder reads them
// from the environment: the floor, the two budgets and the default-budgets
// switch, each keeping its default with a warning when it cannot be read.

#include <gtest/gtest.h>

#include <map>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/construction.hpp"

namespace torvex_compute_core::docker {
namespace {

using disk::DiskFloor;
constexpr std::uint64_t GiB = 1ull << 30;

TEST(DiskSettings, FloorsBudgetsAndTheSwitchAreReadOrKeepTheirDefaultWithAWarning) {
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    struct Case {
        const char* variable;
        std::string value;
        DiskSettings expected;
        bool warned;
    };
    auto with = [](auto change) {
        DiskSettings s;
        change(s);
        return s;
    };
    const DiskSettings defaults;
    const std::vector<Case> cases = {
        {"TORVEX_COMPUTE_DISK_FLOOR", "0", with([](DiskSettings& s) { s.floor = DiskFloor::off(); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", " Off ", with([](DiskSettings& s) { s.floor = DiskFloor::off(); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "20G", with([](DiskSettings& s) { s.floor = DiskFloor::absolute(20 * GiB); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "5%", with([](DiskSettings& s) { s.floor = DiskFloor::per_mille(50); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "2.5%", with([](DiskSettings& s) { s.floor = DiskFloor::per_mille(25); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "100%", with([](DiskSettings& s) { s.floor = DiskFloor::per_mille(1000); }), false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "default", defaults, false},
        {"TORVEX_COMPUTE_DISK_FLOOR", "101%", defaults, true},
        {"TORVEX_COMPUTE_DISK_FLOOR", "2.55%", defaults, true},
        {"TORVEX_COMPUTE_DISK_FLOOR", "%", defaults, true},
        {"TORVEX_COMPUTE_DISK_FLOOR", "-1g", defaults, true},
        {"TORVEX_COMPUTE_DISK_FLOOR", "unlimited", defaults, true},
        {"TORVEX_COMPUTE_DISK_FLOOR", "", defaults, true},
        {"TORVEX_COMPUTE_VOLUME_BUDGET", "unlimited",
         with([](DiskSettings& s) { s.volume_budget = DiskFloor::off(); }), false},
        {"TORVEX_COMPUTE_VOLUME_BUDGET", "25%",
         with([](DiskSettings& s) { s.volume_budget = DiskFloor::per_mille(250); }), false},
        {"TORVEX_COMPUTE_VOLUME_BUDGET", "off", defaults, true},
        {"TORVEX_COMPUTE_LAYER_BUDGET", "8g",
         with([](DiskSettings& s) { s.layer_budget = DiskFloor::absolute(8 * GiB); }), false},
        {"TORVEX_COMPUTE_LAYER_BUDGET", "0", with([](DiskSettings& s) { s.layer_budget = DiskFloor::off(); }), false},
        {"TORVEX_COMPUTE_DEFAULT_BUDGETS", " OFF", with([](DiskSettings& s) { s.default_budgets = false; }), false},
        {"TORVEX_COMPUTE_DEFAULT_BUDGETS", "on", defaults, false},
        {"TORVEX_COMPUTE_DEFAULT_BUDGETS", "no", defaults, true},
        // Not UTF-8 counts as unset, silently.
        {"TORVEX_COMPUTE_DISK_FLOOR", "\xff", defaults, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        log->clear();
        const auto settings = read_container_settings([&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == c.variable) return c.value;
            return std::nullopt;
        });
        EXPECT_EQ(settings.disk, c.expected);
        const bool warned = log->find("unreadable compute setting; using the default") != std::string::npos &&
                            log->find(std::string("variable=") + c.variable) != std::string::npos;
        EXPECT_EQ(warned, c.warned) << *log;
    }
    torvex_base::log::reset_sinks();
}

// What the builder makes of the settings: the guard holds the floor, the
// sampler the budgets and the switch over the guard's own readings.
TEST(DiskSettings, TheBuilderCarriesThemIntoTheGuardAndTheSampler) {
    DockerExecutorSettings made;
    DiskSettings s;
    s.floor = DiskFloor::absolute(3 * GiB);
    s.volume_budget = DiskFloor::per_mille(100);
    s.layer_budget = DiskFloor::off();
    s.default_budgets = false;
    attach_disk_limits(made, s);
    ASSERT_TRUE(made.disk_guard && made.disk_usage && made.sampler && made.disk_monitor);
    EXPECT_EQ(made.disk_guard->policy(), s.floor);
    EXPECT_EQ(made.sampler->floor_policy, s.floor);
    EXPECT_EQ(made.sampler->volume_override, s.volume_budget);
    EXPECT_EQ(made.sampler->layer_override, s.layer_budget);
    EXPECT_FALSE(made.sampler->default_budgets);
    EXPECT_EQ(made.sampler->readings, made.disk_guard->readings());
    EXPECT_NE(made.sampler->quota, nullptr);
    // The guard's first create of a generation reaches the measuring side.
    EXPECT_TRUE(made.disk_guard->request_measurement());
    EXPECT_FALSE(made.disk_guard->request_measurement());
}

}  // namespace
}  // namespace torvex_compute_core::docker
