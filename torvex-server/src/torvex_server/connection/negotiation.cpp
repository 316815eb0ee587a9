// The offer and answer: the viewer's offer checked and its formats given to
// the tracks before webrtcbin applies it, the answer made and edited, the
// local description set, and the viewer's candidates added.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <cstring>

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::Status;
using torvex_base::unexpected;
// From the other parts of the connection.
using detail::OfferedCodec;
using detail::Track;
using detail::TrackFormat;
using detail::answer_profile_level_id;
using detail::answer_track_ids;
using detail::apply_format;
using detail::check_offer;
using detail::find_codec;
using detail::find_extmap;
using detail::kTwccUri;
using detail::offered_max_message_size;
using detail::rtp_caps;
using detail::switch_if_idle;
using detail::tap_rtcp;

namespace {

// Waits for a webrtcbin promise: the reply (owned copy, may be null) or its error.
rt::asio::awaitable<Result<GstStructure*>> await_promise(GstElement* webrtc, const char* signal,
                                                         gpointer arg) {
    auto [tx, rx] = rt::oneshot<Result<GstStructure*>>();
    auto* sender = new rt::OneshotSender<Result<GstStructure*>>(std::move(tx));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto* s = static_cast<rt::OneshotSender<Result<GstStructure*>>*>(data);
            Result<GstStructure*> out = static_cast<GstStructure*>(nullptr);
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
                out = unexpected(Error("webrtcbin gave no reply"));
            } else if (const GstStructure* reply = gst_promise_get_reply(p)) {
                GError* err = nullptr;
                if (gst_structure_has_field(reply, "error") &&
                    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err) {
                    out = unexpected(Error(err->message));
                    g_error_free(err);
                } else {
                    out = gst_structure_copy(reply);
                }
            }
            (void)std::move(*s).send(std::move(out));
        },
        sender, [](gpointer data) { delete static_cast<rt::OneshotSender<Result<GstStructure*>>*>(data); });
    if (arg) g_signal_emit_by_name(webrtc, signal, arg, promise);
    else g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
    auto r = co_await rx.recv();
    if (!r) co_return unexpected(Error("webrtcbin dropped its promise"));
    co_return std::move(*r);
}

std::optional<SessionDescription> description_from(GstWebRTCSessionDescription* d) {
    if (!d || !d->sdp) return std::nullopt;
    SessionDescription out;
    switch (d->type) {
        case GST_WEBRTC_SDP_TYPE_OFFER: out.type = SdpType::Offer; break;
        case GST_WEBRTC_SDP_TYPE_PRANSWER: out.type = SdpType::Pranswer; break;
        case GST_WEBRTC_SDP_TYPE_ANSWER: out.type = SdpType::Answer; break;
        case GST_WEBRTC_SDP_TYPE_ROLLBACK: out.type = SdpType::Rollback; break;
    }
    gchar* text = gst_sdp_message_as_text(d->sdp);
    out.sdp = text ? text : "";
    g_free(text);
    return out;
}

Result<GstWebRTCSessionDescription*> description_to(const SessionDescription& d) {
    GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
    switch (d.type) {
        case SdpType::Offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
        case SdpType::Pranswer: type = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
        case SdpType::Answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
        case SdpType::Rollback: type = GST_WEBRTC_SDP_TYPE_ROLLBACK; break;
        case SdpType::Unspecified: return unexpected(Error("session description has no type"));
    }
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()),
                                     static_cast<guint>(d.sdp.size()), sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        return unexpected(Error("session description is not a usable SDP"));
    }
    return gst_webrtc_session_description_new(type, sdp);
}

}  // namespace

rt::asio::awaitable<Status> PeerConnection::set_remote_description(SessionDescription description) {
    using namespace std::chrono_literals;
    auto impl = impl_;
    auto d = description_to(description);
    if (!d) co_return unexpected(d.error());
    GstWebRTCSessionDescription* desc = *d;
    // Formats for running tracks, switched below outside the lock.
    std::vector<std::shared_ptr<TrackFormat>> switches;
    if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER) {
        if (auto usable = check_offer(desc->sdp, impl->codec, impl->main_profile); !usable) {
            gst_webrtc_session_description_free(desc);
            co_return unexpected(usable.error());
        }
        std::lock_guard lock(impl->mu);
        impl->bridge->max_message_size.store(offered_max_message_size(desc->sdp));
        bool video_seen = false;
        bool audio_seen = false;
        for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
            const GstSDPMedia* m = gst_sdp_message_get_media(desc->sdp, i);
            const char* media = gst_sdp_media_get_media(m);
            const bool video = std::strcmp(media, "video") == 0;
            if (!video && std::strcmp(media, "audio") != 0) continue;
            if ((video && video_seen) || (!video && audio_seen)) continue;
            (video ? video_seen : audio_seen) = true;
            Track& t = video ? impl->video : impl->audio;
            if (!t.appsrc) continue;
            const std::string encoding =
                video ? (impl->codec == VideoCodec::H264 ? "H264" : impl->codec == VideoCodec::AV1 ? "AV1" : "VP9")
                      : "opus";
            OfferedCodec offered = find_codec(m, encoding, impl->codec, impl->main_profile, video);
            if (offered.pt < 0) {
                t.negotiated_pt.reset();
                continue;
            }
            const int twcc = find_extmap(m, kTwccUri);
            const bool same = t.started && t.negotiated_pt == offered.pt && t.twcc_id == twcc;
            t.negotiated_pt = static_cast<std::uint8_t>(offered.pt);
            t.profile_level_id = offered.profile_level_id;
            if (same) continue;  // a renegotiation that keeps the format changes nothing
            const MediaKind kind = video ? MediaKind::Video : MediaKind::Audio;
            auto f = std::make_shared<TrackFormat>();
            f->payloader = t.payloader;
            f->capsfilter = t.capsfilter;
            f->transceiver = t.transceiver;
            f->pt = offered.pt;
            f->old_twcc = t.twcc_id;
            f->twcc = twcc;
            f->caps = rtp_caps(kind, impl->codec, offered.pt, t.ssrc, twcc);
            t.twcc_id = twcc;
            if (!t.started) {
                // Nothing of the branch has run: set it up, then start it.
                apply_format(*f);
                for (GstElement* e : {t.capsfilter, t.payloader, t.appsrc}) {
                    gst_element_set_locked_state(e, FALSE);
                    gst_element_sync_state_with_parent(e);
                }
                t.started = true;
            } else {
                switches.push_back(std::move(f));
            }
        }
    }
    for (auto& f : switches) {
        // Data stuck downstream for this long means a dead stream; give up
        // rather than hang the signalling.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        bool switched = switch_if_idle(*f);
        while (!switched && std::chrono::steady_clock::now() < deadline) {
            co_await rt::sleep(1ms);
            switched = switch_if_idle(*f);
        }
        if (!switched) {
            gst_webrtc_session_description_free(desc);
            co_return unexpected(Error("a track could not change to the offered format: its stream is stuck"));
        }
    }
    auto r = co_await await_promise(impl->webrtc, "set-remote-description", desc);
    gst_webrtc_session_description_free(desc);
    if (!r) co_return unexpected(r.error());
    if (*r) gst_structure_free(*r);
    tap_rtcp(*impl);
    co_return Status{};
}

rt::asio::awaitable<Result<SessionDescription>> PeerConnection::create_answer() {
    auto impl = impl_;
    auto r = co_await await_promise(impl->webrtc, "create-answer", nullptr);
    if (!r) co_return unexpected(r.error());
    GstStructure* reply = *r;
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (reply) gst_structure_free(reply);
    if (answer && answer->sdp) {
        std::lock_guard lock(impl->mu);
        if (impl->video.negotiated_pt) {
            answer_profile_level_id(answer->sdp, *impl->video.negotiated_pt, impl->video.profile_level_id);
        }
        answer_track_ids(answer->sdp);
    }
    auto out = description_from(answer);
    if (answer) gst_webrtc_session_description_free(answer);
    if (!out) co_return unexpected(Error("webrtcbin created no answer"));
    co_return std::move(*out);
}

rt::asio::awaitable<Status> PeerConnection::set_local_description(SessionDescription description) {
    auto impl = impl_;
    auto d = description_to(description);
    if (!d) co_return unexpected(d.error());
    auto r = co_await await_promise(impl->webrtc, "set-local-description", *d);
    gst_webrtc_session_description_free(*d);
    if (!r) co_return unexpected(r.error());
    if (*r) gst_structure_free(*r);
    tap_rtcp(*impl);
    co_return Status{};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(impl_->webrtc, "local-description", &d, nullptr);
    auto out = description_from(d);
    if (d) gst_webrtc_session_description_free(d);
    return out;
}

bool PeerConnection::has_remote_description() const {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(impl_->webrtc, "remote-description", &d, nullptr);
    const bool present = d != nullptr;
    if (d) gst_webrtc_session_description_free(d);
    return present;
}

Status PeerConnection::add_ice_candidate(const CandidateInit& candidate) {
    for (char c : candidate.candidate) {
        if (static_cast<unsigned char>(c) < 0x20) return unexpected(Error("candidate holds a control character"));
    }
    if (candidate.candidate.empty()) return {};  // end of the viewer's candidates
    std::optional<guint> mline;
    if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
    if (!mline && candidate.sdp_mid) {
        GstWebRTCSessionDescription* d = nullptr;
        g_object_get(impl_->webrtc, "remote-description", &d, nullptr);
        if (d) {
            for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
                const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(d->sdp, i), "mid");
                if (mid && *candidate.sdp_mid == mid) {
                    mline = i;
                    break;
                }
            }
            gst_webrtc_session_description_free(d);
        }
    }
    if (!mline) return unexpected(Error("candidate names no media line of the session"));
    std::string text = candidate.candidate;
    if (text.rfind("candidate:", 0) != 0 && text.rfind("a=candidate:", 0) != 0) {
        return unexpected(Error("not an ICE candidate attribute"));
    }
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", *mline, text.c_str());
    return {};
}

}  // namespace torvex_server::connection
