/*
 * Checks how a still frame is copied out of a GStreamer buffer and how a frame size is read from a
 * caps event, with hand-made caps, buffers and events and no pipeline. Buffers with video meta
 * carry a row stride that the caps cannot express, so the copy has to take its layout from the
 * meta. Input that does not describe a whole readable video frame must give an empty result, not a
 * partial frame.
 */
#include "torvex_server/still_capture/still_frame.hpp"

#include <gtest/gtest.h>

#include "gst_test_util.hpp"
#include "torvex_base/log.hpp"

namespace {

using namespace torvex_server::still_capture;

// The caller owns the returned caps and unrefs them.
GstCaps* bgrx(int w, int h) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, w, "height",
                               G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
}

// A BGRx buffer whose rows are `stride` bytes apart; byte i holds i % 251.
GstBuffer* padded_frame(int w, int h, int stride) {
    const gsize size = static_cast<gsize>(stride) * h;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_WRITE);
    // 448 % 251 = 197, so with a stride of 448 row 1 starts with 197 where row 0 starts with 0.
    // Rows taken at a wrong distance would not match.
    for (gsize i = 0; i < size; ++i) m.data[i] = static_cast<guint8>(i % 251);
    gst_buffer_unmap(b, &m);
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    // BGRx is packed into one plane, so only entry 0 is filled and the meta is added with a plane
    // count of 1.
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    gst_buffer_add_video_meta_full(b, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, w, h, 1, offset, strides);
    return b;
}

TEST(StillFrame, CopiesPlaneZeroWithItsRowPadding) {
    torvex_test::gst_setup();
    GstCaps* caps = bgrx(100, 20);
    GstBuffer* buf = padded_frame(100, 20, 448);  // 48 bytes of padding a row
    // This reading and the one after the copy bracket the frame's time stamp.
    const auto before = wall_clock_ms();
    auto f = copy_still_frame(caps, buf);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 100u);
    EXPECT_EQ(f->height, 20u);
    EXPECT_EQ(f->stride, 448u);
    EXPECT_EQ(f->format, GST_VIDEO_FORMAT_BGRx);
    // The padding is kept: 448 * 20 = 8960 bytes, not the 8000 of the visible pixels.
    ASSERT_EQ(f->data.size(), 448u * 20);
    for (std::size_t i = 0; i < f->data.size(); ++i) ASSERT_EQ(f->data[i], i % 251) << i;
    EXPECT_GE(f->captured_at_ms, before);
    EXPECT_LE(f->captured_at_ms, wall_clock_ms());
    gst_buffer_unref(buf);
    gst_caps_unref(caps);
}

TEST(StillFrame, RefusesWhatItCannotReadWhole) {
    torvex_test::gst_setup();
    GstCaps* caps = bgrx(100, 20);
    GstCaps* audio = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    GstBuffer* small = gst_buffer_new_allocate(nullptr, 100 * 4 * 10, nullptr);  // half a frame
    EXPECT_FALSE(copy_still_frame(caps, small));
    GstBuffer* whole = gst_buffer_new_allocate(nullptr, 100 * 4 * 20, nullptr);
    EXPECT_FALSE(copy_still_frame(audio, whole));
    EXPECT_FALSE(copy_still_frame(nullptr, whole));
    // Without video meta the layout follows from the caps: 400 bytes a row, 8000 in all, just what
    // was allocated. This success shows that the two refusals before it come from the caps and not
    // from the buffer.
    EXPECT_TRUE(copy_still_frame(caps, whole));
    // A plane whose stride is not positive.
    GstBuffer* odd = gst_buffer_new_allocate(nullptr, 100 * 4 * 20, nullptr);
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {-400};
    gst_buffer_add_video_meta_full(odd, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, 100, 20, 1, offset, strides);
    auto out = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(out);
    EXPECT_FALSE(copy_still_frame(caps, odd));
    // The flush comes before the sinks are reset, so that the message has reached the string by
    // the time it is searched.
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    EXPECT_NE(out->find("still latch saw a truncated plane; dropping the frame"), std::string::npos) << *out;
    for (auto* b : {small, whole, odd}) gst_buffer_unref(b);
    gst_caps_unref(caps);
    gst_caps_unref(audio);
}

TEST(StillFrame, ReadsTheSizeOfCapsEvents) {
    torvex_test::gst_setup();
    GstCaps* caps = bgrx(1280, 720);
    GstEvent* ev = gst_event_new_caps(caps);
    // The event holds its own reference to the caps, so event and caps are released separately.
    EXPECT_EQ(caps_event_size(ev), std::make_pair(1280u, 720u));
    gst_event_unref(ev);
    GstEvent* eos = gst_event_new_eos();
    EXPECT_FALSE(caps_event_size(eos));
    gst_event_unref(eos);
    GstCaps* audio = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    GstEvent* a = gst_event_new_caps(audio);
    // This is a caps event too, but audio caps have no frame size, so the event type alone does
    // not decide.
    EXPECT_FALSE(caps_event_size(a));
    gst_event_unref(a);
    gst_caps_unref(audio);
    gst_caps_unref(caps);
}

}  // namespace
