// The desktop capture service on the runtime, under Xvfb: the viewer gate
// follows the viewer count, commands are applied and acknowledged one at a
// time, a codec switch keeps the frames flowing, cancellation ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/still_capture/still_capture.hpp"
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
    // Tests that look at the picture keep the screen still.
    virtual bool paints() const { return true; }

    void SetUp() override {
        env_.emplace(server_->display());
        if (paints()) painter_.emplace(server_->display(), false);
        runtime_.start();
        torvex_display::linux::DisplayGeometry g;
        g.output_width = g.native_width = 320;
        g.output_height = g.native_height = 240;
        auto [gtx, grx] = rt::watch(g);
        geometry_tx_.emplace(std::move(gtx));
        // The still latch on the screen source's pad, and a count of what leaves it.
        dc::SourcePadAttach attach = [latch = latch_, grabs = grabs_](GstPad* pad) {
            latch->attach(pad);
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_grab, grabs.get(), nullptr);
        };
        dc::DesktopCaptureContext ctx{tx_, commands_, attach, viewers_rx_, commands_, nullptr, std::move(grx), false};
        ctx.negotiated_size = std::move(sizes_.first);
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
    // The frames since the pipeline last restarted (a command that stops and
    // restarts it was acknowledged), and all that arrive within `wait`.
    std::vector<dc::EncodedVideoFrame> frames_since_restart(std::chrono::milliseconds wait) {
        return torvex_test::since_last_keyframe(torvex_test::collect_for(rx_, wait));
    }
    void wait_for_log(const std::string& text) {
        for (int i = 0; i < 400 && !log_.contains(text); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(log_.contains(text)) << log_.text();
    }

    static GstPadProbeReturn count_grab(GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
        return GST_PAD_PROBE_OK;
    }
    // Buffers the screen source produced during `window`.
    std::uint64_t grabs_during(std::chrono::milliseconds window) {
        const std::uint64_t before = grabs_->load();
        std::this_thread::sleep_for(window);
        return grabs_->load() - before;
    }

    static inline XServer* server_ = nullptr;
    std::shared_ptr<torvex_server::still_capture::StillLatch> latch_ = torvex_server::still_capture::StillLatch::create();
    std::shared_ptr<std::atomic<std::uint64_t>> grabs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::pair<rt::WatchSender<dc::NegotiatedSize>, rt::WatchReceiver<dc::NegotiatedSize>> sizes_ =
        rt::watch<dc::NegotiatedSize>(std::nullopt);
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    torvex_test::LogCapture log_;
    std::optional<torvex_test::ScreenPainter> painter_;
    rt::Runtime runtime_;
    std::pair<dc::FrameSender, rt::BroadcastReceiver<dc::EncodedVideoFrame>> frames_ =
        rt::broadcast<dc::EncodedVideoFrame>(512);
    dc::FrameSender& tx_ = frames_.first;
    rt::BroadcastReceiver<dc::EncodedVideoFrame>& rx_ = frames_.second;
    std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> viewers_ = rt::watch<std::uint64_t>(0);
    rt::WatchSender<std::uint64_t>& viewers_tx_ = viewers_.first;
    rt::WatchReceiver<std::uint64_t>& viewers_rx_ = viewers_.second;
    std::optional<rt::WatchSender<torvex_display::linux::DisplayGeometry>> geometry_tx_;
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

// Nothing is grabbed that the closed gate would drop: after the gate closes
// the source produces no buffer at all; opening it brings a keyframe at once.
TEST_F(CaptureService, AClosedGateGrabsNothingAndOpeningItBringsAKeyframeAtOnce) {
    wait_for_log("openh264enc encoder enabled at 30fps");
    std::this_thread::sleep_for(300ms);  // the start settles
    EXPECT_EQ(grabs_during(1500ms), 0u);
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        const auto asked = std::chrono::steady_clock::now();
        viewers_tx_.send(1);
        auto first = torvex_test::collect(rx_, 1, 20s);
        const auto waited = std::chrono::steady_clock::now() - asked;
        ASSERT_EQ(first.size(), 1u) << log_.text();
        EXPECT_TRUE(first.front().keyframe);
        // A frame slot (33 ms), the encoder, and slack for a loaded machine.
        EXPECT_LT(waited, 1000ms);
        EXPECT_GT(grabs_during(1000ms), 15u);  // the source runs at the encoder's 30 fps again
        viewers_tx_.send(0);
        for (int i = 0; i < 400 && log_.count("no desktop video viewer: encoding paused") <= std::size_t(opening); ++i)
            std::this_thread::sleep_for(25ms);
        std::this_thread::sleep_for(200ms);  // a frame already being read finishes
        EXPECT_EQ(grabs_during(1500ms), 0u);
        (void)torvex_test::collect_for(rx_, 0ms);
    }
}

// The capture publishes the size it negotiated, with nobody watching; the
// channel closes when the service ends.
TEST_F(CaptureService, TheNegotiatedSizeIsPublishedWithoutAViewerAndClosesWithTheService) {
    auto& sizes = sizes_.second;
    for (int i = 0; i < 800 && !*sizes.borrow(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(*sizes.borrow(), dc::NegotiatedSize(std::make_pair(320, 240)));
    token_.cancel();
    (void)task_->blocking_join();
    task_.reset();
    // Every change seen, the next wait reports the channel closed.
    auto closed = runtime_.block_on([&]() -> rt::asio::awaitable<bool> {
        for (;;) {
            if (!co_await sizes.changed()) co_return true;
        }
    }());
    EXPECT_TRUE(closed && *closed);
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

// A viewer's connection made before the capture negotiated its size asks
// for 0 kbps; the encoder must go on encoding at the rate it has.
TEST_F(CaptureService, AZeroBitrateLeavesTheEncoderEncoding) {
    wait_for_log("openh264enc encoder enabled at");
    send(dc::SetBitrate{0, 1500});
    viewers_tx_.send(1);
    EXPECT_EQ(torvex_test::collect(rx_, 10, 20s).size(), 10u);
}

TEST_F(CaptureService, ACodecSwitchKeepsTheFramesFlowing) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    send(dc::SetBitrate{800, 1600});
    wait_for_log("encoder openh264enc bitrate → 800 kbps");
    (void)torvex_test::collect_for(rx_, 0ms);
    send(dc::SetCodec{torvex_proto::VideoCodec::Vp9});
    wait_for_log("successfully switched to Vp9 codec");
    EXPECT_TRUE(log_.contains("received SetCodec(Vp9) — selecting best encoder"));
    wait_for_log("encoder vp9enc bitrate → 800 kbps");  // the remembered bitrate again
    auto frames = torvex_test::of_codec(torvex_test::collect(rx_, 12, 20s), 3);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(320, 240));
}

// Every opening of the gate starts with a keyframe, not only the first (whose
// first frame is a keyframe anyway).
TEST_F(CaptureService, EveryOpeningOfTheGateStartsWithAKeyframe) {
    wait_for_log("openh264enc encoder enabled at 30fps");
    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        viewers_tx_.send(1);
        auto frames = torvex_test::collect(rx_, 8, 20s);
        ASSERT_EQ(frames.size(), 8u);
        EXPECT_TRUE(frames.front().keyframe);
        // The preset makes no keyframes of its own this soon.
        for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << i;
        viewers_tx_.send(0);
        for (int i = 0; i < 400 && log_.count("no desktop video viewer: encoding paused") <= std::size_t(opening); ++i)
            std::this_thread::sleep_for(25ms);
        std::this_thread::sleep_for(200ms);
        (void)torvex_test::collect_for(rx_, 0ms);
    }
}

TEST_F(CaptureService, ForceKeyframeBringsAKeyframeWithinAFewFrames) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    auto warmup = torvex_test::collect(rx_, 10, 20s);
    ASSERT_EQ(warmup.size(), 10u);
    for (std::size_t i = 1; i < warmup.size(); ++i) ASSERT_FALSE(warmup[i].keyframe) << i;
    send(dc::ForceKeyframe{});
    auto after = torvex_test::collect(rx_, 10, 20s);
    ASSERT_EQ(after.size(), 10u);
    const auto key = std::find_if(after.begin(), after.end(), [](const auto& f) { return f.keyframe; });
    ASSERT_NE(key, after.end());
    EXPECT_LE(key - after.begin(), 5);  // the frames already queued before the encoder, and some slack
}

using Config = torvex_proto::ConfigureScreen::ConfigValue;
Config set_framerate(std::int32_t fps) {
    return Config(std::in_place_index<torvex_proto::ConfigureScreen::Config::SetFramerate>, fps);
}

// The output rate follows SetFramerate (within 20%), and commands apply in
// the order sent: the last one wins.
TEST_F(CaptureService, SetFramerateShowsInTheOutputRate) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    struct Case {
        std::vector<std::int32_t> rates;  // sent in this order, only the last acknowledged
        double expected;
    };
    const Case cases[] = {{{5, 20}, 20.0}, {{20, 8}, 8.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "last rate " << c.rates.back());
        for (std::size_t i = 0; i + 1 < c.rates.size(); ++i) {
            dc::Configure early;
            early.message = std::make_unique<torvex_proto::ConfigureScreen>();
            early.message->config = set_framerate(c.rates[i]);
            send(std::move(early));
        }
        ASSERT_TRUE(configure(set_framerate(c.rates.back())));
        const double rate = torvex_test::frame_rate(frames_since_restart(1500ms));
        EXPECT_NEAR(rate, c.expected, c.expected * 0.2);
    }
}

// Far above the encoder's ceiling a rate is honoured up to the capture's
// bound, never unpaced.
TEST_F(CaptureService, AFrameRateBeyondAnyPacingIsBounded) {
    wait_for_log("encoder enabled at");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    for (std::int32_t huge : {100000, 2147483647}) {
        SCOPED_TRACE(huge);
        ASSERT_TRUE(configure(set_framerate(huge)));
        auto frames = frames_since_restart(1000ms);
        ASSERT_GE(frames.size(), 10u);
        EXPECT_LE(torvex_test::frame_rate(frames), 120 * 1.2);
    }
}

// A failed encoder change leaves the running encoder streaming, and one
// without a bitrate is made with a usable one.
TEST_F(CaptureService, AnEncoderChangeThatCannotRunKeepsTheVideo) {
    wait_for_log("openh264enc encoder enabled at 30fps");
    viewers_tx_.send(1);
    ASSERT_EQ(torvex_test::collect(rx_, 3, 20s).size(), 3u);
    struct Case {
        const char* what;
        torvex_proto::EncoderConf conf;
        const char* hide;
        std::string log;
    };
    std::vector<Case> cases;
    if (auto absent = torvex_test::absent_encoder_kind())
        cases.push_back({"absent encoder", dc::encoder_preset(*absent), nullptr,
                         fmt::format("failed to update encoder settings: unable to make {} element",
                                     dc::kind_info(*absent).factory)});
    if (GstElementFactory* av1 = gst_element_factory_find("av1enc")) {
        gst_object_unref(av1);
        cases.push_back({"absent parser", dc::encoder_preset(dc::VideoEncoderKind::Av1enc), "av1parse",
                         "failed to update encoder settings: unable to make av1parse element"});
    }
    auto refused = dc::encoder_preset(dc::VideoEncoderKind::Openh264);
    // A peak below the target: openh264 refuses to initialise once frames arrive.
    std::get<torvex_proto::EncoderConf::Encoder::Openh264>(refused.encoder).max_bitrate = 1000;
    cases.push_back({"encoder that does not start", refused, nullptr,
                     "failed to update encoder settings: encoder openh264enc did not start"});
    auto no_bitrate = dc::encoder_preset(dc::VideoEncoderKind::Openh264);
    no_bitrate.bitrate = 0;
    cases.push_back({"no bitrate", no_bitrate, nullptr, "successfully updated encoder settings"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<torvex_test::HiddenFactory> hidden;
        if (c.hide) hidden.emplace(c.hide);
        const std::size_t before = log_.count(c.log);
        ASSERT_TRUE(configure(c.conf));
        EXPECT_EQ(log_.count(c.log), before + 1) << log_.text();
        (void)torvex_test::collect_for(rx_, 0ms);
        EXPECT_EQ(torvex_test::collect(rx_, 10, 10s).size(), 10u);
        EXPECT_EQ(dc::active_encoder().factory, "openh264enc");
        EXPECT_EQ(dc::active_encoder().codec, 1u);
    }
}

class CaptureServicePicture : public CaptureService {
protected:
    bool paints() const override { return false; }
};

// With the gate closed (the source grabbing nothing), a still request gets
// a frame of the screen as it is, and the source goes back to sleep.
TEST_F(CaptureServicePicture, AStillRequestWithTheGateClosedGetsTheScreen) {
    torvex_test::paint_pattern(server_->display());
    wait_for_log("openh264enc encoder enabled at 30fps");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(grabs_during(500ms), 0u);
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        auto got = runtime_.block_on(torvex_server::still_capture::capture_still(latch_, 2000ms));
        ASSERT_TRUE(got && *got) << log_.text();
        const auto& still = *got;
        ASSERT_EQ(still->width, 320u);
        ASSERT_EQ(still->height, 240u);
        int bad = 0;
        for (std::uint32_t y = 0; y < still->height; ++y)
            for (std::uint32_t x = 0; x < still->width; ++x) {
                std::uint32_t px;
                std::memcpy(&px, still->data.data() + y * still->stride + x * 4, 4);
                bad += (px & 0xffffff) != torvex_test::pattern_pixel(static_cast<int>(x), static_cast<int>(y));
            }
        EXPECT_EQ(bad, 0);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(grabs_during(800ms), 0u);
    }
    EXPECT_TRUE(torvex_test::collect_for(rx_, 0ms).empty());  // the gate stayed closed
}

// ScreenConf points the capture at the geometry's monitor and sets the rate:
// the output has that monitor's size and picture, at that rate.
TEST_F(CaptureServicePicture, ScreenConfCapturesTheMonitorAtTheRate) {
    torvex_test::paint_quadrants(server_->display(), torvex_test::kQuadrantsA);
    wait_for_log("openh264enc encoder enabled at 30fps");
    viewers_tx_.send(1);
    auto whole = torvex_test::collect(rx_, 5, 20s);
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(torvex_test::decoded_size(1, whole), std::make_pair(320, 240));

    // A second monitor over the bottom-right quadrant.
    ASSERT_EQ(server_->run("xrandr --setmonitor quarter 160/40x120/30+160+120 none"), 0);
    auto monitors = torvex_display::linux::list_monitors();
    ASSERT_TRUE(monitors);
    const auto quarter = std::find_if(monitors->begin(), monitors->end(), [](const auto& m) {
        return m.width == 160 && m.height == 120 && m.x == 160 && m.y == 120;
    });
    ASSERT_NE(quarter, monitors->end());
    torvex_display::linux::DisplayGeometry g;
    g.output_width = g.native_width = 160;
    g.output_height = g.native_height = 120;
    g.x = g.y = 160;
    g.monitor_index = quarter->index;
    geometry_tx_->send(g);

    ASSERT_TRUE(configure(torvex_proto::ScreenConf{0, 12}));
    auto frames = frames_since_restart(2000ms);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_NEAR(torvex_test::frame_rate(frames), 12.0, 12.0 * 0.2);
    const auto picture = torvex_test::decode_last(1, frames);
    ASSERT_EQ(std::make_pair(picture.width, picture.height), std::make_pair(160, 120));
    // The whole picture is the bottom-right quadrant's colour.
    for (auto [x, y] : {std::pair{10, 10}, {150, 10}, {80, 60}, {10, 110}, {150, 110}}) {
        EXPECT_TRUE(torvex_test::near(picture.at(x, y), torvex_test::kQuadrantsA[3]))
            << x << "," << y << ": " << picture.at(x, y);
    }
}

TEST_F(CaptureService, CancellationStopsThePipeline) {
    wait_for_log("encoder enabled at");
    token_.cancel();
    auto outcome = task_->blocking_join();
    task_.reset();
    EXPECT_TRUE(outcome);
    // The ordinary end of serving: a debug line, nothing a person reads.
    EXPECT_EQ(log_.count("debug torvex_server::desktop_capture: premature exit from desktop capture loop"), 1u)
        << log_.text();
    EXPECT_EQ(log_.count("info torvex_server::desktop_capture: premature exit"), 0u);
}

}  // namespace
