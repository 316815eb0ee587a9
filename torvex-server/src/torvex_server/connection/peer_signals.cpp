// webrtcbin's notifications (candidates, ICE, gathering and connection
// states, the viewer's data channels), queued in order as PeerEvents.
#include "torvex_server/connection/peer_connection_internal.hpp"

namespace torvex_server::connection {

namespace log = torvex_base::log;

namespace {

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

}  // namespace

namespace detail {

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    LocalCandidateEvent ev;
    ev.mline = mline;
    ev.candidate = candidate ? candidate : "";
    bridge_of(data).push(std::move(ev));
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

}  // namespace detail

}  // namespace torvex_server::connection
