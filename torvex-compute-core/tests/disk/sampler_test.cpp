// The sampler: budget arithmetic and the budget of a new Instance from the
// watched roots and a fresh measurement of real directories.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "disk_test_support.hpp"
#include "torvex_compute_core/disk/sampler.hpp"

using namespace disk_test;
using namespace std::chrono_literals;
using d::BudgetLimit;
using d::DiskFloor;
using d::DiskItem;

TEST(VolumesSampler, BudgetArithmetic) {
    struct Case {
        const char* what;
        bool switch_on;
        DiskFloor volume_override, layer_override;
        std::uint64_t V;
        std::optional<std::uint64_t> L;
        bool separate;
        BudgetLimit volume, layer;
    };
    const auto D = DiskFloor::default_floor();
    const std::vector<Case> cases{
        {"one 100 GiB filesystem", true, D, D, 100 * GiB, 100 * GiB, false, BudgetLimit::limit(25 * GiB),
         BudgetLimit::limit(10 * GiB)},
        {"no layer reading: one filesystem", true, D, D, 100 * GiB, std::nullopt, false,
         BudgetLimit::limit(25 * GiB), BudgetLimit::limit(10 * GiB)},
        {"layers on a 40 GiB filesystem of their own", true, D, D, 100 * GiB, 40 * GiB, true,
         BudgetLimit::limit(25 * GiB), BudgetLimit::limit(5 * GiB)},
        {"one 500 GiB filesystem", true, D, D, 500 * GiB, 500 * GiB, false, BudgetLimit::limit(125 * GiB),
         BudgetLimit::limit(50 * GiB)},
        {"3 GiB: a 1 GiB pool split in halves", true, D, D, 3 * GiB, 3 * GiB, false, BudgetLimit::too_small(),
         BudgetLimit::too_small()},
        {"2.5 GiB", true, D, D, 5 * GiB / 2, 5 * GiB / 2, false, BudgetLimit::too_small(), BudgetLimit::too_small()},
        {"switch off", false, D, D, 100 * GiB, 100 * GiB, false, BudgetLimit::unlimited(), BudgetLimit::unlimited()},
        {"volume override Off with the switch on", true, DiskFloor::off(), D, 100 * GiB, 100 * GiB, false,
         BudgetLimit::unlimited(), BudgetLimit::limit(10 * GiB)},
        {"layer override Absolute with the switch off", false, D, DiskFloor::absolute(8 * GiB), 100 * GiB,
         100 * GiB, false, BudgetLimit::unlimited(), BudgetLimit::limit(8 * GiB)},
        {"per-mille overrides of each total", false, DiskFloor::per_mille(1), DiskFloor::per_mille(500), 1000,
         std::uint64_t{3}, true, BudgetLimit::limit(1), BudgetLimit::limit(2)},
    };
    for (const auto& c : cases) {
        d::SamplerContext ctx;
        ctx.default_budgets = c.switch_on;
        ctx.volume_override = c.volume_override;
        ctx.layer_override = c.layer_override;
        const auto got = d::compute_budgets(ctx, c.V, c.L, c.separate);
        EXPECT_EQ(got.volume, c.volume) << c.what << " volume " << got.volume.bytes;
        EXPECT_EQ(got.layer, c.layer) << c.what << " layer " << got.layer.bytes;
    }

    // The floor policy is the reserve; Off reserves nothing.
    d::SamplerContext off;
    off.floor_policy = DiskFloor::off();
    EXPECT_EQ(d::compute_budgets(off, 6 * GiB, 6 * GiB, false).volume, BudgetLimit::limit(3 * GiB));
    d::SamplerContext absolute;
    absolute.floor_policy = DiskFloor::absolute(1000 * GiB);
    EXPECT_EQ(d::compute_budgets(absolute, 100 * GiB, 100 * GiB, false).volume, BudgetLimit::too_small());
}

class VolumesSamplerLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(volumes_.mounted()) << "mounting a tmpfs needs root";
        ctx_.readings = guard_.readings();
        ctx_.quota = std::make_shared<FakeBackend>(quota_);
        ctx_.volume_override = DiskFloor::absolute(32 * MiB);
    }
    void watch(std::vector<std::pair<std::filesystem::path, d::DiskItems>> wanted, d::Clock::time_point at) {
        wanted_ = std::move(wanted);
        ctx_.roots = std::make_shared<d::WatchedRoots>(d::open_watched_roots(wanted_, at));
    }
    void publish(d::Clock::time_point at) {
        guard_.publish(std::make_shared<const d::DiskSnapshot>(d::measure(*ctx_.roots, wanted_, at)));
    }

    SmallFs volumes_{64 * MiB};
    SmallFs layers_{48 * MiB};
    d::DiskGuard guard_{DiskFloor::default_floor()};
    std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
    d::SamplerContext ctx_;
    std::vector<std::pair<std::filesystem::path, d::DiskItems>> wanted_;
};

TEST_F(VolumesSamplerLive, BudgetOfARealVolumesRoot) {
    const auto t0 = d::Clock::now();
    watch({{layers_.path(), d::DiskItems{DiskItem::writable_layers}},
           {volumes_.path(), d::DiskItems{DiskItem::volumes, DiskItem::images}}},
          t0);
    publish(t0);
    auto budget = d::sample_disk(ctx_, t0 + 90s);
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->volume, BudgetLimit::limit(32 * MiB));
    // The layers' 48 MiB filesystem is too small to bound anything.
    EXPECT_EQ(budget->layer, BudgetLimit::too_small());
    EXPECT_TRUE(budget->enforces);
    EXPECT_EQ(quota_->opened, 1);
    ASSERT_TRUE(budget->handle);
    // The descriptor is the volumes root's own, close-on-exec.
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(budget->volumes_root.get(), &a), 0);
    ASSERT_EQ(::stat(volumes_.path().c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
    EXPECT_GE(budget->volumes_root.get(), 3);
    EXPECT_TRUE(::fcntl(budget->volumes_root.get(), F_GETFD) & FD_CLOEXEC);

    // A backend that cannot answer counts as not enforcing.
    quota_->enforces_fails = true;
    budget = d::sample_disk(ctx_, t0);
    ASSERT_TRUE(budget);
    EXPECT_FALSE(budget->enforces);
}

TEST_F(VolumesSamplerLive, NoBudgetWithoutFreshMatchingReadings) {
    const auto t0 = d::Clock::now();
    watch({{volumes_.path(), d::DiskItems{DiskItem::volumes}}}, t0);
    EXPECT_FALSE(d::sample_disk(ctx_, t0)) << "no snapshot yet";
    publish(t0);
    EXPECT_TRUE(d::sample_disk(ctx_, t0 + 90s));
    EXPECT_FALSE(d::sample_disk(ctx_, t0 + 91s)) << "reading too old";
    publish(t0 + 595s);
    EXPECT_TRUE(d::sample_disk(ctx_, t0 + 600s));
    EXPECT_FALSE(d::sample_disk(ctx_, t0 + 600s + 1ns)) << "roots opened too long ago";

    // A reading of another filesystem than the volumes root.
    publish(t0);
    guard_.readings()->with([](d::ReadingsHolder::State& s) {
        auto moved = std::make_shared<d::DiskSnapshot>(*s.snapshot);
        moved->readings.at(0).fs_id += 1;
        s.snapshot = moved;
    });
    EXPECT_FALSE(d::sample_disk(ctx_, t0));

    // An incomplete set of roots, and roots without the volumes.
    watch({{volumes_.path(), d::DiskItems{DiskItem::volumes}}, {volumes_.path() / "missing", d::DiskItems{DiskItem::images}}}, t0);
    publish(t0);
    EXPECT_FALSE(ctx_.roots->complete);
    EXPECT_FALSE(d::sample_disk(ctx_, t0));
    watch({{volumes_.path(), d::DiskItems{DiskItem::images}}}, t0);
    publish(t0);
    EXPECT_FALSE(d::sample_disk(ctx_, t0));
    ctx_.roots.reset();
    EXPECT_FALSE(d::sample_disk(ctx_, t0));
    EXPECT_EQ(quota_->opened, 2) << "only the two budgets opened a handle";
}

TEST_F(VolumesSamplerLive, MeasureGroupsRootsByFilesystem) {
    const auto t0 = d::Clock::now();
    std::filesystem::create_directory(volumes_.path() / "sub");
    watch({{volumes_.path(), d::DiskItems{DiskItem::volumes}},
           {layers_.path(), d::DiskItems{DiskItem::writable_layers}},
           {volumes_.path() / "sub", d::DiskItems{DiskItem::images}},
           {volumes_.path() / "gone", d::DiskItems{DiskItem::engine_root}}},
          t0);
    fill(volumes_.path() / "f", 16 * MiB);
    const auto snap = d::measure(*ctx_.roots, wanted_, t0);
    ASSERT_EQ(snap.readings.size(), 2u);
    EXPECT_EQ(snap.readings[0].items, (d::DiskItems{DiskItem::volumes, DiskItem::images}));
    EXPECT_EQ(snap.readings[0].total, 64 * MiB);
    EXPECT_EQ(snap.readings[0].free, 48 * MiB);
    EXPECT_GT(snap.readings[0].total_inodes, 0u);
    EXPECT_EQ(snap.readings[1].items, d::DiskItems{DiskItem::writable_layers});
    EXPECT_NE(snap.readings[0].fs_id, snap.readings[1].fs_id);
    ASSERT_EQ(snap.unmeasured.size(), 1u);
    EXPECT_EQ(snap.unmeasured[0].item, DiskItem::engine_root);
}
