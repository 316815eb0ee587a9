// The viewer's feedback as the hooks receive it: the transport-wide
// feedback's per-packet results, read from rtpsession's upstream event on
// each track, and every inbound RTCP message of the bundle's RTP session.
#include "torvex_server/connection/peer_connection_internal.hpp"

namespace torvex_server::connection {

// From the other parts of the connection.
using detail::bridge_of;

namespace {

std::optional<std::uint64_t> clock_field(const GstStructure* s, const char* name) {
    guint64 v = GST_CLOCK_TIME_NONE;
    if (!gst_structure_get_uint64(s, name, &v) || v == GST_CLOCK_TIME_NONE) return std::nullopt;
    return v;
}

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
    auto fb = bridge_of(data).feedback();
    if (!fb || !fb->on_rtcp || !buffer) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    fb->on_rtcp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
}

}  // namespace

namespace detail {

// rtpsession's per-packet results of each transport-wide feedback travel
// upstream from webrtcbin as a custom event.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM || !gst_event_has_name(ev, "RTPTWCCPackets")) {
        return GST_PAD_PROBE_OK;
    }
    auto fb = bridge_of(data).feedback();
    if (!fb || !fb->on_twcc) return GST_PAD_PROBE_OK;
    const GValue* packets = gst_structure_get_value(gst_event_get_structure(ev), "packets");
    if (!packets) return GST_PAD_PROBE_OK;
    // rtpsession hands a GLib value array; take GStreamer's own lists too.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValueArray* glib_array =
        G_VALUE_HOLDS(packets, g_value_array_get_type()) ? static_cast<const GValueArray*>(g_value_get_boxed(packets)) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    const bool array = GST_VALUE_HOLDS_ARRAY(packets);
    const bool list = GST_VALUE_HOLDS_LIST(packets);
    if (!glib_array && !array && !list) return GST_PAD_PROBE_OK;
    const guint n = glib_array ? glib_array->n_values
                    : array    ? gst_value_array_get_size(packets)
                               : gst_value_list_get_size(packets);
    std::vector<congestion::TwccPacket> out;
    out.reserve(n);
    for (guint i = 0; i < n; ++i) {
        const GValue* v = glib_array ? &glib_array->values[i]
                          : array    ? gst_value_array_get_value(packets, i)
                                     : gst_value_list_get_value(packets, i);
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* p = gst_value_get_structure(v);
        guint seq = 0;
        guint size = 0;
        gboolean lost = TRUE;
        if (!gst_structure_get_uint(p, "seqnum", &seq)) continue;
        gst_structure_get_uint(p, "size", &size);
        gst_structure_get_boolean(p, "lost", &lost);
        congestion::TwccPacket t;
        t.seqnum = static_cast<std::uint16_t>(seq);
        t.send_ns = clock_field(p, "local-ts");
        if (!lost) t.arrival_ns = clock_field(p, "remote-ts");
        t.size = size;
        out.push_back(t);
    }
    fb->on_twcc(std::move(out));
    return GST_PAD_PROBE_OK;
}

void free_bridge_notify(gpointer data) { delete static_cast<BridgePtr*>(data); }

void tap_rtcp(PeerConnection::Impl& im) {
    {
        std::lock_guard lock(im.mu);
        if (im.rtcp_tapped) return;
    }
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(im.webrtc), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    {
        std::lock_guard lock(im.mu);
        if (!im.rtcp_tapped) {
            im.rtcp_tapped = true;
            connect_bridge(session, "on-receiving-rtcp", on_receiving_rtcp, im.bridge);
        }
    }
    g_object_unref(session);
}

}  // namespace detail

}  // namespace torvex_server::connection
