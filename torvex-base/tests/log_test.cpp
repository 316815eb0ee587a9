#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/secret.hpp"

namespace tb = torvex_base;
namespace tlog = torvex_base::log;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = std::make_shared<std::string>();
        tlog::capture_for_tests(out_);
        tlog::set_level(tlog::Level::info);
    }
    void TearDown() override {
        tlog::reset_sinks();
        tlog::set_level(tlog::Level::info);
    }
    std::shared_ptr<std::string> out_;
};

TEST_F(LogTest, RecordCarriesTargetLevelMessageAndFields) {
    tlog::info("torvex_compute_core::daemon", "connection epoch ended", {{"epoch", 3}, {"cause", "near expiry"}, {"ok", true}});
    EXPECT_EQ(*out_, "info torvex_compute_core::daemon: connection epoch ended epoch=3 cause=\"near expiry\" ok=true\n");
}

TEST_F(LogTest, LevelFiltersRecordsOfEveryTarget) {
    tlog::debug("a::b", "hidden");
    EXPECT_TRUE(out_->empty());
    EXPECT_FALSE(tlog::enabled(tlog::Level::debug, "a::b"));
    tlog::set_level(tlog::Level::debug);
    EXPECT_TRUE(tlog::enabled(tlog::Level::debug, "later::target"));
    tlog::debug("a::b", "shown");
    EXPECT_NE(out_->find("debug a::b: shown"), std::string::npos);
}

TEST_F(LogTest, TargetLevelHoldsAgainstTheGlobalLevel) {
    tlog::debug("own::level", "before");
    tlog::set_target_level("own::level", tlog::Level::debug);
    tlog::set_target_level("own::later", tlog::Level::debug);  // no logger yet
    tlog::set_level(tlog::Level::warn);
    tlog::debug("own::level", "after");
    tlog::debug("own::later", "later");
    tlog::info("other::target", "quiet");
    EXPECT_EQ(*out_, "debug own::level: after\ndebug own::later: later\n");
}

TEST_F(LogTest, SecretsNeverPrint) {
    tb::Secret<std::string> token("eyJhbGciOi.secret.value");
    tlog::warn("torvex_base::http", "request failed", {{"token", token}});
    EXPECT_EQ(out_->find("secret.value"), std::string::npos);
    EXPECT_NE(out_->find("token=[redacted]"), std::string::npos);
    EXPECT_EQ(fmt::format("{}", token), "[redacted]");
    std::ostringstream os;
    os << token;
    EXPECT_EQ(os.str(), "[redacted]");
    EXPECT_EQ(token.expose(), "eyJhbGciOi.secret.value");
}

TEST(LogRender, ValuesNeedingQuotesAreEscapedOntoOneLine) {
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "k=plain"},
        {"", "k=\"\""},
        {"two words", "k=\"two words\""},
        {"a=b", "k=\"a=b\""},
        {"line\nbreak", "k=\"line\\nbreak\""},
        {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
        {std::string("\x01", 1), "k=\"\\x01\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tlog::render_record("m", {{"k", c.value}}), "m " + c.want) << c.value;
    }
}

}  // namespace
