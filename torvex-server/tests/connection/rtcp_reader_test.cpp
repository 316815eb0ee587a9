// The video RTCP reader task with a real quality controller, estimator and
// command channel, fed hand-built RTCP through the forwarder: the commands
// the capture receives, the estimator's loss input, and the teardown on
// RTCP silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "congestion/start_sequence.hpp"
#include "rtcp_forward/rtcp_bytes.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/rtcp_readers.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace cg = torvex_server::congestion;
namespace dc = torvex_server::desktop_capture;
namespace qc = torvex_server::quality_controller;
namespace rf = torvex_server::rtcp_forward;
namespace rb = torvex_test::rtcp;
using namespace std::chrono_literals;

constexpr std::uint32_t kVideo = 0xabc;
constexpr std::uint32_t kAudio = 0xdef;
constexpr std::uint64_t k1080p30 = 1920ull * 1080 * 30;
constexpr std::uint32_t kNtpNow = 0x12345678;

double in_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

class CountingInput final : public conn::InputSink {
public:
    rt::asio::awaitable<void> input_message(std::vector<std::uint8_t>) override { co_return; }
    rt::asio::awaitable<torvex_base::Status> release_all() override {
        releases.fetch_add(1);
        co_return torvex_base::Status{};
    }
    std::atomic<int> releases{0};
};

// The reader's clock: the time the test sets, and how often it was read (so
// the test knows a batch has been handled before it moves the clock on).
struct TestClock {
    std::atomic<std::int64_t> offset_ms{0};
    std::atomic<int> reads{0};
    cg::Instant base = cg::Instant{} + 1h;
    cg::Instant now() {
        const auto t = base + std::chrono::milliseconds(offset_ms.load());
        reads.fetch_add(1);
        return t;
    }
};

class VideoReaderTest : public ::testing::Test {
public:
    void SetUp() override { runtime.start(); }
    void TearDown() override {
        scope.cancel();
        if (task.valid()) (void)task.blocking_join();
        runtime.stop();
        runtime.join();
    }

    void start(std::chrono::milliseconds liveness = 15s, bool input_enabled = true) {
        auto c = clock;
        auto made = runtime.block_on(qc::QualityController::create("vah264enc", k1080p30, bwe, commands,
                                                                   [c] { return c->now(); }));
        ASSERT_TRUE(made);
        conn::VideoRtcpReader reader{
            .session_id = "session-7",
            .controller = std::move(*made),
            .liveness_timeout = liveness,
            .connection_scope = scope,
            .rtcp = forwarder.video(),
            .encoder_changes = encoder_changes,
            .input = input,
            .inbound = inbound,
            .input_enabled = input_enabled,
            .ntp_now = [] { return kNtpNow; },
            .peer_state = peer_state,
        };
        (void)take_commands();  // the first bitrate
        task = rt::spawn(runtime.executor(), conn::run_video_rtcp_reader(std::move(reader)));
    }

    // Delivers one RTCP message and waits until the reader has read the clock
    // for it (each batch here makes it read the clock at least once).
    void deliver(const rb::Bytes& message) {
        const int before = clock->reads.load();
        forwarder.inbound(message);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (clock->reads.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GT(clock->reads.load(), before) << "the reader did not handle the batch";
    }

    std::vector<dc::DesktopCaptureCommand> take_commands(std::chrono::milliseconds settle = 0ms) {
        if (settle.count()) std::this_thread::sleep_for(settle);
        std::vector<dc::DesktopCaptureCommand> out;
        while (auto c = commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    static int keyframes(const std::vector<dc::DesktopCaptureCommand>& v) {
        int n = 0;
        for (const auto& c : v) n += std::holds_alternative<dc::ForceKeyframe>(c);
        return n;
    }
    bool ended_within(std::chrono::milliseconds d) {
        auto r = runtime.block_on([](rt::JoinHandle<void>& t, std::chrono::milliseconds d) -> rt::asio::awaitable<bool> {
            auto w = co_await rt::select(t.join(), rt::sleep(d));
            co_return w.index() == 0;
        }(task, d));
        return r && *r;
    }

    rt::Runtime runtime;
    cg::SharedBwe bwe;
    dc::CommandChannel commands{64};
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    rt::CancellationToken scope;
    rf::RtcpForwarder forwarder{kVideo, kAudio};
    conn::EncoderChangeChannel encoder_changes{conn::kEncoderChangeCapacity};
    std::shared_ptr<CountingInput> input = std::make_shared<CountingInput>();
    conn::InboundSignalChannel inbound{conn::kInboundSignalCapacity};
    rt::JoinHandle<void> task;
    // The connection's peer state, when the test gives the reader one.
    std::optional<rt::WatchReceiver<conn::PeerState>> peer_state;
};

TEST_F(VideoReaderTest, PictureLossAndFullIntraRequestsGetOneKeyframeASecond) {
    start();
    // Both in one batch: one request.
    deliver(rb::compound({rb::pli(kVideo), rb::fir({kVideo})}));
    EXPECT_EQ(keyframes(take_commands(50ms)), 1);
    // 0.5 s later: rate-limited. 1.0 s after the first: the second.
    clock->offset_ms = 500;
    deliver(rb::pli(kVideo));
    EXPECT_EQ(keyframes(take_commands(50ms)), 0);
    clock->offset_ms = 1000;
    deliver(rb::fir({kVideo}));
    EXPECT_EQ(keyframes(take_commands(50ms)), 1);
    // A request about the audio stream is not the video reader's.
    clock->offset_ms = 3000;
    forwarder.inbound(rb::pli(kAudio));
    deliver(rb::pli(kVideo));
    EXPECT_EQ(keyframes(take_commands(50ms)), 1);
}

TEST_F(VideoReaderTest, ReceiverReportLossIsAppliedOnceWithTheLargestFraction) {
    start();
    bwe.reset(4'000'000);
    // Two receiver reports in one message; the audio stream's block is not
    // the video stream's loss.
    deliver(rb::compound({rb::receiver_report(5, {{kVideo, 30}, {kAudio, 250}}), rb::receiver_report(6, {{kVideo, 60}})}));
    std::this_thread::sleep_for(50ms);
    EXPECT_DOUBLE_EQ(bwe.snapshot().state.loss_based_estimate, 4'000'000 * (1 - 0.5 * 60 / 255.0));
}

// A viewer in compound RTCP mode (the answer offers no reduced-size RTCP)
// starts every NACK and PLI message with a receiver report. The real start
// sequence of a run on an 8 Mbit/s link: 37 messages in 1.34 s, each a
// receiver report (video, retransmission and audio blocks), a description
// and a NACK. Once taken per report, it took the loss-based estimate from
// 9.3 Mbit/s to 58 kbit/s; the reader now counts each video block's lost and
// expected packets and the estimator takes them once per interval: the
// estimate stays above half the link, exactly as the estimator fed the same
// counts directly.
TEST_F(VideoReaderTest, ALossBurstOfCompoundMessagesIsOneLossStepPerInterval) {
    constexpr std::uint32_t kRtx = 0x5a5;
    const auto& seen = torvex_test::recorded_start();
    const auto counts = torvex_test::recorded_counts();
    start();
    bwe.reset(static_cast<std::uint64_t>(torvex_test::kStartRate));
    cg::SharedBwe direct;
    direct.reset(static_cast<std::uint64_t>(torvex_test::kStartRate));
    std::uint16_t nacked = 100;
    std::uint32_t highest = 5000;
    std::int32_t cumulative = 0;
    double lowest = torvex_test::kStartRate;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        clock->offset_ms = 2000 + seen[i].at_ms;
        // The first block has no block before it: only its fraction counts.
        if (i > 0) {
            highest += static_cast<std::uint32_t>(counts[i].expected);
            cumulative += static_cast<std::int32_t>(counts[i].lost);
        }
        const cg::LossCount as_read = i == 0 ? cg::LossCount{.fraction_lost = seen[i].fraction_lost} : counts[i];
        direct.apply_loss(clock->base + std::chrono::milliseconds(clock->offset_ms.load()), std::span(&as_read, 1));
        rb::Bytes sdes = rb::packet(1, 202, {0, 0, 0, 5, 1, 2, 'v', '1', 0, 0, 0, 0});
        rb::Bytes nack_fci{static_cast<std::uint8_t>(nacked >> 8), static_cast<std::uint8_t>(nacked), 0, 3};
        nacked += 7;
        deliver(rb::compound({rb::receiver_report(5, {{kVideo, seen[i].fraction_lost, cumulative, highest},
                                                      {kRtx, 255, 40, 77},
                                                      {kAudio, 200, 9, 3}}),
                              sdes, rb::feedback(205, 1, 5, kVideo, nack_fci)}));
        const auto s = bwe.snapshot().state;
        ASSERT_DOUBLE_EQ(s.loss_based_estimate, direct.snapshot().state.loss_based_estimate);
        ASSERT_EQ(s.loss_decisions, direct.snapshot().state.loss_decisions);
        lowest = std::min(lowest, s.loss_based_estimate);
    }
    EXPECT_GE(lowest, 0.5 * torvex_test::kStartLink);
    // 1.34 s at 400 ms per interval (the default round trip): at most 4 steps.
    EXPECT_LE(bwe.snapshot().state.loss_decisions, 4u);
}

TEST_F(VideoReaderTest, TheSenderReportEchoSetsTheRoundTrip) {
    start();
    // 50 ms between the echo and now, 30 of them spent at the viewer.
    const std::uint32_t lsr = kNtpNow - 80 * 65536 / 1000;
    deliver(rb::receiver_report(5, {{kVideo, 0, 0, 10, lsr, 30 * 65536 / 1000}}));
    std::this_thread::sleep_for(50ms);
    const auto rtt = bwe.snapshot().state.round_trip;
    EXPECT_NEAR(in_ms(rtt), 50.0, 0.1);
}

TEST(ReceptionLoss, CountsSinceThePreviousReportOfTheSameStream) {
    conn::ReceptionLoss loss;
    auto report = [](std::uint32_t ssrc, std::uint8_t fraction, std::int32_t cumulative, std::uint32_t highest) {
        return rf::ReceptionReport{ssrc, fraction, cumulative, highest, 0, 0};
    };
    struct Case {
        const char* what;
        rf::ReceptionReport r;
        std::uint64_t lost, expected;
    };
    const std::vector<Case> cases = {
        {"first of its stream: the fraction only", report(kVideo, 30, 5, 1000), 0, 0},
        {"20 expected, 4 lost", report(kVideo, 51, 9, 1020), 4, 20},
        {"another stream starts on its own", report(kAudio, 0, 0, 70000), 0, 0},
        {"across the 16-bit wrap", report(kVideo, 0, 9, 65536 + 10), 0, 65536 + 10 - 1020},
        {"duplicates (lost going down) count as none lost", report(kVideo, 0, 7, 65536 + 30), 0, 20},
        {"nothing new: the fraction only", report(kVideo, 10, 7, 65536 + 30), 0, 0},
        {"going backwards: the fraction only", report(kVideo, 10, 7, 500), 0, 0},
        {"more lost than expected is capped", report(kVideo, 255, 100, 510), 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = loss.count(c.r);
        EXPECT_EQ(got.lost, c.lost);
        EXPECT_EQ(got.expected, c.expected);
        EXPECT_EQ(got.fraction_lost, c.r.fraction_lost);
    }
}

TEST(ReceptionLoss, RoundTripFromTheSenderReportEcho) {
    struct Case {
        std::uint32_t lsr, dlsr, now;
        std::optional<double> ms;
    };
    for (const Case c : {Case{0, 0, 5000, std::nullopt}, Case{1000, 655, 1000 + 655 + 6554, 100.0},
                         Case{0xfffff000, 0, 0x00001000, 8192 * 1000.0 / 65536}, Case{1000, 2000, 2500, std::nullopt},
                         Case{1000, 0, 1000 + 4 * 65536, std::nullopt}}) {
        const auto rtt = conn::ReceptionLoss::round_trip(rf::ReceptionReport{kVideo, 0, 0, 0, c.lsr, c.dlsr}, c.now);
        ASSERT_EQ(rtt.has_value(), c.ms.has_value()) << c.lsr;
        if (c.ms) {
            EXPECT_NEAR(in_ms(*rtt), *c.ms, 0.1);
        }
    }
}

TEST_F(VideoReaderTest, TransportFeedbackRunsTheControllerAndItsCommandReachesTheCapture) {
    start();
    clock->offset_ms = 2000;  // past the start-up hold
    bwe.reset(3'000'000);
    deliver(rb::transport_feedback(kVideo));
    auto cmds = take_commands(50ms);
    ASSERT_EQ(cmds.size(), 1u);
    auto* b = std::get_if<dc::SetBitrate>(&cmds[0]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->target_kbps, 2850u);
    EXPECT_EQ(b->peak_kbps, 15552u);
}

TEST_F(VideoReaderTest, EncoderChangeResetsTheController) {
    start();
    qc::EncoderChange change{"openh264enc", k1080p30, 20000};
    ASSERT_TRUE(encoder_changes.try_send(change));
    std::vector<dc::DesktopCaptureCommand> cmds;
    for (int i = 0; i < 100 && cmds.empty(); ++i) cmds = take_commands(10ms);
    ASSERT_EQ(cmds.size(), 1u);
    auto* b = std::get_if<dc::SetBitrate>(&cmds[0]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->target_kbps, 9331u);
    EXPECT_EQ(b->peak_kbps, 9331u);
    EXPECT_EQ(bwe.estimate(), 9'331'000u);
}

TEST_F(VideoReaderTest, RtcpSilenceTearsTheConnectionDown) {
    struct Case {
        bool input_enabled;
        int releases;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.input_enabled ? "input enabled" : "input not enabled");
        scope = rt::CancellationToken{};
        input = std::make_shared<CountingInput>();
        start(300ms, c.input_enabled);
        // No deadline before the first RTCP.
        EXPECT_FALSE(ended_within(500ms));
        EXPECT_FALSE(scope.is_cancelled());
        deliver(rb::receiver_report(5, {{kVideo, 0}}));
        EXPECT_TRUE(ended_within(2s));
        EXPECT_TRUE(scope.is_cancelled());
        EXPECT_EQ(input->releases.load(), c.releases);
        auto signal = inbound.try_recv();
        ASSERT_TRUE(signal);
        EXPECT_TRUE(std::holds_alternative<conn::CloseSignal>(*signal));
    }
}

// A viewer that connects and then sends no RTCP at all: from the connected
// state on, the estimate falls while nothing is acknowledged (and the
// encoder is told), and the connection is torn down after the liveness
// timeout as one whose RTCP stopped. Acknowledged packets hold the estimate;
// a connection that never connected is left to its own timeouts.
TEST_F(VideoReaderTest, AViewerThatSendsNoRtcpLosesItsEstimateAndItsConnection) {
    struct Case {
        const char* what;
        bool connected;
        bool acknowledged;
        bool falls;
        bool torn_down;
    };
    for (const Case c : {Case{"connected, silent", true, false, true, true},
                         Case{"connected, packets acknowledged", true, true, false, true},
                         Case{"never connected", false, false, false, false}}) {
        SCOPED_TRACE(c.what);
        scope = rt::CancellationToken{};
        clock->offset_ms = 0;
        bwe = cg::SharedBwe{};
        auto [state_tx, state_rx] = rt::watch<conn::PeerState>(conn::PeerState::Connecting);
        peer_state = std::move(state_rx);
        start(1500ms);
        const std::uint64_t start_estimate = bwe.estimate();
        if (c.connected) state_tx.send(conn::PeerState::Connected);
        std::this_thread::sleep_for(400ms);  // the reader has seen the state
        for (const std::int64_t at : {2500, 3100}) {
            clock->offset_ms = at;
            if (c.acknowledged) {
                const auto now = clock->base + std::chrono::milliseconds(at);
                const cg::PacketReport report{.send = now - 20ms, .arrival = std::chrono::milliseconds(at), .size = 1200,
                                              .received = true};
                bwe.update(now, std::span<const cg::PacketReport>(&report, 1));
            }
            std::this_thread::sleep_for(400ms);
        }
        const auto cmds = take_commands();
        if (c.falls) {
            // Two steps of 0.8, half a second apart on the reader's clock.
            EXPECT_NEAR(static_cast<double>(bwe.estimate()), 0.64 * static_cast<double>(start_estimate),
                        0.01 * static_cast<double>(start_estimate));
            ASSERT_FALSE(cmds.empty());
            auto* b = std::get_if<dc::SetBitrate>(&cmds.back());
            ASSERT_TRUE(b);
            EXPECT_LT(b->target_kbps, start_estimate / 1000);
        } else {
            EXPECT_EQ(bwe.estimate(), start_estimate);
        }
        EXPECT_EQ(ended_within(1500ms), c.torn_down);
        EXPECT_EQ(scope.is_cancelled(), c.torn_down);
        auto signal = inbound.try_recv();
        EXPECT_EQ(signal.has_value(), c.torn_down);
        if (signal) {
            EXPECT_TRUE(std::holds_alternative<conn::CloseSignal>(*signal));
        }
        scope.cancel();
        if (!c.torn_down) (void)task.blocking_join();
        peer_state.reset();
    }
}

TEST_F(VideoReaderTest, RtcpKeepsTheConnectionAlive) {
    start(300ms);
    for (int i = 0; i < 8; ++i) {
        deliver(rb::receiver_report(5, {{kVideo, 0}}));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(scope.is_cancelled());
}

TEST_F(VideoReaderTest, ClosedInputsEndTheReaderWithoutATeardown) {
    struct Case {
        const char* what;
        std::function<void(VideoReaderTest&)> close;
    };
    for (const auto& c : {Case{"encoder-change channel closed", [](VideoReaderTest& t) { t.encoder_changes.close(); }},
                          Case{"RTCP read failed", [](VideoReaderTest& t) { t.forwarder.close(); }}}) {
        SCOPED_TRACE(c.what);
        start(200ms);
        deliver(rb::receiver_report(5, {{kVideo, 0}}));
        c.close(*this);
        EXPECT_TRUE(ended_within(2s));
        EXPECT_FALSE(scope.is_cancelled());
        EXPECT_FALSE(inbound.try_recv());
        EXPECT_EQ(input->releases.load(), 0);
        encoder_changes = conn::EncoderChangeChannel{conn::kEncoderChangeCapacity};
        forwarder = rf::RtcpForwarder{kVideo, kAudio};
    }
}

TEST(AudioReader, DrainsUntilCancelled) {
    rt::Runtime runtime;
    runtime.start();
    rt::CancellationToken scope;
    rf::RtcpForwarder forwarder{kVideo, kAudio, 2};
    auto task = rt::spawn(runtime.executor(), conn::run_audio_rtcp_reader(scope, forwarder.audio()));
    for (int i = 0; i < 20; ++i) forwarder.inbound(rb::receiver_report(1, {{kAudio, 0}}));
    // The reader drains on its own thread, which a loaded machine may not run
    // for a while: wait for the queue to empty, without taking from it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (forwarder.audio().size() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(forwarder.audio().try_recv());  // drained
    scope.cancel();
    EXPECT_TRUE(task.blocking_join());
    runtime.stop();
    runtime.join();
}

}  // namespace
