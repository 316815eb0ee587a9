// The desktop capture service on the runtime, under Xvfb: the viewer gate
// follows the viewer count, commands are applied and acknowledged one at a
// time, a codec switch keeps the frames flowing, cancellation ends it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "desktop_capture/video_test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace dc = torvex_server::desktop_capture;
namespace rt = torvex_base::rt;
using torvex_test::XServer;

class CaptureService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        torvex_test::gst_setup();
        server_ = XServer::xvfb("320x240x24").release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        env_.emplace(server_->display());
        runtime_.start();
        torvex_desktop::linux::DisplayGeometry g;
        g.output_width = g.native_width = 320;
        g.output_height = g.native_height = 240;
        auto [gtx, grx] = rt::watch(g);
        geometry_tx_.emplace(std::move(gtx));
        dc::DesktopCaptureContext ctx{tx_, commands_, {}, viewers_rx_, commands_, nullptr, std::move(grx), false};
        task_.emplace(rt::spawn(runtime_.executor(), dc::run_desktop_capture(std::move(ctx), token_.child())));
    }
    void TearDown() override {
        token_.cancel();
        if (task_) (void)task_->blocking_join();
        runtime_.stop();
    }

    // Sends a Configure and waits for its acknowledgement.
    bool configure(torvex_proto::ConfigureScreen::ConfigValue config, dc::AbandonFlag abandon = nullptr) {
        auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
        dc::Configure c;
        c.message = std::make_unique<torvex_proto::ConfigureScreen>();
        c.message->config = std::move(config);
        c.ack.emplace(std::move(ack_tx));
        c.abandon = std::move(abandon);
        if (!commands_.blocking_send(std::move(c))) return false;
        return static_cast<bool>(ack_rx.blocking_recv());
    }
    void send(dc::DesktopCaptureCommand c) { ASSERT_TRUE(commands_.blocking_send(std::move(c))); }
    void wait_for_log(const std::string& text) {
        for (int i = 0; i < 400 && !log_.contains(text); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(log_.contains(text)) << log_.text();
    }

    static inline XServer* server_ = nullptr;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    torvex_test::LogCapture log_;
    torvex_test::ScreenPainter painter_{server_->display(), false};
    rt::Runtime runtime_;
    std::pair<dc::FrameSender, rt::BroadcastReceiver<dc::EncodedVideoFrame>> frames_ =
        rt::broadcast<dc::EncodedVideoFrame>(512);
    dc::FrameSender& tx_ = frames_.first;
    rt::BroadcastReceiver<dc::EncodedVideoFrame>& rx_ = frames_.second;
    std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> viewers_ = rt::watch<std::uint64_t>(0);
    rt::WatchSender<std::uint64_t>& viewers_tx_ = viewers_.first;
    rt::WatchReceiver<std::uint64_t>& viewers_rx_ = viewers_.second;
    std::optional<rt::WatchSender<torvex_desktop::linux::DisplayGeometry>> geometry_tx_;
    dc::CommandChannel commands_{8};
    rt::CancellationToken token_;
    std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(CaptureService, TheGateFollowsTheViewersAndOpensOnAKeyframe) {
    wait_for_log("openh264enc encoder enabled at 30fps");
    EXPECT_TRUE(torvex_test::collect_for(rx_, 1000ms).empty());
    viewers_tx_.send(2);
    auto frames = torvex_test::collect(rx_, 5, 20s);
    ASSERT_EQ(frames.size(), 5u) << log_.text();
    EXPECT_TRUE(frames.front().keyframe);
    viewers_tx_.send(1);
    viewers_tx_.send(0);
    wait_for_log("no desktop video viewer: encoding paused");
    std::this_thread::sleep_for(300ms);
    (void)torvex_test::collect_for(rx_, 0ms);
    EXPECT_TRUE(torvex_test::collect_for(rx_, 800ms).empty());
    EXPECT_EQ(log_.count("desktop video viewer connected: encoding resumed"), 1u);
    EXPECT_EQ(log_.count("no desktop video viewer: encoding paused"), 1u);
}

TEST_F(CaptureService, AppliesCommandsOneAtATimeAndAcknowledgesEach) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);

    EXPECT_TRUE(configure(torvex_proto::ScreenConf{0, 0}));
    EXPECT_TRUE(log_.contains("received ScreenConf with rate=0, ignoring"));
    using Config = torvex_proto::ConfigureScreen::ConfigValue;
    EXPECT_TRUE(configure(Config(std::in_place_index<torvex_proto::ConfigureScreen::Config::SetFramerate>, -5)));
    EXPECT_TRUE(log_.contains("received SetFramerate with rate=-5, ignoring"));
    EXPECT_TRUE(configure(Config(std::in_place_index<torvex_proto::ConfigureScreen::Config::ChangeMonitor>, 2)));
    EXPECT_TRUE(log_.contains("failed to change monitor: invalid monitor index: 2 (available: 1)")) << log_.text();
    (void)torvex_test::collect_for(rx_, 0ms);
    EXPECT_GE(torvex_test::collect(rx_, 3, 20s).size(), 3u);  // running again

    EXPECT_TRUE(configure(Config(std::in_place_index<torvex_proto::ConfigureScreen::Config::ChangeMonitor>, 0)));
    EXPECT_TRUE(log_.contains("successfully changed monitor"));
    EXPECT_TRUE(log_.contains("updated capsfilter for monitor 0: 320x240 (scale=1.00)"));
    EXPECT_TRUE(configure(Config(std::in_place_index<torvex_proto::ConfigureScreen::Config::SetFramerate>, 20)));
    EXPECT_TRUE(log_.contains("pipeline resumed after framerate change"));
    EXPECT_TRUE(configure(torvex_proto::ScreenConf{0, 30}));
    EXPECT_TRUE(log_.contains("pipeline resumed after screen config change"));

    send(dc::SetBitrate{1000, 2000});
    send(dc::SetBitrate{1200, 2000});
    send(dc::ForceKeyframe{});
    wait_for_log("encoder openh264enc bitrate → 1200 kbps");
    EXPECT_EQ(log_.count("encoder openh264enc peak pinned at 2000 kbps"), 1u);

    // An encoder change its requester gave up on is skipped; no bitrate is re-applied.
    auto flag = std::make_shared<std::atomic<std::uint8_t>>(dc::kAbandonOpen);
    ASSERT_TRUE(dc::give_up_encoder_change(flag));
    EXPECT_TRUE(configure(dc::encoder_preset(dc::VideoEncoderKind::Vp9), flag));
    EXPECT_TRUE(log_.contains("skipping an encoder change its requester gave up on"));
    EXPECT_EQ(log_.count("peak pinned"), 1u);
}

TEST_F(CaptureService, ACodecSwitchKeepsTheFramesFlowing) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    send(dc::SetBitrate{800, 1600});
    send(dc::SetCodec{torvex_proto::VideoCodec::Vp9});
    wait_for_log("successfully switched to Vp9 codec");
    EXPECT_TRUE(log_.contains("received SetCodec(Vp9) — selecting best encoder"));
    wait_for_log("encoder vp9enc bitrate → 800 kbps");  // the remembered bitrate again
    (void)torvex_test::collect_for(rx_, 0ms);
    auto frames = torvex_test::collect(rx_, 5, 20s);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(320, 240));
}

TEST_F(CaptureService, CancellationStopsThePipeline) {
    wait_for_log("encoder enabled at");
    token_.cancel();
    auto outcome = task_->blocking_join();
    task_.reset();
    EXPECT_TRUE(outcome);
    EXPECT_TRUE(log_.contains("premature exit from desktop capture loop"));
}

}  // namespace
