// The tracks' RTP formats: the codecs' names and fmtp lines, the caps of a
// track's filter and transceiver, and the switch of a running track to the
// format a new offer gives it.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <gst/rtp/rtp.h>

namespace torvex_server::connection {

// From the other parts of the connection.
using detail::TrackFormat;
using detail::kTwccUri;

namespace {

// The caps the payloader will settle on at its next buffer, sent ahead so
// that webrtcbin, which checks the caps it last received against the
// answer's codec, sees the new ones before the answer is made. Nothing when
// no caps have flowed yet (webrtcbin then asks upstream, which already
// answers with the new format).
void announce_format(const TrackFormat& f) {
    GstPad* sink = gst_element_get_static_pad(f.capsfilter, "sink");
    GstCaps* current = gst_pad_get_current_caps(sink);
    if (current) {
        GstCaps* next = gst_caps_make_writable(current);
        GstStructure* s = gst_caps_get_structure(next, 0);
        std::vector<std::string> stale;
        for (int i = 0; i < gst_structure_n_fields(s); ++i) {
            const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
            if (g_str_has_prefix(name, "extmap-")) stale.emplace_back(name);
        }
        for (const auto& name : stale) gst_structure_remove_field(s, name.c_str());
        gst_structure_set(s, "payload", G_TYPE_INT, f.pt, nullptr);
        if (f.twcc > 0) {
            const std::string field = "extmap-" + std::to_string(f.twcc);
            gst_structure_set(s, field.c_str(), G_TYPE_STRING, kTwccUri, nullptr);
        }
        gst_pad_send_event(sink, gst_event_new_caps(next));
        gst_caps_unref(next);
    }
    gst_object_unref(sink);
}

}  // namespace

namespace detail {

std::uint8_t default_video_pt(VideoCodec c) {
    switch (c) {
        case VideoCodec::H264: return 102;
        case VideoCodec::AV1: return 45;
        case VideoCodec::VP9: break;
    }
    return 98;
}

// The RTP caps of a track, for its filter and for what webrtcbin accepts and
// answers with. They carry the SSRC: webrtcbin writes the answer's a=ssrc
// and RTX group from them, and before the payloader has settled its own caps
// (rtph264pay waits for the first SPS) it would otherwise announce SSRC 0 and
// the viewer would bind the track to no stream. They never carry the H.264
// profile-level-id (see answer_profile_level_id).
GstCaps* rtp_caps(MediaKind kind, VideoCodec codec, int pt, std::uint32_t ssrc, int twcc_id) {
    GstCaps* caps = nullptr;
    if (kind == MediaKind::Audio) {
        caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                   G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, pt,
                                   "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                                   "useinbandfec", G_TYPE_STRING, "1", "stereo", G_TYPE_STRING, "1", nullptr);
    } else {
        const char* name = codec == VideoCodec::H264 ? "H264" : codec == VideoCodec::AV1 ? "AV1" : "VP9";
        caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                   G_TYPE_STRING, name, "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, pt,
                                   nullptr);
        if (codec == VideoCodec::H264) gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", nullptr);
    }
    if (ssrc != 0) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, static_cast<guint>(ssrc), nullptr);
    if (twcc_id > 0) {
        const std::string field = "extmap-" + std::to_string(twcc_id);
        gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kTwccUri, nullptr);
    }
    return caps;
}

// Everything the payloader's output depends on, in one go: its payload type,
// its one header extension, the filter and what webrtcbin accepts and
// answers with. rtpbasepayload keeps its own pt when downstream allows it,
// takes the ssrc from the filter and writes an extmap field for each of its
// extensions, so the filter and the payloader agree by construction.
void apply_format(const TrackFormat& f) {
    g_object_set(f.payloader, "pt", static_cast<guint>(f.pt), nullptr);
    if (f.twcc != f.old_twcc) {
        // A second extension under the old id would go on being written.
        g_signal_emit_by_name(f.payloader, "clear-extensions");
        if (f.twcc > 0) {
            if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri)) {
                gst_rtp_header_extension_set_id(ext, static_cast<guint>(f.twcc));
                g_signal_emit_by_name(f.payloader, "add-extension", ext);
                gst_object_unref(ext);
            }
        }
    }
    if (f.transceiver) g_object_set(f.transceiver, "codec-preferences", f.caps, nullptr);
    g_object_set(f.capsfilter, "caps", f.caps, nullptr);
}

// A running track changes format only while no buffer is inside its
// payloader: a packet made under the old format never meets a filter or a
// webrtcbin that already expects the new one. The payloader's sink stream
// lock is held for as long as a buffer (and everything it pushes downstream)
// is in flight, so holding it ourselves keeps the next buffer waiting at the
// door while the format changes. An idle probe on that pad is no such
// guarantee: the switch re-enters it through the filter's reconfigure, and
// under load the pad was left blocked for good with the stream stopped.
bool switch_if_idle(const TrackFormat& f) {
    GstPad* sink = gst_element_get_static_pad(f.payloader, "sink");
    const bool idle = GST_PAD_STREAM_TRYLOCK(sink);
    if (idle) {
        apply_format(f);
        announce_format(f);
        GST_PAD_STREAM_UNLOCK(sink);
    }
    gst_object_unref(sink);
    return idle;
}

}  // namespace detail

std::string_view video_mime(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264: return "video/H264";
        case VideoCodec::AV1: return "video/AV1";
        case VideoCodec::VP9: break;
    }
    return "video/VP9";
}

std::string video_fmtp(VideoCodec codec, bool main_profile) {
    switch (codec) {
        case VideoCodec::H264:
            return std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") +
                   (main_profile ? "4d0033" : "42e033");
        case VideoCodec::AV1: return "level-idx=13;profile=0;tier=0";
        case VideoCodec::VP9: break;
    }
    return "profile-id=0";
}

}  // namespace torvex_server::connection
