// The viewer's offer as the host reads it before webrtcbin sees it: whether
// it can carry the host's tracks, the payload type and transport-wide-cc
// id it gives each, and the data channel's message size.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace torvex_server::connection {

using torvex_base::Error;
using torvex_base::Status;
using torvex_base::unexpected;

namespace {

const char* fmtp_of(const GstSDPMedia* m, int pt) {
    const std::string prefix = std::to_string(pt) + " ";
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
        if (a->key && a->value && std::strcmp(a->key, "fmtp") == 0 && std::strncmp(a->value, prefix.c_str(), prefix.size()) == 0) {
            return a->value + prefix.size();
        }
    }
    return nullptr;
}

std::optional<std::string> fmtp_param(const char* fmtp, std::string_view name) {
    if (!fmtp) return std::nullopt;
    std::string_view s(fmtp);
    while (!s.empty()) {
        auto end = s.find(';');
        std::string_view item = s.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string_view encoding_name(VideoCodec codec) {
    return codec == VideoCodec::H264 ? "H264" : codec == VideoCodec::AV1 ? "AV1" : "VP9";
}

// The formats a media section offers, by name, for an error that says what
// the viewer would have taken instead.
std::string offered_formats(const GstSDPMedia* m) {
    std::vector<std::string> names;
    for (guint i = 0; i < gst_sdp_media_attributes_len(m) && names.size() < 16; ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
        if (!a->key || !a->value || std::strcmp(a->key, "rtpmap") != 0) continue;
        int pt = -1;
        char name[32] = {};
        if (std::sscanf(a->value, "%d %31[^/]", &pt, name) != 2) continue;
        std::string n(name);
        for (char& c : n) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        }
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
    if (names.empty()) return "none";
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

namespace detail {

// The offer's payload type for the codec the host sends.
OfferedCodec find_codec(const GstSDPMedia* m, std::string_view encoding, VideoCodec codec, bool main_profile,
                        bool video) {
    OfferedCodec out;
    for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
        if (!a->key || !a->value || std::strcmp(a->key, "rtpmap") != 0) continue;
        int pt = -1;
        char name[64] = {};
        if (std::sscanf(a->value, "%d %63[^/]", &pt, name) != 2 || pt < 0 || pt > 127) continue;
        if (g_ascii_strcasecmp(name, std::string(encoding).c_str()) != 0) continue;
        const char* fmtp = fmtp_of(m, pt);
        if (video && codec == VideoCodec::H264) {
            if (fmtp_param(fmtp, "packetization-mode").value_or("0") != "1") continue;
            auto plid = fmtp_param(fmtp, "profile-level-id").value_or("42e01f");
            if (plid.size() != 6) continue;
            if (g_ascii_strncasecmp(plid.data(), main_profile ? "4d00" : "42e0", 4) != 0) continue;
            out.pt = pt;
            out.profile_level_id = plid;
            return out;
        }
        if (video && codec == VideoCodec::VP9 && fmtp_param(fmtp, "profile-id").value_or("0") != "0") continue;
        if (video && codec == VideoCodec::AV1 && fmtp_param(fmtp, "profile").value_or("0") != "0") continue;
        out.pt = pt;
        return out;
    }
    return out;
}

// Whether the viewer's offer can carry the host's tracks, decided before
// webrtcbin sees it. Given an offer without the host's video codec,
// webrtcbin makes a receive-only transceiver of its own for the offered
// caps and leaves the host's track unassociated; a connection in that state
// crashed the whole process right after its answer was set. The offer is
// refused instead, with an error that names what the host sends.
Status check_offer(const GstSDPMessage* sdp, VideoCodec codec, bool main_profile) {
    // webrtcbin gives every section a transceiver, and every section outside
    // a bundle its own ICE stream and DTLS transport: a viewer's offer
    // (video, audio, data) has a handful, far below this bound.
    if (const guint sections = gst_sdp_message_medias_len(sdp); sections > kMaxOfferedMediaSections) {
        return unexpected(Error("the viewer's offer has " + std::to_string(sections) +
                                " media sections; this host answers at most " +
                                std::to_string(kMaxOfferedMediaSections)));
    }
    const std::string sends = std::string(video_mime(codec)) + " (" +
                              (codec == VideoCodec::H264 ? std::string("packetization-mode=1;profile-level-id=") +
                                                               (main_profile ? "4d00xx" : "42e0xx")
                                                         : video_fmtp(codec, main_profile)) +
                              ") and audio/opus";
    for (const char* kind : {"video", "audio"}) {
        const bool video = std::strcmp(kind, "video") == 0;
        const GstSDPMedia* first = nullptr;
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp) && !first; ++i) {
            const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
            if (g_strcmp0(gst_sdp_media_get_media(m), kind) == 0) first = m;
        }
        // Port 0 turns a section down, unless it rides on the bundle's transport.
        if (!first ||
            (gst_sdp_media_get_port(first) == 0 && !gst_sdp_media_get_attribute_val(first, "bundle-only"))) {
            return unexpected(Error(std::string("the viewer's offer has no ") + kind + " section to answer; this host sends " +
                                    sends));
        }
        const std::string encoding = video ? std::string(encoding_name(codec)) : "opus";
        if (find_codec(first, encoding, codec, main_profile, video).pt < 0) {
            return unexpected(Error(std::string("the viewer's offer has no ") + kind + " codec this host sends: it offers " +
                                    offered_formats(first) + "; this host sends " + sends));
        }
    }
    return {};
}

int find_extmap(const GstSDPMedia* m, const char* uri) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
        if (!a->key || !a->value || std::strcmp(a->key, "extmap") != 0) continue;
        int id = -1;
        char u[256] = {};
        if (std::sscanf(a->value, "%d %255s", &id, u) == 2 && std::strcmp(u, uri) == 0 && id > 0 && id < 15) return id;
    }
    return -1;
}

std::size_t offered_max_message_size(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (std::strcmp(gst_sdp_media_get_media(m), "application") != 0) continue;
        if (const char* v = gst_sdp_media_get_attribute_val(m, "max-message-size")) {
            const unsigned long long n = std::strtoull(v, nullptr, 10);
            // 0 means "no limit" in the attribute; keep a bound of our own all the same.
            if (n == 0 || n > 16u * 1024 * 1024) return 256 * 1024;
            return static_cast<std::size_t>(n);
        }
    }
    return kDefaultMaxMessageSize;
}

}  // namespace detail

}  // namespace torvex_server::connection
