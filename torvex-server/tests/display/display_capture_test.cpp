// Screen, monitor, frame-rate, viewport and encoder requests against the real
// desktop capture under a real X server: what the capture produces
// afterwards (decoded frame size, picture, frame rate, codec) is what the
// viewer asked for, and the viewer's reply on the real nats-server says so.

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "torvex_display/linux/display.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/display/display_handler.hpp"
#include "torvex_server/display/display_state.hpp"
#include "torvex_server/display/session_display.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_test_support/x_server.hpp"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace dl = torvex_display::linux;
namespace qc = torvex_server::quality_controller;
namespace congestion = torvex_server::congestion;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;
using torvex_proto::ConfigureScreen;
using Config = ConfigureScreen::ConfigValue;
using Frames = std::vector<dc::EncodedVideoFrame>;

ConfigureScreen request(Config config) {
    ConfigureScreen m;
    m.session_id = "s1";
    m.config = std::move(config);
    return m;
}
Config change_monitor(std::int32_t index) { return Config(std::in_place_index<ConfigureScreen::Config::ChangeMonitor>, index); }
Config set_framerate(std::int32_t fps) { return Config(std::in_place_index<ConfigureScreen::Config::SetFramerate>, fps); }

// A host: the display context over the real capture, on a server the
// derived fixture starts.
class DisplayCaptureHost : public ::testing::Test {
protected:
    void start_host(display::DisplayMode mode, const dl::DisplayGeometry& geometry, bool follow_monitor) {
        torvex_test::gst_setup();
        display::DisplayContextOptions o;
        o.mode = mode;
        o.geometry = geometry;
        o.capture_commands = commands_;
        context_ = std::make_shared<display::DisplayContext>(std::move(o));
        sessions_->add("s1", true);
        dc::DesktopCaptureContext ctx{frames_.first, commands_, {}, viewers_.second, commands_, nullptr,
                                      context_->geometry_channel().subscribe(), follow_monitor};
        task_.emplace(rt::spawn(runtime_.executor(), dc::run_desktop_capture(std::move(ctx), token_.child())));
        viewers_.first.send(1);
        ASSERT_EQ(torvex_test::collect(frames_.second, 3, 30s).size(), 3u) << log_.text();
    }
    void TearDown() override {
        token_.cancel();
        if (task_) (void)task_->blocking_join();
    }

    display::DisplayHandler handler() { return {context_, sessions_}; }
    void configure(Config config, display::ViewerReply reply) {
        torvex_test::run_void(runtime_, display::configure_screen(handler(), request(std::move(config)), std::move(reply)));
    }
    // Frames from the newest keyframe on, gathered for `wait`.
    Frames fresh_frames(std::chrono::milliseconds wait = 2500ms) {
        (void)torvex_test::collect_for(frames_.second, 0ms);
        EXPECT_TRUE(commands_.blocking_send(dc::ForceKeyframe{}));  // something to decode from
        return torvex_test::since_last_keyframe(torvex_test::collect_for(frames_.second, wait));
    }
    std::pair<int, int> decoded(std::uint32_t codec = 1) {
        // A size change reaches the encoder a few frames late: judge the newest picture.
        const auto picture = torvex_test::decode_last(codec, fresh_frames());
        return {picture.width, picture.height};
    }
    display::CaptureSettings settings() { return torvex_test::settings_of(runtime_, context_); }

    torvex_test::LogCapture log_;
    rt::Runtime runtime_;
    torvex_test::ReplyBus bus_{runtime_};
    std::pair<dc::FrameSender, rt::BroadcastReceiver<dc::EncodedVideoFrame>> frames_ =
        rt::broadcast<dc::EncodedVideoFrame>(512);
    std::pair<rt::WatchSender<std::uint64_t>, rt::WatchReceiver<std::uint64_t>> viewers_ = rt::watch<std::uint64_t>(0);
    dc::CommandChannel commands_{8};
    std::shared_ptr<torvex_test::FakeSessions> sessions_ = std::make_shared<torvex_test::FakeSessions>();
    std::shared_ptr<display::DisplayContext> context_;
    rt::CancellationToken token_;
    std::optional<rt::JoinHandle<void>> task_;
};

// Scaled-monitor mode: a 640x480 Xvfb screen split into two 320x480 monitors.
class DisplayCaptureScaled : public DisplayCaptureHost {
protected:
    void SetUp() override {
        server_ = torvex_test::XServer::xvfb("640x480x24");
        env_.emplace(server_->display());
        ASSERT_EQ(server_->run("xrandr --setmonitor left 320/80x480/120+0+0 none"), 0);
        ASSERT_EQ(server_->run("xrandr --setmonitor right 320/80x480/120+320+0 none"), 0);
        torvex_test::paint_quadrants(server_->display(), torvex_test::kQuadrantsA);
        auto monitors = dl::list_monitors();
        ASSERT_TRUE(monitors);
        for (const auto& m : *monitors) {
            if (m.width == 640) whole_ = m.index;
            if (m.width == 320 && m.x == 320) right_ = m.index;
        }
        ASSERT_GE(whole_, 0);
        ASSERT_GE(right_, 0);
        monitor_count_ = static_cast<std::int32_t>(monitors->size());
        // The capture starts on the primary monitor, else the first.
        start_ = monitors->front();
        for (const auto& m : *monitors)
            if (m.primary) {
                start_ = m;
                break;
            }
        start_host(display::DisplayMode::ScaledMonitor, dl::geometry_for_monitor(start_), false);
    }

    std::unique_ptr<torvex_test::XServer> server_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    std::int32_t whole_ = -1;
    std::int32_t right_ = -1;
    std::int32_t monitor_count_ = 0;
    dl::MonitorInfo start_;
};

TEST_F(DisplayCaptureScaled, ChangeMonitorCapturesThatMonitorAndAMissingOneIsRefused) {
    ASSERT_NE(start_.index, right_) << "the capture must start elsewhere";
    auto viewer = context_->subscribe_display_state();
    configure(change_monitor(right_), bus_.reply());
    auto ack = bus_.next(20s);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->data.empty()) << log_.text();  // carried out

    const auto picture = torvex_test::decode_last(1, fresh_frames());
    ASSERT_EQ(std::make_pair(picture.width, picture.height), std::make_pair(320, 480));
    // The right half: top-right and bottom-right quadrant colours.
    EXPECT_TRUE(torvex_test::near(picture.at(160, 100), torvex_test::kQuadrantsA[1])) << picture.at(160, 100);
    EXPECT_TRUE(torvex_test::near(picture.at(160, 380), torvex_test::kQuadrantsA[3])) << picture.at(160, 380);
    EXPECT_EQ(context_->geometry().monitor_index, right_);
    EXPECT_EQ(context_->geometry().x, 320);
    EXPECT_EQ(settings().monitor_index, right_);
    ASSERT_TRUE(*viewer.borrow());
    EXPECT_EQ((*viewer.borrow())->width, 320);

    // A monitor that does not exist changes nothing and says why.
    configure(change_monitor(monitor_count_ + 3), bus_.reply());
    EXPECT_EQ(bus_.next_configure_reply().error, fmt::format("monitor index {} out of range", monitor_count_ + 3));
    EXPECT_EQ(settings().monitor_index, right_);
    EXPECT_EQ(context_->geometry().monitor_index, right_);
}

TEST_F(DisplayCaptureScaled, FrameRateRequestsSetTheCapturesRate) {
    configure(set_framerate(12), bus_.reply());
    auto ack = bus_.next(20s);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->data.empty());
    auto frames = fresh_frames(3000ms);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_NEAR(torvex_test::frame_rate(frames), 12.0, 12.0 * 0.2);
    EXPECT_EQ(settings().framerate, 12);
    EXPECT_EQ((*context_->subscribe_display_state().borrow())->rate, 12u);

    // ScreenConf in this mode goes to the capture too: the monitor at a rate.
    configure(torvex_proto::ScreenConf{static_cast<std::uint32_t>(whole_), 20}, bus_.reply());
    ASSERT_TRUE(bus_.next(20s));
    frames = fresh_frames(3000ms);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_NEAR(torvex_test::frame_rate(frames), 20.0, 20.0 * 0.2);

    // What is in force is answered at once; rates out of bounds change nothing.
    configure(torvex_proto::ScreenConf{static_cast<std::uint32_t>(whole_), 20}, bus_.reply());
    auto same_conf = bus_.next(5s);
    ASSERT_TRUE(same_conf);
    EXPECT_TRUE(same_conf->data.empty());
    configure(torvex_proto::ScreenConf{static_cast<std::uint32_t>(whole_), 0}, bus_.reply());
    EXPECT_FALSE(bus_.next(1s));
    configure(set_framerate(20), bus_.reply());
    auto same = bus_.next(5s);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->data.empty());
    configure(set_framerate(0), bus_.reply());
    EXPECT_FALSE(bus_.next(1s));
    configure(set_framerate(5000), bus_.reply());
    EXPECT_EQ(bus_.next_configure_reply().error, "frame rate 5000 is out of range");
    EXPECT_EQ(settings().framerate, 20);
}

// The encoder change on the real pipeline: a switch that runs, then one to an
// encoder this host lacks, which the capture fails and the host rolls back.
TEST_F(DisplayCaptureScaled, AnEncoderChangeSwitchesTheCaptureAndAFailedOneRollsBack) {
    auto vp9 = dc::encoder_preset(dc::VideoEncoderKind::Vp9);
    vp9.bitrate = 900;
    torvex_test::run_void(runtime_, display::change_encoder(handler(), "s1", vp9, bus_.reply()));
    const auto switched = bus_.next_configure_reply(30s);
    EXPECT_EQ(switched.error, "") << log_.text();
    EXPECT_TRUE(switched.codec_changed);
    EXPECT_EQ(switched.framerate, 30u);
    auto reset = sessions_->resets("s1").try_recv();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->encoder, "vp9enc");
    auto frames = torvex_test::of_codec(torvex_test::collect(frames_.second, 12, 20s), 3);
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(torvex_test::decoded_size(3, frames), std::make_pair(start_.width, start_.height));
    const auto after_switch = settings();
    EXPECT_EQ(after_switch.codec, 3);

    const auto absent = torvex_test::absent_encoder_kind();
    if (!absent) GTEST_SKIP() << "every H.264 encoder kind is installed here";
    auto missing = dc::encoder_preset(*absent);
    torvex_test::run_void(runtime_, display::change_encoder(handler(), "s1", missing, bus_.reply()));
    const auto failed = bus_.next_configure_reply(30s);
    EXPECT_EQ(failed.error, "the encoder change did not apply");
    EXPECT_EQ(settings(), after_switch);
    EXPECT_TRUE(context_->encoder_change_lock.try_write());
    (void)torvex_test::collect_for(frames_.second, 0ms);
    frames = torvex_test::collect(frames_.second, 5, 20s);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const auto& f) { return torvex_test::is_codec(f, 3); }));
}

// Screen-resize mode: Xorg with the dummy driver, whose screen RandR resizes;
// the capture follows the monitor at the origin.
class DisplayCaptureResize : public DisplayCaptureHost {
protected:
    void SetUp() override {
        server_ = torvex_test::XServer::xorg_dummy();
        env_.emplace(server_->display());
        dl::clear_screen_configurations();
        dl::XGetScreenConfigurations();
        ASSERT_EQ(dl::XSetScreenConfigurationBySize(1024, 768, 60), 0);
        dl::DisplayGeometry g;
        g.output_width = g.native_width = 1024;
        g.output_height = g.native_height = 768;
        start_host(display::DisplayMode::ScreenResize, g, true);
    }
    static std::int32_t index_of(const dl::ScreenConfigurations& t, int w, int h) {
        for (const auto& [i, c] : t)
            if (c.width == w && c.height == h) return i;
        return -1;
    }

    std::unique_ptr<torvex_test::XServer> server_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
};

TEST_F(DisplayCaptureResize, ScreenConfResizesTheScreenAndTheCaptureFollows) {
    EXPECT_EQ(decoded(), std::make_pair(1024, 768));
    const std::int32_t hd = index_of(dl::screen_configurations(), 1280, 720);
    ASSERT_GE(hd, 0);
    configure(torvex_proto::ScreenConf{static_cast<std::uint32_t>(hd), 30}, bus_.reply());
    auto reply = bus_.next(20s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->data.empty()) << log_.text();
    EXPECT_EQ(dl::XGetScreenSize(), hd);
    EXPECT_EQ(decoded(), std::make_pair(1280, 720));
    EXPECT_EQ(settings().size_index, hd);
    auto state = context_->subscribe_display_state().borrow();
    ASSERT_TRUE(*state);
    EXPECT_EQ((*state)->index, static_cast<std::uint32_t>(hd));
    EXPECT_EQ(std::make_pair((*state)->width, (*state)->height), std::make_pair(1280, 720));

    // A size the screen does not have: refused, and recorded nowhere.
    configure(torvex_proto::ScreenConf{999, 30}, bus_.reply());
    EXPECT_EQ(bus_.next_configure_reply().error, "the X server refused screen size 999 at 30 Hz");
    EXPECT_EQ(settings().size_index, hd);
    EXPECT_EQ(dl::XGetScreenSize(), hd);
}

// (1366x768 would ask for 1360x768, a size the dummy's RandR size list never
// shows, even with its modes added; see the target table below.)
TEST_F(DisplayCaptureResize, AViewportBecomesTheNearestSizeTheScreenCanTake) {
    // 2560x1600 asks for 1728x1080, which is no mode of the dummy: it is made.
    ASSERT_LT(index_of(dl::screen_configurations(), 1728, 1080), 0);
    torvex_proto::SetViewport viewport{"s1", 2560, 1600};
    torvex_test::run_void(runtime_, display::set_viewport(handler(), viewport, bus_.reply()));
    auto m = bus_.next(20s);
    ASSERT_TRUE(m) << log_.text();
    auto reply = torvex_proto::decode<torvex_proto::SetViewportReply>(std::span<const std::uint8_t>(m->data));
    ASSERT_TRUE(reply);
    const std::int32_t made = index_of(dl::screen_configurations(), 1728, 1080);
    ASSERT_GE(made, 0);
    ASSERT_TRUE(reply->screen_conf);
    EXPECT_EQ(reply->screen_conf->index, static_cast<std::uint32_t>(made));
    ASSERT_TRUE(reply->sizes.count(made));
    EXPECT_EQ(reply->sizes.at(made).width, 1728);
    EXPECT_EQ(dl::XGetScreenSize(), made);
    EXPECT_EQ(decoded(), std::make_pair(1728, 1080));
    EXPECT_EQ(settings().size_index, made);

    // 3840x2160 asks for 1920x1080, which the screen has: no mode is made.
    const std::int32_t fhd = index_of(dl::screen_configurations(), 1920, 1080);
    ASSERT_GE(fhd, 0);
    torvex_proto::SetViewport big{"s1", 3840, 2160};
    torvex_test::run_void(runtime_, display::set_viewport(handler(), big, bus_.reply()));
    ASSERT_TRUE(bus_.next(20s));
    EXPECT_EQ(dl::XGetScreenSize(), fhd);
    EXPECT_EQ(decoded(), std::make_pair(1920, 1080));
    EXPECT_FALSE(log_.contains("1920x1080_30"));
}

// A viewer joining a host whose display side follows the real capture: the
// capture publishes the size it negotiated (with nobody watching yet), so the
// connection is set up with the capture's pixel rate and its quality
// controller starts at what the encoder can use there, above the floor.
TEST(DisplayCaptureSize, AJoiningViewerGetsTheCapturesSizeAndRateAndAFirstBitrateAboveTheFloor) {
    torvex_test::gst_setup();
    auto server = torvex_test::XServer::xvfb("1280x720x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    auto monitors = dl::list_monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    rt::Runtime runtime;
    runtime.start();
    auto [size_tx, size_rx] = rt::watch<dc::NegotiatedSize>(std::nullopt);
    dc::CommandChannel commands{8};
    display::DisplayContextOptions o;
    o.mode = display::DisplayMode::ScreenResize;
    o.geometry = dl::geometry_for_monitor(monitors->front());
    o.negotiated_size = std::move(size_rx);
    o.capture_commands = commands;
    auto context = std::make_shared<display::DisplayContext>(std::move(o));

    auto frames = rt::broadcast<dc::EncodedVideoFrame>(8);
    auto viewers = rt::watch<std::uint64_t>(0);
    rt::CancellationToken token;
    dc::DesktopCaptureContext ctx{frames.first, commands, {}, viewers.second, commands, nullptr,
                                  context->geometry_channel().subscribe(), false};
    ctx.negotiated_size = std::move(size_tx);
    auto task = rt::spawn(runtime.executor(), dc::run_desktop_capture(std::move(ctx), token.child()));
    for (int i = 0; i < 800 && !context->negotiated_frame_size(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(context->negotiated_frame_size(), display::FrameSize(1280, 720));
    const auto started = dc::active_encoder();
    ASSERT_TRUE(started.factory && started.framerate_ceiling);

    auto sessions = std::make_shared<torvex_test::FakeSessions>();
    display::SessionDisplay joining(context, sessions);
    auto setup = torvex_test::run_within(runtime, joining.video_setup());
    setup.settings_hold.reset();
    const std::uint64_t pixel_rate = 1280ull * 720ull * *started.framerate_ceiling;
    EXPECT_EQ(setup.encoder_name, *started.factory);
    EXPECT_EQ(setup.pixel_rate, pixel_rate);

    // The connection's controller, made as the connection makes it.
    dc::CommandChannel bitrates{4};
    auto controller = torvex_test::run_within(
        runtime, qc::QualityController::create(setup.encoder_name, setup.pixel_rate, congestion::SharedBwe{}, bitrates));
    auto first = bitrates.try_recv();
    ASSERT_TRUE(first);
    const auto* command = std::get_if<dc::SetBitrate>(&*first);
    ASSERT_NE(command, nullptr);
    EXPECT_GT(command->target_kbps, qc::QualityController::kMinKbps);
    // The start estimate, or the encoder's ceiling for the capture if lower.
    EXPECT_EQ(command->target_kbps,
              std::min({qc::encoder_max_kbps(setup.encoder_name, pixel_rate), 12000u, qc::QualityController::kStartKbps}));

    token.cancel();
    (void)task.blocking_join();
}

// Viewports of ever-new sizes add modes for a bounded number of sizes; past
// that each takes the nearest size the screen has, and is still answered.
TEST_F(DisplayCaptureResize, TheModesAddedForViewportsAreBounded) {
    auto host_modes = [&] {
        Display* d = XOpenDisplay(server_->display().c_str());
        EXPECT_NE(d, nullptr);
        XRRScreenResources* res = XRRGetScreenResources(d, DefaultRootWindow(d));
        int n = 0;
        for (int i = 0; i < res->nmode; ++i) {
            const std::string name(res->modes[i].name, res->modes[i].nameLength);
            if (name.starts_with("1000x")) ++n;
        }
        XRRFreeScreenResources(res);
        XCloseDisplay(d);
        return n;
    };
    ASSERT_EQ(host_modes(), 0);
    constexpr int kViewports = static_cast<int>(display::kMaxAddedViewportSizes) + 4;
    for (int i = 0; i < kViewports; ++i) {
        // 1000 x (601 + i): a new target size each time.
        torvex_proto::SetViewport viewport{"s1", 1000, 601 + i};
        torvex_test::run_void(runtime_, display::set_viewport(handler(), viewport, bus_.reply()));
        auto m = bus_.next(20s);
        ASSERT_TRUE(m) << i << log_.text();
        auto reply = torvex_proto::decode<torvex_proto::SetViewportReply>(std::span<const std::uint8_t>(m->data));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->screen_conf);
    }
    EXPECT_LE(host_modes(), 3 * static_cast<int>(display::kMaxAddedViewportSizes));
    EXPECT_GT(host_modes(), 0);
}

TEST(DisplayViewport, TheTargetKeepsTheAspectAtMostTenEightyLinesWidthsCutToEight) {
    for (auto [in, out] : {std::pair{std::pair{1366, 768}, std::pair{1360, 768}},
                           {{3840, 2160}, {1920, 1080}},
                           {{2560, 1600}, {1728, 1080}},
                           {{800, 600}, {800, 600}},
                           {{1, 1000000}, {0, 1080}},
                           {{2147483647, 1}, {2147483640, 1}}}) {
        EXPECT_EQ(display::viewport_target(in.first, in.second), out) << in.first << "x" << in.second;
    }
}

}  // namespace
