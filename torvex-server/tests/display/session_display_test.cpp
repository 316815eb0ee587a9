// The display side as the session handlers see it: what a joining viewer is
// configured with, what it is offered, and the holds that keep an encoder
// change and the settings still while it joins.

#include <gtest/gtest.h>

#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/session_display.hpp"
#include "torvex_test_support/x_server.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace session = torvex_server::session;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

class SessionDisplayJoin : public ::testing::Test {
protected:
    void SetUp() override {
        torvex_test::gst_setup();
        display::DisplayContextOptions o;
        o.mode = display::DisplayMode::ScaledMonitor;
        o.geometry.output_width = o.geometry.native_width = 640;
        o.geometry.output_height = o.geometry.native_height = 480;
        o.negotiated_size = size_.second;
        o.settings.encoder_index = 2;
        o.settings.monitor_index = 0;
        o.capture_commands = commands_;
        context_ = std::make_shared<display::DisplayContext>(std::move(o));
        sessions_->add("s1", true);
        display_ = std::make_shared<display::SessionDisplay>(context_, sessions_);
    }

    rt::Runtime runtime_;
    dc::CommandChannel commands_{4};
    std::pair<rt::WatchSender<std::optional<display::FrameSize>>, display::NegotiatedSizeReceiver> size_ =
        rt::watch<std::optional<display::FrameSize>>(display::FrameSize{640, 480});
    std::shared_ptr<torvex_test::FakeSessions> sessions_ = std::make_shared<torvex_test::FakeSessions>();
    std::shared_ptr<display::DisplayContext> context_;
    std::shared_ptr<display::SessionDisplay> display_;
};

// Codec and profile come from the running encoder's record; the frame rate
// found is written back; the settings stay locked until the hold is dropped.
TEST_F(SessionDisplayJoin, AJoiningViewerGetsTheRunningEncoderAndHoldsTheSettings) {
    dc::publish_active_encoder(3, false, 30, "vp9enc");
    auto setup = torvex_test::run_within(runtime_, display_->video_setup());
    EXPECT_EQ(setup.codec, 3u);
    EXPECT_FALSE(setup.main_profile);
    EXPECT_EQ(setup.encoder_name, "vp9enc");
    EXPECT_EQ(setup.pixel_rate, 640u * 480u * 30u);
    ASSERT_TRUE(setup.settings_hold);
    EXPECT_FALSE(context_->settings_mutex.try_lock());
    setup.settings_hold.reset();
    EXPECT_EQ(torvex_test::settings_of(runtime_, context_).framerate, 30);

    dc::publish_active_encoder(1, true, 60, "vah264enc");
    auto main = torvex_test::run_within(runtime_, display_->video_setup());
    EXPECT_EQ(main.codec, 1u);
    EXPECT_TRUE(main.main_profile);
    EXPECT_EQ(main.pixel_rate, 640u * 480u * 30u);  // the recorded 30 stands
}

// Nothing recorded: the first candidate decides; openh264enc is Constrained Baseline.
TEST_F(SessionDisplayJoin, WithNothingRecordedTheFirstCandidateDecides) {
    const auto candidates = dc::encoder_candidates();
    ASSERT_FALSE(candidates.empty());
    auto setup = torvex_test::run_within(runtime_, display_->video_setup());
    const std::string first = display::encoder_element_name(candidates.front());
    EXPECT_EQ(setup.encoder_name, first);
    EXPECT_EQ(setup.codec, static_cast<std::uint32_t>(candidates.front().codec));
    EXPECT_EQ(setup.main_profile, first != "openh264enc");
}

// While a viewer joins no encoder change begins, and the selection carries
// the recorded encoder and monitor.
TEST_F(SessionDisplayJoin, AJoinHoldKeepsEncoderChangesOut) {
    auto hold = torvex_test::run_within(runtime_, display_->read_lock_encoder_change());
    ASSERT_TRUE(hold);
    EXPECT_FALSE(context_->encoder_change_lock.try_write());
    hold.reset();
    EXPECT_TRUE(context_->encoder_change_lock.try_write());

    dc::publish_active_encoder(1, false, 30, "openh264enc");
    auto selection = torvex_test::run_within(runtime_, display_->current_display_selection());
    EXPECT_EQ(selection.framerate, 30u);
    EXPECT_EQ(selection.encoder_index, 2u);
    EXPECT_EQ(selection.monitor_index, 0u);
}

// With no rate recorded and none on the running encoder's record, the first
// candidate's ceiling is the selection's rate, and it is recorded.
TEST_F(SessionDisplayJoin, WithoutARateTheFirstCandidatesCeilingIsSelectedAndRecorded) {
    const auto candidates = dc::encoder_candidates();
    ASSERT_FALSE(candidates.empty());
    dc::publish_active_encoder(1, false, 0, "openh264enc");
    const auto ceiling = display::encoder_ceiling(candidates.front());
    auto selection = torvex_test::run_within(runtime_, display_->current_display_selection());
    EXPECT_EQ(selection.framerate, static_cast<std::uint32_t>(ceiling));
    EXPECT_EQ(torvex_test::settings_of(runtime_, context_).framerate, ceiling);
    // Recorded: what runs later does not change it.
    dc::publish_active_encoder(1, false, 15, "openh264enc");
    EXPECT_EQ(torvex_test::run_within(runtime_, display_->current_display_selection()).framerate,
              static_cast<std::uint32_t>(ceiling));
}

TEST(SessionDisplayOffer, TheOfferListsTheMonitorsSizesAndEncoders) {
    torvex_test::gst_setup();
    auto server = torvex_test::XServer::xvfb("800x600x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    rt::Runtime runtime;
    display::DisplayContextOptions o;
    o.mode = display::DisplayMode::ScaledMonitor;
    auto display = std::make_shared<display::SessionDisplay>(std::make_shared<display::DisplayContext>(std::move(o)),
                                                             std::make_shared<torvex_test::FakeSessions>());
    auto offer = torvex_test::run_within(runtime, display->display_offer());
    ASSERT_EQ(offer.monitors.size(), 1u);
    EXPECT_EQ(std::make_pair(offer.monitors[0].width, offer.monitors[0].height), std::make_pair(800, 600));
    ASSERT_EQ(offer.sizes.size(), 1u);
    EXPECT_EQ(offer.sizes.at(0).width, 800);
    EXPECT_EQ(offer.sizes.at(0).rates, (std::map<std::int32_t, std::int32_t>{{0, 30}, {1, 60}}));
    EXPECT_EQ(offer.encoders.size(), dc::encoder_candidates().size());
}

}  // namespace
