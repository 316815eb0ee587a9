/*
 * Runs a still-frame latch on the source pad of a real X11 capture pipeline under Xvfb. A test
 * queues one-shot senders on the latch, each with a token, plays a pipeline whose closed valve
 * lets no buffer through to the sink, and reads the frames from the matching receivers. The
 * fixture owns the latch while pipelines are locals of the tests, so one latch can be attached to
 * several pipelines in turn. The latch also publishes the negotiated size, which the last test
 * follows across restarts.
 */
#include "torvex_server/still_capture/still_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gst_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::still_capture;
namespace rt = torvex_base::rt;
using torvex_test::Pipeline;
using torvex_test::Sample;

// Waits for a one-shot value, or its channel's end, up to `wait`.
template <class T>
std::optional<typename rt::OneshotReceiver<T>::RecvResult> receive(const rt::OneshotReceiver<T>& rx,
                                                                  std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = rx.try_recv();
        // A closed channel comes back as an error inside the optional, which leaves nullopt to
        // mean that time ran out. Callers therefore check both `a` and `*a`.
        if (r || r.error() != rt::ChannelError::Empty) return r;
        // Checked after the poll, so even a zero wait tries the channel once.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

class LatchedPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        torvex_test::gst_setup();
        x_ = torvex_test::XServer::xvfb("640x480x24");
        env_.emplace(x_->display());
        torvex_test::paint_pattern(x_->display());
    }
    // Screen source, a closed valve (no viewer), the sink.
    std::unique_ptr<Pipeline> build(const std::string& region = "") {
        auto p = std::make_unique<Pipeline>("torvexx11screensrc name=src " + region +
                                            " ! video/x-raw,framerate=30/1 ! valve name=viewer_gate drop=true ! "
                                            "appsink name=sink sync=false");
        // The lookup returns a new reference, which is held across attach and then dropped here.
        GstPad* pad = gst_element_get_static_pad(p->element("src"), "src");
        latch_->attach(pad);
        gst_object_unref(pad);
        return p;
    }
    // Members are destroyed in reverse order: the environment override, the X server, then this
    // reference to the latch. Pipelines built in a test body are gone before that.
    std::shared_ptr<StillLatch> latch_ = StillLatch::create();
    std::unique_ptr<torvex_test::XServer> x_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
};

TEST_F(LatchedPipeline, PendingRequestsShareTheNextFrameAsCopiesOfTheirOwn) {
    // End coordinates are inclusive: 419 - 100 + 1 = 320 columns and 289 - 50 + 1 = 240 rows.
    auto p = build("startx=100 starty=50 endx=419 endy=289");
    auto [tx1, rx1] = rt::oneshot<StillFrame>();
    auto [tx2, rx2] = rt::oneshot<StillFrame>();
    auto token = std::make_shared<int>(0);
    // Both waiters are queued before the pipeline plays, so the same first frame can serve the two
    // of them.
    latch_->add_waiter(std::move(tx1), token);
    latch_->add_waiter(std::move(tx2), token);
    EXPECT_TRUE(latch_->wanted());
    ASSERT_NE(p->play(), GST_STATE_CHANGE_FAILURE);  // the valve is closed: no viewer
    auto a = receive(rx1, 20s);
    auto b = receive(rx2, 20s);
    ASSERT_TRUE(a && *a);
    ASSERT_TRUE(b && *b);
    const StillFrame& fa = **a;
    const StillFrame& fb = **b;
    EXPECT_EQ(fa.width, 320u);
    EXPECT_EQ(fa.height, 240u);
    EXPECT_EQ(fa.stride, 320u * 4);
    EXPECT_EQ(fa.format, GST_VIDEO_FORMAT_BGRx);
    EXPECT_EQ(fa.data, fb.data);
    // Equal bytes at different addresses: the receivers do not share one buffer.
    EXPECT_NE(fa.data.data(), fb.data.data());
    EXPECT_EQ(fa.captured_at_ms, fb.captured_at_ms);
    // The pixels are the region's.
    int bad = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            std::uint32_t px;
            std::memcpy(&px, fa.data.data() + y * fa.stride + x * 4, 4);
            // The mask drops the unused fourth byte of BGRx. The offsets turn region coordinates
            // into screen ones, so frame pixel (0, 0) is compared with the pattern at (100, 50).
            bad += (px & 0xffffff) != torvex_test::pattern_pixel(x + 100, y + 50);
        }
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(latch_->wanted());
    // The size the source negotiated, and its pad.
    EXPECT_EQ(latch_->capture_size(), CaptureSize(std::make_pair(320u, 240u)));
    // The caller owns the reference that pad() returns and has to release it.
    GstPad* pad = latch_->pad();
    ASSERT_NE(pad, nullptr);
    gst_object_unref(pad);
}

TEST_F(LatchedPipeline, ARequestWithoutAPipelineIsPrunedWhenItsRequesterGivesUp) {
    auto [tx, rx] = rt::oneshot<StillFrame>();
    auto token = std::make_shared<int>(0);
    latch_->add_waiter(std::move(tx), token);
    EXPECT_TRUE(latch_->wanted());
    EXPECT_FALSE(receive(rx, 300ms));  // nothing produces frames
    token.reset();                     // the requester timed out
    // Dropping the last outside owner of the token marks the waiter as abandoned. The prune can
    // only notice this if the latch does not keep the token alive itself.
    latch_->prune_waiters();
    EXPECT_FALSE(latch_->wanted());
    EXPECT_EQ(latch_->pad(), nullptr);
}

TEST_F(LatchedPipeline, AnotherWaiterKeepsTheLatchWanted) {
    auto [tx1, rx1] = rt::oneshot<StillFrame>();
    auto [tx2, rx2] = rt::oneshot<StillFrame>();
    auto gone = std::make_shared<int>(0);
    auto alive = std::make_shared<int>(0);
    latch_->add_waiter(std::move(tx1), gone);
    latch_->add_waiter(std::move(tx2), alive);
    gone.reset();
    latch_->prune_waiters();
    EXPECT_TRUE(latch_->wanted());
    auto p = build();
    ASSERT_NE(p->play(), GST_STATE_CHANGE_FAILURE);
    auto r = receive(rx2, 20s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->width, 640u);
}

TEST_F(LatchedPipeline, TheCaptureSizeWakesReceiversOnlyWhenItChanges) {
    auto sizes = latch_->subscribe_capture_size();
    EXPECT_EQ(*sizes.borrow(), CaptureSize());
    {
        auto p = build();
        ASSERT_NE(p->play(), GST_STATE_CHANGE_FAILURE);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!sizes.has_changed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sizes.has_changed());
        // Reading with borrow_and_update marks the size as seen, so has_changed() starts from
        // false in the blocks below.
        EXPECT_EQ(*sizes.borrow_and_update(), CaptureSize(std::make_pair(640u, 480u)));
    }
    // The same size again (a restarted pipeline) wakes nobody.
    {
        auto p = build();
        ASSERT_NE(p->play(), GST_STATE_CHANGE_FAILURE);
        // Only waiting can show that no wake comes; 500 ms is about 15 frames at 30/1.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(sizes.has_changed());
    }
    // A new size does, once.
    {
        auto p = build("endx=319 endy=239");
        ASSERT_NE(p->play(), GST_STATE_CHANGE_FAILURE);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!sizes.has_changed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sizes.has_changed());
        EXPECT_EQ(*sizes.borrow_and_update(), CaptureSize(std::make_pair(320u, 240u)));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(sizes.has_changed());
    }
    // The size stays after the pipeline is gone.
    EXPECT_EQ(latch_->capture_size(), CaptureSize(std::make_pair(320u, 240u)));
}

}  // namespace
