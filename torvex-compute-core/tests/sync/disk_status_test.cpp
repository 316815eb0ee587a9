// The "disk" member of a runtime report, from the usage sampler's findings:
// when there is none (no state, no measurement, an old one), and the state,
// limit, use, basis and reason of each block for the sampler's verdicts.

#include <gtest/gtest.h>

#include <functional>

#include "torvex_compute_core/runtime/disk_status.hpp"

namespace torvex_compute_core::disk_status_cases {

namespace t = disk_texts;
using disk::DiskUsageFigures;
using disk::LayerVerdict;
using disk::QuotaUsageRecord;
using disk::UsageRecord;
using disk::VolumeVerdict;
using E = DiskEnforcement;
using namespace std::chrono_literals;

// These tests hand instance_disk_status an Instance id, a DiskUsageState and a time, and compare
// the blocks it returns with expected ones. Each table case has a function that fills the
// sampler's figures; measured() runs it on a new state whose measurement lies a chosen age before
// kNow, and usage() builds the expected block. The first test settles when a report exists at all,
// the next two what its volumes and layer blocks say. A fixed kNow keeps the ages exact, whatever
// the real clock reads.
const disk::Clock::time_point kNow{std::chrono::hours(1000)};
constexpr std::uint64_t kLimit = 10ull << 30;

// The leading true says the record holds usage; a case that needs a record without usage spells
// out UsageRecord itself. The default time of 1000 reappears in the expected blocks as the time of
// measurement.
UsageRecord walked(std::uint64_t bytes, std::int64_t at = 1000, bool measurable = true) {
    return UsageRecord{true, bytes, at, measurable};
}

// Blocks are compared whole, so an argument left out is a check too: that member must be absent
// from the answer. A case that passes no reason fails if one is given.
DiskUsageReport usage(E state, std::optional<std::uint64_t> used = std::nullopt, std::optional<UsageBasis> basis = {},
                      std::optional<std::int64_t> at = {}, std::optional<std::uint64_t> limit = {},
                      std::optional<std::string_view> reason = {}) {
    DiskUsageReport r;
    r.state = state;
    r.used_bytes = used;
    r.basis = basis;
    r.measured_at_unix_ms = at;
    r.limit_bytes = limit;
    if (reason) r.reason = std::string(*reason);
    return r;
}

// The age is subtracted from kNow, so a negative one puts the measurement in the future. The
// default of 1s is well within the 600s up to which a measurement is still reported, so the table
// cases test the figures and not the age.
std::shared_ptr<disk::DiskUsageState> measured(std::function<void(DiskUsageFigures&)> fill,
                                               disk::Clock::duration age = 1s) {
    auto state = std::make_shared<disk::DiskUsageState>();
    state->set_measured_at(kNow - age);
    state->with_figures([&](DiskUsageFigures& f) { fill(f); });
    return state;
}

TEST(DiskStatus, NoMemberWithoutAStateAMeasurementOrAFreshOne) {
    EXPECT_EQ(instance_disk_status("i1", nullptr, kNow), std::nullopt);
    // Nothing calls set_measured_at here, so the state exists but has no measurement whose age
    // could be judged.
    auto unmeasured = std::make_shared<disk::DiskUsageState>();
    EXPECT_EQ(instance_disk_status("i1", unmeasured, kNow), std::nullopt);

    auto noop = [](DiskUsageFigures&) {};
    struct Case {
        disk::Clock::duration age;
        bool reported;
    };
    // The limit is inclusive: exactly 600s is reported, one nanosecond more is not. A measurement
    // 5s ahead of kNow counts as fresh.
    const std::vector<Case> cases = {{600s, true}, {600s + 1ns, false}, {-5s, true}, {0s, true}, {3600s, false}};
    for (const auto& c : cases) {
        auto got = instance_disk_status("i1", measured(noop, c.age), kNow);
        // Printed in nanoseconds, since in seconds the two cases around the limit would both read
        // 600.
        EXPECT_EQ(got.has_value(), c.reported) << std::chrono::duration_cast<std::chrono::nanoseconds>(c.age).count();
    }
    // An Instance the sampler has no record of still gets a volumes block.
    auto got = instance_disk_status("unknown", measured(noop), kNow);
    ASSERT_TRUE(got);
    // The figures are untouched, so this is also the answer for a volume verdict that was never
    // set: unlimited, with the reason that nothing was measured.
    EXPECT_EQ(got->volumes, usage(E::unlimited, {}, {}, {}, {}, t::kNotMeasured));
    EXPECT_EQ(got->layer, std::nullopt);
}

TEST(DiskStatus, VolumesBlockFollowsTheVerdictAndTheInstancesRecords) {
    struct Case {
        const char* what;
        std::function<void(DiskUsageFigures&)> fill;
        DiskUsageReport volumes;
    };
    // Sets the three figures that together make a limit count. Cases that need one of them
    // otherwise change it after this call, or it would be overwritten.
    auto bounded = [](DiskUsageFigures& f) {
        f.volume_verdict = VolumeVerdict::bounded;
        f.volume_limit = kLimit;
        f.volume_limits_apply = true;
    };
    const std::vector<Case> cases = {
        {"counted only, not measured yet, measurable walk",
         [](DiskUsageFigures& f) {
             // The verdict stays unset here, and counting alone turns the state from unlimited to
             // not_enforced.
             f.counting_only = true;
             f.volume_walks["i1"] = walked(42, 7);
         },
         usage(E::not_enforced, 42, UsageBasis::walk, 7, {}, t::kCountedOnly)},
        {"not measured yet, timed out",
         [](DiskUsageFigures& f) {
             // With the verdict unset, the timeout is the reason given, in place of kNotMeasured.
             f.last_measurement_timed_out = true;
             f.volume_walks["i1"] = walked(42, 7);
         },
         usage(E::unlimited, 42, UsageBasis::walk, 7, {}, t::kTimedOut)},
        {"a walk with usage that is not measurable keeps its bytes",
         [](DiskUsageFigures& f) {
             f.volume_verdict = VolumeVerdict::unlimited;
             f.volume_walks["i1"] = walked(9, 3, false);
         },
         usage(E::unlimited, 9, UsageBasis::walk, 3, {}, t::kUnmeasurable)},
        {"a walk without usage",
         [](DiskUsageFigures& f) {
             f.volume_verdict = VolumeVerdict::unlimited;
             // The flag decides, not the numbers beside it: 9 and 3 must not appear in the block,
             // and no reason takes their place.
             f.volume_walks["i1"] = UsageRecord{false, 9, 3, true};
         },
         usage(E::unlimited)},
        {"no limit support, none wanted",
         [](DiskUsageFigures& f) {
             f.volume_verdict = VolumeVerdict::no_limit_support;
             // The same verdict as in the next case; that no limit is wanted makes it unlimited
             // without a reason, where otherwise it is not_enforced with kCannotEnforce.
             f.no_limit_wanted = true;
             f.volume_walks["i1"] = walked(1);
         },
         usage(E::unlimited, 1, UsageBasis::walk, 1000)},
        {"no limit support",
         [](DiskUsageFigures& f) {
             f.volume_verdict = VolumeVerdict::no_limit_support;
             f.volume_walks["i1"] = walked(1);
         },
         usage(E::not_enforced, 1, UsageBasis::walk, 1000, {}, t::kCannotEnforce)},
        {"too small",
         [](DiskUsageFigures& f) {
             f.volume_verdict = VolumeVerdict::too_small;
             f.volume_walks["i1"] = walked(1);
         },
         usage(E::not_enforced, 1, UsageBasis::walk, 1000, {}, t::kTooSmall)},
        {"bounded, but limits do not apply",
         [&](DiskUsageFigures& f) {
             bounded(f);
             // The bounded verdict is not enough by itself. With this flag off, kLimit is left out
             // of the block as well.
             f.volume_limits_apply = false;
             f.volume_walks["i1"] = walked(1);
         },
         usage(E::not_enforced, 1, UsageBasis::walk, 1000, {}, t::kCannotEnforce)},
        {"bounded, predating limits, quota and walk",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.predating_limits.insert("i1");
             f.unlimited_volume_walks["i1"] = walked(5, 2000);
             // The walk over the unlimited volumes and the quota's count are added, 5 + 10 = 15,
             // and the older of their times is told, 1500 and not 2000. A sum has the basis walk,
             // though part of it comes from the quota.
             f.quota_usage["i1"] = QuotaUsageRecord{true, 10, 1500};
         },
         usage(E::not_binding, 15, UsageBasis::walk, 1500, kLimit, t::kNotBinding)},
        {"bounded, nothing unlimited: the quota's count",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.last_measurement_timed_out = true;  // not told for a quota count
             // A walk that found 0 bytes shows that nothing lies outside the limit, which makes
             // the state enforced. Having no walk at all is different: the next case expects
             // partly_enforced and kNotMeasured.
             f.unlimited_volume_walks["i1"] = walked(0, 2000);
             f.quota_usage["i1"] = QuotaUsageRecord{true, 10, 1500};
         },
         usage(E::enforced, 10, UsageBasis::quota, 1500, kLimit)},
        {"bounded, no unlimited-volume walk",
         bounded,
         usage(E::partly_enforced, {}, {}, {}, kLimit, t::kNotMeasured)},
        {"bounded, a quota without usage",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.unlimited_volume_walks["i1"] = walked(0);
             // The quota's 10 bytes are not told, and the empty walk does not stand in for them.
             // The limit is still enforced; just the use is unknown.
             f.quota_usage["i1"] = QuotaUsageRecord{false, 10, 1500};
         },
         usage(E::enforced, {}, {}, {}, kLimit, t::kUnmeasurable)},
        {"bounded, no quota record: the walk alone, timed out",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.last_measurement_timed_out = true;
             // The 3 bytes were found in volumes without a limit, hence partly_enforced. Here the
             // use comes from a walk, so the timeout is told.
             f.unlimited_volume_walks["i1"] = walked(3, 800);
         },
         usage(E::partly_enforced, 3, UsageBasis::walk, 800, kLimit, t::kTimedOut)},
        {"bounded, no quota record, nothing walked, timed out",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.last_measurement_timed_out = true;
             // Zero is reported as a measured use, not as an absent one, and the timeout is not
             // mentioned although it is set.
             f.unlimited_volume_walks["i1"] = walked(0, 800);
         },
         usage(E::enforced, 0, UsageBasis::walk, 800, kLimit)},
        {"bounded, an unmeasurable walk beside the quota",
         [&](DiskUsageFigures& f) {
             bounded(f);
             // An unmeasurable walk still adds its bytes, 4 + 10 = 14, at the older time 800, and
             // the reason says that the figure is in doubt.
             f.unlimited_volume_walks["i1"] = walked(4, 800, false);
             f.quota_usage["i1"] = QuotaUsageRecord{true, 10, 900};
         },
         usage(E::partly_enforced, 14, UsageBasis::walk, 800, kLimit, t::kUnmeasurable)},
        {"bounded, the sum is held at the largest value",
         [&](DiskUsageFigures& f) {
             bounded(f);
             f.unlimited_volume_walks["i1"] = walked(2, 800);
             // The quota holds the largest value less one; adding the walk's 2 in 64 bits would
             // wrap round to 0, and a full disk would read as empty.
             f.quota_usage["i1"] = QuotaUsageRecord{true, ~std::uint64_t{0} - 1, 900};
         },
         usage(E::partly_enforced, ~std::uint64_t{0}, UsageBasis::walk, 800, kLimit, t::kPredate)},
    };
    for (const auto& c : cases) {
        auto got = instance_disk_status("i1", measured(c.fill), kNow);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->volumes, c.volumes) << c.what;
        // Another Instance's records are never read.
        auto other = instance_disk_status("i2", measured(c.fill), kNow);
        // The block itself has to exist, so that the missing use below comes from the lookup by id
        // and not from a missing block.
        ASSERT_TRUE(other && other->volumes) << c.what;
        EXPECT_EQ(other->volumes->used_bytes, std::nullopt) << c.what;
    }
}

TEST(DiskStatus, LayerBlockFollowsTheLayerVerdictAndTheInstancesOwnLimit) {
    struct Case {
        const char* what;
        std::function<void(DiskUsageFigures&)> fill;
        std::optional<DiskUsageReport> layer;
    };
    // The volume verdict has to be set too: while it is unset, the layer block ignores its own
    // verdict, as the second case shows. Every case using this helper therefore expects the walk's
    // 70 bytes at time 5 unless it replaces the walk.
    auto measured_volumes = [](DiskUsageFigures& f, LayerVerdict layer) {
        f.volume_verdict = VolumeVerdict::unlimited;
        f.layer_verdict = layer;
        f.layer_walks["i1"] = walked(70, 5);
    };
    const std::vector<Case> cases = {
        {"no layer walk",
         [](DiskUsageFigures& f) { f.layer_verdict = LayerVerdict::bounded; },
         std::nullopt},
        {"volumes not measured yet: the machine's defaults",
         [](DiskUsageFigures& f) {
             f.counting_only = true;
             f.layer_verdict = LayerVerdict::bounded;
             // Neither the bounded verdict nor this limit reaches the block before the volumes are
             // measured; it reports no limit and the reason kCountedOnly.
             f.layer_limits["i1"] = 5;
             f.layer_walks["i1"] = walked(70, 5);
         },
         usage(E::not_enforced, 70, UsageBasis::walk, 5, {}, t::kCountedOnly)},
        {"no limit support for volumes",
         [&](DiskUsageFigures& f) {
             measured_volumes(f, LayerVerdict::unlimited);
             f.volume_verdict = VolumeVerdict::no_limit_support;
         },
         usage(E::unlimited, 70, UsageBasis::walk, 5)},
        {"layer verdict none",
         [&](DiskUsageFigures& f) { measured_volumes(f, LayerVerdict::none); },
         usage(E::unlimited, 70, UsageBasis::walk, 5)},
        {"its own limit",
         [&](DiskUsageFigures& f) {
             measured_volumes(f, LayerVerdict::too_small);
             // The Instance's own limit outweighs the verdict for the machine: too_small would
             // otherwise give not_enforced.
             f.layer_limits["i1"] = 1234;
         },
         usage(E::enforced, 70, UsageBasis::walk, 5, 1234)},
        {"bounded, pending for this container",
         [&](DiskUsageFigures& f) {
             measured_volumes(f, LayerVerdict::bounded);
             // Bounded without an own limit has two readings. Pending gives not_binding; the next
             // case, without this flag, gives not_enforced with kCannotEnforce.
             f.layer_limits_pending = true;
         },
         usage(E::not_binding, 70, UsageBasis::walk, 5, {}, t::kNotBinding)},
        {"bounded, not pending",
         [&](DiskUsageFigures& f) { measured_volumes(f, LayerVerdict::bounded); },
         usage(E::not_enforced, 70, UsageBasis::walk, 5, {}, t::kCannotEnforce)},
        {"unlimited, timed out",
         [&](DiskUsageFigures& f) {
             measured_volumes(f, LayerVerdict::unlimited);
             f.last_measurement_timed_out = true;
         },
         usage(E::unlimited, 70, UsageBasis::walk, 5, {}, t::kTimedOut)},
        {"too small, walk not measurable",
         [&](DiskUsageFigures& f) {
             measured_volumes(f, LayerVerdict::too_small);
             // Replaces the helper's walk, so it must follow it. The reason told is the walk's,
             // not the verdict's.
             f.layer_walks["i1"] = walked(70, 5, false);
         },
         usage(E::not_enforced, 70, UsageBasis::walk, 5, {}, t::kUnmeasurable)},
    };
    for (const auto& c : cases) {
        auto got = instance_disk_status("i1", measured(c.fill), kNow);
        ASSERT_TRUE(got) << c.what;
        // The volumes block is there even though no case records a volume walk.
        EXPECT_TRUE(got->volumes) << c.what;
        EXPECT_EQ(got->layer, c.layer) << c.what;
    }
}

}  // namespace torvex_compute_core::disk_status_cases
