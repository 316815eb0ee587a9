/*
 * Checks a time stamp that is painted as light and dark blocks into the brightness plane of a
 * video frame and read back from it. The first tests work on plain memory; the later ones run
 * GStreamer pipelines with the stamping probe on the source pad of a queue, and compare the time
 * read from the pulled frame with clock readings taken around it. Installation depends on an
 * environment variable shared by the whole process, so the tests that set it clear it again right
 * after installing.
 */
#include "torvex_server/latency_stamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "gst_test_util.hpp"
#include "torvex_base/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::latency_stamp;
using torvex_test::Pipeline;
using torvex_test::Sample;

TEST(LatencyStamp, TimeAndCode) {
    using std::chrono::system_clock;
    EXPECT_EQ(stamp_time(system_clock::time_point{}), 0u);
    EXPECT_EQ(stamp_time(system_clock::time_point{} - 5s), 0u);  // before the epoch
    // 1,234,567 µs is 12,345.67 units of 100 µs, and the fraction is dropped.
    EXPECT_EQ(stamp_time(system_clock::time_point{} + 1234567us), 12345u);
    // Kept modulo 2^32 of 100 µs units (wraps about every 4.97 days).
    EXPECT_EQ(stamp_time(system_clock::time_point{} + std::chrono::microseconds(100ull * (1ull << 32) + 700)), 7u);
    // The time follows the marker with its highest byte first. The last byte is the check byte:
    // 01, 02, 03 and 04 combined by XOR give 04, where a sum would give 0a.
    EXPECT_EQ(stamp_code(0x01020304), (std::array<std::uint8_t, 6>{0xA5, 0x01, 0x02, 0x03, 0x04, 0x04}));
    EXPECT_EQ(stamp_code(0), (std::array<std::uint8_t, 6>{0xA5, 0, 0, 0, 0, 0}));
}

TEST(LatencyStamp, PaintsOnlyTheBlocksOfLargeEnoughPlanes) {
    const int w = 1920, h = 1080;
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(w) * h, 77);
    ASSERT_TRUE(paint_stamp(plane.data(), w, plane.size(), w, 0x01020304));
    // The marker reads 1 0 1 0 0 1 0 1 from the left.
    const int marker[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    // Each bit is a block 32 pixels wide, so column i * 32 + 5 lies inside block i. A one is
    // painted 235 and a zero 16, the white and black levels of limited-range video.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(plane[i * 32 + 5], marker[i] ? 235 : 16) << i;
    for (int r = 0; r < 32; ++r) {
        // Six bytes make 48 bits, and 48 blocks of 32 pixels cover 1536 columns.
        for (int c = 0; c < 1536; ++c) {
            const std::uint8_t v = plane[static_cast<std::size_t>(r) * w + c];
            ASSERT_TRUE(v == 235 || v == 16) << r << "," << c;
            ASSERT_EQ(v, plane[c]) << r << "," << c;  // all 32 rows alike
        }
        // The remaining 384 columns must keep the fill value 77, which is neither of the painted
        // levels, so a stray write would show.
        for (int c = 1536; c < w; ++c) ASSERT_EQ(plane[static_cast<std::size_t>(r) * w + c], 77);
    }
    for (std::size_t i = 32u * w; i < plane.size(); ++i) ASSERT_EQ(plane[i], 77);
    EXPECT_EQ(read_stamp(plane.data(), w, plane.size(), w), 0x01020304u);

    // Too narrow, too small a stride, too few rows: untouched.
    std::vector<std::uint8_t> narrow(1535u * 64, 77);
    // One column short of 1536, with 64 rows, so only the width can be the reason for refusal.
    EXPECT_FALSE(paint_stamp(narrow.data(), 1535, narrow.size(), 1535, 1));
    std::vector<std::uint8_t> short_plane(1600u * 31, 77);
    // Wide enough but one row short of 32, so only the height can be the reason.
    EXPECT_FALSE(paint_stamp(short_plane.data(), 1600, short_plane.size(), 1600, 1));
    for (auto v : narrow) ASSERT_EQ(v, 77);
    for (auto v : short_plane) ASSERT_EQ(v, 77);
    // A damaged check byte reads as no stamp.
    for (int r = 0; r < 32; ++r) plane[static_cast<std::size_t>(r) * w + 47 * 32 + 16] ^= 0xff;
    // The inverted pixels are the centre column of block 47, the lowest bit of the check byte, in
    // all 32 rows. That bit was 0, so 16 turned into 239 and now reads as 1.
    EXPECT_FALSE(read_stamp(plane.data(), w, plane.size(), w));
}

TEST(LatencyStamp, ProbeStampsI420AndLeavesChromaAlone) {
    torvex_test::gst_setup();
    // A single solid colour makes each chroma plane uniform, which lets the loop at the end
    // compare its samples with the first one.
    Pipeline p("videotestsrc num-buffers=1 pattern=solid-color foreground-color=0xff808080 ! "
               "video/x-raw,format=I420,width=1920,height=1080 ! queue name=video_queue ! appsink name=sink");
    GstPad* pad = gst_element_get_static_pad(p.element("video_queue"), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, latency_stamp_probe, nullptr, nullptr);
    // This gives back only the reference taken by the lookup; the pad belongs to the queue and
    // keeps its probe.
    gst_object_unref(pad);
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    const auto before = stamp_time(std::chrono::system_clock::now());
    Sample s(p.pull());
    ASSERT_TRUE(s);
    const auto after = stamp_time(std::chrono::system_clock::now());
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s.get())));
    GstVideoFrame f;
    ASSERT_TRUE(gst_video_frame_map(&f, &info, gst_sample_get_buffer(s.get()), GST_MAP_READ));
    const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0));
    const std::size_t ys = GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0);
    // Rows are ys bytes apart, which may be more than the 1920 visible pixels, so the plane size
    // is computed from the stride.
    auto t = read_stamp(y, ys, ys * 1080, 1920);
    ASSERT_TRUE(t);
    // The pipeline was started before the first clock reading, so the frame may already have been
    // stamped by then. Ten units allow 1 ms of difference.
    EXPECT_GE(*t, before - 10);
    EXPECT_LE(*t, after + 10);
    // Row 40 lies below the 32 stamped rows and so shows the untouched grey, against which the
    // columns right of the stamp are checked.
    const std::uint8_t grey = y[static_cast<std::size_t>(40) * ys + 100];
    for (int c = 1536; c < 1920; ++c) EXPECT_EQ(y[c], grey);
    for (int plane = 1; plane <= 2; ++plane) {
        const auto* d = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, plane));
        const std::size_t st = GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane);
        // I420 halves the chroma planes in both directions, giving 960 by 540.
        for (int r = 0; r < 540; ++r)
            for (int c = 0; c < 960; ++c) ASSERT_EQ(d[r * st + c], d[0]) << plane;
    }
    gst_video_frame_unmap(&f);
}

TEST(LatencyStamp, InstalledWhenTheVariableIsPresentEvenEmpty) {
    torvex_test::gst_setup();
    GstPad* pad = gst_pad_new("src", GST_PAD_SRC);
    auto out = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(out);
    ::unsetenv("TORVEX_LATENCY_STAMP");
    EXPECT_FALSE(install_latency_stamp(pad));
    // With the variable absent, nothing is attached and nothing is logged either.
    EXPECT_TRUE(out->empty());
    ::setenv("TORVEX_LATENCY_STAMP", "", 1);
    EXPECT_TRUE(install_latency_stamp(pad));
    ::unsetenv("TORVEX_LATENCY_STAMP");
    // Flushing comes before the captured text is examined, so that lines still on their way are in
    // it.
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    EXPECT_NE(out->find("latency stamp enabled on pad"), std::string::npos) << *out;
    EXPECT_NE(out->find("pad=src"), std::string::npos) << *out;
    gst_object_unref(pad);
}

// The real use: stamp the captured desktop before the encoder, read the time
// back from the decoded picture.
TEST(LatencyStamp, ReadBackFromACapturedEncodedAndDecodedFrame) {
    auto x = torvex_test::XServer::xvfb("1920x1080x24");
    // The display has to be in the environment before the pipeline is built and started, so that
    // the screen source captures this server.
    torvex_test::ScopedDisplayEnv env(x->display());
    ::setenv("TORVEX_LATENCY_STAMP", "1", 1);
    // Conversion to I420 sits ahead of the queue, so the probe sees that format on the queue's
    // source pad and the encoder gets the stamped picture. The zerolatency tuning lets the first
    // frame out without waiting for later ones, and sync=false hands it over without waiting for
    // the clock.
    Pipeline p("torvexx11screensrc ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! "
               "queue name=video_queue ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1 ! "
               "avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink sync=false");
    GstPad* pad = gst_element_get_static_pad(p.element("video_queue"), "src");
    EXPECT_TRUE(install_latency_stamp(pad));
    ::unsetenv("TORVEX_LATENCY_STAMP");
    gst_object_unref(pad);
    // Taken before the pipeline starts, so the stamp cannot be older than this and the checks
    // below need no margin.
    const auto before = stamp_time(std::chrono::system_clock::now());
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    Sample s(p.pull());
    ASSERT_TRUE(s);
    const auto after = stamp_time(std::chrono::system_clock::now());
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(s.get())));
    GstVideoFrame f;
    ASSERT_TRUE(gst_video_frame_map(&f, &info, gst_sample_get_buffer(s.get()), GST_MAP_READ));
    const std::size_t ys = GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0);
    // The picture has been through lossy compression, so its levels are no longer exactly 235 and
    // 16. Blocks of 32 pixels span two 16-pixel macroblocks each way, which helps them survive.
    auto t = read_stamp(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)), ys,
                        ys * GST_VIDEO_FRAME_HEIGHT(&f), GST_VIDEO_FRAME_WIDTH(&f));
    gst_video_frame_unmap(&f);
    ASSERT_TRUE(t) << "no stamp in the decoded frame";
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
}

}  // namespace
