#pragma once
// What the parts of a peer connection share: the state behind the public
// class (its tracks, the bridge that webrtcbin's callbacks hold) and the
// helpers one part calls in another. Each part is a file of its own in this
// folder: the pipeline's life (peer_connection.cpp), webrtcbin's
// notifications (peer_signals.cpp), the offer's checks (offer_checks.cpp),
// the negotiation (negotiation.cpp), the answer's edits (answer_edits.cpp),
// the tracks' caps and format switches (track_caps.cpp), the tracks'
// branches and writes (track_branches.cpp), the feedback taps
// (rtcp_taps.cpp), the elements webrtcbin adds (webrtcbin_elements.cpp) and
// the viewer's liveness (ice_liveness.cpp). Only those files include this.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/log.hpp"
#include "torvex_base/result.hpp"
#include "torvex_server/connection/data_channel.hpp"
#include "torvex_server/connection/paced_sender.hpp"
#include "torvex_server/connection/peer_connection.hpp"
#include "torvex_server/connection/types.hpp"

namespace torvex_server::connection {

namespace detail {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::size_t kDefaultMaxMessageSize = 65536;
// Channels the viewer may hold open at once: each may queue up to
// kMaxQueuedEventBytes of messages the host has not read yet.
constexpr std::size_t kMaxViewerChannels = 16;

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
            torvex_base::log::warn(kLogTarget, "peer connection event queue full; event dropped");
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

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using BridgePtr = std::shared_ptr<Bridge>;
inline void free_bridge(gpointer data, GClosure*) { delete static_cast<BridgePtr*>(data); }
inline Bridge& bridge_of(gpointer data) { return **static_cast<BridgePtr*>(data); }

template <class F>
void connect_bridge(gpointer obj, const char* signal, F handler, const BridgePtr& bridge) {
    g_signal_connect_data(obj, signal, G_CALLBACK(handler), new BridgePtr(bridge), free_bridge, GConnectFlags(0));
}

// The host's default payload type for a video codec, before the offer names one.
std::uint8_t default_video_pt(VideoCodec c);
// A new element of `factory`, or an error that names the missing element.
torvex_base::Result<GstElement*> make(const char* factory);

// webrtcbin's notifications, queued as PeerEvents (peer_signals.cpp).
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
void on_ice_connection_state(GObject* obj, GParamSpec*, gpointer data);
void on_gathering_state(GObject* obj, GParamSpec*, gpointer data);
void on_connection_state(GObject* obj, GParamSpec*, gpointer data);
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);

// The feedback taps (rtcp_taps.cpp).
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data);
void free_bridge_notify(gpointer data);

// The elements webrtcbin adds (webrtcbin_elements.cpp), and the probe that
// marks the viewer alive (ice_liveness.cpp).
void on_element_added(GstBin*, GstBin*, GstElement* e, gpointer data);
GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo*, gpointer data);
void free_probe_bridge(gpointer data);

// The offer's checks (offer_checks.cpp).
struct OfferedCodec {
    int pt = -1;
    std::string profile_level_id;  // H.264 only
};
OfferedCodec find_codec(const GstSDPMedia* m, std::string_view encoding, VideoCodec codec, bool main_profile,
                        bool video);
torvex_base::Status check_offer(const GstSDPMessage* sdp, VideoCodec codec, bool main_profile);
int find_extmap(const GstSDPMedia* m, const char* uri);
std::size_t offered_max_message_size(const GstSDPMessage* sdp);

// The answer's edits (answer_edits.cpp).
void answer_profile_level_id(GstSDPMessage* sdp, int pt, const std::string& plid);
void answer_track_ids(GstSDPMessage* sdp);

// The tracks' caps and format switches (track_caps.cpp).
GstCaps* rtp_caps(MediaKind kind, VideoCodec codec, int pt, std::uint32_t ssrc, int twcc_id);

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

void apply_format(const TrackFormat& f);
bool switch_if_idle(const TrackFormat& f);

}  // namespace detail

struct PeerConnection::Impl {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<detail::Bridge> bridge;
    VideoCodec codec = VideoCodec::H264;
    bool main_profile = false;
    mutable std::mutex mu;
    detail::Track video;
    detail::Track audio;
    bool closed = false;
    bool rtcp_tapped = false;

    ~Impl() {
        if (bridge) bridge->close();
        for (detail::Track* t : {&video, &audio}) {
            if (t->transceiver) gst_object_unref(t->transceiver);
        }
        if (pipeline) {
            stop_pipeline();
            gst_object_unref(pipeline);
        }
    }
    // To NULL with the data channels' sends shut out.
    void stop_pipeline() {
        for (detail::Track* t : {&video, &audio}) {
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

namespace detail {

// The RTCP of the bundle's one RTP session, once webrtcbin has made it.
void tap_rtcp(PeerConnection::Impl& im);

}  // namespace detail

}  // namespace torvex_server::connection
