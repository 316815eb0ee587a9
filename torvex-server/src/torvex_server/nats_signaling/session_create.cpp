// "session.create.{token}": authenticate the viewer, fix the session id, ask
// the owner, register the session and answer with what the viewer needs
// before its offer; every refusal is a reply with a text and a code.
#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/desktop_capture/session_create_reply.hpp"
#include "torvex_server/nats_signaling/handler_loop.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"

namespace torvex_server::nats_signaling {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;
using desktop_capture::SessionRefusal;
using hubns::SessionHub;

namespace {

// What handling one message leads to: a reply to publish (when the message
// has a reply subject), nothing, or the end of the task.
struct Outcome {
    std::optional<torvex_proto::SessionCreateReply> reply;
    bool stop = false;
};

Outcome refuse(SessionRefusal why, std::string_view detail = {}) {
    return Outcome{desktop_capture::refuse_session(why, detail)};
}

rt::asio::awaitable<std::vector<torvex_proto::IceServer>> choose_ice_servers(
    const SessionHub& hub, const hubns::ViewerIdentity& viewer, const torvex_proto::SessionCreateRequest& request) {
    if (viewer.kind == auth::CredentialKind::SessionGrant) {
        if (viewer.ice_servers.empty()) co_return hubns::default_ice_servers();
        co_return viewer.ice_servers;
    }
    if (!request.ice_servers.empty()) {
        log::info(kLogTarget,
                  fmt::format("Using {} client-provided ICE servers (platform flow)", request.ice_servers.size()));
        co_return request.ice_servers;
    }
    auto turn = hub.turn_manager();
    if (!turn) {
        log::info(kLogTarget, "No TURN manager configured, using STUN servers only");
        co_return hubns::default_ice_servers();
    }
    auto servers = co_await turn->ice_servers(viewer.display_name, 0);
    if (!servers) {
        log::error(kLogTarget, fmt::format("Failed to get ICE servers: {}. Using STUN only.", servers.error().to_string()));
        co_return hubns::default_ice_servers();
    }
    log::info(kLogTarget,
              fmt::format("Providing {} ICE servers to client for user {}", servers->size(), viewer.display_name));
    co_return std::move(*servers);
}

rt::asio::awaitable<Outcome> handle_create(const std::shared_ptr<SessionHub>& hub, const rt::CancellationToken& token,
                                           const torvex_base::nats::Message& message) {
    if (auto why = detail::oversized(message, kMaxRequestPayloadBytes, "session create request")) {
        co_return refuse(SessionRefusal::BadRequest, *why);
    }
    auto request = torvex_proto::decode<torvex_proto::SessionCreateRequest>(message.data);
    if (!request) {
        log::error(kLogTarget, fmt::format("Failed to decode session create request: {}", request.error().to_string()));
        co_return Outcome{};
    }
    auto credentials = auth::SessionCredentials::from_request(*request);
    if (!credentials) {
        log::info(kLogTarget, fmt::format("Authentication failed: unsupported or missing credentials from user '{}'",
                                          request->username));
        co_return refuse(SessionRefusal::NoCredentials);
    }
    auto authenticator = hub->authenticator();
    if (!authenticator) co_return refuse(SessionRefusal::AuthUnavailable);
    auto identity = co_await authenticator->authenticate_session_grant(std::move(*credentials));
    if (!identity) {
        log::error(kLogTarget,
                   fmt::format("Authentication failed for user '{}': {}", request->username, identity.error().display()));
        switch (identity.error().kind) {
            case auth::AuthErrorKind::InvalidCredentials: co_return refuse(SessionRefusal::InvalidCredentials);
            case auth::AuthErrorKind::MalformedRequest: co_return refuse(SessionRefusal::BadRequest, identity.error().text);
            case auth::AuthErrorKind::Internal: co_return refuse(SessionRefusal::AuthUnavailable);
        }
    }
    const hubns::ViewerIdentity viewer = std::move(*identity);
    log::info(kLogTarget, fmt::format("authenticated '{}' via {} (id: {})", viewer.display_name,
                                      auth::credential_kind_name(viewer.kind), viewer.id));

    std::string session_id;
    if (viewer.session_id) {
        session_id = *viewer.session_id;
    } else {
        auto id = torvex_base::Uuid::new_v4();
        if (!id) co_return refuse(SessionRefusal::AuthUnavailable);
        session_id = id->to_string();
    }
    // The id goes into every subject of the session: a grant whose session
    // id could not stand as one subject token is refused here.
    if (!hubns::is_subject_token(session_id)) {
        log::error(kLogTarget, "session create refused: the granted session id is not a valid subject token");
        co_return refuse(SessionRefusal::BadRequest, "the session id is not a valid subject token");
    }
    hubns::SessionEntry entry = hubns::new_session_entry(*hub, session_id);

    // Each session costs the host a connection's worth of memory and
    // threads: one viewer holds a bounded number. Its own session under this
    // id does not count, since this creation takes that one over.
    std::size_t held = 0;
    {
        auto guard = co_await hub->sessions->lock.lock();
        for (const auto& [id, e] : hub->sessions->map) {
            if (id != session_id && e.viewer && e.viewer->id == viewer.id) ++held;
        }
    }
    if (held >= kMaxSessionsPerViewer) {
        log::warn(kLogTarget, fmt::format("session {} for '{}' refused: the viewer already holds {} sessions",
                                          session_id, viewer.display_name, held));
        torvex_proto::SessionCreateReply reply;
        reply.error = fmt::format("too many sessions: a viewer may hold {} at once; end one and try again",
                                  kMaxSessionsPerViewer);
        reply.error_code = 2;
        co_return Outcome{std::move(reply)};
    }

    // A live session is replaced without a new prompt only for the viewer it
    // belongs to (a reconnect); anybody else is asked first, and the live
    // session stays until the owner has allowed its replacement.
    std::optional<hubns::SessionEntry> replaced;
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(session_id);
        if (it != hub->sessions->map.end() && it->second.viewer && it->second.viewer->id == viewer.id) {
            replaced = hubns::remove_session_record(hub->sessions->map, session_id);
        }
    }
    if (replaced) {
        co_await hubns::close_session(std::move(*replaced));
    } else {
        auto r = co_await rt::select(token.cancelled(), hub->consent()->resolve_session_consent(session_id, viewer));
        if (r.index() == 0) co_return Outcome{std::nullopt, true};
        const auto decision = std::get<1>(r);
        if (decision != hubns::ConsentDecision::Allowed) {
            const auto why = decision == hubns::ConsentDecision::Denied ? SessionRefusal::Declined
                                                                          : SessionRefusal::NoResponse;
            auto reply = desktop_capture::refuse_session(why);
            log::info(kLogTarget,
                      fmt::format("session {} for '{}' refused: {}", session_id, viewer.display_name, reply.error));
            co_return Outcome{std::move(reply)};
        }
    }

    entry.viewer_name = viewer.display_name;
    entry.viewer = viewer;
    // The viewer can connect only from now on: the owner may have taken most
    // of the consent wait, which must not count against its transport limit.
    entry.transport_since = rt::Clock::now();
    const auto& display = hub->display();
    auto hold = co_await display->read_lock_encoder_change();
    if (!hold) {
        log::warn(kLogTarget, fmt::format("session {} not created: an encoder change has not finished", session_id));
        co_return refuse(SessionRefusal::EncoderChangePending);
    }
    // One registered in the meantime under this id is closed, not just
    // dropped: dropping would leave its connection running unowned.
    std::optional<hubns::SessionEntry> raced;
    {
        auto guard = co_await hub->sessions->lock.lock();
        raced = hubns::remove_session_record(hub->sessions->map, session_id);
        hub->sessions->map.emplace(session_id, std::move(entry));
    }
    if (raced) co_await hubns::close_session(std::move(*raced));
    const session::DisplaySelection selection = co_await display->current_display_selection();
    hold->reset();
    if (message.reply.empty()) co_return Outcome{};

    session::DisplayOffer offer = co_await display->display_offer();
    auto ice = co_await choose_ice_servers(*hub, viewer, *request);
    {
        auto guard = co_await hub->sessions->lock.lock();
        auto it = hub->sessions->map.find(session_id);
        if (it != hub->sessions->map.end()) it->second.ice_servers = hubns::clone_ice_servers(ice);
    }
    torvex_proto::SessionCreateReply reply;
    reply.session_id = session_id;
    reply.sizes = std::move(offer.sizes);
    reply.screen_conf = torvex_proto::ScreenConf{selection.size_index, selection.framerate};
    reply.encoders = std::move(offer.encoders);
    reply.encoder_index = selection.encoder_index;
    reply.monitors = std::move(offer.monitors);
    reply.monitor_index = selection.monitor_index;
    reply.ice_servers = std::move(ice);
    reply.platform = "linux";
    reply.ok = true;
    co_return Outcome{std::move(reply)};
}

}  // namespace

rt::asio::awaitable<torvex_base::Status> run_session_create(std::shared_ptr<SessionHub> hub,
                                                            rt::CancellationToken token) {
    auto subscribed =
        co_await detail::subscribe_handler(*hub, "session.create", "Failed to subscribe to `session.create` topic");
    if (!subscribed) co_return torvex_base::unexpected(subscribed.error());
    for (;;) {
        auto message = co_await detail::next_message(token, subscribed->subscription);
        if (!message) co_return torvex_base::Status{};
        Outcome out = co_await handle_create(hub, token, *message);
        if (out.stop) co_return torvex_base::Status{};
        if (!out.reply || message->reply.empty()) continue;
        const auto payload = torvex_proto::encode_session_create_reply(*out.reply);
        auto sent = co_await subscribed->client.publish(message->reply, payload);
        if (!sent) co_return torvex_base::unexpected(sent.error());
    }
}

}  // namespace torvex_server::nats_signaling
