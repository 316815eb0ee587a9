// The measuring task's own rules: a measurement that does not end in time
// leaves the last reading in place marked stale, so that nothing is sized
// or let go on it, and the next one that ends replaces it.

#include <gtest/gtest.h>

#include <thread>

#include "disk_test_support.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/rt_blocking.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"

using namespace disk_test;
using namespace std::chrono_literals;
using d::DiskItem;
using d::DiskItems;
namespace rt = torvex_base::rt;
namespace docker = torvex_compute_core::docker;

TEST(VolumesDiskMonitor, AMeasurementThatDoesNotEndInTimeLeavesTheLastReadingStale) {
    torvex_testenv::TempDir dir("monitor");
    std::filesystem::create_directory(dir.path() / "volumes");
    const docker::RootList wanted{{dir.path(), DiskItems{DiskItem::engine_root}},
                                  {dir.path() / "volumes", DiskItems{DiskItem::volumes}}};
    // One blocking thread, which other work can hold.
    rt::Runtime runtime(rt::RuntimeOptions{.blocking_threads = 1});
    auto [tx, rx] = rt::channel<std::monostate>(1);
    // The roots are on the host's own disk, whose free space is not this
    // test's: a one-byte floor keeps the floor's verdict out of the check.
    auto guard = std::make_shared<d::DiskGuard>(d::DiskFloor::absolute(1), std::move(tx));
    guard->arm(true);
    auto sampler = std::make_shared<d::SamplerContext>();
    sampler->readings = guard->readings();
    sampler->roots = std::make_shared<d::WatchedRoots>();
    auto monitor = std::make_shared<docker::DiskMonitor>(docker::DiskMonitor::Parts{
        .engine = nullptr,
        .compute_id = {},
        .guard = guard,
        .usage = std::make_shared<d::DiskUsageState>(),
        .sampler = sampler,
        .records_dir = std::nullopt,
        .requests = std::move(rx),
        .period = docker::kDiskMeasurePeriod,
        .walk_period = docker::kVolumeWalkPeriod,
        .measure_timeout = 300ms,
    });
    auto snap = [&] { return guard->readings()->with([](d::ReadingsHolder::State& s) { return s.snapshot; }); };

    ASSERT_TRUE(runtime.block_on(monitor->measure_roots(wanted)));
    const auto first = snap();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->stale);
    ASSERT_EQ(first->readings.size(), 1u);
    EXPECT_TRUE(d::fresh_reading_of(*guard->readings(), DiskItem::volumes));

    // The pool is held for 2 s: the measurement waits behind it.
    std::atomic<bool> holding{false};
    auto holder = rt::spawn(runtime.executor(), rt::spawn_blocking([&holding] {
        holding = true;
        std::this_thread::sleep_for(2s);
        return 0;
    }));
    while (!holding) std::this_thread::sleep_for(5ms);
    const auto asked = d::Clock::now();
    ASSERT_TRUE(runtime.block_on(monitor->measure_roots(wanted)));
    EXPECT_LT(d::Clock::now() - asked, 1500ms) << "the pass did not wait for the stuck measurement";
    const auto second = snap();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->stale);
    EXPECT_EQ(second->taken_at, first->taken_at) << "the last reading, kept";
    EXPECT_EQ(second->readings.size(), 1u);
    EXPECT_FALSE(d::fresh_reading_of(*guard->readings(), DiskItem::volumes)) << "nothing is sized on it";
    auto check = d::disk_check(guard.get());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->code, "disk_unmeasured");
    EXPECT_TRUE(check->message.starts_with("disk not measured: the last reading is ")) << check->message;

    // While that one has not ended, a further pass starts no other.
    ASSERT_TRUE(runtime.block_on(monitor->measure_roots(wanted)));
    EXPECT_TRUE(snap()->stale);
    ASSERT_TRUE(holder.blocking_join());

    // Once the pool is free, the next measurement replaces the stale one.
    std::shared_ptr<const d::DiskSnapshot> third;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(runtime.block_on(monitor->measure_roots(wanted)));
        third = snap();
        if (!third->stale) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(third->stale);
    EXPECT_GT(third->taken_at, first->taken_at);
    EXPECT_TRUE(d::fresh_reading_of(*guard->readings(), DiskItem::volumes));
}
