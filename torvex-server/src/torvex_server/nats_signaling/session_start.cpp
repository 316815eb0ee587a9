// "session.*.start.{token}": the viewer's offer. Any connection the session
// still has is replaced by a new one, built with the session's ICE servers,
// the grant's capabilities and the host's services; the offer and the viewer
// candidates that came early go to it, and the message is acknowledged. The
// answer travels through the session controller.
#include <fmt/format.h>

#include <algorithm>

#include "torvex_base/log.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/nats_signaling/handler_loop.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"

namespace torvex_server::nats_signaling {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;
using hubns::SessionHub;

namespace {

bool has_capability(const std::optional<hubns::ViewerIdentity>& viewer, std::string_view word) {
    if (!viewer || viewer->kind != auth::CredentialKind::SessionGrant) return true;
    return std::find(viewer->capabilities.begin(), viewer->capabilities.end(), word) != viewer->capabilities.end();
}

std::vector<connection::IceServer> to_connection_servers(const std::vector<torvex_proto::IceServer>& servers) {
    std::vector<connection::IceServer> out;
    out.reserve(servers.size());
    for (const auto& s : servers) out.push_back(connection::IceServer{s.urls, s.username, s.credential});
    return out;
}

}  // namespace

rt::asio::awaitable<torvex_base::Status> session_start_handler(const std::shared_ptr<SessionHub>& hub,
                                                               const torvex_base::nats::Client& client,
                                                               const connection::SessionControllerSender& controller,
                                                               const torvex_base::nats::Message& message) {
    // The acknowledgement carries no text: one that names no session tells
    // the viewer at once that its start was not taken (the log says why).
    if (detail::oversized(message, kMaxStartPayloadBytes, "session start request")) {
        if (message.reply.empty()) co_return torvex_base::Status{};
        const auto payload = torvex_proto::encode_session_ack(torvex_proto::SessionAck{});
        co_return co_await client.publish(message.reply, payload);
    }
    auto request = torvex_proto::decode<torvex_proto::SessionStartRequest>(message.data);
    if (!request) co_return torvex_base::unexpected(torvex_base::Error(request.error().to_string()));
    log::info(kLogTarget, fmt::format("SessionStartRequest: {} (reconnect: {})", request->session_id, request->reconnect));
    if (!check_subject_session_id(message.subject, request->session_id, "start")) co_return torvex_base::Status{};

    auto acknowledge = [&]() -> rt::asio::awaitable<torvex_base::Status> {
        if (message.reply.empty()) co_return torvex_base::Status{};
        torvex_proto::SessionAck ack;
        ack.session_id = request->session_id;
        const auto payload = torvex_proto::encode_session_ack(ack);
        co_return co_await client.publish(message.reply, payload);
    };

    // First look-up: take the old connection away.
    std::optional<hubns::SessionConnection> old;
    std::string session_id;
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(request->session_id);
        if (it == hub->sessions->map.end()) {
            guard.unlock();
            co_return co_await acknowledge();
        }
        auto& e = it->second;
        if (e.connection && !request->reconnect) {
            log::warn(kLogTarget,
                      fmt::format("start for active session {} without reconnect; replacing old connection", e.id));
        }
        if (e.connection || request->reconnect) {
            log::info(kLogTarget, fmt::format("Session {}: cleaning up old connection before start", e.id));
            e.pending_ice.clear();
            e.transport_since = rt::Clock::now();
            if (e.connection) {
                old = std::move(e.connection);
                e.connection.reset();
                old->cancel.cancel();
            }
        }
        session_id = e.id;
    }
    if (old) {
        co_await hubns::release_connection(std::move(*old));
        old.reset();
    }

    std::vector<torvex_proto::IceServer> ice_servers;
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(session_id);
        ice_servers = it == hub->sessions->map.end() ? hubns::default_ice_servers()
                                                     : hubns::clone_ice_servers(it->second.ice_servers);
    }
    rt::CancellationToken connection_token;
    bool allow_input = false;
    bool allow_clipboard = false;
    std::optional<std::string> viewer_name;
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(session_id);
        if (it == hub->sessions->map.end()) {
            co_return torvex_base::unexpected(torvex_base::Error("session disappeared before connection creation"));
        }
        connection_token = it->second.cancel.child();
        allow_input = has_capability(it->second.viewer, auth::capability_input);
        allow_clipboard = has_capability(it->second.viewer, auth::capability_clipboard);
        viewer_name = it->second.viewer_name;
    }

    const auto& display = hub->display();
    auto hold = co_await display->read_lock_encoder_change();
    if (!hold) {
        co_return torvex_base::unexpected(torvex_base::Error(
            fmt::format("session {} could not start: an encoder change has not finished", session_id)));
    }
    co_await display->publish_display_state();
    session::VideoSetup video = co_await display->video_setup();

    connection::ConnectionParams params{
        .session_id = session_id,
        .ice_servers = to_connection_servers(ice_servers),
        .nat_1to1 = hub->nat_1to1(),
        .port_range = hub->port_range(),
        .rtcp_liveness_timeout = std::chrono::seconds(15),
        .connection_scope = connection_token,
        .controller = controller,
        .services = hub->connection_services(allow_input),
        .encoder_element = video.encoder_name,
        .display_watch = display->subscribe_display_state(),
        .pixel_rate = video.pixel_rate,
        .video_codec = video.codec,
        .main_profile = video.main_profile,
        .input_allowed = allow_input,
        .clipboard_allowed = allow_clipboard,
        .local_addresses = hub->local_addresses(),
    };
    auto built = co_await connection::build_peer_connection(std::move(params));
    video.settings_hold.reset();
    if (!built) co_return torvex_base::unexpected(built.error());

    hubns::SessionConnection conn;
    conn.cancel = connection_token;
    conn.signals = built->inbound;
    conn.quality_resets = built->encoder_changes;
    conn.ice_connected = built->ice_connected;
    auto executor = co_await rt::asio::this_coro::executor;
    conn.task = rt::spawn(executor, connection::supervise_connection(std::move(*built)));
    auto signals = conn.signals;

    std::deque<std::optional<std::string>> pending;
    std::optional<hubns::SessionConnection> orphan;
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(request->session_id);
        if (it != hub->sessions->map.end()) {
            it->second.connection = std::move(conn);
            it->second.transport_since = rt::Clock::now();
            pending.swap(it->second.pending_ice);
        } else {
            orphan = std::move(conn);
        }
    }
    hold->reset();
    if (orphan) {
        connection_token.cancel();
        co_await hubns::release_connection(std::move(*orphan));
        co_return torvex_base::Status{};
    }

    hub->emit_session_event(session_id, hubns::LifecycleKind::Started, std::nullopt, viewer_name);
    connection::InboundSignal offer = connection::OfferSignal{request->offer};
    auto sent = co_await signals.send(std::move(offer));
    if (!sent) {
        log::error(kLogTarget, fmt::format("Failed to send SDP offer to connection for session {}: {}", session_id,
                                           rt::error_text(sent.error())));
    }
    if (!pending.empty()) {
        log::info(kLogTarget,
                  fmt::format("flushing {} buffered ICE candidates for session {}", pending.size(), session_id));
        for (auto& c : pending) {
            connection::InboundSignal ice = connection::IceSignal{std::move(c)};
            auto r = co_await signals.send(std::move(ice));
            if (!r) log::error(kLogTarget, fmt::format("failed to flush buffered ICE candidate: {}", rt::error_text(r.error())));
        }
    }
    co_return co_await acknowledge();
}

rt::asio::awaitable<torvex_base::Status> run_session_start(std::shared_ptr<SessionHub> hub,
                                                           rt::CancellationToken token,
                                                           connection::SessionControllerSender controller) {
    auto subscribed =
        co_await detail::subscribe_handler(*hub, "session.*.start", "Failed to subscribe to `session.*.start` topic");
    if (!subscribed) co_return torvex_base::unexpected(subscribed.error());
    for (;;) {
        auto message = co_await detail::next_message(token, subscribed->subscription);
        if (!message) co_return torvex_base::Status{};
        auto r = co_await session_start_handler(hub, subscribed->client, controller, *message);
        if (!r) log::error(kLogTarget, fmt::format("session_start_handler error (continuing): {}", r.error().to_string()));
    }
}

}  // namespace torvex_server::nats_signaling
