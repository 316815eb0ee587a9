#include "torvex_server/connection/peer_connection.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cstring>

#include "torvex_base/log.hpp"
#include "torvex_server/connection/av1_payloader.hpp"
#include "torvex_server/connection/paced_sender.hpp"
#include "torvex_server/connection/retransmission_limit.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::Status;
using torvex_base::unexpected;

namespace {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::size_t kDefaultMaxMessageSize = 65536;
constexpr guint kMtu = 1200;
// Channels the viewer may hold open at once: each may queue up to
// kMaxQueuedEventBytes of messages the host has not read yet.
constexpr std::size_t kMaxViewerChannels = 16;
constexpr guint kRetransmissionPackets = 1024;
// The tracks' identifiers, as the viewer sees them (track id, stream id).
constexpr const char* kVideoTrackId = "torvex-desktop-video";
constexpr const char* kVideoStreamId = "video";
constexpr const char* kAudioTrackId = "torvex-desktop-audio";
constexpr const char* kAudioStreamId = "audio";
constexpr guint64 kReportInterval = GST_SECOND;
// RTP header, transport-wide sequence number extension and SRTP tag.
constexpr std::size_t kRtpOverhead = 12 + 8 + 10;

std::atomic<std::size_t> g_live_pipelines{0};

struct Track {
    GstElement* appsrc = nullptr;
    GstElement* payloader = nullptr;
    GstElement* capsfilter = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    std::uint8_t default_pt = 0;
    std::optional<std::uint8_t> negotiated_pt;
    std::uint32_t ssrc = 0;
    int twcc_id = -1;      // the transport-wide-cc id the payloader writes (-1: none)
    std::string profile_level_id;  // H.264: the one offered, for the answer
    bool started = false;  // the branch runs; before, nothing of it has reached webrtcbin
    std::shared_ptr<PacedSender> pacer;  // video: what leaves the branch
};

std::uint8_t default_video_pt(VideoCodec c) {
    switch (c) {
        case VideoCodec::H264: return 102;
        case VideoCodec::AV1: return 45;
        case VideoCodec::VP9: break;
    }
    return 98;
}

}  // namespace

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

// What webrtcbin's callbacks reach: they may run after the connection is
// gone, so they hold this and not the connection.
struct Bridge {
    PeerEventChannel events;
    std::atomic<std::size_t> max_message_size{kDefaultMaxMessageSize};
    std::atomic<bool> ice_connected_seen{false};
    // steady_clock nanoseconds of the viewer's last packet (0: none yet).
    std::atomic<std::int64_t> last_inbound{0};
    // The media streams' SSRCs (0: not bound), to tell retransmissions apart.
    std::atomic<std::uint32_t> video_ssrc{0};
    std::atomic<std::uint32_t> audio_ssrc{0};
    std::shared_ptr<SendGate> send_gate = std::make_shared<SendGate>();
    std::mutex mu;
    std::vector<std::weak_ptr<DataChannel>> channels;
    // The channels the viewer opened, until they have closed (a reference each).
    std::vector<GstWebRTCDataChannel*> viewer_channels;
    bool closed = false;
    std::shared_ptr<const FeedbackHooks> hooks;  // under mu
    std::weak_ptr<PacedSender> video_pacer;      // under mu

    explicit Bridge(PeerEventChannel ch) : events(std::move(ch)) {}

    std::shared_ptr<const FeedbackHooks> feedback() {
        std::lock_guard lock(mu);
        return hooks;
    }
    std::shared_ptr<PacedSender> pacer() {
        std::lock_guard lock(mu);
        return video_pacer.lock();
    }

    void push(PeerEvent ev) {
        {
            std::lock_guard lock(mu);
            if (closed) return;
        }
        if (!events.try_send(std::move(ev))) {
            log::warn(kLogTarget, "peer connection event queue full; event dropped");
        }
    }
    ~Bridge() {
        for (auto* ch : viewer_channels) gst_object_unref(ch);
    }
    void remember(const std::shared_ptr<DataChannel>& ch) {
        std::lock_guard lock(mu);
        std::erase_if(channels, [](const std::weak_ptr<DataChannel>& w) { return w.expired(); });
        channels.push_back(ch);
    }
    // Takes up a channel the viewer opened, unless it already holds as many
    // open as it may.
    bool admit_viewer_channel(GstWebRTCDataChannel* ch) {
        std::lock_guard lock(mu);
        if (closed) return false;
        std::erase_if(viewer_channels, [](GstWebRTCDataChannel* c) {
            GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
            g_object_get(c, "ready-state", &state, nullptr);
            if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
            gst_object_unref(c);
            return true;
        });
        if (viewer_channels.size() >= kMaxViewerChannels) return false;
        viewer_channels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
        return true;
    }
    void close() {
        std::vector<std::weak_ptr<DataChannel>> chans;
        std::vector<GstWebRTCDataChannel*> viewer;
        std::shared_ptr<const FeedbackHooks> fb;
        {
            std::lock_guard lock(mu);
            if (closed) return;
            closed = true;
            chans.swap(channels);
            viewer.swap(viewer_channels);
            fb.swap(hooks);
        }
        for (auto* ch : viewer) gst_object_unref(ch);
        if (fb && fb->on_closed) fb->on_closed();
        events.close();
        for (auto& w : chans) {
            if (auto ch = w.lock()) ch->end_events();
        }
    }
};

struct PeerConnection::Impl {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Bridge> bridge;
    VideoCodec codec = VideoCodec::H264;
    bool main_profile = false;
    mutable std::mutex mu;
    Track video;
    Track audio;
    bool closed = false;
    bool rtcp_tapped = false;

    ~Impl() {
        if (bridge) bridge->close();
        for (Track* t : {&video, &audio}) {
            if (t->transceiver) gst_object_unref(t->transceiver);
        }
        if (pipeline) {
            stop_pipeline();
            gst_object_unref(pipeline);
        }
    }
    // To NULL with the data channels' sends shut out.
    void stop_pipeline() {
        for (Track* t : {&video, &audio}) {
            if (t->pacer) t->pacer->stop();
        }
        if (!bridge) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            return;
        }
        std::unique_lock shut(bridge->send_gate->mu);
        bridge->send_gate->closed = true;
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
};

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using BridgePtr = std::shared_ptr<Bridge>;
void free_bridge(gpointer data, GClosure*) { delete static_cast<BridgePtr*>(data); }
Bridge& bridge_of(gpointer data) { return **static_cast<BridgePtr*>(data); }

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    LocalCandidateEvent ev;
    ev.mline = mline;
    ev.candidate = candidate ? candidate : "";
    bridge_of(data).push(std::move(ev));
}

IceConnectionState ice_state_from(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
    }
    return IceConnectionState::Unspecified;
}

PeerState peer_state_from(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

void on_ice_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(obj, "ice-connection-state", &s, nullptr);
    Bridge& b = bridge_of(data);
    // webrtcbin reads the state when it notifies, so a quick "connected"
    // then "completed" can reach us as "completed" alone; ICE has connected
    // all the same, and the viewer's media must not wait forever for it.
    if (s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED && !b.ice_connected_seen.exchange(true)) {
        b.push(IceConnectionEvent{IceConnectionState::Connected});
    }
    if (s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED) b.ice_connected_seen.store(true);
    if (s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
        // The viewer's connectivity check was just answered: it was heard,
        // even if it falls silent before its first packet of media.
        std::int64_t none = 0;
        b.last_inbound.compare_exchange_strong(none, steady_ns());
    }
    b.push(IceConnectionEvent{ice_state_from(s)});
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(obj, "ice-gathering-state", &s, nullptr);
    IceGatheringState out = IceGatheringState::Unspecified;
    switch (s) {
        case GST_WEBRTC_ICE_GATHERING_STATE_NEW: out = IceGatheringState::New; break;
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: out = IceGatheringState::Gathering; break;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: out = IceGatheringState::Complete; break;
    }
    bridge_of(data).push(IceGatheringEvent{out});
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(obj, "connection-state", &s, nullptr);
    bridge_of(data).push(PeerStateEvent{peer_state_from(s)});
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    Bridge& b = bridge_of(data);
    if (!b.admit_viewer_channel(channel)) {
        log::warn(kLogTarget, "viewer opened too many data channels; channel closed",
                  {{"limit", kMaxViewerChannels}});
        gst_webrtc_data_channel_close(channel);
        return;
    }
    auto ch = DataChannel::wrap(channel, b.max_message_size.load(), b.send_gate);
    b.remember(ch);
    b.push(PeerDataChannelEvent{std::move(ch)});
}

std::optional<std::uint64_t> clock_field(const GstStructure* s, const char* name) {
    guint64 v = GST_CLOCK_TIME_NONE;
    if (!gst_structure_get_uint64(s, name, &v) || v == GST_CLOCK_TIME_NONE) return std::nullopt;
    return v;
}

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

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
    auto fb = bridge_of(data).feedback();
    if (!fb || !fb->on_rtcp || !buffer) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    fb->on_rtcp(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
}

void free_bridge_notify(gpointer data) { delete static_cast<BridgePtr*>(data); }

GstBusSyncReply drop_bus_message(GstBus*, GstMessage* msg, gpointer) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &err, &dbg);
        else gst_message_parse_warning(msg, &err, &dbg);
        log::warn(kLogTarget, "viewer pipeline reported a problem",
                  {{"element", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))},
                   {"error", err ? err->message : ""},
                   {"debug", dbg ? dbg : ""}});
        if (err) g_error_free(err);
        g_free(dbg);
    }
    // A handler that drops a message owns it: kept, it would hold its source
    // (the pipeline or one of its elements) alive after the connection.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void pipeline_finalized(gpointer, GObject*) { g_live_pipelines.fetch_sub(1); }

GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo*, gpointer data) {
    bridge_of(data).last_inbound.store(steady_ns());
    return GST_PAD_PROBE_OK;
}

void free_probe_bridge(gpointer data) { delete static_cast<BridgePtr*>(data); }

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

template <class F>
void connect_bridge(gpointer obj, const char* signal, F handler, const BridgePtr& bridge) {
    g_signal_connect_data(obj, signal, G_CALLBACK(handler), new BridgePtr(bridge), free_bridge, GConnectFlags(0));
}

// The RTCP of the bundle's one RTP session, once webrtcbin has made it.
void tap_rtcp(PeerConnection::Impl& im);

// "turn:host:port?transport=udp" with a user and a credential as webrtcbin's
// "turn://user:pass@host:port" form; the user and credential are
// percent-encoded so that neither can change the server's address.
std::string escape_userinfo(const std::string& s) {
    gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
    std::string out = e ? e : "";
    g_free(e);
    return out;
}

std::optional<std::string> turn_uri(const std::string& url, const IceServer& server) {
    std::string scheme;
    std::string rest;
    if (url.rfind("turns:", 0) == 0) {
        scheme = "turns://";
        rest = url.substr(6);
    } else if (url.rfind("turn:", 0) == 0) {
        scheme = "turn://";
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (rest.empty() || rest.find('@') != std::string::npos) return std::nullopt;
    return scheme + escape_userinfo(server.username.value_or("")) + ":" +
           escape_userinfo(server.credential.value_or("")) + "@" + rest;
}

std::optional<std::string> stun_uri(const std::string& url) {
    if (url.rfind("stun:", 0) != 0) return std::nullopt;
    std::string rest = url.substr(5);
    if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    if (auto q = rest.find('?'); q != std::string::npos) rest = rest.substr(0, q);
    if (rest.empty() || rest.find('@') != std::string::npos) return std::nullopt;
    return "stun://" + rest;
}

Result<GstElement*> make(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) return unexpected(Error(std::string("GStreamer element ") + factory + " is not available"));
    return e;
}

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

struct OfferedCodec {
    int pt = -1;
    std::string profile_level_id;  // H.264 only
};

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

struct TrackFormat {
    GstElement* payloader = nullptr;
    GstElement* capsfilter = nullptr;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    int pt = -1;
    int old_twcc = -1;
    int twcc = -1;
    GstCaps* caps = nullptr;  // owned: the filter's and webrtcbin's

    TrackFormat() = default;
    TrackFormat(const TrackFormat&) = delete;
    TrackFormat& operator=(const TrackFormat&) = delete;
    ~TrackFormat() {
        if (caps) gst_caps_unref(caps);
    }
};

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

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerConnectionOptions& options,
                                                                PeerEventChannel events) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    auto impl = std::make_shared<Impl>();
    impl->codec = options.video_codec;
    impl->main_profile = options.main_profile;
    impl->bridge = std::make_shared<Bridge>(std::move(events));
    impl->pipeline = gst_pipeline_new(nullptr);
    g_live_pipelines.fetch_add(1);
    g_object_weak_ref(G_OBJECT(impl->pipeline), pipeline_finalized, nullptr);
    {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
        gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
        gst_object_unref(bus);
    }
    impl->webrtc = TORVEX_TRY(make("webrtcbin"));
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0, nullptr);

    bool stun_set = false;
    for (const auto& server : options.ice_servers) {
        for (const auto& url : server.urls) {
            if (auto t = turn_uri(url, server)) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(impl->webrtc, "add-turn-server", t->c_str(), &ok);
                if (!ok) log::warn(kLogTarget, "TURN server not usable", {{"url", url}});
            } else if (auto s = stun_uri(url); s && !stun_set) {
                g_object_set(impl->webrtc, "stun-server", s->c_str(), nullptr);
                stun_set = true;
            }
        }
    }

    GstWebRTCICE* ice = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (options.port != 0) {
            g_object_set(ice, "min-rtp-port", static_cast<guint>(options.port), "max-rtp-port",
                         static_cast<guint>(options.port), nullptr);
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            for (const auto& a : options.local_addresses) {
                NiceAddress addr;
                nice_address_init(&addr);
                if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
            }
            // Binding requests as keepalives: a viewer that stops answering
            // takes the component (and the connection) to failed.
            g_object_set(agent, "keepalive-conncheck", TRUE, "stun-max-retransmissions", 3u, "stun-initial-timeout",
                         500u, nullptr);
            // No UPnP: the host does not ask routers for port mappings (the
            // discovery is multicast on every interface, and its thread would
            // outlive the connection).
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    const BridgePtr& b = impl->bridge;
    connect_bridge(impl->webrtc, "on-ice-candidate", on_ice_candidate, b);
    connect_bridge(impl->webrtc, "notify::ice-connection-state", on_ice_connection_state, b);
    connect_bridge(impl->webrtc, "notify::ice-gathering-state", on_gathering_state, b);
    connect_bridge(impl->webrtc, "notify::connection-state", on_connection_state, b);
    connect_bridge(impl->webrtc, "on-data-channel", on_data_channel, b);
    connect_bridge(impl->pipeline, "deep-element-added", on_element_added, b);

    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return unexpected(Error("viewer pipeline did not start"));
    }
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

namespace {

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

}  // namespace

void PeerConnection::set_feedback_hooks(FeedbackHooks hooks) {
    auto shared = std::make_shared<const FeedbackHooks>(std::move(hooks));
    std::lock_guard lock(impl_->bridge->mu);
    if (!impl_->bridge->closed) impl_->bridge->hooks = std::move(shared);
}

PeerConnection::~PeerConnection() = default;

std::size_t PeerConnection::live_pipelines() { return g_live_pipelines.load(); }

GstElement* PeerConnection::pipeline() const { return impl_->pipeline; }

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
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, new BridgePtr(im.bridge),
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

Result<std::uint8_t> PeerConnection::negotiated_payload_type(MediaKind kind) const {
    std::lock_guard lock(impl_->mu);
    const Track& t = kind == MediaKind::Video ? impl_->video : impl_->audio;
    if (!t.negotiated_pt) return unexpected(Error("sender has no negotiated codec"));
    return *t.negotiated_pt;
}

namespace {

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

Status PeerConnection::write_video(const desktop_capture::EncodedVideoFrame& frame) {
    GstElement* src = nullptr;
    std::shared_ptr<PacedSender> pacer;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return unexpected(Error("peer connection is closed"));
        src = impl_->video.appsrc;
        pacer = impl_->video.pacer;
    }
    // A frame the send queue has no room for is left out (the pacer has
    // asked for a keyframe to go on from).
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

rt::asio::awaitable<Result<std::shared_ptr<DataChannel>>> PeerConnection::create_data_channel(std::string label) {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        if (impl->closed) co_return unexpected(Error("peer connection is closed"));
    }
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "max-retransmits", G_TYPE_INT,
                                           -1, "max-packet-lifetime", G_TYPE_INT, -1, "protocol", G_TYPE_STRING, "",
                                           "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(impl->webrtc, "create-data-channel", label.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) co_return unexpected(Error("webrtcbin could not create data channel \"" + label + "\""));
    auto wrapped = DataChannel::wrap(ch, impl->bridge->max_message_size.load(), impl->bridge->send_gate);
    gst_object_unref(ch);
    impl->bridge->remember(wrapped);
    co_return wrapped;
}

rt::asio::awaitable<Status> PeerConnection::watch_liveness(std::chrono::milliseconds disconnected,
                                                          std::chrono::milliseconds failed, rt::CancellationToken scope) {
    using namespace std::chrono_literals;
    auto impl = impl_;
    const auto tick = std::clamp(std::min(disconnected, failed) / 10, std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(250));
    const auto disconnected_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(disconnected).count();
    const auto failed_ns = disconnected_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(failed).count();
    bool is_disconnected = false;
    for (;;) {
        auto r = co_await rt::select(scope.cancelled(), rt::sleep(tick));
        if (r.index() == 0) co_return Status{};
        {
            std::lock_guard lock(impl->mu);
            if (impl->closed) co_return Status{};
        }
        const std::int64_t last = impl->bridge->last_inbound.load();
        if (last == 0) continue;  // not connected yet
        const std::int64_t silent = steady_ns() - last;
        if (silent > failed_ns) {
            log::info(kLogTarget, "viewer silent too long; ICE has failed", {{"silent_ms", silent / 1000000}});
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Failed});
            impl->bridge->push(PeerStateEvent{PeerState::Failed});
            co_return Status{};
        }
        if (silent > disconnected_ns && !is_disconnected) {
            is_disconnected = true;
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Disconnected});
            impl->bridge->push(PeerStateEvent{PeerState::Disconnected});
        } else if (silent <= disconnected_ns && is_disconnected) {
            is_disconnected = false;
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Connected});
            impl->bridge->push(PeerStateEvent{PeerState::Connected});
        }
    }
}

rt::asio::awaitable<void> PeerConnection::close() {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        if (impl->closed) co_return;
        impl->closed = true;
    }
    auto stop = [impl] { impl->stop_pipeline(); };
    co_await rt::spawn_blocking(std::move(stop));
    impl->bridge->close();
}

}  // namespace torvex_server::connection
