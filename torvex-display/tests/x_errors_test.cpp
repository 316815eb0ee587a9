#include "torvex_display/linux/x_errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "torvex_base/log.hpp"
#include "torvex_test_support/x_server.hpp"

namespace {

using namespace torvex_display::linux;

constexpr Window kNoSuchWindow = 0x3fffff;

TEST(XErrors, TheTrapGetsTheErrorOfTheCallThatCausedIt) {
    auto x = torvex_test::XServer::xvfb("640x480x24");
    auto d = XDisplay::open(x->display().c_str());
    ASSERT_TRUE(d) << d.error().to_string();
    XSync(d->get(), False);
    {
        XErrorTrap outer(d->get());
        Window root = 0;
        int gx = 0, gy = 0;
        unsigned gw = 0, gh = 0, bw = 0, depth = 0;
        int ok = 0;
        {
            XErrorTrap inner(d->get());
            ok = XGetGeometry(d->get(), kNoSuchWindow, &root, &gx, &gy, &gw, &gh, &bw, &depth);
            auto e = inner.error();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->error_code, BadDrawable);
            EXPECT_EQ(e->request_code, 14);  // X_GetGeometry
            EXPECT_EQ(e->resource_id, kNoSuchWindow);
            EXPECT_NE(e->to_string().find("BadDrawable (code 9), request 14.0"), std::string::npos) << e->to_string();
        }
        EXPECT_EQ(ok, 0);
        EXPECT_FALSE(outer.error());  // the inner trap took it
        // A request without a reply: its error arrives with the round trip.
        XMapWindow(d->get(), kNoSuchWindow);
        auto e = outer.sync();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->error_code, BadWindow);
    }
    // Untrapped, the error is logged and the process carries on.
    auto out = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(out);
    XMapWindow(d->get(), kNoSuchWindow);
    XSync(d->get(), False);
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    EXPECT_NE(out->find("BadWindow"), std::string::npos) << *out;
    EXPECT_FALSE(d->lost());
}

TEST(XErrors, AVanishedServerMarksTheDisplayLostInsteadOfExiting) {
    auto x = torvex_test::XServer::xvfb("640x480x24");
    auto d = XDisplay::open(x->display().c_str());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->lost());
    x->kill_now();
    XSync(d->get(), False);  // meets the broken connection
    EXPECT_TRUE(d->lost());
    EXPECT_TRUE(display_lost(d->get()));
    // Later calls return at once.
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, bw = 0, depth = 0;
    EXPECT_EQ(XGetGeometry(d->get(), DefaultRootWindow(d->get()), &root, &gx, &gy, &gw, &gh, &bw, &depth), 0);
    d->reset();  // closing a broken display is safe
}

TEST(XErrors, OpeningANonexistentDisplaySaysWhy) {
    auto d = XDisplay::open(":32001");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().to_string().find(":32001"), std::string::npos) << d.error().to_string();
    EXPECT_NE(d.error().to_string().find("unreachable"), std::string::npos) << d.error().to_string();
}

}  // namespace
