// The capture services against Xvfb: the display probe and its retries, the
// desktop-capture capability, and one capture run started and stopped as host
// access does it, with the queues and broadcasts the hubs are given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "display_env.hpp"
#include "state_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/capture.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_server/session_hub/session_directory.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/x_server.hpp"

namespace host_access_test {
namespace {

namespace capture = torvex_desktop_core::capture;
namespace dl = torvex_display::linux;
namespace dc = torvex_server::desktop_capture;
namespace conn = torvex_server::connection;
using namespace std::chrono_literals;
using torvex_test::run_within;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

class CaptureServicesTest : public ::testing::Test {
protected:
    // googletest calls this once the test body has returned, so the body's locals, such as the X
    // server and the display environment, are already gone. Stop comes before join, since join
    // waits for the runtime to end.
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }
    rt::Runtime runtime;
};

TEST_F(CaptureServicesTest, TheProbeRetriesTwiceFortyMillisecondsApartAndKeepsTheLastError) {
    LogLines lines;
    // The counter is shared, not captured by value, so the test reads the same number whichever
    // copy of the probe gets called. It is atomic because the probe runs on the runtime while the
    // test thread reads and resets it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Builds a probe that fails while its call number is below good_from. With 3, calls 1 and 2
    // return "probe failure 1" and "probe failure 2", and call 3 returns a geometry 800 wide. With
    // 1 it never fails.
    auto failing_until = [calls](int good_from) {
        return [calls, good_from]() -> torvex_base::Result<dl::DisplayGeometry> {
            const int n = ++*calls;
            if (n < good_from) return torvex_base::unexpected(torvex_base::Error("probe failure " + std::to_string(n)));
            dl::DisplayGeometry g;
            g.output_width = 800;
            return g;
        };
    };

    const auto started = std::chrono::steady_clock::now();
    auto third = run_within(runtime, capture::retry_with_delay(failing_until(3)));
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->output_width, 800);
    EXPECT_EQ(*calls, 3);
    // Only the lower bound is checked, because a busy machine may stretch the pauses. Failures on
    // calls 1 and 2 are each followed by a pause, hence 2 x 40 = 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms) << "two pauses of 40 ms";
    // The warning names failure 2, not failure 1: each failed attempt replaces the error held
    // before it.
    EXPECT_EQ(lines.count("the display probe failed with \"probe failure 2\" then succeeded on attempt 3; treating it "
                          "as transient"),
              1u)
        << lines.text();

    *calls = 0;
    // 100 lies far beyond the attempts allowed, so success is out of reach and the run has to give
    // up with the error of its third call.
    auto never = run_within(runtime, capture::retry_with_delay(failing_until(100)));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "probe failure 3");
    EXPECT_EQ(*calls, 3) << "at most three attempts";

    *calls = 0;
    auto first = run_within(runtime, capture::retry_with_delay(failing_until(1)));
    ASSERT_TRUE(first);
    EXPECT_EQ(*calls, 1);
    // `lines` has been collecting since the first run, so the count of 1 is that run's warning.
    // Neither the run that gave up nor this one may add another.
    EXPECT_EQ(lines.count("treating it as transient"), 1u) << "a first-time success warns of nothing";
}

TEST_F(CaptureServicesTest, DesktopCaptureIsReportedOnlyForAServableX11Display) {
    // One X server stays up for all the rows, so a row that is not reported is turned down because
    // of its environment and not because the display could not be reached.
    auto server = torvex_test::XServer::xvfb("640x480x24");
    const std::string x = server->display();
    struct Case {
        std::optional<std::string> display, wayland, session;
        bool reported;
    } cases[] = {
        {x, std::nullopt, std::nullopt, true},
        {x, std::string(""), std::nullopt, true},             // an empty WAYLAND_DISPLAY counts as unset
        {x, std::string("wayland-0"), std::nullopt, false},   // Wayland wins over DISPLAY
        {x, std::nullopt, std::string("wayland"), false},
        {x, std::nullopt, std::string("tty"), true},          // another value falls back to DISPLAY
        {std::nullopt, std::nullopt, std::nullopt, false},    // nothing at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.value_or("-") + " / " + c.wayland.value_or("-") + " / " + c.session.value_or("-"));
        // Set before the capabilities are asked for, as the detection reads the environment at
        // that moment. The log collector is also new in each round, which lets the counts below be
        // exact.
        DisplayEnv env(c.display, c.wayland, c.session);
        LogLines lines;
        auto entries = run_within(runtime, capture::host_capabilities());
        if (c.reported) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].kind, "desktop_capture");
            EXPECT_EQ(entries[0].version, "x11");
        } else {
            EXPECT_TRUE(entries.empty());
            // What was detected differs from row to row, so the line is matched in two pieces, one
            // on each side of that word.
            EXPECT_EQ(lines.count("no servable display session (detected: "), 1u) << lines.text();
            EXPECT_EQ(lines.count("; not reporting desktop_capture"), 1u);
        }
    }
}

TEST_F(CaptureServicesTest, WithoutAServableDisplayNothingStarts) {
    // No X server is started here. DISPLAY is set, yet the Wayland value decides, and the error
    // below therefore speaks of wayland and not of a failed connection to :0.
    DisplayEnv env(std::string(":0"), std::string("wayland-0"));
    LogLines lines;
    auto started = run_within(runtime, capture::start_capture_pipelines());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no servable display: no display session this build can capture (detected: wayland)");
    EXPECT_EQ(lines.count("host capture pipelines started"), 0u);
}

// Sends `n` values into a broadcast a receiver does not read, and returns
// how many that receiver still gets after its lag report.
template <class T>
std::size_t kept_for_a_slow_receiver(const rt::BroadcastSender<T>& sender, int n) {
    // Subscribed before the sends, so that all `n` values count against this receiver. `n` has to
    // exceed the broadcast's capacity, or there is no lag to report.
    auto rx = sender.subscribe();
    for (int i = 0; i < n; ++i) (void)sender.send(T{});
    auto first = rx.try_recv();
    // The first read must be the lag report. A value, or any other error, gives 0, which none of
    // the callers expects. After the report the reads go on with the oldest value kept: 40 sent
    // into room for 16 leaves 16 for the loop to count.
    if (first || !first.error().lagged()) return 0;
    std::size_t kept = 0;
    while (rx.try_recv()) ++kept;
    return kept;
}

TEST_F(CaptureServicesTest, OneRunServesFramesAtTheNegotiatedSizeThroughItsQueuesAndBroadcastsUntilStopped) {
    // The screen is made exactly as large as the constants, which is what lets the geometry, the
    // negotiated size and the pixel rate below be compared with them.
    auto server = torvex_test::XServer::xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    DisplayEnv env(server->display());
    LogLines lines;
    auto started = run_within(runtime, capture::start_capture_pipelines());
    ASSERT_TRUE(started) << started.error();
    capture::CapturePipelines c = std::move(*started);
    EXPECT_EQ(lines.count("host capture pipelines started"), 1u);
    EXPECT_EQ(c.tasks.size(), 5u);
    // The geometry is read in two ways, straight from the display context and through its channel,
    // and both have to show the X screen.
    EXPECT_EQ(c.display->geometry().output_width, kWidth);
    EXPECT_EQ(c.display->geometry_channel().borrow()->output_height, kHeight);

    // A slow receiver keeps 16 video frames, 8 audio packets, 8 cursors and 4 clipboard contents.
    EXPECT_EQ(kept_for_a_slow_receiver(c.video, 40), 16u);
    EXPECT_EQ(kept_for_a_slow_receiver(c.audio, 40), 8u);
    EXPECT_EQ(kept_for_a_slow_receiver(c.cursor, 40), 8u);
    EXPECT_EQ(kept_for_a_slow_receiver(c.clipboard, 40), 4u);

    // A viewer: the capture encodes and the frames reach the broadcast.
    auto frames = c.video.subscribe();
    // The viewer is counted only after its subscription exists. The other way round, encoding
    // could begin with nobody listening and the opening keyframe would be lost.
    c.video_viewers->raise();
    // The receiver is passed as a parameter and not captured, so the coroutine's own frame owns it
    // for as long as the coroutine lives.
    auto got = run_within(runtime, [](rt::BroadcastReceiver<dc::EncodedVideoFrame> rx) -> rt::asio::awaitable<int> {
        int keyframes = 0, total = 0;
        while (total < 10) {
            auto f = co_await rx.recv();
            if (!f) continue;  // a lag report
            ++total;
            if (f->keyframe) ++keyframes;
        }
        co_return keyframes;
    }(std::move(frames)), std::chrono::seconds(30));
    EXPECT_GE(got, 1) << "the first frame a viewer gets is a keyframe";

    // The hub's display side sees the negotiated size: a new connection's
    // pixel rate, and with it its first bitrate, follow the capture.
    ASSERT_TRUE(c.display->negotiated_frame_size());
    EXPECT_EQ(*c.display->negotiated_frame_size(), std::make_pair(kWidth, kHeight));
    auto hub_display = torvex_server::session_hub::make_hub_display(c.display);
    auto setup = run_within(runtime, hub_display.display->video_setup());
    // The setup comes back with a hold on the settings. It is let go here because the next step
    // locks settings_mutex itself.
    setup.settings_hold.reset();
    const auto framerate = run_within(runtime, [](std::shared_ptr<torvex_server::display::DisplayContext> d)
                                                   -> rt::asio::awaitable<std::int32_t> {
        // The guard lives until the coroutine returns, so the frame rate is read under the lock.
        auto guard = co_await d->settings_mutex.lock();
        co_return d->settings.framerate;
    }(c.display));
    ASSERT_GT(framerate, 0);
    // Widening comes first, so the whole product is computed in 64 bits. 1280 x 720 is 921,600
    // pixels, which at 30 frames a second makes 27,648,000. The check for a positive frame rate
    // matters here, as a negative one would turn into a huge unsigned number.
    const std::uint64_t pixel_rate = static_cast<std::uint64_t>(kWidth) * kHeight * framerate;
    EXPECT_EQ(setup.pixel_rate, pixel_rate);
    // A queue of the test's own stands in for the capture's, so the controller's first command can
    // be taken out and looked at.
    dc::CommandChannel tap(4);
    auto first_bitrate = [](std::string encoder, std::uint64_t rate,
                            dc::CommandChannel::Sender commands) -> rt::asio::awaitable<int> {
        (void)co_await torvex_server::quality_controller::QualityController::create(
            std::move(encoder), rate, torvex_server::congestion::SharedBwe(), std::move(commands));
        co_return 0;
    };
    run_within(runtime, first_bitrate(setup.encoder_name, setup.pixel_rate, tap.sender()));
    // This read does not wait. It relies on the controller having queued its bitrate by the time
    // create has finished.
    auto command = tap.try_recv();
    ASSERT_TRUE(command);
    auto* bitrate = std::get_if<dc::SetBitrate>(&*command);
    ASSERT_NE(bitrate, nullptr);
    // The start estimate, or the encoder's ceiling for the capture if lower.
    const auto expected = std::min<std::uint32_t>(
        {torvex_server::quality_controller::encoder_max_kbps(setup.encoder_name, pixel_rate), 12000,
         torvex_server::quality_controller::QualityController::kStartKbps});
    // Without this, an encoder ceiling of 0 would make the comparison below pass with a bitrate of
    // 0.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(bitrate->target_kbps, expected) << setup.encoder_name << " at " << pixel_rate << " px/s";

    // Stopped: every task has ended, so the queues refuse what hubs still send.
    auto input = c.input;
    // The senders are copied out before `c` is moved into the stop, so they outlive the run as a
    // hub's own copies would.
    auto clipboard_commands = c.clipboard_commands;
    auto cursor_requests = c.cursor_requests;
    auto desktop = c.desktop;
    auto stop = [](capture::CapturePipelines p) -> rt::asio::awaitable<int> {
        co_await capture::stop_capture_pipelines(std::move(p));
        co_return 0;
    };
    run_within(runtime, stop(std::move(c)));
    EXPECT_EQ(lines.count("host capture pipelines stopped"), 1u);
    EXPECT_FALSE(input.try_send(torvex_server::input_capture::InputCommand::release_all()));
    torvex_server::clipboard_capture::ClipboardCommand read{
        torvex_server::clipboard_capture::ClipboardCommand::ReadClipboardText{
            rt::oneshot<torvex_server::clipboard_capture::ClipboardTextAnswer>().first}};
    EXPECT_FALSE(clipboard_commands.try_send(std::move(read)));
    // Only the answering half of the oneshot goes into the message. The waiting half is dropped at
    // once, since no answer is expected.
    EXPECT_FALSE(cursor_requests.try_send(rt::oneshot<std::optional<torvex_server::cursor_capture::CursorData>>().first));
}

}  // namespace
}  // namespace host_access_test
