// The viewer's feedback drives the host: headless Chromium's transport-wide
// feedback and receiver reports reach the connection's estimator, the
// quality controller's bitrate commands reach the encoder, and the rate the
// viewer receives follows them; a picture-loss request gets a keyframe.
#include "connection/session_fixture.hpp"
#include "rtcp_forward/rtcp_bytes.hpp"
#include "torvex_test_support/joined_thread.hpp"

namespace torvex_test {
namespace {

namespace qc = torvex_server::quality_controller;

// The viewer's video receive rate over `window` (bit/s), and the mean target
// commanded meanwhile (kbit/s).
std::pair<double, double> receive_rate(Session& s, CapturePump& pump, std::chrono::milliseconds window) {
    auto a = s.viewer.stats();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    auto b = s.viewer.stats();
    const auto t1 = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(t1 - t0).count();
    if (!a || !b || (*a)["video"].is_null() || (*b)["video"].is_null()) return {-1, pump.mean_target(t0, t1)};
    return {((*b)["video"]["bytesReceived"].get<double>() - (*a)["video"]["bytesReceived"].get<double>()) * 8 / dt,
            pump.mean_target(t0, t1)};
}

std::string targets(const std::vector<dc::SetBitrate>& v) {
    std::string out;
    for (const auto& b : v) out += std::to_string(b.target_kbps) + "/" + std::to_string(b.peak_kbps) + " ";
    return out;
}

// A session whose encoder is x264 at `kbps`, commanded through `commands`:
// x264 follows its bitrate closely, and keyframes come only when asked for.
SessionOptions x264_session(dc::CommandChannel& commands, int kbps) {
    SessionOptions o;
    o.encoder = "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=3000 bitrate=" +
                std::to_string(kbps) +
                " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline";
    o.capture_commands = commands;
    o.encoder_element = "x264enc";
    return o;
}

// An encoder of snow fixed at 6,000 kbit/s: its element is not named as the
// controller's commands expect, so none of them changes its bitrate.
SessionOptions fixed_rate_session(dc::CommandChannel& commands) {
    SessionOptions o;
    o.encoder = "x264enc name=fixed tune=zerolatency speed-preset=ultrafast key-int-max=3000 bitrate=6000"
                " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline";
    o.capture_commands = commands;
    o.encoder_element = "x264enc";
    o.pattern = "snow";
    return o;
}

TEST(ViewerFeedback, FeedbackReachesTheEstimatorAndTheViewerGetsTheCommandedBitrate) {
    dc::CommandChannel commands(16);
    SessionOptions o = x264_session(commands, 4000);
    o.pattern = "snow";  // something to spend the bits on
    o.pixel_rate = 16'000'000;  // the encoder can use 4,000 kbit/s
    Session s(o);
    CapturePump pump(commands, s);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    auto first = pump.bitrates();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().target_kbps, 3000u);
    EXPECT_EQ(first.front().peak_kbps, 4000u);

    // The first target is the start, 3,000; probes then find the room up to
    // what the encoder can use at the capture's pixel rate (95 % of the
    // estimate, or less if this busy machine's own queues read as
    // congestion).
    std::this_thread::sleep_for(2500ms);
    const auto [high, high_target] = receive_rate(s, pump, 3s);

    // The session switches to an encoder that can use 1,500 (at 6 Mpx/s):
    // the controller starts over there, and no probe goes above it.
    qc::EncoderChange change{"x264enc", 6'000'000, 1500};
    ASSERT_TRUE(s.encoder_changes->try_send(change));
    ASSERT_TRUE(pump.wait_for_target([](std::uint32_t t) { return t == 1500; }, 5s)) << targets(pump.bitrates());
    std::this_thread::sleep_for(1500ms);
    const auto [low, low_target] = receive_rate(s, pump, 3s);

    std::printf("viewer receive rate: %.0f kbit/s at a mean target of %.0f, %.0f kbit/s at %.0f\n", high / 1000,
                high_target, low / 1000, low_target);
    // What the viewer receives follows the commanded bitrate.
    ASSERT_GT(high_target, 1.2 * low_target) << targets(pump.bitrates());
    EXPECT_GT(high, 0.6 * high_target * 1000);
    EXPECT_LT(high, 1.5 * high_target * 1000);
    EXPECT_GT(low, 0.6 * low_target * 1000);
    EXPECT_LT(low, 1.5 * low_target * 1000);
    for (const auto& b : pump.bitrates()) {
        EXPECT_GE(b.target_kbps, 1500u);
        EXPECT_LE(b.target_kbps, b.peak_kbps);
        EXPECT_TRUE(b.peak_kbps == 4000u || b.peak_kbps == 1500u) << b.peak_kbps;
    }

    // What reached the estimator: the viewer's feedback about most of what was
    // sent. How often the browser sends it is its own affair (74 times in this
    // test run alone, 47 beside other tests on two busy cores, each then
    // covering more packets); what counts is that it kept coming and covered
    // what was sent.
    const auto snap = s.bandwidth.snapshot();
    EXPECT_TRUE(snap.state.delay_based_active);
    EXPECT_GT(snap.state.feedback_count, 20u);
    EXPECT_GT(snap.state.received_count, snap.state.reported_count * 9 / 10);
    ASSERT_TRUE(snap.acked_rate);
    EXPECT_GT(*snap.acked_rate, 0.5 * low);
    EXPECT_LT(*snap.acked_rate, 2.0 * low);
}

// An estimate far under the encoder's floor (a busy machine's own delays
// read as congestion pull it there) paces the video at that floor, which
// the encoder still writes: every frame still reaches the viewer, none is
// left out for want of room in the send queue.
TEST(ViewerFeedback, AnEstimateUnderTheEncodersFloorStillCarriesEveryFrame) {
    dc::CommandChannel commands(16);
    SessionOptions o = x264_session(commands, 1500);
    o.pattern = "snow";
    Session s(o);
    CapturePump pump(commands, s);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    auto decoded = [&] {
        auto st = s.viewer.stats();
        return st && !(*st)["video"].is_null() ? (*st)["video"]["framesDecoded"].get<double>() : -1.0;
    };
    auto fps_over = [&](std::chrono::milliseconds window) {
        const double a = decoded();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double b = decoded();
        return (b - a) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::this_thread::sleep_for(1500ms);
    const double before = fps_over(2s);
    ASSERT_GT(before, 10.0);

    // The estimate held at 200 kbit/s against the encoder's 1,500.
    std::atomic<bool> hold{true};
    JoinedThread collapse(
        [&] {
            while (hold) {
                s.bandwidth.reset(200'000);
                std::this_thread::sleep_for(20ms);
            }
        },
        [&] { hold = false; });
    std::this_thread::sleep_for(1500ms);
    const auto [rate, target] = receive_rate(s, pump, 2s);
    const double during = fps_over(3s);
    hold = false;
    collapse.join();
    std::printf("frames decoded per second: %.1f, then %.1f with the estimate at 200 kbit/s (%.0f kbit/s received)\n",
                before, during, rate / 1000);
    EXPECT_GT(during, 0.8 * before);
    EXPECT_GT(rate, 0.6 * 1500 * 1000);
}

// An encoder that writes four times what the link may carry (its bitrate
// fixed: the controller's commands reach no element of that name) fills the
// send queue: the capture then leaves frames out before they are encoded,
// so the viewer decodes fewer frames but every one it gets refers to what it
// has, and no keyframe is asked for or sent to go on.
TEST(ViewerFeedback, ACongestedSendQueueCostsFramesButNoKeyframe) {
    dc::CommandChannel commands(16);
    SessionOptions o = fixed_rate_session(commands);
    Session s(o);
    CapturePump pump(commands, s);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    // The estimate held at 200 kbit/s: video is paced at the encoder's floor,
    // 1,500 kbit/s, against the encoder's 6,000.
    std::atomic<bool> hold{true};
    JoinedThread collapse(
        [&] {
            while (hold) {
                s.bandwidth.reset(200'000);
                std::this_thread::sleep_for(20ms);
            }
        },
        [&] { hold = false; });
    std::this_thread::sleep_for(2s);
    auto video_stat = [&](const char* name) {
        auto st = s.viewer.stats();
        return st && !(*st)["video"].is_null() ? (*st)["video"][name].get<double>() : -1.0;
    };
    const int keyframes_asked = pump.keyframes();
    const double keyframes_decoded = video_stat("keyFramesDecoded");
    const double decoded = video_stat("framesDecoded");
    const std::uint64_t left_out = s.admission->left_out();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double fps = (video_stat("framesDecoded") - decoded) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t left_out_during = s.admission->left_out() - left_out;
    hold = false;
    collapse.join();
    std::printf("congested: %.1f frames decoded per second, %llu left out before encoding, %d keyframes asked for\n",
                fps, static_cast<unsigned long long>(left_out_during), pump.keyframes() - keyframes_asked);
    // The queue cost frames, before they were encoded...
    EXPECT_GT(left_out_during, 30u);
    EXPECT_LT(fps, 25.0);
    // ...and the picture went on without a keyframe.
    EXPECT_GT(fps, 3.0);
    EXPECT_EQ(pump.keyframes(), keyframes_asked);
    EXPECT_EQ(video_stat("keyFramesDecoded"), keyframes_decoded);
}

// The same from the session's very start: the send queue is over its bound
// from the first connected moment (the start's keyframe far larger than the
// floor's 200 ms), and the viewer still gets its first picture and frames
// after it, with no keyframe asked for while it stays congested (no cycle of
// keyframes each refilling the queue).
TEST(ViewerFeedback, ASessionCongestedFromItsStartStillShowsThePicture) {
    dc::CommandChannel commands(16);
    SessionOptions o = fixed_rate_session(commands);
    Session s(o);
    CapturePump pump(commands, s);
    std::atomic<bool> hold{true};
    JoinedThread collapse(
        [&] {
            while (hold && !s.ready) std::this_thread::sleep_for(1ms);
            while (hold) {
                s.bandwidth.reset(200'000);
                std::this_thread::sleep_for(20ms);
            }
        },
        [&] { hold = false; });
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    auto video_stat = [&](const char* name) {
        auto st = s.viewer.stats();
        return st && !(*st)["video"].is_null() ? (*st)["video"][name].get<double>() : -1.0;
    };
    // The viewer's own requests while it starts are its affair, and so is one
    // within the connection's limit for what the start's keyframe crowded
    // out; from here on the stream goes on without any.
    std::this_thread::sleep_for(2s);
    const int keyframes_asked = pump.keyframes();
    const double decoded = video_stat("framesDecoded");
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double fps = (video_stat("framesDecoded") - decoded) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hold = false;
    collapse.join();
    std::printf("congested from the start: %.1f frames decoded per second, %llu left out before encoding, %d "
                "keyframes asked for, %d after the start\n",
                fps, static_cast<unsigned long long>(s.admission->left_out()), keyframes_asked,
                pump.keyframes() - keyframes_asked);
    EXPECT_GT(s.admission->left_out(), 30u);
    EXPECT_GT(fps, 3.0);
    EXPECT_EQ(pump.keyframes(), keyframes_asked);
}

TEST(ViewerFeedback, PictureLossRequestGetsTheViewerAKeyframe) {
    dc::CommandChannel commands(16);
    Session s(x264_session(commands, 1500));
    CapturePump pump(commands, s);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    // The viewer may ask for keyframes of its own while it starts; wait until
    // it has not for longer than the one-a-second limit.
    int requested = pump.keyframes();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1200ms);
        if (pump.keyframes() == requested) break;
        requested = pump.keyframes();
    }
    auto before = s.viewer.stats();
    ASSERT_TRUE(before && !(*before)["video"].is_null());
    // Two requests 100 ms apart, as the viewer's RTCP: one keyframe.
    s.rtcp->inbound(rtcp::pli(s.video_ssrc));
    std::this_thread::sleep_for(100ms);
    s.rtcp->inbound(rtcp::pli(s.video_ssrc));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pump.keyframes(), requested + 1);
    std::this_thread::sleep_for(1500ms);
    auto after = s.viewer.stats();
    ASSERT_TRUE(after && !(*after)["video"].is_null());
    EXPECT_GT((*after)["video"]["keyFramesDecoded"].get<int>(), (*before)["video"]["keyFramesDecoded"].get<int>());
}

}  // namespace
}  // namespace torvex_test
