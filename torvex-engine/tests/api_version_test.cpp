#include "torvex_engine/api_version.hpp"

#include <gtest/gtest.h>

namespace torvex_engine {
namespace {

TEST(ApiVersion, ParsesStrictly) {
    EXPECT_EQ(ApiVersion::parse("1.41"), (ApiVersion{1, 41}));
    EXPECT_EQ(ApiVersion::parse("0.0"), (ApiVersion{0, 0}));
    EXPECT_EQ(ApiVersion::parse("1.41")->str(), "1.41");
    for (const char* bad : {"", "1", "1.", ".41", "1.41.0", "v1.41", "1.041", "01.41", "1.-1", "+1.41", "1.4a", " 1.41"}) {
        EXPECT_FALSE(ApiVersion::parse(bad)) << bad;
    }
    EXPECT_LT((ApiVersion{1, 9}), (ApiVersion{1, 10}));
}

TEST(ApiVersion, NegotiatesTheHighestCommonVersion) {
    struct Case {
        ApiVersion engine_max;
        std::optional<ApiVersion> engine_min;
        std::optional<ApiVersion> expected;  // none: no common version
    };
    const Case cases[] = {
        {{1, 41}, ApiVersion{1, 12}, ApiVersion{1, 41}},  // dockerd 20.10
        {{1, 41}, ApiVersion{1, 24}, ApiVersion{1, 41}},  // Podman 4
        {{1, 45}, ApiVersion{1, 24}, ApiVersion{1, 41}},  // newer engine: this client's highest
        {{1, 40}, ApiVersion{1, 12}, ApiVersion{1, 40}},  // older engine: its highest
        {{1, 39}, ApiVersion{1, 12}, std::nullopt},       // below what this client speaks
        {{1, 47}, ApiVersion{1, 44}, std::nullopt},       // engine minimum above this client's highest
        {{1, 41}, ApiVersion{1, 41}, ApiVersion{1, 41}},
        // No minimum reported: the engine's oldest version is not known, so
        // only its maximum bounds the choice.
        {{1, 41}, std::nullopt, ApiVersion{1, 41}},
        {{1, 43}, std::nullopt, ApiVersion{1, 41}},
        {{1, 40}, std::nullopt, ApiVersion{1, 40}},
        {{1, 39}, std::nullopt, std::nullopt},
        {{2, 0}, ApiVersion{2, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = negotiate_api_version(c.engine_max, c.engine_min);
        if (c.expected) {
            ASSERT_TRUE(r) << c.engine_max.str() << ": " << r.error();
            EXPECT_EQ(*r, *c.expected) << c.engine_max.str();
        } else {
            ASSERT_FALSE(r) << c.engine_max.str();
            EXPECT_EQ(r.error().code, EngineErrc::unsupported_version);
        }
    }
}

}  // namespace
}  // namespace torvex_engine
