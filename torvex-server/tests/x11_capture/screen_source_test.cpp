/*
 * Tests the X11 screen source from its GObject class up to whole pipelines against real X servers.
 * One fixture calls the element's virtual methods directly, in the order start, set_caps, clock
 * and create, to check pacing, flushing and the idle state with no streaming thread involved.
 * Plain function tests pin the slot arithmetic and the fitting of a region to the root. The
 * pipeline tests compare captured pixels with a painted pattern and read the source's log, and the
 * last fixture changes the screen mode under a running capture.
 */
#include "torvex_server/x11_capture/screen_source.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <gst/base/gstpushsrc.h>

#include <chrono>
#include <set>
#include <thread>

#include "gst_test_util.hpp"
#include "torvex_server/x11_capture/core.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::x11_capture;
using torvex_test::Pipeline;
using torvex_test::Sample;
using torvex_test::XServer;
using CapRegion = torvex_server::x11_capture::Region;

// With max-buffers=2 and drop=true the sink discards its oldest buffer when the test pulls slowly,
// so the source is not held up. Pulled frames may therefore skip some that were captured.
std::string appsink_pipeline(const std::string& props, const std::string& caps = "video/x-raw,framerate=30/1") {
    return std::string("torvexx11screensrc name=src ") + props + " ! " + caps +
           " ! appsink name=sink sync=false max-buffers=2 drop=true";
}

// --- The element class --------------------------------------------------------

TEST(ScreenSourceClass, HasItsTypeMetadataTemplateAndProperties) {
    torvex_test::gst_setup();
    GType t = x11_screen_src_get_type();
    EXPECT_STREQ(g_type_name(t), "TorvexX11ScreenSrc");
    EXPECT_TRUE(g_type_is_a(t, GST_TYPE_PUSH_SRC));
    // Taking a class reference initialises the class even before an instance exists, and keeps it
    // valid until the matching unref below.
    auto* klass = GST_ELEMENT_CLASS(g_type_class_ref(t));
    EXPECT_STREQ(gst_element_class_get_metadata(klass, GST_ELEMENT_METADATA_LONGNAME), "X11 screen source");
    EXPECT_STREQ(gst_element_class_get_metadata(klass, GST_ELEMENT_METADATA_KLASS), "Source/Video");
    EXPECT_STREQ(gst_element_class_get_metadata(klass, GST_ELEMENT_METADATA_DESCRIPTION),
                 "Captures an X11 root region with MIT-SHM, without grabbing the server");
    EXPECT_STREQ(gst_element_class_get_metadata(klass, GST_ELEMENT_METADATA_AUTHOR), "Torvex");
    GstPadTemplate* tmpl = gst_element_class_get_pad_template(klass, "src");
    ASSERT_NE(tmpl, nullptr);
    GstCaps* caps = gst_pad_template_get_caps(tmpl);
    GstCaps* want = gst_caps_from_string(
        "video/x-raw, format=(string){ BGRx, RGBx }, width=(int)[1,2147483647], height=(int)[1,2147483647], "
        "framerate=(fraction)[0/1,2147483647/1]");
    EXPECT_TRUE(gst_caps_is_equal(caps, want));
    gst_caps_unref(want);
    gst_caps_unref(caps);

    guint n = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_CLASS(klass), &n);
    std::vector<std::string> own;
    // The list includes inherited properties; comparing owner_type keeps those that this type
    // installed itself.
    for (guint i = 0; i < n; ++i)
        if (specs[i]->owner_type == t) own.emplace_back(specs[i]->name);
    // Frees the array alone, since the specs still belong to the class.
    g_free(specs);
    EXPECT_EQ(own, (std::vector<std::string>{"startx", "starty", "endx", "endy", "follow-monitor"}));
    for (const char* name : {"startx", "starty", "endx", "endy"}) {
        auto* p = G_PARAM_SPEC_UINT(g_object_class_find_property(G_OBJECT_CLASS(klass), name));
        EXPECT_EQ(p->minimum, 0u);
        EXPECT_EQ(p->maximum, 32767u);
        EXPECT_EQ(p->default_value, 0u);
        EXPECT_STREQ(g_param_spec_get_nick(G_PARAM_SPEC(p)), name);
        EXPECT_EQ(g_param_spec_get_blurb(G_PARAM_SPEC(p)), nullptr);
        EXPECT_TRUE(G_PARAM_SPEC(p)->flags & GST_PARAM_MUTABLE_READY);
        EXPECT_TRUE(G_PARAM_SPEC(p)->flags & G_PARAM_READWRITE);
    }
    auto* follow = g_object_class_find_property(G_OBJECT_CLASS(klass), "follow-monitor");
    EXPECT_STREQ(g_param_spec_get_blurb(follow),
                 "Move the region to the monitor at its origin when RandR reports a screen change");
    g_type_class_unref(klass);

    // The in-process plug-in makes it available by name too.
    GstElement* e = gst_element_factory_make(kX11ScreenSrcFactory, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(e), t);
    EXPECT_TRUE(gst_base_src_is_live(GST_BASE_SRC(e)));
    g_object_set(e, "endx", 40000u, nullptr);  // outside the range: GLib refuses it
    // Starts at 1 so that the 0 expected below must have been written by g_object_get.
    guint endx = 1;
    g_object_get(e, "endx", &endx, nullptr);
    EXPECT_EQ(endx, 0u);
    gst_object_unref(e);
}

// --- Calling the element's steps directly --------------------------------------

// An element outside any pipeline, driven step by step on the system clock.
class SourceSteps : public ::testing::Test {
protected:
    void SetUp() override {
        torvex_test::gst_setup();
        x_ = XServer::xvfb("320x240x24");
        env_.emplace(x_->display());
        // g_object_new returns a floating reference. Sinking it makes the fixture the owner, which
        // the unref in TearDown balances.
        src_ = GST_ELEMENT(g_object_ref_sink(g_object_new(x11_screen_src_get_type(), nullptr)));
        clock_ = gst_system_clock_obtain();
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so a test that leaves early still has its
        // source stopped before it is released.
        if (started_) stop();
        gst_object_unref(src_);
        gst_object_unref(clock_);
    }
    GstBaseSrcClass* base() { return GST_BASE_SRC_GET_CLASS(src_); }
    // The assignment is intended: it records whether start succeeded, and TearDown stops the
    // source only in that case.
    bool start() { return started_ = base()->start(GST_BASE_SRC(src_)); }
    void stop() {
        base()->stop(GST_BASE_SRC(src_));
        started_ = false;
    }
    bool set_caps(const char* s) {
        GstCaps* c = gst_caps_from_string(s);
        // Goes straight to the element's method without any negotiation, so caps that a pipeline
        // would have filtered out still reach it.
        bool ok = base()->set_caps(GST_BASE_SRC(src_), c);
        gst_caps_unref(c);
        return ok;
    }
    void use_clock() {
        gst_element_set_clock(src_, clock_);
        // With the base time set to now, running time begins near zero, and frame stamps and slots
        // are counted from this call.
        gst_element_set_base_time(src_, gst_clock_get_time(clock_));
    }
    GstFlowReturn create(GstBuffer** out) {
        *out = nullptr;
        // Runs on the calling thread, so a create that waits for its slot blocks the test unless
        // it is given a thread of its own.
        return GST_PUSH_SRC_GET_CLASS(src_)->create(GST_PUSH_SRC(src_), out);
    }
    GstClockTime running() { return gst_clock_get_time(clock_) - gst_element_get_base_time(src_); }
    // The caller owns the returned caps. A null filter asks for the unfiltered set.
    GstCaps* caps(GstCaps* filter = nullptr) { return base()->get_caps(GST_BASE_SRC(src_), filter); }

    std::unique_ptr<XServer> x_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    GstElement* src_ = nullptr;
    GstClock* clock_ = nullptr;
    bool started_ = false;
};

TEST_F(SourceSteps, OffersTheTemplateBeforeStartAndTheRegionAfter) {
    GstCaps* before = caps();
    GstCaps* tmpl = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src_));
    EXPECT_TRUE(gst_caps_is_equal(before, tmpl));
    gst_caps_unref(tmpl);
    gst_caps_unref(before);
    GstCaps* filter = gst_caps_from_string("video/x-raw,format=RGBx");
    GstCaps* filtered = caps(filter);
    // The template offers both BGRx and RGBx, so before start the filter still leaves one
    // structure.
    EXPECT_EQ(gst_caps_get_size(filtered), 1u);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(filtered, 0), "format"), "RGBx");
    gst_caps_unref(filtered);

    // Ends are inclusive: 109 - 10 + 1 = 100 columns and 69 - 20 + 1 = 50 rows.
    g_object_set(src_, "startx", 10u, "starty", 20u, "endx", 109u, "endy", 69u, nullptr);
    ASSERT_TRUE(start());
    GstCaps* after = caps();
    // After start the format and size are fixed and only the rate stays open. Its range begins
    // just above zero, unlike the template's 0/1, which agrees with set_caps refusing a rate of
    // 0/1.
    GstCaps* want = gst_caps_from_string(
        "video/x-raw, format=(string)BGRx, width=(int)100, height=(int)50, framerate=(fraction)[1/2147483647, "
        "2147483647/1], pixel-aspect-ratio=(fraction)1/1");
    EXPECT_TRUE(gst_caps_is_equal(after, want)) << gst_caps_to_string(after);
    gst_caps_unref(want);
    gst_caps_unref(after);
    // The RGBx filter no longer meets anything.
    GstCaps* none = caps(filter);
    EXPECT_TRUE(gst_caps_is_empty(none));
    gst_caps_unref(none);
    gst_caps_unref(filter);
}

TEST_F(SourceSteps, SetCapsNeedsAStartedSourceAndAFrameRate) {
    torvex_test::SourceLog log;
    // These caps are well formed, so the refusal comes from the order of the calls alone.
    EXPECT_FALSE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    EXPECT_TRUE(log.contains("caps set before start"));
    ASSERT_TRUE(start());
    EXPECT_FALSE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=0/1"));
    EXPECT_TRUE(log.contains("a live source needs a framerate"));
    EXPECT_FALSE(set_caps("audio/x-raw,format=S16LE,rate=48000,channels=2"));
    EXPECT_TRUE(log.contains("unparsable caps audio/x-raw"));
    GstBuffer* b = nullptr;
    use_clock();
    // The refused caps left no rate behind. The clock is already set, so the missing rate is what
    // create reports.
    EXPECT_EQ(create(&b), GST_FLOW_NOT_NEGOTIATED);  // no frame rate yet
    EXPECT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=60/2"));
    ASSERT_EQ(create(&b), GST_FLOW_OK);
    // The whole root at 4 bytes a pixel: 320 * 240 * 4 = 307200 bytes.
    EXPECT_EQ(gst_buffer_get_size(b), 320u * 240 * 4);
    gst_buffer_unref(b);
    // A restart forgets the frame rate.
    stop();
    ASSERT_TRUE(start());
    EXPECT_EQ(create(&b), GST_FLOW_NOT_NEGOTIATED);
}

TEST_F(SourceSteps, StartingAgainReplacesTheCaptureAndStopIsIdempotent) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    // A new end takes effect at the next start; columns 0 to 99 make the width of 100 checked
    // below.
    g_object_set(src_, "endx", 99u, "endy", 49u, nullptr);
    ASSERT_TRUE(start());  // without a stop: a fresh capture of the new region, no frame rate
    GstCaps* c = caps();
    int w = 0;
    gst_structure_get_int(gst_caps_get_structure(c, 0), "width", &w);
    EXPECT_EQ(w, 100);
    gst_caps_unref(c);
    GstBuffer* b = nullptr;
    use_clock();
    EXPECT_EQ(create(&b), GST_FLOW_NOT_NEGOTIATED);
    stop();
    // Calls the method itself because the helper discards the result.
    EXPECT_TRUE(base()->stop(GST_BASE_SRC(src_)));  // already stopped
    EXPECT_EQ(create(&b), GST_FLOW_NOT_NEGOTIATED);
    EXPECT_FALSE(base()->is_seekable(GST_BASE_SRC(src_)));
}

TEST_F(SourceSteps, WithoutAClockCreateFails) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    GstBuffer* b = nullptr;
    // Capture and frame rate are both in place, so the missing clock is the one thing left to fail
    // on. It gives ERROR, not NOT_NEGOTIATED.
    EXPECT_EQ(create(&b), GST_FLOW_ERROR);
}

TEST_F(SourceSteps, PacesToOneFramePerSlot) {
    ASSERT_TRUE(start());
    // At 10/1 a slot lasts 100 ms.
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=10/1"));
    use_clock();
    GstBuffer* a = nullptr;
    ASSERT_EQ(create(&a), GST_FLOW_OK);
    // If the first frame were stamped at 3 ms, it would lie in slot 0 and have to last 97 ms, up
    // to the start of slot 1 at 100 ms.
    const std::uint64_t slot_a = frame_slot(GST_BUFFER_PTS(a), 10, 1);
    // A first frame is stamped with the running time and lasts to the next slot.
    EXPECT_EQ(GST_BUFFER_PTS(a) + GST_BUFFER_DURATION(a), slot_start(slot_a + 1, 10, 1));
    // Called again at once, the source sleeps to the next boundary and stamps it.
    GstBuffer* b = nullptr;
    ASSERT_EQ(create(&b), GST_FLOW_OK);
    const GstClockTime after_b = running();
    // The stamp is the boundary itself and not the moment of waking, so the running time read
    // after the call is at or past it.
    EXPECT_EQ(GST_BUFFER_PTS(b), slot_start(slot_a + 1, 10, 1));
    EXPECT_EQ(GST_BUFFER_DURATION(b), slot_start(slot_a + 2, 10, 1) - slot_start(slot_a + 1, 10, 1));
    EXPECT_GE(after_b, GST_BUFFER_PTS(b));
    // Late by several slots: captured at once, stamped with the current running time.
    std::this_thread::sleep_for(350ms);
    GstBuffer* c = nullptr;
    // Read before the call as a lower bound: a late frame must not be stamped with the start of a
    // slot that has already passed.
    const GstClockTime before_c = running();
    ASSERT_EQ(create(&c), GST_FLOW_OK);
    EXPECT_GE(GST_BUFFER_PTS(c), before_c);
    // b was returned no earlier than its own stamp, and 350 ms have gone by since. The bound of
    // three slots, 300 ms, therefore holds without depending on exact sleep times.
    EXPECT_GE(GST_BUFFER_PTS(c), GST_BUFFER_PTS(b) + 3 * GST_SECOND / 10);
    EXPECT_EQ(GST_BUFFER_PTS(c) + GST_BUFFER_DURATION(c),
              slot_start(frame_slot(GST_BUFFER_PTS(c), 10, 1) + 1, 10, 1));
    for (auto* x : {a, b, c}) gst_buffer_unref(x);
}

TEST_F(SourceSteps, UnlockInterruptsAWaitAndUnlockStopEndsFlushing) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=1/2"));  // 2 s slots
    use_clock();
    GstBuffer* b = nullptr;
    // The first frame needs no wait but uses up the current slot, which is what makes the next
    // create wait.
    ASSERT_EQ(create(&b), GST_FLOW_OK);
    gst_buffer_unref(b);
    // The next create waits for up to 2 s; unlock from another thread ends the wait.
    GstFlowReturn waited = GST_FLOW_OK;
    auto t0 = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        GstBuffer* w = nullptr;
        waited = create(&w);
        if (w) gst_buffer_unref(w);
    });
    // Gives the thread time to enter its wait. Should it be late, the result is the same, because
    // flushing lasts until unlock_stop.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(base()->unlock(GST_BASE_SRC(src_)));
    // `waited` is a plain variable written by the other thread; it may only be read after this
    // join.
    waiter.join();
    EXPECT_EQ(waited, GST_FLOW_FLUSHING);
    // The first frame was taken near running time zero, so an uninterrupted wait would last almost
    // the full 2 s and miss this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // While flushing, a create that would wait returns at once.
    EXPECT_EQ(create(&b), GST_FLOW_FLUSHING);
    EXPECT_TRUE(base()->unlock_stop(GST_BASE_SRC(src_)));
    // Flushing over: it waits for the next slot again and captures.
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    ASSERT_EQ(create(&b), GST_FLOW_OK);
    gst_buffer_unref(b);
}

TEST_F(SourceSteps, FlushingDoesNotStopAFrameThatNeedsNoWait) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=1/1"));
    use_clock();
    // No create is waiting at this point. The flushing state is kept and meets the later calls.
    base()->unlock(GST_BASE_SRC(src_));
    GstBuffer* b = nullptr;
    ASSERT_EQ(create(&b), GST_FLOW_OK);  // first frame: no wait
    gst_buffer_unref(b);
    // Longer than the 1 s slot, so at least one boundary is crossed and the next create finds a
    // fresh slot.
    std::this_thread::sleep_for(1100ms);  // a later slot: no wait either
    ASSERT_EQ(create(&b), GST_FLOW_OK);
    gst_buffer_unref(b);
    // Running time is a little past 1.1 s and slot 1 lasts until 2 s. The frame above used that
    // slot, so this call would have to wait and reports flushing instead.
    EXPECT_EQ(create(&b), GST_FLOW_FLUSHING);  // same slot: would wait
}

// An idle source's create waits without grabbing: an asked-for frame ends
// the wait with one buffer, busy again ends it for good, unlock with
// flushing; and a stop and start keep the source idle.
TEST_F(SourceSteps, AnIdleSourceWaitsForAFrameAskedForOrForBusyAgain) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    use_clock();
    // Set after start here, yet it belongs to the source and not to one run: the loop below
    // restarts the source without setting it again.
    set_source_idle(src_, true);
    // One create call on its own thread. `done` is atomic because the test polls it while the
    // thread runs; `result` is plain and is read only after the join. It starts as an error, so an
    // OK must come from create. The thread refers to this object, so it has to be joined before
    // the object goes out of scope.
    struct Waiter {
        std::atomic<bool> done{false};
        GstFlowReturn result = GST_FLOW_ERROR;
        std::thread thread;
    };
    const auto wait_in_create = [this](Waiter& w) {
        w.thread = std::thread([this, &w] {
            GstBuffer* b = nullptr;
            w.result = create(&b);
            if (b) gst_buffer_unref(b);
            w.done.store(true);
        });
    };
    // Returns whether the wait ended and asserts nothing itself, so it serves both to show that a
    // create finishes and that it keeps waiting. It returns early once the create is done.
    const auto ends_within = [](Waiter& w, std::chrono::milliseconds limit) {
        for (auto t = std::chrono::steady_clock::now(); !w.done.load() && std::chrono::steady_clock::now() - t < limit;)
            std::this_thread::sleep_for(5ms);
        return w.done.load();
    };
    // The second round runs on a restarted source, which shows that idleness outlasts stop and
    // start, and that no old request or flush is left over to end its first wait.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Waiter asked;
        wait_in_create(asked);
        EXPECT_FALSE(ends_within(asked, 400ms));  // a dozen frame slots, and nothing grabbed
        // Ends the wait while the source stays idle, as the second waiter of this round goes on to
        // show.
        request_source_frame(src_);
        EXPECT_TRUE(ends_within(asked, 2000ms));
        asked.thread.join();
        EXPECT_EQ(asked.result, GST_FLOW_OK);
        // One frame per request: the next create waits again; unlock ends it.
        Waiter flushed;
        wait_in_create(flushed);
        EXPECT_FALSE(ends_within(flushed, 300ms));
        EXPECT_TRUE(base()->unlock(GST_BASE_SRC(src_)));
        EXPECT_TRUE(ends_within(flushed, 2000ms));
        flushed.thread.join();
        EXPECT_EQ(flushed.result, GST_FLOW_FLUSHING);
        // Without this the flushing state would also end the first wait of the next round.
        EXPECT_TRUE(base()->unlock_stop(GST_BASE_SRC(src_)));
        // Restarted, the source is still idle.
        stop();
        ASSERT_TRUE(start());
        // Starting forgets the frame rate, so the caps must be set again or create would return
        // not-negotiated instead of waiting.
        ASSERT_TRUE(set_caps("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"));
    }
    Waiter woken;
    wait_in_create(woken);
    EXPECT_FALSE(ends_within(woken, 300ms));
    // No frame is requested here: leaving the idle state is enough for the blocked create to
    // deliver one.
    set_source_idle(src_, false);
    EXPECT_TRUE(ends_within(woken, 2000ms));
    woken.thread.join();
    EXPECT_EQ(woken.result, GST_FLOW_OK);
    GstBuffer* b = nullptr;
    for (int i = 0; i < 3; ++i) {  // busy: one frame a slot, no request needed
        ASSERT_EQ(create(&b), GST_FLOW_OK);
        gst_buffer_unref(b);
    }
}

TEST(FrameSlots, CutRunningTimeWithTruncatingDivision) {
    EXPECT_EQ(slot_start(0, 30, 1), 0u);
    // Slot 1 begins at 1000000000 / 30 = 33333333.3 ns, cut to 33333333.
    EXPECT_EQ(slot_start(1, 30, 1), 33333333u);
    EXPECT_EQ(slot_start(2, 30, 1), 66666666u);
    EXPECT_EQ(slot_start(3, 30, 1), 100000000u);
    // 33333333 * 30 = 999999990 is just short of one second, so the truncated start of slot 1
    // still counts to slot 0. One nanosecond more gives 1000000020 and slot 1. Code that compares
    // stamps has to allow for this.
    EXPECT_EQ(frame_slot(33333333, 30, 1), 0u);
    EXPECT_EQ(frame_slot(33333334, 30, 1), 1u);
    // One second at 30000/1001 is 29.97 frames, cut to 29.
    EXPECT_EQ(frame_slot(1000000000, 30000, 1001), 29u);
    // No overflow near the end of a 64-bit running time.
    // No overflow for running times of decades at high rates.
    EXPECT_EQ(frame_slot(1000000000000000000ull, 240, 1), 240000000000ull);
    // The inverse of the line above. The product 240000000000 * 1000000000 = 2.4e20 does not fit
    // in 64 bits, so the intermediate value needs more room than the result.
    EXPECT_EQ(slot_start(240000000000ull, 240, 1), 1000000000000000000ull);
}

TEST(RegionClamp, FitsTheSettingsToTheRoot) {
    // rw and rh are the root's size. The settings read start x, start y, end x, end y and the
    // follow flag, with inclusive ends; the expected region holds an origin and a size.
    struct Case {
        std::uint16_t rw, rh;
        Settings s;
        CapRegion want;
        bool outside;
    };
    // A region that does not fit is replaced by the whole root and not trimmed. On a root 1920
    // wide the last column is 1919, so an endx of 1920 is already outside. With starts 100 and 50
    // and both ends 0, the region runs to the last column and row: 1920 - 100 = 1820 by 1080 - 50
    // = 1030. A 0x0 root still yields 1x1, so the size is never zero.
    const Case cases[] = {
        {1920, 1080, {}, {0, 0, 1920, 1080}, false},                     // all zero: the whole root
        {1920, 1080, {100, 50, 419, 289, false}, {100, 50, 320, 240}, false},
        {1920, 1080, {100, 50, 0, 0, false}, {100, 50, 1820, 1030}, false},  // 0: last column/row
        {1920, 1080, {0, 0, 1920, 100, false}, {0, 0, 1920, 1080}, true},    // endx past the root
        {1920, 1080, {500, 0, 499, 10, false}, {0, 0, 1920, 1080}, true},    // start after end
        {1280, 720, {1920, 0, 3199, 1023, false}, {0, 0, 1280, 720}, true},
        {0, 0, {}, {0, 0, 1, 1}, true},                                      // a 0x0 root
    };
    for (const auto& c : cases) {
        bool outside = false;
        EXPECT_EQ(clamp_region(c.rw, c.rh, c.s, &outside), c.want) << c.want.to_string();
        EXPECT_EQ(outside, c.outside) << c.want.to_string();
    }
    // The origin is signed and may be negative. The log checks in the pipeline tests rely on this
    // exact text.
    EXPECT_EQ((CapRegion{-3, 4, 5, 6}).to_string(), "Region { x: -3, y: 4, width: 5, height: 6 }");
}

// --- Whole pipelines under Xvfb -------------------------------------------------

TEST(ScreenSourceCapture, CapturesTheRegionsPixels) {
    auto x = XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    torvex_test::paint_pattern(x->display());
    // Created before the first pipeline so that the messages written during start are caught.
    torvex_test::SourceLog log;
    {
        Pipeline p(appsink_pipeline("startx=100 starty=50 endx=419 endy=289"));
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        Sample s(p.pull());
        ASSERT_TRUE(s);
        EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(320, 240));
        EXPECT_EQ(torvex_test::sample_format(s.get()), "BGRx");
        // The last two arguments are the region's origin: frame pixel (0, 0) is compared with the
        // pattern at (100, 50).
        EXPECT_EQ(torvex_test::pattern_mismatches(s.get(), 100, 50), 0);
        EXPECT_FALSE(torvex_test::take_error(p.bus(), 0ms));
    }
    EXPECT_TRUE(log.contains("capturing Region { x: 100, y: 50, width: 320, height: 240 } as Bgrx, shm=true, "
                             "following the monitor=false"))
        << log.text();
    {
        Pipeline p(appsink_pipeline(""));
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        Sample s(p.pull());
        ASSERT_TRUE(s);
        EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(640, 480));
        EXPECT_EQ(torvex_test::pattern_mismatches(s.get(), 0, 0), 0);
    }
    {
        // A region that does not fit: the whole root, with a warning.
        Pipeline p(appsink_pipeline("startx=600 endx=700"));
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        Sample s(p.pull());
        ASSERT_TRUE(s);
        EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(640, 480));
        // Column 700 lies past the last one, 639. The unset endy appears as 479, the last row, and
        // not as the 0 it was left at.
        EXPECT_TRUE(log.contains("region 600..700 x 0..479 is outside the 640x480 root, capturing all of it"));
    }
}

TEST(ScreenSourceCapture, PropertiesChangeWhilePlayingAndSeeksAreRefused) {
    auto x = XServer::xvfb("320x240x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    Pipeline p(appsink_pipeline("startx=10"));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(Sample(p.pull()));
    // Setting the property while playing is accepted and reads back, although the running capture
    // does not take it up.
    g_object_set(p.element("src"), "startx", 20u, nullptr);
    guint sx = 0;
    g_object_get(p.element("src"), "startx", &sx, nullptr);
    EXPECT_EQ(sx, 20u);
    EXPECT_FALSE(gst_element_seek_simple(p.get(), GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SECOND));
    // The running capture keeps its region until the next start.
    Sample s(p.pull());
    ASSERT_TRUE(s);
    // 320 - 10 = 310 columns from the old start; the new one would give 300.
    EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(310, 240));
}

TEST(ScreenSourceCapture, FallsBackToCoreGetImageWithoutMitShm) {
    // The server runs without the shared memory extension, so the source has to fetch its images
    // over the connection.
    auto x = XServer::xvfb("640x480x24", {"-extension", "MIT-SHM"});
    torvex_test::ScopedDisplayEnv env(x->display());
    torvex_test::paint_pattern(x->display());
    torvex_test::SourceLog log;
    // The region is 207 - 8 + 1 = 200 by 115 - 16 + 1 = 100.
    Pipeline p(appsink_pipeline("startx=8 starty=16 endx=207 endy=115"));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    // Several frames, so that the fallback is checked beyond its first image.
    for (int i = 0; i < 3; ++i) {
        Sample s(p.pull());
        ASSERT_TRUE(s);
        EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(200, 100));
        EXPECT_EQ(torvex_test::pattern_mismatches(s.get(), 8, 16), 0);
    }
    EXPECT_TRUE(log.contains("as Bgrx, shm=false")) << log.text();
}

TEST(ScreenSourceCapture, NegotiatesTheRequestedRateOr25) {
    auto x = XServer::xvfb("320x240x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    // Plain video/x-raw leaves the rate open and the source settles on 25; a rate named in the
    // caps is kept.
    for (auto [caps, want] : {std::pair{"video/x-raw", 25}, std::pair{"video/x-raw,framerate=30/1", 30}}) {
        Pipeline p(appsink_pipeline("", caps));
        ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
        Sample s(p.pull());
        ASSERT_TRUE(s);
        int n = 0, d = 0;
        gst_structure_get_fraction(gst_caps_get_structure(gst_sample_get_caps(s.get()), 0), "framerate", &n, &d);
        EXPECT_EQ(n, want);
        EXPECT_EQ(d, 1);
    }
}

TEST(ScreenSourceCapture, HoldsTheRequestedRate) {
    auto x = XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    // Unlike the shared helper, this sink has no drop setting: a discarded frame would look like a
    // missed slot and lower the measured rate.
    Pipeline p("torvexx11screensrc ! video/x-raw,framerate=30/1 ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    std::vector<GstClockTime> pts;
    std::set<const void*> memories;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2s) {
        // The sample is released at the end of each round, which lets its memory go back to the
        // source for reuse.
        Sample s(p.pull(20s));
        ASSERT_TRUE(s);
        GstBuffer* b = gst_sample_get_buffer(s.get());
        pts.push_back(GST_BUFFER_PTS(b));
        GstMapInfo m;
        ASSERT_TRUE(gst_buffer_map(b, &m, GST_MAP_READ));
        // Collects the address of the pixel data, so a reused segment adds nothing to the set.
        memories.insert(m.data);
        gst_buffer_unmap(b, &m);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(pts.size(), 2u);
    // Never more than one frame per slot (a frame stamped with a slot's
    // start, which truncation counts to the slot before, belongs to that slot)...
    for (std::size_t i = 1; i < pts.size(); ++i) {
        // A stamp of 33333333 is the start of slot 1 but truncates to slot 0; adding 1 ns puts it
        // in slot 1. The strict comparison then shows that no two frames share a slot.
        EXPECT_GT(frame_slot(pts[i] + 1, 30, 1), frame_slot(pts[i - 1] + 1, 30, 1)) << i;
    }
    const double rate = static_cast<double>(pts.size()) / seconds;
    // Two seconds hold 60 slots. 63 frames in that time would still pass, which leaves room for
    // partly covered slots at both ends.
    EXPECT_LE(rate, 31.5);
    // ...and, on an idle machine, close to every slot (the bound is for a
    // heavily loaded CI machine: it only shows the source keeps producing).
    EXPECT_GE(rate, 5.0);
    // Segments are recycled: as many circulate as frames are in flight, not one per frame.
    EXPECT_LE(memories.size(), std::min<std::size_t>(16, pts.size() / 2));
}

TEST(ScreenSourceStart, RefusesAnUnsupportedRootVisual) {
    // A root of depth 16, which fits neither of the 32-bit formats the source offers.
    auto x = XServer::xvfb("320x240x16");
    torvex_test::ScopedDisplayEnv env(x->display());
    Pipeline p(appsink_pipeline(""));
    // The refusal comes from start itself, so the state change fails before any frame is produced.
    EXPECT_EQ(p.play(), GST_STATE_CHANGE_FAILURE);
    auto e = torvex_test::take_error(p.bus(), 5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(e->code, GST_RESOURCE_ERROR_OPEN_READ);
    // The comparison begins at the marker, because the text in front of it is not part of what is
    // tested.
    EXPECT_EQ(e->debug.substr(e->debug.find("X11 capture: ")),
              "X11 capture: unsupported root visual (depth 16, byte order, bpp, class, masks) = "
              "(LSBFirst, Some(16), TrueColor, (63488, 2016, 31))");
}

TEST(ScreenSourceStart, SaysWhenDisplayNamesNoServer) {
    torvex_test::ScopedDisplayEnv env(":32010");
    Pipeline p(appsink_pipeline(""));
    EXPECT_EQ(p.play(), GST_STATE_CHANGE_FAILURE);
    auto e = torvex_test::take_error(p.bus(), 5s);
    ASSERT_TRUE(e);
    // The same code as for the unsupported visual: failures during start are reported as
    // OPEN_READ, those of a running capture as READ.
    EXPECT_EQ(e->code, GST_RESOURCE_ERROR_OPEN_READ);
    EXPECT_NE(e->debug.find("X11 capture: cannot open the display named by DISPLAY: "), std::string::npos) << e->debug;
}

TEST(ScreenSourceCapture, AVanishedServerEndsCaptureWithAnError) {
    auto x = XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(x->display());
    Pipeline p(appsink_pipeline(""));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    // Frames must flow first, so that the error below comes from a running capture and not from
    // start.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Sample(p.pull()));
    x->kill_now();
    auto e = torvex_test::take_error(p.bus(), 20s);
    ASSERT_TRUE(e) << "no error after the server went away";
    EXPECT_EQ(e->domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(e->code, GST_RESOURCE_ERROR_READ);
    EXPECT_NE(e->debug.find("X11 capture: "), std::string::npos) << e->debug;
    // Shutting down must still succeed when the X connection is already dead.
    EXPECT_EQ(gst_element_set_state(p.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

// --- Screen changes under Xorg with the dummy driver ----------------------------

class ScreenChanges : public ::testing::Test {
protected:
    void SetUp() override {
        x_ = XServer::xorg_dummy();
        // Puts the tests on a common root size. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_EQ(x_->run("xrandr --output DUMMY0 --mode 1920x1080"), 0);
        env_.emplace(x_->display());
    }
    // Pulls until a frame of the wanted size arrives (or 20 s pass).
    static bool frames_become(Pipeline& p, int w, int h) {
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 20s) {
            // Frames of the old size may still be queued after a mode change, so other sizes are
            // passed over. A pull that yields nothing is tried again until the 20 s are up.
            Sample s(p.pull(2s));
            if (s && torvex_test::sample_size(s.get()) == std::make_pair(w, h)) return true;
        }
        return false;
    }
    std::unique_ptr<XServer> x_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
};

TEST_F(ScreenChanges, AFollowedMonitorMovesTheRegion) {
    torvex_test::SourceLog log;
    // A region at the monitor's origin, smaller than the monitor: a screen
    // change is only ever seen through RandR, never as a refused GetImage.
    Pipeline p(appsink_pipeline("startx=0 starty=0 endx=1279 endy=719 follow-monitor=true"));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(frames_become(p, 1280, 720));
    // The new monitor is as wide as the region but taller, so only the height can show that the
    // region now covers the monitor and did not merely keep its size.
    ASSERT_EQ(x_->run("xrandr --output DUMMY0 --mode 1280x1024"), 0);
    ASSERT_TRUE(frames_become(p, 1280, 1024));
    EXPECT_TRUE(log.contains("the monitor moved, capturing Region { x: 0, y: 0, width: 1280, height: 1024 } instead "
                             "of Region { x: 0, y: 0, width: 1280, height: 720 }"))
        << log.text();
    // The starts are preset to 9 so that the zeros expected below must come from the element.
    guint sx = 9, sy = 9, ex = 0, ey = 0;
    gboolean follow = FALSE;
    g_object_get(p.element("src"), "startx", &sx, "starty", &sy, "endx", &ex, "endy", &ey, "follow-monitor", &follow,
                 nullptr);
    EXPECT_EQ(sx, 0u);
    EXPECT_EQ(sy, 0u);
    // Following rewrites the settings with inclusive ends: 1280 - 1 = 1279 and 1024 - 1 = 1023.
    EXPECT_EQ(ex, 1279u);
    EXPECT_EQ(ey, 1023u);
    EXPECT_TRUE(follow);
    // And it grows with the monitor.
    ASSERT_EQ(x_->run("xrandr --output DUMMY0 --mode 1920x1080"), 0);
    ASSERT_TRUE(frames_become(p, 1920, 1080));
    EXPECT_FALSE(torvex_test::take_error(p.bus(), 0ms));
}

TEST_F(ScreenChanges, AShrunkRootIsCapturedWholeWithoutFollowing) {
    torvex_test::SourceLog log;
    // No settings at all: the region is the whole root as it was at start, 1920x1080.
    Pipeline p(appsink_pipeline(""));
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(frames_become(p, 1920, 1080));
    ASSERT_EQ(x_->run("xrandr --output DUMMY0 --mode 1280x720"), 0);
    ASSERT_TRUE(frames_become(p, 1280, 720));
    EXPECT_TRUE(log.contains("root no longer holds Region { x: 0, y: 0, width: 1920, height: 1080 }, capturing "
                             "Region { x: 0, y: 0, width: 1280, height: 720 }"))
        << log.text();
    guint ex = 9;
    g_object_get(p.element("src"), "endx", &ex, nullptr);
    // Still 0, where a followed monitor would have stored its new last column.
    EXPECT_EQ(ex, 0u);  // the settings are not rewritten
    // A root that grows again keeps the region at its size.
    ASSERT_EQ(x_->run("xrandr --output DUMMY0 --mode 1920x1080"), 0);
    // Gives the source time to notice the larger root before its frames are judged.
    std::this_thread::sleep_for(300ms);
    // The sink queues at most two buffers, so five pulls reach past those captured before the
    // pause.
    for (int i = 0; i < 5; ++i) {
        Sample s(p.pull());
        ASSERT_TRUE(s);
        EXPECT_EQ(torvex_test::sample_size(s.get()), std::make_pair(1280, 720));
    }
    EXPECT_FALSE(torvex_test::take_error(p.bus(), 0ms));
}

}  // namespace
