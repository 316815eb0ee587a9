#include "torvex_display/linux/display.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "torvex_display/linux/screen_config.hpp"
#include "torvex_display/linux/x_errors.hpp"
#include "torvex_test_support/x_server.hpp"

namespace {

using namespace torvex_display::linux;

// One Xorg-dummy server for the whole suite: starting Xorg is slow.
class XorgScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = torvex_test::XServer::xorg_dummy().release();
        env_ = new torvex_test::ScopedDisplayEnv(server_->display());
    }
    static void TearDownTestSuite() {
        delete env_;
        delete server_;
    }
    void SetUp() override { clear_screen_configurations(); }

    // The root window's size, from a connection of the test's own.
    static std::pair<unsigned, unsigned> root_size() {
        auto d = XDisplay::open(server_->display().c_str());
        EXPECT_TRUE(d);
        Window root = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, bw = 0, depth = 0;
        XGetGeometry(d->get(), DefaultRootWindow(d->get()), &root, &x, &y, &w, &h, &bw, &depth);
        return {w, h};
    }

    static int size_index_of(const ScreenConfigurations& t, int w, int h) {
        for (const auto& [i, c] : t)
            if (c.width == w && c.height == h) return i;
        return -1;
    }

    static torvex_test::XServer* server_;
    static torvex_test::ScopedDisplayEnv* env_;
};
torvex_test::XServer* XorgScreens::server_ = nullptr;
torvex_test::ScopedDisplayEnv* XorgScreens::env_ = nullptr;

TEST_F(XorgScreens, ListsSizesWithTheirStandardRates) {
    XGetScreenConfigurations();
    auto t = screen_configurations();
    ASSERT_FALSE(t.empty());
    const int i1080 = size_index_of(t, 1920, 1080);
    ASSERT_GE(i1080, 0);
    for (const auto& [i, c] : t) {
        ASSERT_FALSE(c.rates.empty());
        for (auto [ri, r] : c.rates) EXPECT_TRUE(is_standard_rate(r)) << c.width << "x" << c.height << "@" << r;
    }
    // The dummy's standard modes run at 60 Hz (RandR rounds 59.96 to 60).
    bool has60 = false;
    for (auto [ri, r] : t.at(i1080).rates) has60 |= (r == 60);
    EXPECT_TRUE(has60);
    // 2048x1536 is the start size.
    const int current = XGetScreenSize();
    ASSERT_GE(current, 0);
    EXPECT_EQ(t.at(current).width, 2048);
    EXPECT_EQ(t.at(current).height, 1536);
}

TEST_F(XorgScreens, SwitchesBySizeWithARateTolerance) {
    XGetScreenConfigurations();
    auto t = screen_configurations();
    const int start = XGetScreenSize();
    ASSERT_GE(start, 0);
    // 59 Hz selects the 60 Hz rate of 1920x1080.
    ASSERT_EQ(XSetScreenConfigurationBySize(1920, 1080, 59), 0);
    EXPECT_EQ(root_size(), std::make_pair(1920u, 1080u));
    EXPECT_EQ(XGetScreenSize(), size_index_of(t, 1920, 1080));
    // 57 Hz is taken as asked, and no mode runs at it.
    EXPECT_EQ(XSetScreenConfigurationBySize(1920, 1080, 57), 1);
    // A size the screen does not offer is refused without a request.
    EXPECT_EQ(XSetScreenConfigurationBySize(1234, 567, 60), 1);
    // Back to where it started, by index.
    ASSERT_EQ(XSetScreenConfiguration(start, 60), 0);
    EXPECT_EQ(root_size(), std::make_pair(2048u, 1536u));
    EXPECT_EQ(XSetScreenConfiguration(9999, 60), 1);
}

TEST_F(XorgScreens, AddsAModeToEveryOutputSwitchesToItAndRestores) {
    const int start = XGetScreenSize();
    ASSERT_GE(start, 0);
    for (std::int16_t hz : {25, 30, 60}) XCreateScreenMode(1280, 800, hz);
    {
        auto d = XDisplay::open(server_->display().c_str());
        ASSERT_TRUE(d);
        XRRScreenResources* res = XRRGetScreenResources(d->get(), DefaultRootWindow(d->get()));
        ASSERT_NE(res, nullptr);
        RRMode id = 0;
        for (int i = 0; i < res->nmode; ++i) {
            if (std::string(res->modes[i].name, res->modes[i].nameLength) == "1280x800_30") id = res->modes[i].id;
        }
        ASSERT_NE(id, 0u) << "mode 1280x800_30 missing";
        EXPECT_GT(res->noutput, 1);  // the dummy's outputs, connected or not
        for (int o = 0; o < res->noutput; ++o) {
            XRROutputInfo* info = XRRGetOutputInfo(d->get(), res, res->outputs[o]);
            bool found = false;
            for (int m = 0; m < info->nmode; ++m) found |= info->modes[m] == id;
            EXPECT_TRUE(found) << info->name;
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(res);
    }
    XGetScreenConfigurations();
    auto t = screen_configurations();
    const int i800 = size_index_of(t, 1280, 800);
    ASSERT_GE(i800, 0);
    ASSERT_EQ(XSetScreenConfigurationBySize(1280, 800, 30), 0);
    EXPECT_EQ(root_size(), std::make_pair(1280u, 800u));
    EXPECT_EQ(XGetScreenSize(), i800);
    ASSERT_EQ(XSetScreenConfiguration(start, 60), 0);
    EXPECT_EQ(root_size(), std::make_pair(2048u, 1536u));
    // The same mode again is refused by the server (its name is taken), logged, and harmless.
    XCreateScreenMode(1280, 800, 30);
    // Sizes from outside are bounded before anything is made.
    XCreateScreenMode(-5, 800, 30);
    XCreateScreenMode(40000, 800, 30);
    XCreateScreenMode(1280, 800, 0);
    EXPECT_EQ(XGetScreenSize(), start);
}

// The module's shared connection after an X server restart on the same
// display: the first call already reaches the new server.
TEST(ScreenModule, TheFirstCallAfterAnXServerRestartAnswers) {
    auto x = torvex_test::XServer::xvfb_restartable("800x600x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    ASSERT_GE(XGetScreenSize(), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        x->restart();
        EXPECT_GE(XGetScreenSize(), 0);
    }
}

TEST(ScreenModule, WithoutAServerReportsFailure) {
    torvex_test::ScopedDisplayEnv env(":32003");
    clear_screen_configurations();
    EXPECT_EQ(XGetScreenSize(), -1);
    EXPECT_EQ(XSetScreenConfiguration(0, 60), 1);
    EXPECT_EQ(XSetScreenConfigurationBySize(1920, 1080, 60), 1);
    XGetScreenConfigurations();
    XCreateScreenMode(1280, 720, 60);
    EXPECT_TRUE(screen_configurations().empty());
}

}  // namespace
