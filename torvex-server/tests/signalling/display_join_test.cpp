// Encoder changes through the real hub: a Chromium viewer over NATS, the
// session message loop, the real display side over the hub's own sessions,
// and the real desktop capture under Xvfb. What the viewer decodes, what the
// connections' quality controllers command the encoder, and what the viewer
// is answered show the change, its refusal and its rollback.
#include <gtest/gtest.h>

#include "desktop_capture/bitrate_tap.hpp"
#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "gst_test_util.hpp"
#include "signalling/host_fixture.hpp"
#include "signalling/viewer_link.hpp"
#include "torvex_display/linux/display.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_server/display/display_handler.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_test_support/x_server.hpp"

namespace torvex_test::signalling {
namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace dl = torvex_display::linux;
namespace qc = torvex_server::quality_controller;
using Kind = dc::VideoEncoderKind;
using Config = proto::ConfigureScreen::Config;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::uint64_t kPixelRate30 = static_cast<std::uint64_t>(kWidth) * kHeight * 30;

// One served instance over a real capture. The connections' capture commands
// pass through a tap that records the bitrate commands their quality
// controllers send and hands everything on to the capture.
class CaptureHost {
public:
    CaptureHost() : server_(XServer::xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24")),
                    env_(server_->display()) {
        gst_setup();
        paint_quadrants(server_->display(), kQuadrantsA);
        auto monitors = dl::list_monitors();
        if (!monitors || monitors->empty()) throw std::runtime_error("no monitor on the test screen");
        display::DisplayContextOptions o;
        o.mode = display::DisplayMode::ScaledMonitor;
        o.geometry = dl::geometry_for_monitor(monitors->front());
        o.negotiated_size = size_.second;
        o.capture_commands = capture_;
        context_ = std::make_shared<display::DisplayContext>(std::move(o));

        auto services = quiet_.services();
        services.capture_commands = tap_;
        host.emplace(services, true, hubns::HostServiceChannels{}, nullptr, context_);

        dc::DesktopCaptureContext ctx{quiet_.frames.first, capture_, {}, quiet_.viewers->subscribe(), capture_,
                                      nullptr, context_->geometry_channel().subscribe(), false};
        capture_task_ = rt::spawn(host->runtime.executor(), dc::run_desktop_capture(std::move(ctx), stop_.child()));
        forwarder_ = rt::spawn(host->runtime.executor(), tap_bitrates(tap_, capture_.sender(), stop_.child(), bitrates_));
    }
    ~CaptureHost() {
        stop_.cancel();
        (void)forwarder_.blocking_join();
        (void)capture_task_.blocking_join();
        host.reset();
    }

    // Sends a session message for `id` and returns the ConfigureScreenReply.
    proto::ConfigureScreenReply configure(const std::string& id, proto::EncoderConf conf) {
        proto::ConfigureScreen cs;
        cs.config.emplace<Config::EncoderConf>(std::move(conf));
        return configure(id, std::move(cs));
    }
    proto::ConfigureScreenReply set_framerate(const std::string& id, std::int32_t fps) {
        proto::ConfigureScreen cs;
        cs.config.emplace<Config::SetFramerate>(fps);
        return configure(id, std::move(cs));
    }
    proto::ConfigureScreenReply configure(const std::string& id, proto::ConfigureScreen cs) {
        cs.session_id = id;
        proto::SessionMessage m;
        m.msg = cs;
        auto reply = host->request("session." + id + ".msg." + kToken, proto::encode(m), 40s);
        if (!reply) throw std::runtime_error("no ConfigureScreenReply");
        auto decoded = proto::decode<proto::ConfigureScreenReply>(reply->data);
        if (!decoded) throw std::runtime_error("undecodable ConfigureScreenReply");
        return *decoded;
    }

    // Whether a bitrate command {target, peak} reached the capture within `limit`.
    bool bitrate_commanded(std::uint32_t target, std::uint32_t peak, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                for (const auto& b : bitrates_->seen())
                    if (b.target_kbps == target && b.peak_kbps == peak) return true;
                return false;
            },
            limit);
    }
    std::vector<dc::SetBitrate> bitrates() { return bitrates_->seen(); }

    display::CaptureSettings settings() {
        return host->run([&]() -> rt::asio::awaitable<display::CaptureSettings> {
            auto guard = co_await context_->settings_mutex.lock();
            co_return context_->settings;
        });
    }

private:
    std::unique_ptr<XServer> server_;
    ScopedDisplayEnv env_;
    QuietServices quiet_;
    std::pair<rt::WatchSender<std::optional<display::FrameSize>>, display::NegotiatedSizeReceiver> size_ =
        rt::watch<std::optional<display::FrameSize>>(display::FrameSize{kWidth, kHeight});
    dc::CommandChannel capture_{8};
    dc::CommandChannel tap_{8};
    std::shared_ptr<BitrateLog> bitrates_ = std::make_shared<BitrateLog>();
    std::shared_ptr<display::DisplayContext> context_;
    rt::CancellationToken stop_;
    rt::JoinHandle<void> capture_task_;
    rt::JoinHandle<void> forwarder_;

public:
    std::optional<Host> host;
};

proto::EncoderConf conf_of(Kind kind, std::uint32_t bitrate, proto::VideoCodec codec) {
    auto c = dc::encoder_preset(kind);
    c.bitrate = bitrate;
    c.codec = codec;
    return c;
}

// Frames keep being decoded in `codec`: more than before, within a few seconds.
bool still_decoding(ViewerLink<>& link, const std::string& codec, std::int64_t before) {
    return eventually(
        [&] {
            const auto d = decoded(link);
            return d.codec == codec && d.frames > before + 10;
        },
        15s);
}

bool h264_runs_first() {
    const auto candidates = dc::encoder_candidates();
    return !candidates.empty() && display::normalised_codec(static_cast<std::int32_t>(candidates.front().codec)) == 1;
}

TEST(SignallingDisplay, ACodecSwitchResetsTheQualityControllerAndTheRejoinedViewerDecodesTheNewCodec) {
    CaptureHost capture;
    if (!h264_runs_first()) GTEST_SKIP() << "the host's first encoder here is not an H.264 one";
    Host& host = *capture.host;
    host.create_admitted("solo");
    {
        ViewerLink first(host, "solo");
        first.start();
        ASSERT_TRUE(first.connected()) << first.viewer.transcript();
        ASSERT_TRUE(first.viewer.wait_for("first-frame", 30s)) << first.viewer.transcript();
        EXPECT_EQ(decoded(first).codec, "video/H264");

        const auto reply = capture.configure("solo", conf_of(Kind::Vp9, 2000, proto::VideoCodec::Vp9));
        EXPECT_EQ(reply.error, "");
        EXPECT_TRUE(reply.codec_changed);
        EXPECT_EQ(reply.framerate, 30u);
        EXPECT_FALSE(reply.codec_switch_refused);
        // The connection's quality controller took the new encoder, pixel rate
        // and bitrate: its next command is the requested rate under the new
        // encoder's ceiling.
        EXPECT_TRUE(capture.bitrate_commanded(2000, qc::encoder_max_kbps("vp9enc", kPixelRate30)))
            << ::testing::PrintToString(capture.bitrates().size()) << " bitrate commands";
        const auto s = capture.settings();
        EXPECT_EQ(s.codec, 3);
    }
    // The viewer joins again, as a viewer told "codec changed" does: its new
    // connection carries the running codec.
    ViewerLink again(host, "solo", true);
    again.start();
    ASSERT_TRUE(again.connected()) << again.viewer.transcript();
    ASSERT_TRUE(again.viewer.wait_for("first-frame", 30s)) << again.viewer.transcript();
    EXPECT_TRUE(eventually([&] { return decoded(again).codec == "video/VP9"; }, 10s)) << again.viewer.transcript();
    EXPECT_EQ(decoded(again).width, kWidth);
}

TEST(SignallingDisplay, WithASecondSessionACodecSwitchIsRefusedAndAFailedChangeRollsBack) {
    CaptureHost capture;
    if (!h264_runs_first()) GTEST_SKIP() << "the host's first encoder here is not an H.264 one";
    Host& host = *capture.host;
    host.create_admitted("watching");
    // The viewer joins at 60 fps: its quality controller starts with the
    // ceiling of that pixel rate.
    ASSERT_EQ(capture.set_framerate("watching", 60).error, "");
    ViewerLink link(host, "watching");
    link.start();
    ASSERT_TRUE(link.connected()) << link.viewer.transcript();
    ASSERT_TRUE(link.viewer.wait_for("first-frame", 30s)) << link.viewer.transcript();
    const auto before = capture.settings();

    // A second viewer's session, not started yet, counts as watching.
    host.create_admitted("joining");
    auto refused = capture.configure("watching", conf_of(Kind::Vp9, 2000, proto::VideoCodec::Vp9));
    EXPECT_EQ(refused.error,
              "1 other viewer(s) are watching in the current codec; the codec changes only while one viewer is "
              "connected");
    EXPECT_TRUE(refused.codec_switch_refused);
    EXPECT_FALSE(refused.codec_changed);
    EXPECT_EQ(capture.settings(), before);
    EXPECT_TRUE(still_decoding(link, "video/H264", decoded(link).frames)) << link.viewer.transcript();

    // Within the codec, a change is admitted whoever else watches. The
    // encoder sustains 30 fps, so the frame rate halves, and with it the pixel
    // rate the controller is reset with: the 5000 kbit/s asked for are cut to
    // what the encoder can use at 30 fps.
    // The session began at 60 fps: its first target is the start estimate
    // (or the encoder's ceiling there, if lower), under that ceiling.
    EXPECT_TRUE(capture.bitrate_commanded(
        std::min(qc::encoder_max_kbps("openh264enc", 2 * kPixelRate30), qc::QualityController::kStartKbps),
        qc::encoder_max_kbps("openh264enc", 2 * kPixelRate30)));
    const std::uint32_t at30 = qc::encoder_max_kbps("openh264enc", kPixelRate30);
    ASSERT_LT(at30, 5000u);
    auto retuned = capture.configure("watching", conf_of(Kind::Openh264, 5000, proto::VideoCodec::H264));
    EXPECT_EQ(retuned.error, "");
    EXPECT_FALSE(retuned.codec_changed);
    EXPECT_EQ(retuned.framerate, 30u);
    EXPECT_TRUE(capture.bitrate_commanded(at30, at30));
    EXPECT_EQ(capture.settings().framerate, 30);

    // An encoder the capture cannot start: answered as failed, settings
    // rolled back, no controller reset, and the viewer goes on decoding.
    const auto absent = absent_encoder_kind();
    if (!absent) GTEST_SKIP() << "every H.264 encoder kind is installed here";
    const auto settled = capture.settings();
    auto failed = capture.configure("watching", conf_of(*absent, 2100, proto::VideoCodec::H264));
    EXPECT_EQ(failed.error, "the encoder change did not apply");
    EXPECT_EQ(failed.framerate, 0u);
    EXPECT_FALSE(failed.codec_changed);
    EXPECT_EQ(capture.settings(), settled);
    EXPECT_FALSE(capture.bitrate_commanded(2100, qc::encoder_max_kbps(dc::kind_info(*absent).factory, kPixelRate30), 2s));
    EXPECT_TRUE(still_decoding(link, "video/H264", decoded(link).frames)) << link.viewer.transcript();
}

}  // namespace
}  // namespace torvex_test::signalling
