// What the host writes into webrtcbin's answer: the H.264 profile-level-id
// the viewer offered and the tracks' stream and track ids.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <cstring>

namespace torvex_server::connection {

namespace {

// The tracks' identifiers, as the viewer sees them (track id, stream id).
constexpr const char* kVideoTrackId = "torvex-desktop-video";
constexpr const char* kVideoStreamId = "video";
constexpr const char* kAudioTrackId = "torvex-desktop-audio";
constexpr const char* kAudioStreamId = "audio";

}  // namespace

namespace detail {

// The H.264 answer must carry the profile-level-id the viewer offered, or
// the viewer assumes 42000a (baseline, level 1). It is written into the
// answer's fmtp rather than into webrtcbin's caps: rtph264pay turns a
// downstream profile-level-id into a profile and level that its input caps
// must name, and the encoder's caps name neither, so caps that reached the
// payloader after the offer (the first ones, or any sent again) were refused
// and the video stopped as not-negotiated.
void answer_profile_level_id(GstSDPMessage* sdp, int pt, const std::string& plid) {
    if (plid.empty()) return;
    const std::string prefix = std::to_string(pt) + " ";
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        if (std::strcmp(gst_sdp_media_get_media(m), "video") != 0) continue;
        for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
            if (!a->key || !a->value || std::strcmp(a->key, "fmtp") != 0 ||
                std::strncmp(a->value, prefix.c_str(), prefix.size()) != 0) {
                continue;
            }
            std::string params;
            std::string_view rest(a->value + prefix.size());
            while (!rest.empty()) {
                const auto end = rest.find(';');
                std::string_view item = rest.substr(0, end);
                while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                if (!item.empty() && item.substr(0, item.find('=')) != "profile-level-id") {
                    params += std::string(item) + ";";
                }
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
            params += "profile-level-id=" + plid;
            GstSDPAttribute attr;
            gst_sdp_attribute_set(&attr, "fmtp", (prefix + params).c_str());
            gst_sdp_media_replace_attribute(m, j, &attr);
            return;
        }
        const std::string line = prefix + "packetization-mode=1;profile-level-id=" + plid;
        gst_sdp_media_add_attribute(m, "fmtp", line.c_str());
        return;
    }
}

// The answer names each track by its stream and track id (its msid), on
// the media and on each of its SSRCs; webrtcbin would name the stream after
// its CNAME and the track after its transceiver.
void answer_track_ids(GstSDPMessage* sdp) {
    for (const char* kind : {"video", "audio"}) {
        const bool video = std::strcmp(kind, "video") == 0;
        const std::string msid = std::string(video ? kVideoStreamId : kAudioStreamId) + " " +
                                 (video ? kVideoTrackId : kAudioTrackId);
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
            if (std::strcmp(gst_sdp_media_get_media(m), kind) != 0) continue;
            bool has_msid = false;
            for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
                const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
                if (!a->key || !a->value) continue;
                std::string value;
                if (std::strcmp(a->key, "msid") == 0) {
                    has_msid = true;
                    value = msid;
                } else if (std::strcmp(a->key, "ssrc") == 0) {
                    std::string_view v(a->value);
                    const auto space = v.find(' ');
                    if (space == std::string_view::npos || v.substr(space + 1).rfind("msid:", 0) != 0) continue;
                    value = std::string(v.substr(0, space)) + " msid:" + msid;
                } else {
                    continue;
                }
                GstSDPAttribute attr;
                gst_sdp_attribute_set(&attr, a->key, value.c_str());
                gst_sdp_media_replace_attribute(m, j, &attr);
            }
            if (!has_msid) gst_sdp_media_add_attribute(m, "msid", msid.c_str());
            break;
        }
    }
}

}  // namespace detail

}  // namespace torvex_server::connection
