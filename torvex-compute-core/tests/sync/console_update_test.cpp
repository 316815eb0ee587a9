// The console update's status exchange and the decision which target
// versions count as a newer stable release.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/console_update.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::console_update_cases {

namespace tf = torvex_fakes;

TEST(ConsoleUpdateVersions, OnlyAHigherPlainVersionIsNewer) {
    struct Case {
        std::string target;
        std::string own;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"1.3.0", "1.2.0", true},       {"1.2.0", "1.2.0", false},      {"1.1.9", "1.2.0", false},
        {"1.3.0-rc.1", "1.2.0", false}, {"1.3.0+b5", "1.2.0", false},  {"v1.3.0", "1.2.0", false},
        {"1.3", "1.2.0", false},        {"1.2.0", "1.2.0-rc.1", true}, {"1.2.0", "1.2.0+b1", false},
        {"2.0.0", "not a version", false}, {"10.0.0", "9.9.9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_stable_release(c.target, c.own), c.newer) << c.target << " over " << c.own;
}

TEST(ConsoleUpdateAnswers, OnlyABareBooleanReads) {
    struct Case {
        std::string body;
        std::optional<bool> value;
    };
    const std::vector<Case> cases = {{"true\n", true}, {" false ", false}, {"true true", std::nullopt},
                                     {"\"true\"", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt},
                                     {"{}", std::nullopt}};
    for (const auto& c : cases) {
        auto v = decode_update_answer(c.body);
        if (c.value) {
            ASSERT_TRUE(v) << c.body;
            EXPECT_EQ(*v, *c.value) << c.body;
        } else {
            EXPECT_FALSE(v) << c.body;
        }
    }
}

class ConsoleUpdateClaim : public testing::SyncFixture {
protected:
    torvex_base::Result<bool, MachineIdentityError> claim(std::optional<std::string> error = std::nullopt,
                                                          std::string status = "installing") {
        auto c = client();
        return run(claim_software_update(c, std::nullopt, "r1", status, error));
    }
};

TEST_F(ConsoleUpdateClaim, SendsTheStatusWithSortedKeysAndReadsTheAnswer) {
    sync.set_update_answer("true\n");
    auto granted = claim();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(*granted);
    auto requests = sync.requests(Route::software_update);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"error":null,"protocolVersion":1,"requestId":"r1","status":"installing"})");
    EXPECT_FALSE(requests[0].header("authorization"));

    sync.set_update_answer("false");
    EXPECT_EQ(claim(std::string("it broke"), "failed").value(), false);
    EXPECT_EQ(sync.requests(Route::software_update)[1].body,
              R"({"error":"it broke","protocolVersion":1,"requestId":"r1","status":"failed"})");

    sync.queue_reply(Route::software_update, tf::Reply::text(404, "nope"));
    auto refused = claim();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MachineIdentityError(MachineIdentityError::Denied{404, "this API does not serve the route: nope"}));
    sync.queue_reply(Route::software_update, tf::Reply::json(200, "1"));
    auto odd = claim();
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().is<MachineIdentityError::Protocol>());
}

}  // namespace torvex_compute_core::console_update_cases
