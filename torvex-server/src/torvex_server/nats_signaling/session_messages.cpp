// "session.*.msg.{token}": everything a viewer sends inside a live session
// apart from its offer. Candidates go to the session's connection (held while
// it has none); display, encoder and viewport requests go to the display
// side, which answers the viewer itself. A message whose reply subject nobody
// took is acknowledged with its own payload.
#include <fmt/format.h>

#include <algorithm>

#include "torvex_base/log.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/nats_signaling/handler_loop.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"

namespace torvex_server::nats_signaling {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;
using hubns::SessionHub;
using torvex_proto::ConfigureScreen;

namespace {

bool holds_input(const std::optional<hubns::ViewerIdentity>& viewer) {
    if (!viewer || viewer->kind != auth::CredentialKind::SessionGrant) return true;
    const auto& caps = viewer->capabilities;
    return std::find(caps.begin(), caps.end(), auth::capability_input) != caps.end();
}

std::string_view session_id_of(const torvex_proto::SessionMessage& m) {
    switch (m.msg.index()) {
        case 1: return std::get<1>(m.msg).session_id;
        case 2: return std::get<2>(m.msg).session_id;
        default: return std::get<3>(m.msg).session_id;
    }
}

// An outside text for one log line: no control characters, 128 bytes at
// most.
std::string printable(std::string_view text) {
    std::string out(text.substr(0, 128));
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// What a session message asks, in words: its kind and what it names, not
// its structure (an ICE candidate's text stays out of the line).
std::string described(const torvex_proto::SessionMessage& m) {
    namespace p = torvex_proto;
    if (const auto* ice = std::get_if<p::RemoteIce>(&m.msg))
        return fmt::format("{} for session {}", ice->ice ? "ICE candidate" : "end of ICE candidates",
                           printable(ice->session_id));
    if (const auto* v = std::get_if<p::SetViewport>(&m.msg))
        return fmt::format("viewport {}x{} for session {}", v->width, v->height,
                           printable(v->session_id));
    if (const auto* c = std::get_if<p::ConfigureScreen>(&m.msg)) {
        std::string what;
        switch (c->config.index()) {
            case p::ConfigureScreen::Config::ScreenConf: {
                const auto& s = std::get<p::ConfigureScreen::Config::ScreenConf>(c->config);
                what = fmt::format("screen size {} at rate {}", s.index, s.rate);
                break;
            }
            case p::ConfigureScreen::Config::ChangeMonitor:
                what = fmt::format("monitor {}", std::get<p::ConfigureScreen::Config::ChangeMonitor>(c->config));
                break;
            case p::ConfigureScreen::Config::EncoderConf: what = "encoder settings"; break;
            case p::ConfigureScreen::Config::SetFramerate:
                what = fmt::format("frame rate {}", std::get<p::ConfigureScreen::Config::SetFramerate>(c->config));
                break;
            default: what = "no change"; break;
        }
        return fmt::format("screen configuration ({}) for session {}", what, printable(c->session_id));
    }
    return "nothing";
}

rt::asio::awaitable<void> remote_ice(const SessionHub& hub, torvex_proto::RemoteIce ice) {
    std::optional<connection::InboundSignalSender> signals;
    {
        auto guard = co_await hub.sessions->lock.lock();
        auto it = hub.sessions->map.find(ice.session_id);
        if (it == hub.sessions->map.end()) co_return;
        auto& e = it->second;
        if (e.connection) {
            signals = e.connection->signals;
        } else {
            if (e.pending_ice.size() >= hubns::kMaxPendingIce) {
                log::warn(kLogTarget,
                          fmt::format("pending ICE candidate buffer full for session {}, dropping oldest", e.id));
                e.pending_ice.pop_front();
            }
            log::info(kLogTarget, fmt::format("buffering ICE candidate for session {} (connection not ready)", e.id));
            e.pending_ice.push_back(std::move(ice.ice));
            co_return;
        }
    }
    connection::InboundSignal signal = connection::IceSignal{std::move(ice.ice)};
    auto sent = co_await signals->send(std::move(signal));
    if (!sent) log::error(kLogTarget, fmt::format("failed to send ICE message to connection: {}", rt::error_text(sent.error())));
}

// Whether the session is known and, when it is, whether it holds "input".
rt::asio::awaitable<std::optional<bool>> look_up(const SessionHub& hub, const std::string& session_id) {
    auto guard = co_await hub.sessions->lock.lock();
    auto it = hub.sessions->map.find(session_id);
    if (it == hub.sessions->map.end()) co_return std::nullopt;
    co_return holds_input(it->second.viewer);
}

// Handles one message; true when its reply subject was taken.
rt::asio::awaitable<bool> dispatch(const SessionHub& hub, const torvex_base::nats::Client& client,
                                   torvex_proto::SessionMessage message, const std::string& reply_subject) {
    const auto& display = hub.display();
    session::ViewerReply reply(client, reply_subject);
    if (auto* ice = std::get_if<torvex_proto::RemoteIce>(&message.msg)) {
        co_await remote_ice(hub, std::move(*ice));
        co_return false;
    }
    if (auto* vp = std::get_if<torvex_proto::SetViewport>(&message.msg)) {
        if (vp->width <= 0 || vp->height <= 0) {
            log::error(kLogTarget, fmt::format("SetViewport: invalid dimensions {}x{}", vp->width, vp->height));
            co_return true;
        }
        if (!co_await look_up(hub, vp->session_id)) {
            log::error(kLogTarget, fmt::format("SetViewport: unknown session {}", vp->session_id));
            co_return true;
        }
        co_await display->set_viewport(std::move(*vp), std::move(reply));
        co_return true;
    }
    auto& configure = std::get<ConfigureScreen>(message.msg);
    const auto input = co_await look_up(hub, configure.session_id);
    if (!input) co_return false;
    switch (configure.config.index()) {
        case 0: co_return true;
        case ConfigureScreen::Config::EncoderConf: {
            auto conf = std::get<ConfigureScreen::Config::EncoderConf>(std::move(configure.config));
            co_await display->change_encoder(configure.session_id, std::move(conf), std::move(reply));
            co_return true;
        }
        default: break;
    }
    if (!*input) {
        log::warn(kLogTarget, fmt::format("refusing host display change for session {} without the input capability",
                                          configure.session_id));
        torvex_proto::ConfigureScreenReply refusal;
        refusal.error = "the session has no input capability";
        auto payload = torvex_proto::encode_configure_screen_reply(refusal);
        auto sent = co_await reply.publish(std::move(payload));
        if (!sent) log::error(kLogTarget, fmt::format("failed to publish ConfigureScreen refusal: {}", sent.error().to_string()));
        co_return true;
    }
    co_await display->configure_screen(std::move(configure), std::move(reply));
    co_return true;
}

}  // namespace

rt::asio::awaitable<torvex_base::Status> run_session_messages(std::shared_ptr<SessionHub> hub,
                                                              rt::CancellationToken token) {
    auto subscribed =
        co_await detail::subscribe_handler(*hub, "session.*.msg", "Failed to subscribe to `session.*.msg` topic");
    if (!subscribed) co_return torvex_base::unexpected(subscribed.error());
    for (;;) {
        auto message = co_await detail::next_message(token, subscribed->subscription);
        if (!message) co_return torvex_base::Status{};
        if (auto why = detail::oversized(*message, kMaxRequestPayloadBytes, "session message")) {
            // Unread, so of no known kind: answered in the one reply form of
            // this subject that carries a text.
            if (message->reply.empty()) continue;
            torvex_proto::ConfigureScreenReply refusal;
            refusal.error = std::move(*why);
            const auto payload = torvex_proto::encode_configure_screen_reply(refusal);
            auto sent = co_await subscribed->client.publish(message->reply, payload);
            if (!sent) log::error(kLogTarget, fmt::format("failed to send NATS reply: {}", sent.error().to_string()));
            continue;
        }
        auto decoded = torvex_proto::decode<torvex_proto::SessionMessage>(message->data);
        if (!decoded) {
            log::error(kLogTarget, fmt::format("Failed to decode session message (skipping): {}", decoded.error().to_string()));
            continue;
        }
        log::info(kLogTarget, fmt::format("SessionMessage: {}", described(*decoded)));
        if (decoded->msg.index() == 0) continue;
        if (!check_subject_session_id(message->subject, session_id_of(*decoded), "msg")) continue;
        const bool taken = co_await dispatch(*hub, subscribed->client, std::move(*decoded), message->reply);
        if (taken || message->reply.empty()) continue;
        auto sent = co_await subscribed->client.publish(message->reply, message->data);
        if (!sent) log::error(kLogTarget, fmt::format("failed to send NATS reply: {}", sent.error().to_string()));
    }
}

}  // namespace torvex_server::nats_signaling
