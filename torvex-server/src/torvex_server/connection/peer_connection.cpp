// The pipeline of one viewer connection: built with its webrtcbin, the ICE
// servers and agent set up, and closed; the other parts of the connection
// are named in peer_connection_internal.hpp.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <nice/agent.h>

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;
// From the other parts of the connection.
using detail::Bridge;
using detail::connect_bridge;
using detail::make;
using detail::on_connection_state;
using detail::on_data_channel;
using detail::on_element_added;
using detail::on_gathering_state;
using detail::on_ice_candidate;
using detail::on_ice_connection_state;

namespace {

std::atomic<std::size_t> g_live_pipelines{0};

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

}  // namespace

namespace detail {

Result<GstElement*> make(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) return unexpected(Error(std::string("GStreamer element ") + factory + " is not available"));
    return e;
}

}  // namespace detail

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

    const detail::BridgePtr& b = impl->bridge;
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

void PeerConnection::set_feedback_hooks(FeedbackHooks hooks) {
    auto shared = std::make_shared<const FeedbackHooks>(std::move(hooks));
    std::lock_guard lock(impl_->bridge->mu);
    if (!impl_->bridge->closed) impl_->bridge->hooks = std::move(shared);
}

PeerConnection::~PeerConnection() = default;

std::size_t PeerConnection::live_pipelines() { return g_live_pipelines.load(); }

GstElement* PeerConnection::pipeline() const { return impl_->pipeline; }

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

rt::asio::awaitable<void> PeerConnection::close() {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        if (impl->closed) co_return;
        impl->closed = true;
    }
    auto stop = [impl] { impl->stop_pipeline(); };
    // The bridge closes whatever came of stopping the pipeline.
    (void)co_await rt::spawn_blocking(std::move(stop));
    impl->bridge->close();
}

}  // namespace torvex_server::connection
