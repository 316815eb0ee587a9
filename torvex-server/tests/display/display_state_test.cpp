// The display description the viewers' "display" channels carry: how it is
// built from the size list, the selection and the frame size, when it is
// published, and how it follows the capture's negotiated size.

#include <gtest/gtest.h>

#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/display_state.hpp"
#include "torvex_test_support/x_server.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace dl = torvex_display::linux;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

using SizeWatch = std::pair<rt::WatchSender<std::optional<display::FrameSize>>, display::NegotiatedSizeReceiver>;

// The sizes go in under keys 3, 0 and 1, so the result can't simply repeat insertion order.
// Position and index are different things: the third entry carries index 3, because key 2 is
// absent and the gap is kept rather than renumbered.
TEST(DisplayStateSizes, SizesAscendByIndexWithRatesAscendingOnce) {
    dl::ScreenConfigurations list;
    // The rate 60 is stored under two keys and must appear once, so the three entries 60, 30, 60
    // become {30, 60}.
    list[3] = dl::ScreenConfiguration{{{0, 60}, {1, 30}, {2, 60}}, 1920, 1080};
    list[0] = dl::ScreenConfiguration{{{0, 30}}, 1280, 720};
    // A size without rates is still offered, with an empty rate list, instead of being dropped.
    list[1] = dl::ScreenConfiguration{{}, 1600, 900};
    const auto sizes = display::display_sizes(list);
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], (torvex_server::connection::DisplaySize{0, 1280, 720, {30}}));
    EXPECT_EQ(sizes[1], (torvex_server::connection::DisplaySize{1, 1600, 900, {}}));
    EXPECT_EQ(sizes[2], (torvex_server::connection::DisplaySize{3, 1920, 1080, {30, 60}}));
}

// Scaled-monitor mode on an Xvfb screen of one 640x480 monitor.
class DisplayStateScaled : public ::testing::Test {
protected:
    // One X server serves the whole suite. release() hands its ownership to the raw static
    // pointer, so the delete in TearDownTestSuite is what ends it.
    static void SetUpTestSuite() { server_ = torvex_test::XServer::xvfb("640x480x24").release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The display environment is set before the runtime starts. Because runtime_ is declared
        // after env_, it is also destroyed first, so the environment outlives the runtime.
        env_.emplace(server_->display());
        runtime_.start();
    }

    // An empty `size` leaves the context without a negotiated-size channel, which differs from a
    // channel that holds no size yet. Output and native geometry both start at the monitor's
    // 640x480.
    std::shared_ptr<display::DisplayContext> context(std::optional<display::NegotiatedSizeReceiver> size,
                                                     std::int32_t framerate, std::int32_t size_index = 0) {
        display::DisplayContextOptions o;
        o.mode = display::DisplayMode::ScaledMonitor;
        o.geometry.output_width = o.geometry.native_width = 640;
        o.geometry.output_height = o.geometry.native_height = 480;
        o.settings.framerate = framerate;
        o.settings.size_index = size_index;
        o.negotiated_size = std::move(size);
        return std::make_shared<display::DisplayContext>(std::move(o));
    }
    // Returns only when the publication has finished, so callers can check has_changed() at once
    // without polling.
    void publish(const std::shared_ptr<display::DisplayContext>& c) {
        torvex_test::run_void(runtime_, display::publish_display_state(c));
    }

    static inline torvex_test::XServer* server_ = nullptr;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    rt::Runtime runtime_;
};

TEST_F(DisplayStateScaled, ADescriptionThatDidNotChangeWakesNobody) {
    SizeWatch size = rt::watch<std::optional<display::FrameSize>>(display::FrameSize{640, 480});
    auto c = context(size.second, 30);
    auto viewer = c->subscribe_display_state();
    publish(c);
    ASSERT_TRUE(viewer.has_changed());
    // Marks the first description as seen. With a plain borrow() the has_changed() check after the
    // second publish would still report the first one.
    auto first = viewer.borrow_and_update();
    ASSERT_TRUE(*first);
    // Compares the whole text, so a renamed, reordered or added field fails here. Index 0 is the
    // offered size that equals the negotiated 640x480.
    EXPECT_EQ(torvex_server::connection::display_state_json(**first),
              R"({"v":1,"index":0,"width":640,"height":480,"rate":30,"sizes":[{"index":0,"width":640,"height":480,"rates":[30,60]}]})");
    publish(c);
    EXPECT_FALSE(viewer.has_changed());

    // Settings are changed only under settings_mutex. The context is passed by value so that the
    // coroutine frame keeps it alive across the wait for the lock.
    auto set60 = [](std::shared_ptr<display::DisplayContext> ctx) -> rt::asio::awaitable<void> {
        auto guard = co_await ctx->settings_mutex.lock();
        ctx->settings.framerate = 60;
    };
    torvex_test::run_void(runtime_, set60(c));
    publish(c);
    // The same viewer that slept through the repeated description is woken now, because the rate
    // went from 30 to 60.
    ASSERT_TRUE(viewer.has_changed());
    EXPECT_EQ((*viewer.borrow_and_update())->rate, 60u);
}

TEST_F(DisplayStateScaled, NothingIsPublishedWhileTheCaptureHasNoSize) {
    // The channel exists but holds nullopt: the capture is known and has not negotiated yet. That
    // suppresses the publication, whereas a context with no channel at all falls back to a default
    // size, as the fallback test below shows.
    SizeWatch size = rt::watch<std::optional<display::FrameSize>>(std::nullopt);
    auto c = context(size.second, 30);
    auto viewer = c->subscribe_display_state();
    publish(c);
    EXPECT_FALSE(viewer.has_changed());
    EXPECT_FALSE(*viewer.borrow());
}

// A negotiated size that no offered size has: the recorded index stands.
TEST_F(DisplayStateScaled, AnUnofferedFrameSizeKeepsTheRecordedIndex) {
    // The only offered size is 640x480 at index 0, so 320x200 matches nothing and the recorded 4
    // is returned. The published width still comes from the frame, not from the entry the index
    // names.
    SizeWatch size = rt::watch<std::optional<display::FrameSize>>(display::FrameSize{320, 200});
    auto c = context(size.second, 30, 4);
    auto selection = torvex_test::run_within(runtime_, display::current_display_selection(c));
    EXPECT_EQ(selection, std::make_pair(4u, 30u));
    publish(c);
    // Subscribes after the publication, so this reads the value the channel stored and does not
    // depend on a change notice.
    auto state = c->subscribe_display_state().borrow();
    ASSERT_TRUE(*state);
    EXPECT_EQ((*state)->index, 4u);
    EXPECT_EQ((*state)->width, 320);
}

// The negotiated size (here not the monitor's 640x480) becomes the capture
// geometry and the description; a
// repeat of the same size changes neither; the capture's end ends the task.
TEST_F(DisplayStateScaled, TheReportFollowsTheNegotiatedSize) {
    torvex_test::LogCapture log;
    // Held in an optional so that the sender can be destroyed in mid-test, which is how the
    // capture's end is played.
    auto size = std::make_optional<SizeWatch>(rt::watch<std::optional<display::FrameSize>>(std::nullopt));
    auto c = context(size->second, 30);
    auto geometry = c->geometry_channel().subscribe();
    auto viewer = c->subscribe_display_state();
    // This token is never cancelled, so the task's end at the bottom can only come from the closed
    // size channel.
    rt::CancellationToken token;
    auto task = rt::spawn(runtime_.executor(), display::report_display_state(c, token.child()));

    size->first.send(display::FrameSize{320, 240});
    ASSERT_TRUE(torvex_test::eventually([&] { return viewer.has_changed(); }));
    // Checked without polling, right after the viewer's change was seen: the geometry has to be
    // updated before the description is published.
    ASSERT_TRUE(geometry.has_changed());
    const auto g = *geometry.borrow_and_update();
    EXPECT_EQ(std::make_pair(g.output_width, g.output_height), std::make_pair(320, 240));
    EXPECT_EQ(std::make_pair(g.native_width, g.native_height), std::make_pair(320, 240));
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ((*viewer.borrow_and_update())->width, 320);

    // The repeat changes no channel, so the second log line is the only sign that the task has
    // handled it. The count is 2 because the first size logged the same text.
    size->first.send(display::FrameSize{320, 240});
    ASSERT_TRUE(torvex_test::eventually(
        [&] { return log.count("display: capture negotiated 320x240, reporting it") == 2; }));
    EXPECT_EQ(log.count("info torvex_server::display_state: display: capture negotiated 320x240, reporting it"), 2u);
    // The log line may precede a publication, so the task gets a moment to make a wrong one before
    // the channels are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(geometry.has_changed());
    EXPECT_FALSE(viewer.has_changed());

    size.reset();  // the capture has gone
    // Joins the task and turns its result into a bool. The 10 s limit below makes a task that
    // keeps running a failure instead of a hang.
    auto ended = [&task]() -> rt::asio::awaitable<bool> {
        auto r = co_await task.join();
        co_return static_cast<bool>(r);
    };
    EXPECT_TRUE(torvex_test::run_within(runtime_, ended(), 10s));
}

// With no monitor to ask and no capture size, the description falls back to
// 1920x1080; a frame rate of 0 is filled from what runs, else 30, and kept.
TEST(DisplayStateFallbacks, NoMonitorNoEncoderGivesFullHdAtThirty) {
    torvex_test::gst_setup();
    torvex_testenv::ScopedEnv no_display(torvex_testenv::Environment{{"DISPLAY", ":65534"}});
    // The guards are kept in a vector declared before the runtime and the context, so they stay in
    // place until both are gone.
    std::vector<std::unique_ptr<torvex_test::HiddenFactory>> hidden;
    for (auto k : {dc::VideoEncoderKind::Nvh264, dc::VideoEncoderKind::Openh264, dc::VideoEncoderKind::VtencH264,
                   dc::VideoEncoderKind::Mfh264, dc::VideoEncoderKind::Av1enc, dc::VideoEncoderKind::Vah264,
                   dc::VideoEncoderKind::Vah264lp, dc::VideoEncoderKind::Vp9})
        hidden.push_back(std::make_unique<torvex_test::HiddenFactory>(dc::kind_info(k).factory));
    rt::Runtime runtime;
    display::DisplayContextOptions o;
    o.mode = display::DisplayMode::ScreenResize;
    // With an empty size list there is nothing to match, so this index must come through
    // unchanged.
    o.settings.size_index = 2;
    auto c = std::make_shared<display::DisplayContext>(std::move(o));
    torvex_test::run_void(runtime, display::publish_display_state(c));
    auto state = c->subscribe_display_state().borrow();
    ASSERT_TRUE(*state);
    EXPECT_EQ(std::make_pair((*state)->width, (*state)->height), std::make_pair(1920, 1080));
    EXPECT_EQ((*state)->rate, 30u);
    EXPECT_EQ((*state)->index, 2u);
    EXPECT_TRUE((*state)->sizes.empty());
    // The 30 was not only reported but also written back to the settings, so later reads start
    // from it.
    EXPECT_EQ(torvex_test::settings_of(runtime, c).framerate, 30);
}

TEST(DisplayStateFallbacks, AZeroFrameRateTakesTheRunningEncodersAndKeepsIt) {
    // The third argument is the rate the selection takes over when the settings hold none.
    dc::publish_active_encoder(1, true, 60, "vah264enc");
    rt::Runtime runtime;
    auto c = std::make_shared<display::DisplayContext>(display::DisplayContextOptions{});
    auto first = torvex_test::run_within(runtime, display::current_display_selection(c));
    EXPECT_EQ(first.second, 60u);
    // Another encoder at 30 is now recorded as running. Had the first read not stored its 60, this
    // second read would return 30.
    dc::publish_active_encoder(3, false, 30, "vp9enc");
    auto second = torvex_test::run_within(runtime, display::current_display_selection(c));
    EXPECT_EQ(second.second, 60u);  // recorded at the first read
}

}  // namespace
