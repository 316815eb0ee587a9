#include "torvex_display/linux/screen_config.hpp"

#include <gtest/gtest.h>

#include "torvex_test_support/x_server.hpp"

namespace {

using namespace torvex_display::linux;

class ScreenTable : public ::testing::Test {
protected:
    void SetUp() override { clear_screen_configurations(); }
    void TearDown() override { clear_screen_configurations(); }
};

TEST(StandardRate, KeepsRatesWithinTwoHertzOf25_30And60) {
    for (int r : {23, 25, 27, 28, 30, 32, 58, 59, 60, 61, 62}) EXPECT_TRUE(is_standard_rate(r)) << r;
    for (int r : {0, 22, 33, 50, 57, 63, 75, 85, -30}) EXPECT_FALSE(is_standard_rate(r)) << r;
    // RandR rates are 16-bit: 65536 + 60 reads as 60.
    EXPECT_TRUE(is_standard_rate(65536 + 60));
}

TEST_F(ScreenTable, CopiesHoldOnlySizesWithAStandardRate) {
    record_screen_size(0, 1920, 1080, 500, 300);
    record_screen_rate(0, 0, 59);
    record_screen_rate(0, 1, 60);
    record_screen_rate(0, 2, 75);  // dropped
    record_screen_size(1, 1280, 1024, 0, 0);
    record_screen_rate(1, 0, 50);
    record_screen_rate(1, 1, 75);
    record_screen_rate(7, 0, 60);  // size never recorded: dropped
    auto t = screen_configurations();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0), (ScreenConfiguration{{{0, 59}, {1, 60}}, 1920, 1080}));
    EXPECT_FALSE(find_screen_configuration(t, 1));
    EXPECT_FALSE(find_screen_configuration(t, 7));
    EXPECT_EQ(find_screen_configuration(t, 0)->width, 1920);
}

TEST_F(ScreenTable, ARecordReplacesItsSizeAndOldIndexesStay) {
    record_screen_size(0, 1920, 1080, 0, 0);
    record_screen_rate(0, 0, 60);
    record_screen_size(1, 1280, 720, 0, 0);
    record_screen_rate(1, 0, 30);
    // A second enumeration that reports only one size.
    record_screen_size(0, 2560, 1440, 0, 0);
    record_screen_rate(0, 3, 25);
    auto t = screen_configurations();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at(0), (ScreenConfiguration{{{3, 25}}, 2560, 1440}));
    EXPECT_EQ(t.at(1), (ScreenConfiguration{{{0, 30}}, 1280, 720}));
    // A copy is independent of the table.
    record_screen_rate(1, 1, 60);
    EXPECT_EQ(t.at(1).rates.size(), 1u);
}

TEST(ScreenTexts, ErrorsCarryTheirValues) {
    EXPECT_EQ(monitor_index_error(4).to_string(), "monitor index 4 out of range");
    EXPECT_EQ(created_mode_missing_error(1366, 768).to_string(),
              "created mode 1366x768 but it was not found in display config");
    EXPECT_EQ(no_standard_rate_error(3, ScreenConfiguration{{}, 1280, 720}).to_string(),
              "screen size 3 (1280x720) offers no standard rate");
    EXPECT_EQ(display_error("plain").to_string(), "plain");
    EXPECT_EQ(display_error_fmt("kept {} as is").to_string(), "kept {} as is");
    EXPECT_EQ(display_error_fmt("{}x{}", 3, 4).to_string(), "3x4");
}

TEST(ListDisplays, StandsInWithTheMonitorsOrNothing) {
    {
        torvex_test::ScopedDisplayEnv env(":32002");  // no server
        std::thread([] { EXPECT_TRUE(list_displays().empty()); }).join();
    }
    auto x = torvex_test::XServer::xvfb("1280x1024x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    std::thread([] {
        auto t = list_displays();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.at(0), (ScreenConfiguration{{{0, 30}, {1, 60}}, 1280, 1024}));
    }).join();
}

}  // namespace
