// The disk guard: floors and levels, arming, fresh readings, the health
// check's texts, and pausing on a real filesystem that fills up.

#include <gtest/gtest.h>

#include "disk_test_support.hpp"
#include "torvex_compute_core/disk/sampler.hpp"

using namespace disk_test;
using namespace std::chrono_literals;
using d::DiskFloor;
using d::DiskItem;
using d::DiskLevel;

namespace {

const d::DiskItems kVolumes{DiskItem::volumes};
const d::DiskItems kAll{DiskItem::engine_root, DiskItem::volumes, DiskItem::writable_layers, DiskItem::images};

std::vector<d::LevelReport> levels(const std::vector<d::FsReading>& r, DiskFloor p) {
    std::vector<d::LevelReport> out;
    for (const auto& x : d::disk_guard_levels(r, p)) out.push_back(x);
    return out;
}

}  // namespace

TEST(VolumesDiskGuard, FloorsWarningAndResumeMarks) {
    struct Case {
        DiskFloor policy;
        std::uint64_t total;
        std::uint64_t floor, warning, resume;
    };
    const std::vector<Case> cases{
        {DiskFloor::default_floor(), 10 * GiB, 2 * GiB, 4 * GiB, 2 * GiB + (2 * GiB + 4) / 5},
        {DiskFloor::default_floor(), 1024 * GiB, 50 * GiB, 100 * GiB, 60 * GiB},
        {DiskFloor::default_floor(), 100 * GiB, 10 * GiB, 20 * GiB, 12 * GiB},
        {DiskFloor::default_floor(), 100 * GiB + 1, 10 * GiB + 1, 20 * GiB + 2, 10 * GiB + 1 + (10 * GiB + 1 + 4) / 5},
        {DiskFloor::per_mille(0), 100 * GiB, 0, 0, 0},
        {DiskFloor::per_mille(1000), 7, 7, 14, 9},
        {DiskFloor::per_mille(65535), d::kU64Max, d::kU64Max, d::kU64Max, d::kU64Max},
        {DiskFloor::absolute(1ull << 63), GiB, 1ull << 63, d::kU64Max, (1ull << 63) + (1ull << 63) / 5 + 1},  // ceil
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto r = reading(c.total, c.total, kVolumes);
        auto rep = d::level_of(r, c.policy);
        EXPECT_EQ(rep.floor, c.floor) << i;
        EXPECT_EQ(rep.warning, c.warning) << i;
        EXPECT_EQ(rep.resume_mark, c.resume) << i;
    }
}

TEST(VolumesDiskGuard, LevelsFromBytesAndInodes) {
    struct Case {
        DiskFloor policy;
        d::FsReading r;
        DiskLevel level;
    };
    const auto T = 100 * GiB;  // floor 10, warning 20
    const std::vector<Case> cases{
        {DiskFloor::default_floor(), reading(T, 20 * GiB, kVolumes), DiskLevel::ok},
        {DiskFloor::default_floor(), reading(T, 20 * GiB - 1, kVolumes), DiskLevel::low},
        {DiskFloor::default_floor(), reading(T, 10 * GiB, kVolumes), DiskLevel::low},
        {DiskFloor::default_floor(), reading(T, 10 * GiB - 1, kVolumes), DiskLevel::critical},
        // Inodes: 5 % floor; 0 inodes: bytes alone.
        {DiskFloor::default_floor(), reading(T, T, kVolumes, 1, 1000000, 49999), DiskLevel::critical},
        {DiskFloor::default_floor(), reading(T, T, kVolumes, 1, 1000000, 50000), DiskLevel::ok},
        {DiskFloor::default_floor(), reading(T, T, kVolumes, 1, 0, 0), DiskLevel::ok},
        {DiskFloor::per_mille(0), reading(T, 0, kVolumes), DiskLevel::ok},
        {DiskFloor::absolute(T + 1), reading(T, T, kVolumes), DiskLevel::critical},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(d::level_of(cases[i].r, cases[i].policy).level, cases[i].level) << i;

    auto inode = d::level_of(reading(T, T, kVolumes, 1, 1000000, 1000000), DiskFloor::default_floor());
    EXPECT_TRUE(inode.inode_floors_known);
    EXPECT_EQ(inode.inode_floor, 50000u);
    EXPECT_EQ(inode.inode_resume_mark, 60000u);
    EXPECT_FALSE(d::level_of(reading(T, T, kVolumes), DiskFloor::default_floor()).inode_floors_known);
}

TEST(VolumesDiskGuard, LevelSequenceSkipsUnmeasuredAndIsEmptyWhenOff) {
    std::vector<d::FsReading> rs{reading(10 * GiB, GiB, kVolumes, 1), reading(10 * GiB, GiB, kVolumes, 2),
                                 reading(10 * GiB, 9 * GiB, kVolumes, 3)};
    rs[1].measured = false;
    auto got = levels(rs, DiskFloor::default_floor());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].reading->fs_id, 1u);
    EXPECT_EQ(got[1].reading->fs_id, 3u);
    EXPECT_TRUE(levels(rs, DiskFloor::off()).empty());
}

TEST(VolumesDiskGuard, ArmingWindowAndGenerations) {
    d::DiskGuard guard(DiskFloor::default_floor());
    const auto t0 = d::Clock::now();
    EXPECT_FALSE(d::guard_is_armed(guard, t0));
    guard.arm(true, t0);
    EXPECT_EQ(guard.generation(), 1u);
    EXPECT_TRUE(d::guard_is_armed(guard, t0 + 600s));
    EXPECT_FALSE(d::guard_is_armed(guard, t0 + 600s + 1ns));
    EXPECT_TRUE(d::guard_is_armed(guard, t0 - 1h));  // a stamp in the future
    guard.arm(false, t0);
    EXPECT_EQ(guard.generation(), 2u);
    EXPECT_FALSE(d::guard_is_armed(guard, t0));

    d::DiskUsageState usage;
    usage.arm(true, t0);
    EXPECT_TRUE(usage.is_armed(t0 + 600s));
    EXPECT_FALSE(usage.is_armed(t0 + 601s));
}

TEST(VolumesDiskGuard, MeasurementRequestOncePerGeneration) {
    torvex_base::rt::Channel<std::monostate> requests(4);
    d::DiskGuard guard(DiskFloor::default_floor(), requests);
    EXPECT_TRUE(guard.request_measurement());
    EXPECT_FALSE(guard.request_measurement());
    EXPECT_EQ(requests.size(), 1u);
    guard.arm(true);
    EXPECT_TRUE(guard.request_measurement());
    EXPECT_EQ(requests.size(), 2u);
    requests.close();
    guard.arm(true);
    EXPECT_TRUE(guard.request_measurement());  // a closed channel is no failure
}

TEST(VolumesDiskGuard, FreshReadingWindowAndMatching) {
    d::DiskGuard guard(DiskFloor::default_floor());
    auto& holder = *guard.readings();
    const auto t0 = d::Clock::now();
    EXPECT_FALSE(d::fresh_reading_of(holder, DiskItem::volumes, t0));

    auto unmeasured_first = reading(5 * GiB, GiB, d::DiskItems{DiskItem::images}, 7);
    unmeasured_first.measured = false;
    guard.publish(snapshot({unmeasured_first, reading(9 * GiB, 3 * GiB, kAll, 8)}, t0));
    auto v = d::fresh_reading_of(holder, DiskItem::volumes, t0 + 90s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fs_id, 8u);
    EXPECT_EQ(v->total, 9 * GiB);
    EXPECT_FALSE(d::fresh_reading_of(holder, DiskItem::volumes, t0 + 90s + 1ns));
    EXPECT_TRUE(d::fresh_reading_of(holder, DiskItem::volumes, t0 - 10s));
    // The first reading naming the kind decides, measured or not.
    EXPECT_FALSE(d::fresh_reading_of(holder, DiskItem::images, t0));

    auto stale = std::make_shared<d::DiskSnapshot>(*snapshot({reading(9 * GiB, 3 * GiB, kAll, 8)}, t0));
    stale->stale = true;
    guard.publish(stale);
    EXPECT_FALSE(d::fresh_reading_of(holder, DiskItem::volumes, t0));
    auto failed = std::make_shared<d::DiskSnapshot>(*snapshot({reading(9 * GiB, 3 * GiB, kAll, 8)}, t0));
    failed->error = "statfs failed";
    guard.publish(failed);
    EXPECT_FALSE(d::fresh_reading_of(holder, DiskItem::volumes, t0));
}

TEST(VolumesDiskGuard, Formatting) {
    EXPECT_EQ(d::format_percent(5, 0), "0%");
    EXPECT_EQ(d::format_percent(1, 3), "33.3%");
    EXPECT_EQ(d::format_gib(12 * GiB + GiB / 2), "12.5 GiB");
    EXPECT_EQ(d::describe_disk_states(d::DiskItems{DiskItem::images, DiskItem::engine_root}), "engine root, images");
    EXPECT_EQ(d::describe_disk_items({{DiskItem::writable_layers, "timed out"}}),
              std::vector<std::string>{"writable layers (timed out)"});

    // A 300-byte message whose 256th and 257th bytes are one character.
    std::string msg(255, 'a');
    msg += "\xc3\xa9";
    msg += std::string(300 - msg.size(), 'b');
    auto check = d::disk_health_check(2, "x", msg);
    EXPECT_EQ(check.message.size(), 255u);
    EXPECT_EQ(check.component, 5u);
    EXPECT_EQ(d::disk_health_check(2, "x", std::string(256, 'a')).message.size(), 256u);
}

TEST(VolumesDiskGuard, HealthCheckTexts) {
    const auto t0 = d::Clock::now();
    auto armed = [&](DiskFloor p) {
        auto g = std::make_unique<d::DiskGuard>(p);
        g->arm(true, t0);
        return g;
    };
    EXPECT_FALSE(d::disk_check(nullptr, t0));
    {
        d::DiskGuard unarmed(DiskFloor::default_floor());
        EXPECT_FALSE(d::disk_check(&unarmed, t0));
    }
    struct Case {
        DiskFloor policy;
        std::shared_ptr<const d::DiskSnapshot> snap;
        d::HealthCheck want;
    };
    auto unmeasured_reading = reading(GiB, GiB, d::DiskItems{DiskItem::images}, 9);
    unmeasured_reading.measured = false;
    auto err = std::make_shared<d::DiskSnapshot>(*snapshot({}, t0));
    err->error = "the engine root is gone";
    auto stale = std::make_shared<d::DiskSnapshot>(*snapshot({reading(100 * GiB, 50 * GiB, kAll)}, t0 - 30s));
    stale->stale = true;
    const std::vector<Case> cases{
        {DiskFloor::off(), snapshot({reading(100 * GiB, 0, kAll)}, t0),
         {5, 2, "disk_guard_off", "disk guard off by the machine's owner (--disk-floor 0)"}},
        {DiskFloor::default_floor(), nullptr, {5, 2, "disk_unmeasured", "disk not measured yet"}},
        {DiskFloor::default_floor(), err, {5, 2, "disk_unmeasured", "disk not measured: the engine root is gone"}},
        {DiskFloor::default_floor(), stale, {5, 2, "disk_unmeasured", "disk not measured: the last reading is 30 s old"}},
        {DiskFloor::default_floor(), snapshot({reading(100 * GiB, 50 * GiB, kAll)}, t0 - 90s - 1ns),
         {5, 2, "disk_unmeasured", "disk not measured: the last reading is 90 s old"}},
        {DiskFloor::default_floor(), snapshot({reading(100 * GiB, 50 * GiB, kAll)}, t0 - 90s), {5, 1, "ok", ""}},
        {DiskFloor::default_floor(),
         snapshot({reading(100 * GiB, 15 * GiB, d::DiskItems{DiskItem::volumes, DiskItem::images})}, t0),
         {5, 2, "disk_low", "volumes, images: 15.0 GiB free of 100.0 GiB (15.0%), warning below 20.0 GiB, floor 10.0 GiB"}},
        // The later of two equal levels is named; unmeasured things make the tail.
        {DiskFloor::absolute(30 * GiB),
         snapshot({reading(100 * GiB, 20 * GiB, kVolumes, 1), unmeasured_reading,
                   reading(200 * GiB, 25 * GiB, d::DiskItems{DiskItem::images}, 2)},
                  t0, {{DiskItem::engine_root, "permission denied"}}),
         {5, 2, "disk_low",
          "images: 25.0 GiB free of 200.0 GiB (12.5%), warning below 60.0 GiB, floor 30.0 GiB (the owner's "
          "--disk-floor); 2 not measured"}},
        {DiskFloor::default_floor(),
         snapshot({reading(100 * GiB, 50 * GiB, kVolumes)}, t0, {{DiskItem::images, "timed out"}}),
         {5, 2, "disk_unmeasured", "disk partly not measured: images (timed out); 1 filesystems fine"}},
        {DiskFloor::default_floor(), snapshot({}, t0, {{DiskItem::images, "timed out"}, {DiskItem::volumes, "gone"}}),
         {5, 2, "disk_unmeasured", "disk partly not measured: images (timed out), volumes (gone)"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto g = armed(cases[i].policy);
        // Publishing critical readings would pause them; these cases only
        // have low or ok ones.
        g->readings()->with([&](d::ReadingsHolder::State& s) { s.snapshot = cases[i].snap; });
        auto got = d::disk_check(g.get(), t0);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, cases[i].want) << i << ": " << got->message;
    }
}

TEST(VolumesDiskGuard, PausedFilesystemNamesTheLargestShortfall) {
    const auto t0 = d::Clock::now();
    d::DiskGuard g(DiskFloor::default_floor());
    g.arm(true, t0);
    g.readings()->with([&](d::ReadingsHolder::State& s) {
        s.snapshot = snapshot({}, t0);
        s.paused[1] = {12 * GiB, kVolumes, 100 * GiB, 8 * GiB};                          // short by 4
        s.paused[2] = {6 * GiB, d::DiskItems{DiskItem::images}, 50 * GiB, 2 * GiB};      // short by 4, later key
        s.paused[0] = {3 * GiB, d::DiskItems{DiskItem::engine_root}, 20 * GiB, 3 * GiB};  // short by 0
    });
    auto got = d::disk_check(&g, t0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, "disk_full_guard");
    EXPECT_EQ(got->message, "images: 2.0 GiB free of 50.0 GiB (4.0%); new allocation paused until 6.0 GiB is free");
}

TEST(VolumesDiskGuard, RealFilesystemPausesWhenFullAndResumesAtItsMark) {
    SmallFs small(64 * MiB);
    ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
    // Floor 16 MiB, warning 32 MiB, resume mark 16 MiB + 3.2 MiB.
    d::DiskGuard g(DiskFloor::absolute(16 * MiB));
    g.arm(true);
    const std::vector<std::pair<std::filesystem::path, d::DiskItems>> wanted{{small.path(), kVolumes}};
    auto roots = d::open_watched_roots(wanted);
    ASSERT_TRUE(roots.complete);
    auto changes = g.subscribe_changes();
    auto publish = [&] { g.publish(std::make_shared<const d::DiskSnapshot>(d::measure(roots, wanted))); };

    publish();
    EXPECT_TRUE(changes.has_changed());
    auto check = d::disk_check(&g);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->code, "ok") << check->message;

    fill(small.path() / "a", 36 * MiB);  // 28 MiB free: low
    publish();
    EXPECT_EQ(d::disk_check(&g)->code, "disk_low");
    fill(small.path() / "b", 14 * MiB);  // 14 MiB free: critical, paused
    publish();
    check = d::disk_check(&g);
    EXPECT_EQ(check->code, "disk_full_guard") << check->message;
    EXPECT_NE(check->message.find("volumes: 0.0 GiB free of 0.1 GiB"), std::string::npos) << check->message;

    // Back above the floor but under the resume mark: still paused.
    std::filesystem::resize_file(small.path() / "b", 11 * MiB);
    publish();
    EXPECT_EQ(d::disk_check(&g)->code, "disk_full_guard");
    EXPECT_EQ(g.readings()->with([](d::ReadingsHolder::State& s) { return s.paused.size(); }), 1u);
    // At the resume mark (about 19.2 MiB free): resumed, then judged as usual.
    std::filesystem::remove(small.path() / "b");
    publish();
    EXPECT_EQ(g.readings()->with([](d::ReadingsHolder::State& s) { return s.paused.size(); }), 0u);
    EXPECT_EQ(d::disk_check(&g)->code, "disk_low");
}

// Bytes and inodes pause on their own: a filesystem short of inodes stays
// paused at every measurement until its free inodes reach their resume mark,
// however much space it has, and one paused for both resumes only when both
// reached theirs.
TEST(VolumesDiskGuard, BytesAndInodesKeepTheirOwnPause) {
    const auto t0 = d::Clock::now();
    // 100 GiB: floor 10, resume mark 12 GiB; 1,000,000 inodes: floor 50,000, mark 60,000.
    constexpr std::uint64_t T = 100 * GiB, I = 1000000;
    struct Step {
        std::uint64_t free, free_inodes;
        bool paused;
        const char* code;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"inodes short, bytes plenty",
         {{50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 55000, true, "disk_full_guard"},  // above the floor, under the mark
          {50 * GiB, 60000, false, "ok"}}},
        {"bytes short, inodes between floor and mark",
         {{5 * GiB, 55000, true, "disk_full_guard"},
          {11 * GiB, 55000, true, "disk_full_guard"},
          {12 * GiB, 55000, false, "disk_low"}}},
        {"both short: bytes back first, then inodes",
         {{5 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 59999, true, "disk_full_guard"},
          {50 * GiB, 60000, false, "ok"}}},
        {"both short: inodes back first, then bytes",
         {{5 * GiB, 100, true, "disk_full_guard"},
          {5 * GiB, 900000, true, "disk_full_guard"},
          {11 * GiB, 900000, true, "disk_full_guard"},
          {12 * GiB, 900000, false, "disk_low"}}},
        {"paused for bytes, then inodes run short too",
         {{5 * GiB, 900000, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 100, true, "disk_full_guard"},
          {50 * GiB, 70000, false, "ok"}}},
        {"a filesystem that stops counting inodes is judged on bytes",
         {{50 * GiB, 100, true, "disk_full_guard"}, {50 * GiB, 0, false, "ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d::DiskGuard g(DiskFloor::default_floor());
        g.arm(true, t0);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const std::uint64_t inodes = step.free_inodes == 0 && i > 0 ? 0 : I;
            g.publish(snapshot({reading(T, step.free, kVolumes, 7, inodes, step.free_inodes)}, t0));
            const auto paused = g.readings()->with([](d::ReadingsHolder::State& s) { return s.paused.size(); });
            EXPECT_EQ(paused, step.paused ? 1u : 0u) << "step " << i;
            auto check = d::disk_check(&g, t0);
            ASSERT_TRUE(check);
            EXPECT_EQ(check->code, step.code) << "step " << i << ": " << check->message;
        }
    }
}

TEST(VolumesDiskGuard, RealFilesystemShortOfInodesStaysPausedUntilItsInodeMark) {
    // 64 MiB and 1000 inodes: bytes are never short (floor 1 MiB), the inode
    // floor is 50 free inodes and their resume mark 60.
    SmallFs small(64 * MiB, 1000);
    ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root";
    d::DiskGuard g(DiskFloor::absolute(MiB));
    g.arm(true);
    const std::vector<std::pair<std::filesystem::path, d::DiskItems>> wanted{{small.path(), kVolumes}};
    auto roots = d::open_watched_roots(wanted);
    ASSERT_TRUE(roots.complete);
    auto measure = [&] {
        auto snap = std::make_shared<const d::DiskSnapshot>(d::measure(roots, wanted));
        g.publish(snap);
        return snap->readings.empty() ? std::uint64_t{0} : snap->readings[0].free_inodes;
    };
    auto paused = [&] { return g.readings()->with([](d::ReadingsHolder::State& s) { return s.paused.size(); }); };
    ASSERT_GT(measure(), 900u);
    EXPECT_EQ(paused(), 0u);

    // Files until fewer than 50 inodes are free.
    int made = 0;
    auto make_files = [&](std::uint64_t until_free) {
        while (measure() >= until_free) {
            FILE* f = std::fopen((small.path() / ("f" + std::to_string(made++))).c_str(), "wb");
            ASSERT_TRUE(f);
            std::fclose(f);
        }
    };
    make_files(45);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        measure();
        EXPECT_EQ(paused(), 1u);
        EXPECT_EQ(d::disk_check(&g)->code, "disk_full_guard");
    }
    // Above the inode floor, under the mark: still paused.
    auto remove_until = [&](std::uint64_t free) {
        while (made > 0 && measure() < free) std::filesystem::remove(small.path() / ("f" + std::to_string(--made)));
    };
    remove_until(55);
    EXPECT_EQ(paused(), 1u);
    remove_until(60);
    EXPECT_EQ(paused(), 0u);
    EXPECT_EQ(d::disk_check(&g)->code, "ok");
}

TEST(VolumesDiskGuard, AStaleReadingHoldsAllocationBackButNeverLetsItGo) {
    // The space a reading known to be out of date shows may be gone: it may
    // pause a filesystem, but only a current reading resumes it.
    d::DiskGuard guard(DiskFloor::absolute(10 * GiB));
    const auto t0 = d::Clock::now();
    auto paused = [&] { return guard.readings()->with([](d::ReadingsHolder::State& s) { return s.paused.size(); }); };
    auto stale = [&](std::uint64_t free) {
        auto s = std::make_shared<d::DiskSnapshot>(*snapshot({reading(100 * GiB, free, kAll, 4)}, t0));
        s->stale = true;
        return s;
    };
    guard.publish(stale(5 * GiB));
    EXPECT_EQ(paused(), 1u) << "a stale reading below the floor pauses";
    guard.publish(stale(90 * GiB));
    EXPECT_EQ(paused(), 1u) << "a stale reading above the mark does not resume";
    guard.publish(snapshot({reading(100 * GiB, 90 * GiB, kAll, 4)}, t0));
    EXPECT_EQ(paused(), 0u) << "a current one does";
}
