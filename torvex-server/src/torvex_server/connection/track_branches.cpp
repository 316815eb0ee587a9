// The tracks' branches (appsrc, payloader, caps filter) linked to webrtcbin,
// with the video pacer on the video branch, and the encoded units written
// to them.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <gst/app/gstappsrc.h>

#include "torvex_server/connection/av1_payloader.hpp"

namespace torvex_server::connection {

using torvex_base::Error;
using torvex_base::Result;
using torvex_base::Status;
using torvex_base::unexpected;
// From the other parts of the connection.
using detail::Bridge;
using detail::Track;
using detail::default_video_pt;
using detail::free_bridge_notify;
using detail::make;
using detail::on_upstream_event;
using detail::rtp_caps;

namespace {

constexpr guint kMtu = 1200;
// RTP header, transport-wide sequence number extension and SRTP tag.
constexpr std::size_t kRtpOverhead = 12 + 8 + 10;

void release_bytes(gpointer data) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data); }

Status push(GstElement* appsrc, const std::shared_ptr<const std::vector<std::uint8_t>>& data,
            std::optional<std::uint64_t> duration, bool delta, std::optional<std::uint64_t> captured_at = {}) {
    if (!appsrc) return unexpected(Error("track is not bound"));
    if (!data || data->empty()) return unexpected(Error("empty media sample"));
    auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(data);
    GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                 const_cast<std::uint8_t*>(data->data()), data->size(), 0,
                                                 data->size(), keep, release_bytes);
    if (duration && *duration > 0) GST_BUFFER_DURATION(buf) = *duration;
    // Stamped with its capture time, so that the RTP timestamps (and the
    // sender reports that map them to wall-clock time) say when the picture
    // or sound was taken, and audio and video line up as they were captured;
    // without one, appsrc stamps it on arrival.
    if (captured_at) {
        if (auto at = desktop_capture::running_time(appsrc, *captured_at)) GST_BUFFER_PTS(buf) = *at;
    }
    if (delta) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
    if (ret != GST_FLOW_OK) return unexpected(Error(std::string("media sample refused: ") + gst_flow_get_name(ret)));
    return {};
}

}  // namespace

Status PeerConnection::bind_track(MediaKind kind, std::uint32_t ssrc) {
    Impl& im = *impl_;
    Track& t = kind == MediaKind::Video ? im.video : im.audio;
    std::lock_guard lock(im.mu);
    if (t.appsrc) return unexpected(Error("track already bound"));
    (kind == MediaKind::Video ? im.bridge->video_ssrc : im.bridge->audio_ssrc).store(ssrc);
    GstCaps* src_caps = nullptr;
    const char* pay_factory = nullptr;
    if (kind == MediaKind::Audio) {
        src_caps = gst_caps_from_string("audio/x-opus,rate=48000,channels=2,channel-mapping-family=0");
        pay_factory = "rtpopuspay";
        t.default_pt = 111;
    } else {
        switch (im.codec) {
            case VideoCodec::H264:
                src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
                pay_factory = "rtph264pay";
                break;
            case VideoCodec::AV1:
                register_av1_payloader();
                src_caps = gst_caps_from_string("video/x-av1,stream-format=obu-stream,alignment=tu");
                pay_factory = "torvexav1pay";
                break;
            case VideoCodec::VP9:
                src_caps = gst_caps_from_string("video/x-vp9");
                pay_factory = "rtpvp9pay";
                break;
        }
        t.default_pt = default_video_pt(im.codec);
    }
    auto appsrc = make("appsrc");
    auto pay = make(pay_factory);
    auto cf = make("capsfilter");
    if (!appsrc || !pay || !cf) {
        gst_caps_unref(src_caps);
        for (auto* r : {&appsrc, &pay, &cf}) {
            if (*r) gst_object_unref(**r);
        }
        if (!appsrc) return unexpected(appsrc.error());
        if (!pay) return unexpected(pay.error());
        return unexpected(cf.error());
    }
    g_object_set(*appsrc, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", static_cast<guint64>(0), nullptr);
    gst_caps_unref(src_caps);
    g_object_set(*pay, "pt", static_cast<guint>(t.default_pt), "ssrc", static_cast<guint>(ssrc), "mtu", kMtu,
                 nullptr);
    if (kind == MediaKind::Video && im.codec == VideoCodec::H264) {
        g_object_set(*pay, "config-interval", -1, nullptr);
        gst_util_set_object_arg(G_OBJECT(*pay), "aggregate-mode", "zero-latency");
    }
    t.appsrc = *appsrc;
    t.payloader = *pay;
    t.capsfilter = *cf;
    t.ssrc = ssrc;
    GstCaps* caps = rtp_caps(kind, im.codec, t.default_pt, ssrc, -1);
    g_object_set(t.capsfilter, "caps", caps, nullptr);
    gst_bin_add_many(GST_BIN(im.pipeline), t.appsrc, t.payloader, t.capsfilter, nullptr);
    if (!gst_element_link_many(t.appsrc, t.payloader, t.capsfilter, nullptr)) {
        gst_caps_unref(caps);
        return unexpected(Error("could not link the track's elements"));
    }
    GstPad* sink = gst_element_request_pad_simple(im.webrtc, "sink_%u");
    GstPad* src = gst_element_get_static_pad(t.capsfilter, "src");
    const bool linked = sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (sink) g_object_get(sink, "transceiver", &t.transceiver, nullptr);

    if (src && linked) {
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, new detail::BridgePtr(im.bridge),
                          free_bridge_notify);
        if (kind == MediaKind::Video) {
            t.pacer = PacedSender::attach(src, [bridge = std::weak_ptr<Bridge>(im.bridge)] {
                auto b = bridge.lock();
                return b ? b->feedback() : nullptr;
            });
            std::lock_guard bridge_lock(im.bridge->mu);
            im.bridge->video_pacer = t.pacer;
        }
    }
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    if (!linked || !t.transceiver) {
        gst_caps_unref(caps);
        return unexpected(Error("webrtcbin refused the track"));
    }
    g_object_set(t.transceiver, "codec-preferences", caps, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (kind == MediaKind::Video) g_object_set(t.transceiver, "do-nack", TRUE, nullptr);
    gst_caps_unref(caps);
    // The branch starts once the offer has given it its format: caps sent
    // before (appsrc sends them as it starts) would carry the host's default
    // payload type, and webrtcbin refuses to answer a media whose received
    // caps disagree with the codec it is to answer with.
    for (GstElement* e : {t.appsrc, t.payloader, t.capsfilter}) gst_element_set_locked_state(e, TRUE);
    return {};
}

Result<std::uint8_t> PeerConnection::negotiated_payload_type(MediaKind kind) const {
    std::lock_guard lock(impl_->mu);
    const Track& t = kind == MediaKind::Video ? impl_->video : impl_->audio;
    if (!t.negotiated_pt) return unexpected(Error("sender has no negotiated codec"));
    return *t.negotiated_pt;
}

Status PeerConnection::write_video(const desktop_capture::EncodedVideoFrame& frame) {
    GstElement* src = nullptr;
    std::shared_ptr<PacedSender> pacer;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return unexpected(Error("peer connection is closed"));
        src = impl_->video.appsrc;
        pacer = impl_->video.pacer;
    }
    // A frame the send queue has no room for is left out (the pacer asks
    // for a keyframe to go on from, within the connection's limit).
    if (pacer && src && frame.data && !pacer->admit_frame(frame.data->size(), frame.keyframe)) return {};
    return push(src, frame.data, frame.duration, !frame.keyframe, frame.captured_at);
}

double PeerConnection::video_backlog() const {
    std::shared_ptr<PacedSender> pacer;
    {
        std::lock_guard lock(impl_->mu);
        pacer = impl_->video.pacer;
    }
    return pacer ? pacer->backlog() : 0.0;
}

std::optional<bool> PeerConnection::request_keyframe() const {
    auto fb = impl_->bridge ? impl_->bridge->feedback() : nullptr;
    if (!fb || !fb->request_keyframe) return std::nullopt;
    return fb->request_keyframe();
}

bool PeerConnection::video_room() const {
    std::shared_ptr<PacedSender> pacer;
    {
        std::lock_guard lock(impl_->mu);
        pacer = impl_->video.pacer;
    }
    return !pacer || pacer->has_room();
}

Status PeerConnection::write_audio(const EncodedAudioPacket& packet) {
    GstElement* src = nullptr;
    std::shared_ptr<PacedSender> pacer;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return unexpected(Error("peer connection is closed"));
        src = impl_->audio.appsrc;
        pacer = impl_->video.pacer;
    }
    // Audio leaves at once; what it takes, video leaves later.
    if (pacer && src && packet.data) pacer->charge(packet.data->size() + kRtpOverhead);
    return push(src, packet.data, packet.duration, false, packet.captured_at);
}

}  // namespace torvex_server::connection
