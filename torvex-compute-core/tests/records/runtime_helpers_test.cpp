// Executor helpers: the lost runtime fill, busy ports in engine messages and
// the per-Instance tables.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/runtime.hpp"

namespace r = torvex_compute_core::docker::runtime;

TEST(RecordsRuntimeHelpers, BusyPortTable) {
    struct Case {
        const char* text;
        std::uint16_t low, high;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"Bind for 0.0.0.0:24001 failed: port is already allocated", 24000, 24015, 24001},
        {"Bind for 0.0.0.0:24001 failed: port is already allocated", 24016, 24031, std::nullopt},
        {"listen udp 0.0.0.0:80 then :24010: address already in use", 24000, 24015, 24010},
        {"a :70000 and : 24003 then :24004", 24000, 24015, 24004},
        {":", 0, 65535, std::nullopt},
        {"x:99999999999999999999:24000", 24000, 24015, 24000},
    };
    for (const auto& c : cases) EXPECT_EQ(r::find_busy_port(c.text, c.low, c.high), c.port) << c.text;
    EXPECT_EQ(r::executor_error_display("boom"), "instance executor error: boom");
}

TEST(RecordsRuntimeHelpers, LostFillSwitchesOnlyThatFill) {
    auto [tx, rx] = torvex_base::rt::watch<r::RuntimeVolumeState>(r::RuntimeFilled{"torvex-runtime-c1", "2.0"});
    rx.borrow_and_update();
    r::log_runtime_volume_lost(tx, {"torvex-runtime-c1", "1.9"}, "older fill");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(std::holds_alternative<r::RuntimeFilled>(*rx.borrow()));
    r::log_runtime_volume_lost(tx, {"torvex-runtime-c1", "2.0"}, "a refill began after the desk read it");
    EXPECT_TRUE(rx.has_changed());
    auto now = rx.borrow_and_update();
    ASSERT_TRUE(std::holds_alternative<r::RuntimeRefillPending>(*now));
    EXPECT_EQ(std::get<r::RuntimeRefillPending>(*now).version, "2.0");
    r::log_runtime_volume_lost(tx, {"torvex-runtime-c1", "2.0"}, "again");
    EXPECT_FALSE(rx.has_changed());
}

TEST(RecordsRuntimeHelpers, InstanceTables) {
    r::StartProgressTable progress;
    r::set_start_progress(progress, "a", {r::StartStage::pulling, 1, 3, 100, 300});
    r::set_start_progress(progress, "b", {r::StartStage::pulling, {}, {}, {}, {}});
    r::mark_start_creating(progress, "a");
    EXPECT_EQ(progress.entries.at("a"), (r::StartProgress{r::StartStage::creating, {}, {}, {}, {}}));
    EXPECT_EQ(progress.entries.at("b").stage, r::StartStage::pulling);
    r::mark_start_creating(progress, "c");
    EXPECT_EQ(progress.entries.at("c").stage, r::StartStage::creating);

    r::MissingDeviceTable missing;
    r::AcceptedContainerTable accepted;
    r::forget_missing_device(missing, "a");
    r::forget_accepted_container(accepted, "a");
    missing.entries["a"] = std::chrono::steady_clock::now();
    accepted.entries["a"] = "id-a";
    accepted.entries["b"] = "id-b";
    r::forget_missing_device(missing, "a");
    r::forget_accepted_container(accepted, "a");
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_EQ(accepted.entries.size(), 1u);
    EXPECT_EQ(accepted.entries.at("b"), "id-b");
}
