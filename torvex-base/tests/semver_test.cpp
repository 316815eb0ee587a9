#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/semver.hpp"

namespace tb = torvex_base;

namespace {

tb::SemVer v(std::string_view text) {
    auto r = tb::SemVer::parse(text);
    if (!r) ADD_FAILURE() << text << ": " << r.error().to_string();
    return r ? *r : tb::SemVer{};
}

TEST(SemVer, ParsesEveryPartAndPrintsItBack) {
    auto r = tb::SemVer::parse("1.22.333-alpha.7.x-y-z.--+build.007.sha-5114f85");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->major, 1u);
    EXPECT_EQ(r->minor, 22u);
    EXPECT_EQ(r->patch, 333u);
    EXPECT_EQ(r->pre_release, (std::vector<std::string>{"alpha", "7", "x-y-z", "--"}));
    EXPECT_EQ(r->build, (std::vector<std::string>{"build", "007", "sha-5114f85"}));
    EXPECT_TRUE(r->is_pre_release());
    EXPECT_EQ(r->to_string(), "1.22.333-alpha.7.x-y-z.--+build.007.sha-5114f85");

    for (const char* text : {"0.0.0", "1.1.0", "10.20.30", "1.0.0-0", "1.0.0-0A.is.legal", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                             "1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "2.0.0-rc.1+build.123", "1.0.0-alpha+001",
                             "18446744073709551615.0.0", "1.0.0-99999999999999999999999"}) {
        auto p = tb::SemVer::parse(text);
        ASSERT_TRUE(p) << text << ": " << p.error().to_string();
        EXPECT_EQ(p->to_string(), text);
    }
    EXPECT_FALSE(v("1.1.0").is_pre_release());
}

TEST(SemVer, RefusesEverythingOutsideTheGrammar) {
    const char* invalid[] = {
        "", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "00.0.0", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3\n",
        "1.2.-3", "+1.2.3", "1.2.3-", "1.2.3+", "1.2.3-+", "1.2.3-+a", "1.2.3-a..b", "1.2.3-.a", "1.2.3-a.",
        "1.2.3+a..b", "1.2.3+a+b", "1.2.3-01", "1.2.3-alpha.01", "1.2.3-a_b", "1.2.3-ä", "1.2.3+b!d", "1..3",
        "1.2.x", "a.b.c", "1.2.3-0123", "-1.2.3", "1.-2.3", "18446744073709551616.0.0", "1.99999999999999999999.0",
    };
    for (const char* text : invalid) {
        auto r = tb::SemVer::parse(text);
        EXPECT_FALSE(r) << text << " parsed as " << (r ? r->to_string() : "");
        if (!r) {
            EXPECT_TRUE(r.error().is(tb::SemVerError::Invalid));
        }
    }
}

TEST(SemVer, PrecedenceChainOfTheStandard) {
    const std::vector<std::string> chain = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.9.0", "1.10.0", "2.0.0",
    };
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            SCOPED_TRACE(chain[i] + " vs " + chain[j]);
            const auto a = v(chain[i]);
            const auto b = v(chain[j]);
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ((a <=> b) == 0, i == j);
        }
    }

    auto shuffled = chain;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<tb::SemVer> parsed;
    for (const auto& s : shuffled) parsed.push_back(v(s));
    std::sort(parsed.begin(), parsed.end());
    for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(parsed[i].to_string(), chain[i]);
}

TEST(SemVer, NumericIdentifiersCompareAsNumbersOfAnySize) {
    EXPECT_LT(v("1.0.0-2"), v("1.0.0-10"));
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-a"));  // numeric below alphanumeric
    EXPECT_LT(v("1.0.0-1a"), v("1.0.0-a"));                    // "1a" is alphanumeric: ASCII order
    EXPECT_LT(v("1.0.0-Z"), v("1.0.0-a"));
    EXPECT_LT(v("1.0.0-0"), v("1.0.0"));
    EXPECT_LT(v("2.0.0"), v("10.0.0"));
    EXPECT_LT(v("0.0.18446744073709551614"), v("0.0.18446744073709551615"));
}

TEST(SemVer, BuildMetadataIsIgnoredForPrecedenceOnly) {
    const auto a = v("1.0.0+20130313144700");
    const auto b = v("1.0.0+exp.sha.5114f85");
    EXPECT_TRUE((a <=> b) == 0);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, v("1.0.0+20130313144700"));
    EXPECT_TRUE((v("1.0.0-rc.1+x") <=> v("1.0.0-rc.1")) == 0);
    EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}

}  // namespace
