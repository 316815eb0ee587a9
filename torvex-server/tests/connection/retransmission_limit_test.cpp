// The retransmission bound on a real rtprtxsend: a burst of retransmission
// requests is answered in full without a bound and within the bit rate with
// one, while the media stream passes untouched.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <thread>

#include "torvex_server/connection/retransmission_limit.hpp"

namespace {

namespace conn = torvex_server::connection;
using namespace std::chrono_literals;

constexpr std::uint32_t kMedia = 0x1234;
constexpr guint kPayload = 1000;

GstBuffer* rtp_packet(guint16 seq) {
    GstBuffer* buf = gst_rtp_buffer_new_allocate(kPayload, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 108);
    gst_rtp_buffer_set_ssrc(&rtp, kMedia);
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_timestamp(&rtp, seq * 3000u);
    gst_rtp_buffer_unmap(&rtp);
    return buf;
}

struct Counts {
    int media = 0;
    int rtx = 0;
};

// Sends 100 packets, then asks for the last 80 again at once, and counts what
// leaves the retransmission sender within `wait`.
Counts run(std::optional<std::uint64_t> rate_bps, std::chrono::milliseconds wait) {
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=108\" "
        "! rtprtxsend name=rtx max-size-packets=200 ! appsink name=sink sync=false emit-signals=false max-buffers=0",
        &err);
    EXPECT_TRUE(pipeline) << (err ? err->message : "");
    if (err) g_error_free(err);
    GstElement* rtx = gst_bin_get_by_name(GST_BIN(pipeline), "rtx");
    GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "108", G_TYPE_UINT, 109u, nullptr);
    g_object_set(rtx, "payload-type-map", map, nullptr);
    gst_structure_free(map);
    if (rate_bps) {
        const std::uint64_t rate = *rate_bps;
        conn::limit_retransmissions(rtx, conn::RetransmissionLimit{
                                             .is_media = [](std::uint32_t ssrc) { return ssrc == kMedia; },
                                             .rate_bps = [rate] { return rate; },
                                         });
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    for (guint16 seq = 0; seq < 100; ++seq) gst_app_src_push_buffer(GST_APP_SRC(src), rtp_packet(seq));

    Counts c;
    auto drain = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_MSECOND);
            if (!s) continue;
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (gst_rtp_buffer_map(gst_sample_get_buffer(s), GST_MAP_READ, &rtp)) {
                (gst_rtp_buffer_get_ssrc(&rtp) == kMedia ? c.media : c.rtx)++;
                gst_rtp_buffer_unmap(&rtp);
            }
            gst_sample_unref(s);
        }
    };
    drain(300ms);
    GstPad* rtx_src = gst_element_get_static_pad(rtx, "src");
    for (guint seq = 20; seq < 100; ++seq) {
        GstStructure* req = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, seq, "ssrc",
                                              G_TYPE_UINT, kMedia, nullptr);
        gst_pad_send_event(rtx_src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, req));
    }
    gst_object_unref(rtx_src);
    drain(wait);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {src, sink, rtx, pipeline}) gst_object_unref(e);
    return c;
}

TEST(RetransmissionLimit, KeepsRetransmissionsWithinTheRate) {
    gst_init(nullptr, nullptr);
    // Unbounded, and a rate far above the burst: every request answered.
    for (std::optional<std::uint64_t> rate : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{100'000'000}}) {
        SCOPED_TRACE(rate ? "100 Mbit/s" : "no bound");
        const Counts c = run(rate, 500ms);
        EXPECT_EQ(c.media, 100);
        EXPECT_EQ(c.rtx, 80);
    }
    // 80 kbit/s: the 80 requests arrive at once; the bucket holds one
    // full-size packet and refills ten of these 1 kB packets a second, so at
    // most a few of the 80 are sent, and the media is not touched.
    const Counts c = run(80'000, 500ms);
    EXPECT_EQ(c.media, 100);
    EXPECT_GE(c.rtx, 1);
    EXPECT_LE(c.rtx, 7);
}

TEST(RetransmissionBudget, RefillsAtTheRateAndHoldsATenthOfASecond) {
    conn::RetransmissionBudget b;
    const auto t0 = conn::RetransmissionBudget::Clock::time_point{} + 1h;
    // 1 Mbit/s: 100 kbit held, i.e. twelve 1000-byte packets, then refused.
    int admitted = 0;
    while (b.admit(t0, 1000, 1'000'000)) ++admitted;
    EXPECT_EQ(admitted, 12);
    // 80 ms later 80 kbit more: ten packets.
    admitted = 0;
    while (b.admit(t0 + 80ms, 1000, 1'000'000)) ++admitted;
    EXPECT_EQ(admitted, 10);
    // A long pause refills to the cap only.
    admitted = 0;
    while (b.admit(t0 + 10s, 1000, 1'000'000)) ++admitted;
    EXPECT_EQ(admitted, 12);
    // At the estimator's 10 kbit/s floor one full-size packet still fits after its refill time.
    conn::RetransmissionBudget low;
    EXPECT_TRUE(low.admit(t0, 1200, 10'000));
    EXPECT_FALSE(low.admit(t0 + 500ms, 1200, 10'000));
    EXPECT_TRUE(low.admit(t0 + 1100ms, 1200, 10'000));
}

}  // namespace
