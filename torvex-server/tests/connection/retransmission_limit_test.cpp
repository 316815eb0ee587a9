// The send budget on a real rtprtxsend: a viewer's repeated retransmission
// requests are answered in full without a bound and, with one, only with
// what the media leaves of the rate, while the media passes untouched.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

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

// What reached the sink: each packet's size in bits and arrival time.
struct Seen {
    std::mutex mu;
    std::vector<std::tuple<std::chrono::steady_clock::time_point, double, bool>> packets;  // (at, bits, media)
};

GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& seen = *static_cast<Seen*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
        const bool media = gst_rtp_buffer_get_ssrc(&rtp) == kMedia;
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(seen.mu);
        seen.packets.emplace_back(std::chrono::steady_clock::now(), gst_buffer_get_size(buf) * 8.0, media);
    }
    return GST_PAD_PROBE_OK;
}

struct Counts {
    int media = 0;
    int rtx = 0;
    double media_bits = 0;
    double rtx_bits = 0;
    double seconds = 0;  // from the first packet to the last
};

// Sends `media_per_tick` packets every 10 ms for `ticks` ticks, and after
// each tick asks again for the newest `requests_per_tick` packets of the ticks before (a
// viewer behind a congested link asking for the same packets over and over),
// through a real rtprtxsend, and counts what leaves it.
Counts run(std::optional<std::uint64_t> rate_bps, int ticks, int media_per_tick, int requests_per_tick) {
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=108\" "
        "! rtprtxsend name=rtx max-size-packets=1000 ! fakesink name=sink sync=false",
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
    Seen seen;
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, record, &seen, nullptr);
    gst_object_unref(sink_pad);
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    GstPad* rtx_src = gst_element_get_static_pad(rtx, "src");
    guint16 seq = 0;
    auto next = std::chrono::steady_clock::now();
    for (int t = 0; t < ticks; ++t) {
        for (int i = 0; i < media_per_tick; ++i) gst_app_src_push_buffer(GST_APP_SRC(src), rtp_packet(seq++));
        // The newest packets sent before this tick (10 ms and more ago: in
        // rtprtxsend's history by now).
        for (int k = 2; k <= requests_per_tick + 1 && k <= seq; ++k) {
            GstStructure* req = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint(seq - k),
                                                  "ssrc", G_TYPE_UINT, kMedia, nullptr);
            gst_pad_send_event(rtx_src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, req));
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    gst_object_unref(rtx_src);
    std::this_thread::sleep_for(300ms);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {src, sink, rtx, pipeline}) gst_object_unref(e);

    Counts c;
    std::lock_guard lock(seen.mu);
    for (const auto& [at, bits, media] : seen.packets) {
        (media ? c.media : c.rtx)++;
        (media ? c.media_bits : c.rtx_bits) += bits;
    }
    if (!seen.packets.empty()) {
        c.seconds = std::chrono::duration<double>(std::get<0>(seen.packets.back()) - std::get<0>(seen.packets.front())).count();
    }
    return c;
}

constexpr double kPacketBits = (kPayload + 12) * 8.0;

// Media (about 810 kbit/s here) always passes; retransmissions get what it
// leaves of the rate, never more than half the rate, and media plus
// retransmissions stay within the rate (plus the tenth of a second the budget
// holds at the start).
TEST(RetransmissionLimit, MediaAndRetransmissionsStayWithinTheRate) {
    gst_init(nullptr, nullptr);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> rate;
        int requests_per_tick;
        int min_rtx;
    };
    for (const Case& c : {Case{"no bound: every request answered", std::nullopt, 3, 0},
                          Case{"1 Mbit/s: what media leaves", 1'000'000, 3, 15},
                          Case{"just above the media's rate: next to nothing", 830'000, 3, 0},
                          Case{"below the media's rate: only what the budget held at the start", 600'000, 3, 0},
                          Case{"4 Mbit/s: half the rate at most", 4'000'000, 8, 100}}) {
        SCOPED_TRACE(c.what);
        const Counts got = run(c.rate, 100, 1, c.requests_per_tick);
        EXPECT_EQ(got.media, 100);
        EXPECT_GE(got.rtx, c.min_rtx);
        if (!c.rate) {
            const int r = c.requests_per_tick;
            // The first ticks ask for fewer; on a loaded machine appsrc's
            // thread can be late with a packet, so a request or two finds
            // it not yet in the history.
            const int asked = 100 * r - r * (r + 1) / 2;
            EXPECT_LE(got.rtx, asked);
            EXPECT_GE(got.rtx, asked * 95 / 100);
            continue;
        }
        const double rate = static_cast<double>(*c.rate);
        const double depth = 0.1 * rate;
        EXPECT_LE(got.rtx_bits, 0.5 * (rate * got.seconds + depth) + kPacketBits);
        if (got.media_bits <= rate * got.seconds) {
            // Media within the rate: both together are too.
            // (Slack of a few packets: media is never held, so a late and
            // then bunched tick of this thread can leave the budget that
            // much in debt at the end.)
            EXPECT_LE(got.media_bits + got.rtx_bits, rate * got.seconds + depth + 5 * kPacketBits)
                << got.rtx << " retransmissions in " << got.seconds << " s";
        } else {
            // Media alone over it: retransmissions had what the budget held
            // at the start, and nothing after.
            EXPECT_LE(got.rtx_bits, depth + kPacketBits) << got.rtx << " retransmissions";
        }
    }
}

TEST(SendBudget, RetransmissionsTakeWhatMediaLeavesUpToHalfTheRate) {
    using namespace std::chrono;
    const auto t0 = conn::SendBudget::Clock::time_point{} + 1h;
    auto admitted = [](conn::SendBudget& b, conn::SendBudget::Clock::time_point at) {
        int n = 0;
        while (b.admit_retransmission(at, 1000, 1'000'000)) ++n;
        return n;
    };
    // 1 Mbit/s: the shared budget holds 100 kbit, the retransmissions' own 50 kbit: six 1000-byte packets.
    conn::SendBudget idle;
    EXPECT_EQ(admitted(idle, t0), 6);
    // 80 ms later their own share has refilled 40 kbit: five.
    EXPECT_EQ(admitted(idle, t0 + 80ms), 5);
    // Media at the full rate, once what the budget held is spent, leaves nothing.
    conn::SendBudget busy;
    for (int i = 0; i < 13; ++i) busy.charge_media(t0, 1000, 1'000'000);
    for (int i = 1; i <= 10; ++i) {
        busy.charge_media(t0 + i * 8ms, 1000, 1'000'000);
        EXPECT_FALSE(busy.admit_retransmission(t0 + i * 8ms, 1000, 1'000'000)) << i;
    }
    // A keyframe's burst (1 s of the rate) is paid off before retransmissions resume.
    conn::SendBudget burst;
    for (int i = 0; i < 125; ++i) burst.charge_media(t0, 1000, 1'000'000);
    EXPECT_EQ(admitted(burst, t0 + 900ms), 0);
    EXPECT_GE(admitted(burst, t0 + 1200ms), 1);
    // Debt stops at one second of the rate: a larger burst is not owed for longer.
    conn::SendBudget huge;
    for (int i = 0; i < 1000; ++i) huge.charge_media(t0, 1000, 1'000'000);
    EXPECT_GE(admitted(huge, t0 + 1200ms), 1);
    // At the estimator's 10 kbit/s floor one full-size packet still fits after its refill time.
    conn::SendBudget low;
    EXPECT_TRUE(low.admit_retransmission(t0, 1200, 10'000));
    EXPECT_FALSE(low.admit_retransmission(t0 + 500ms, 1200, 10'000));
    EXPECT_TRUE(low.admit_retransmission(t0 + 2100ms, 1200, 10'000));
}

}  // namespace
