// The elements webrtcbin adds as it builds the connection, set up as they
// come: the retransmission sender, the RTP session and the ICE transport's
// sources.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <cstring>

#include "torvex_server/connection/retransmission_limit.hpp"

namespace torvex_server::connection {

namespace log = torvex_base::log;

namespace {

constexpr guint kRetransmissionPackets = 1024;
constexpr guint64 kReportInterval = GST_SECOND;

}  // namespace

namespace detail {

namespace {

// webrtcbin's retransmission sender answers every NACK; bound it by the rate
// the feedback hooks give.
void bound_retransmissions(GstElement* element, BridgePtr bridge) {
    log::debug(kLogTarget, "retransmissions bounded by the bandwidth estimate");
    limit_retransmissions(element, RetransmissionLimit{
                                       .is_media =
                                           [bridge](std::uint32_t ssrc) {
                                               return ssrc == bridge->video_ssrc.load() ||
                                                      ssrc == bridge->audio_ssrc.load();
                                           },
                                       .rate_bps =
                                           [bridge]() -> std::uint64_t {
                                               auto fb = bridge->feedback();
                                               if (!fb || !fb->send_rate) return UINT64_MAX;
                                               return fb->send_rate();
                                           },
                                       .on_retransmitted =
                                           [bridge](std::size_t bytes) {
                                               if (auto p = bridge->pacer()) p->charge(bytes);
                                           },
                                   });
}

}  // namespace

// Elements webrtcbin adds as it builds the connection: its retransmission
// sender is bounded (above), and every packet the ICE transport hands up
// (STUN stays inside libnice) marks
// the viewer as alive. Each transport's source is probed as webrtcbin adds
// it, before anything can flow through it: probed later, packets that came
// before would go unseen, and a viewer that fell silent in between would
// never be reported.
void on_element_added(GstBin*, GstBin*, GstElement* e, gpointer data) {
    GstElementFactory* f = gst_element_get_factory(e);
    if (!f) return;
    if (std::strcmp(GST_OBJECT_NAME(f), "rtprtxsend") == 0) {
        // What a NACK can still reach: the last 1024 packets, however old.
        g_object_set(e, "max-size-packets", kRetransmissionPackets, "max-size-time", 0u, nullptr);
        bound_retransmissions(e, *static_cast<BridgePtr*>(data));
        return;
    }
    if (std::strcmp(GST_OBJECT_NAME(f), "rtpsession") == 0) {
        // Sender reports once a second (the default is every 5 s).
        g_object_set(e, "rtcp-min-interval", kReportInterval, nullptr);
        return;
    }
    if (std::strcmp(GST_OBJECT_NAME(f), "nicesrc") != 0) return;
    if (GstPad* src = gst_element_get_static_pad(e, "src")) {
        gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_inbound,
                          new BridgePtr(*static_cast<BridgePtr*>(data)), free_probe_bridge);
        gst_object_unref(src);
    }
}

}  // namespace detail

}  // namespace torvex_server::connection
