/*
 * Checks how torvex_base::Uuid reads, prints and generates ids, and how UuidV7Generator orders
 * them. The parser tests give the same texts to the strict and the lenient parser and compare what
 * each accepts. The version 7 tests either call Uuid::new_v7 or build a generator around a clock
 * function the test controls, which makes repeated, backward and negative times reproducible.
 * Order is checked by comparing each id with the one made before it.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/uuid.hpp"

namespace tb = torvex_base;

namespace {

constexpr const char* sample = "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Octet 6 holds the version in its high four bits, octet 8 the variant in its top two. For the
// sample, 0x7c >> 4 is 7 and 0x8e >> 6 is binary 10.
void expect_v7_bits(const tb::Uuid& u) {
    EXPECT_EQ(u.version(), 7);
    EXPECT_EQ(u.octets()[6] >> 4, 0x7);
    EXPECT_EQ(u.octets()[8] >> 6, 0b10);
}

TEST(Uuid, CanonicalTextRoundTrips) {
    auto u = tb::Uuid::parse(sample);
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->to_string(), sample);
    EXPECT_EQ(u->version(), 7);
    // Octets stand in text order, with no byte swapping in the first groups: "0190a5f4" is 01 90
    // a5 f4.
    const tb::Uuid::Octets expected = {0x01, 0x90, 0xa5, 0xf4, 0x7b, 0x2e, 0x7c, 0x3d,
                                       0x8e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x0f};
    EXPECT_EQ(u->octets(), expected);
    EXPECT_EQ(tb::Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(tb::Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(),
              "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, StrictParserAcceptsOnlyTheCanonicalForm) {
    // Any version and variant bits are fine as long as the text is canonical.
    for (const char* ok : {sample, "00000000-0000-0000-0000-000000000000", "123e4567-e89b-12d3-a456-426614174000",
                           "c0ffee00-0000-f000-c000-000000000001"}) {
        EXPECT_TRUE(tb::Uuid::parse(ok)) << ok;
    }

    // Usual spellings that only the lenient parser takes, all of the same value.
    const tb::Uuid expected = *tb::Uuid::parse(sample);
    const std::vector<std::string> other_spellings = {
        "0190A5F4-7B2E-7C3D-8E4F-5A6B7C8D9E0F",
        "0190a5f4-7b2e-7c3d-8E4F-5a6b7c8d9e0f",
        "{0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f}",
        "{0190A5F4-7B2E-7C3D-8E4F-5A6B7C8D9E0F}",
        "urn:uuid:0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        "URN:UUID:0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        "0190a5f47b2e7c3d8e4f5a6b7c8d9e0f",
        "0190A5F47B2E7C3D8E4F5A6B7C8D9E0F",
        "{0190a5f47b2e7c3d8e4f5a6b7c8d9e0f}",
    };
    for (const auto& text : other_spellings) {
        SCOPED_TRACE(text);
        auto strict = tb::Uuid::parse(text);
        ASSERT_FALSE(strict);
        // The error kind tells a valid id in another spelling (NotCanonical) from text that is no
        // id at all, which the lenient parser reports as InvalidText.
        EXPECT_TRUE(strict.error().is(tb::UuidError::NotCanonical));
        auto lenient = tb::Uuid::parse_lenient(text);
        ASSERT_TRUE(lenient) << lenient.error().to_string();
        EXPECT_EQ(*lenient, expected);
        // Printing the leniently parsed value again tells the canonical text apart.
        EXPECT_NE(lenient->to_string(), text);
    }
    auto same = tb::Uuid::parse_lenient(sample);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->to_string(), sample);
}

TEST(Uuid, BothParsersRefuseMalformedText) {
    // The last entry passes its length of 36 explicitly, because a plain literal would be cut at
    // the zero byte. It thus has the canonical length, and only that byte makes it wrong.
    const std::vector<std::string> bad = {
        "",
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0",    // 35 characters
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f0",  // 37
        "0190a5f47b2e7c3d8e4f5a6b7c8d9e0",       // 31 hex
        "0190a5f47b2e7c3d8e4f5a6b7c8d9e0f0",     // 33 hex
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0g",
        "0190a5f4_7b2e_7c3d_8e4f_5a6b7c8d9e0f",
        "0190a5f47-b2e-7c3d-8e4f-5a6b7c8d9e0f",  // hyphen misplaced
        "0190a5f4-7b2e-7c3d-8e4f5a6b-7c8d9e0f",
        "0190a5f4--b2e-7c3d-8e4f-5a6b7c8d9e0f",
        " 0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f ",
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f\n",
        "{0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f}",
        "{{0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f}}",
        "urn:uuid:{0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f}",
        "uuid:0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        "urn:uuid:",
        "{}",
        "../0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e",
        "0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d/e0f",
        "+190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0f",
        std::string("0190a5f4-7b2e-7c3d-8e4f-5a6b7c8d9e0\0", 36),
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(tb::Uuid::parse(text));
        auto lenient = tb::Uuid::parse_lenient(text);
        ASSERT_FALSE(lenient);
        EXPECT_TRUE(lenient.error().is(tb::UuidError::InvalidText));
    }
}

TEST(Uuid, Version4HasItsBitsAndIsRandom) {
    std::set<tb::Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        auto u = tb::Uuid::new_v4();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->version(), 4);
        EXPECT_EQ(u->octets()[8] >> 6, 0b10);
        auto text = u->to_string();
        EXPECT_EQ(text.size(), 36u);
        // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version
        // digit.
        EXPECT_EQ(text[14], '4');
        ASSERT_TRUE(tb::Uuid::parse(text));
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidV7, ProcessGeneratorIsStrictlyIncreasingAndCarriesTheTime) {
    const auto before = now_ms();
    tb::Uuid previous;
    std::string previous_text;
    for (int i = 0; i < 100000; ++i) {
        auto u = tb::Uuid::new_v7();
        ASSERT_TRUE(u);
        auto text = u->to_string();
        if (i > 0) {
            ASSERT_LT(previous, *u) << "call " << i;
            // The text sorts the same way, so ids can be ordered as strings.
            ASSERT_LT(previous_text, text) << "call " << i;
        }
        previous = *u;
        previous_text = std::move(text);
        // Samples 101 of the 100000 ids, from i = 0 to i = 99700; the last id is checked after the
        // loop.
        if (i % 997 == 0) expect_v7_bits(*u);
    }
    const auto after = now_ms();
    expect_v7_bits(previous);
    const auto last_ms = tb::UuidV7Generator::timestamp_ms(previous);
    EXPECT_GE(last_ms, static_cast<std::uint64_t>(before));
    // The upper bound lets the last id be stamped one millisecond past the closing clock reading.
    EXPECT_LE(last_ms, static_cast<std::uint64_t>(after) + 1);
}

TEST(UuidV7, IncreasesWithinOneMillisecond) {
    // The clock never moves, so the order has to come from the bits after the timestamp. 20000 ids
    // are more than the 4096 values of the 12 bits beside the version, so later octets must take
    // part too.
    tb::UuidV7Generator gen([] { return std::int64_t{1700000000000}; });
    tb::Uuid previous;
    for (int i = 0; i < 20000; ++i) {
        auto u = gen.next();
        ASSERT_TRUE(u);
        EXPECT_EQ(tb::UuidV7Generator::timestamp_ms(*u), 1700000000000u);
        if (i > 0) {
            ASSERT_LT(previous, *u);
        }
        previous = *u;
    }
    expect_v7_bits(previous);
}

TEST(UuidV7, StaysIncreasingWhenTheClockStepsBack) {
    std::int64_t clock = 1700000005000;
    // The clock is captured by reference, so changing the local variable moves the generator's
    // time. While it reads at or below the last timestamp used, ids keep that timestamp and still
    // increase: b is made at ...2000 but carries ...5000. Only e, made at ...5001, moves on.
    tb::UuidV7Generator gen([&] { return clock; });
    auto a = gen.next();
    clock -= 3000;  // stepped back three seconds
    auto b = gen.next();
    auto c = gen.next();
    clock = 1700000005000;  // caught up to the last timestamp used
    auto d = gen.next();
    clock += 1;
    auto e = gen.next();
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_LT(*a, *b);
    EXPECT_LT(*b, *c);
    EXPECT_LT(*c, *d);
    EXPECT_LT(*d, *e);
    EXPECT_EQ(tb::UuidV7Generator::timestamp_ms(*b), 1700000005000u);
    EXPECT_EQ(tb::UuidV7Generator::timestamp_ms(*d), 1700000005000u);
    EXPECT_EQ(tb::UuidV7Generator::timestamp_ms(*e), 1700000005001u);
}

TEST(UuidV7, CounterRestartsRandomlyEachMillisecond) {
    std::int64_t clock = 1700000000000;
    tb::UuidV7Generator gen([&] { return clock; });
    // Values made in different milliseconds differ in the counter bits too,
    // so the count of ids made in one millisecond is not shown.
    std::set<std::uint16_t> rand_a;
    for (int i = 0; i < 64; ++i) {
        auto u = gen.next();
        ASSERT_TRUE(u);
        // Joins the low four bits of octet 6 with octet 7, leaving the version out: 0x7c and 0x3d
        // give 0xc3d.
        rand_a.insert(static_cast<std::uint16_t>(((u->octets()[6] & 0x0f) << 8) | u->octets()[7]));
        ++clock;
    }
    // A counter restarting at a fixed value would leave one entry here. Asking for more than 32
    // out of 64 leaves room for chance repeats.
    EXPECT_GT(rand_a.size(), 32u);
}

TEST(UuidV7, ClockBeforeTheEpochCountsAsZero) {
    // Read as unsigned, a negative time would wrap to a huge one and sort after every real id.
    tb::UuidV7Generator gen([] { return std::int64_t{-5}; });
    auto u = gen.next();
    ASSERT_TRUE(u);
    EXPECT_EQ(tb::UuidV7Generator::timestamp_ms(*u), 0u);
    expect_v7_bits(*u);
}

TEST(UuidV7, UniqueAndOrderedAcrossThreads) {
    constexpr int threads = 4;
    constexpr int per_thread = 10000;
    // Sized before any thread starts, so the outer vector never reallocates and each thread writes
    // only its own slot without a lock.
    std::vector<std::vector<tb::Uuid>> made(threads);
    // Workers count failures for the main thread to assert on, since a fatal assertion inside a
    // worker would leave only that worker's lambda.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while earlier threads are
        // running.
        pool.emplace_back([&, t] {
            made[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                auto u = tb::Uuid::new_v7();
                if (!u) {
                    ++failures;
                    return;
                }
                made[t].push_back(*u);
            }
        });
    }
    // Everything the workers wrote is read only after this join.
    for (auto& th : pool) th.join();
    ASSERT_EQ(failures.load(), 0);
    std::set<tb::Uuid> all;
    for (const auto& seq : made) {
        // Order is required only within one thread's sequence, as the threads interleave freely;
        // uniqueness is required over all 40000 ids.
        for (std::size_t i = 1; i < seq.size(); ++i) ASSERT_LT(seq[i - 1], seq[i]);
        all.insert(seq.begin(), seq.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
