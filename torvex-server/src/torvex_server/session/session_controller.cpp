#include "torvex_server/session/session_controller.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/panic.hpp"
#include "torvex_base/overloaded.hpp"

namespace torvex_server::session {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;
using hubns::SessionConnection;
using hubns::SessionEntry;
using hubns::SessionHub;

SessionController::SessionController(std::shared_ptr<SessionHub> h, rt::asio::any_io_executor ex)
    : hub(std::move(h)), executor(std::move(ex)) {}

rt::JoinHandle<void> start_session_controller(const std::shared_ptr<SessionController>& controller) {
    {
        std::lock_guard lock(controller->receiver_mu_);
        if (controller->receiver_taken_) torvex_base::panic("session controller already started");
        controller->receiver_taken_ = true;
    }
    return rt::spawn(controller->executor, run_session_controller(controller));
}

namespace {

rt::asio::awaitable<void> publish_to_viewer(const SessionHub& hub, std::string_view kind, const std::string& session_id,
                                            std::vector<std::uint8_t> payload, std::string_view failure) {
    if (!hubns::is_subject_token(session_id)) {
        log::error(kLogTarget, fmt::format("{}: session id is not a subject token", failure));
        co_return;
    }
    const auto pub = hub.publisher();
    const std::string subject = fmt::format("session.{}.{}.{}", session_id, kind, pub.subject_token);
    auto sent = co_await pub.client.publish(subject, payload);
    if (!sent) log::error(kLogTarget, fmt::format("{}: {}", failure, sent.error().to_string()));
}

rt::asio::awaitable<void> on_answer(const SessionHub& hub, connection::AnswerCommand a) {
    log::info(kLogTarget, fmt::format("answer: {}", a.session_id));
    std::vector<std::uint8_t> payload(a.answer_json.begin(), a.answer_json.end());
    co_await publish_to_viewer(hub, "answer", a.session_id, std::move(payload), "failed to publish answer");
    // The never-connected rule counts from here (see sweep_sessions), for the
    // connection that answered only: a late answer of one already replaced
    // or ended does not start the clock of its successor, whose own answer
    // may still be on its way.
    auto guard = co_await hub.sessions->lock.lock();
    auto it = hub.sessions->map.find(a.session_id);
    if (it == hub.sessions->map.end() || !it->second.connection) co_return;
    auto& current = *it->second.connection;
    if (current.cancel.same_as(a.connection) && !current.answered_at && !current.cancel.is_cancelled()) {
        current.answered_at = rt::Clock::now();
    }
}

rt::asio::awaitable<void> on_local_ice(const SessionHub& hub, connection::LocalIceCommand c) {
    log::info(kLogTarget, fmt::format("sending local ICE to the client: {}", c.session_id));
    torvex_proto::RemoteIce msg;
    msg.session_id = c.session_id;
    msg.ice = std::move(c.candidate_json);
    co_await publish_to_viewer(hub, "ice", c.session_id, torvex_proto::encode(msg), "failed to publish ICE candidate");
}

rt::asio::awaitable<void> on_connection_closed(const SessionHub& hub, connection::ConnectionClosedCommand c) {
    std::optional<SessionConnection> taken;
    {
        auto guard = co_await hub.sessions->lock.lock();
        auto it = hub.sessions->map.find(c.session_id);
        // A live replacement keeps its place: only a connection that has
        // itself ended (its token cancelled) is taken out.
        if (it != hub.sessions->map.end() && it->second.connection && it->second.connection->cancel.is_cancelled()) {
            it->second.pending_ice.clear();
            it->second.transport_since = rt::Clock::now();
            taken = std::move(it->second.connection);
            it->second.connection.reset();
        }
    }
    // A connection's end is told twice (by its signal task and by its
    // supervision); the person reads of it once, when it is taken out.
    if (!taken) {
        log::debug(kLogTarget, fmt::format("ConnectionClosed: {} (already released)", c.session_id));
        co_return;
    }
    log::info(kLogTarget, fmt::format("ConnectionClosed: {}", c.session_id));
    hub.emit_session_event(c.session_id, hubns::LifecycleKind::Disconnected, std::nullopt, std::nullopt);
    co_await hubns::release_connection(std::move(*taken));
}

rt::asio::awaitable<void> on_list_connected(const SessionHub& hub, ListConnected req) {
    std::vector<std::string> ids;
    {
        auto guard = co_await hub.sessions->lock.lock();
        for (const auto& [id, e] : hub.sessions->map) {
            if (e.connection && e.viewer) ids.push_back(e.viewer->id);
        }
    }
    (void)std::move(req.reply).send(std::move(ids));
}

rt::asio::awaitable<void> on_end_session(const SessionHub& hub, EndSession req) {
    std::optional<SessionEntry> removed;
    {
        auto guard = co_await hub.sessions->lock.lock();
        removed = hubns::remove_session_record(hub.sessions->map, req.session_id);
    }
    if (!removed) {
        (void)std::move(req.reply).send(false);
        co_return;
    }
    log::info(kLogTarget, fmt::format("ending session {}: {}", req.session_id, req.reason));
    co_await hubns::announce_session_end(hub, req.session_id, req.reason, 1);
    co_await hubns::close_session(std::move(*removed));
    (void)std::move(req.reply).send(true);
}

rt::asio::awaitable<void> shut_down(SessionController& controller) {
    const SessionHub& hub = *controller.hub;
    co_await nats_signaling::stop_signaling_handlers(controller.handlers);
    std::vector<std::string> ids;
    {
        auto guard = co_await hub.sessions->lock.lock();
        for (const auto& [id, e] : hub.sessions->map) ids.push_back(id);
    }
    for (auto& id : ids) co_await hubns::announce_session_end(hub, id, "target shutdown", 3);
    std::vector<SessionConnection> connections;
    {
        auto guard = co_await hub.sessions->lock.lock();
        const auto now = rt::Clock::now();
        for (auto& [id, e] : hub.sessions->map) {
            e.cancel.cancel();
            e.pending_ice.clear();
            e.transport_since = now;
            if (e.connection) {
                connections.push_back(std::move(*e.connection));
                e.connection.reset();
            }
        }
    }
    for (auto& c : connections) co_await hubns::release_connection(std::move(c));
    log::info(kLogTarget, "shut down session controller");
}

}  // namespace

rt::asio::awaitable<void> sweep_sessions(const SessionHub& hub, rt::Clock::time_point now) {
    struct Expired {
        SessionEntry entry;
        bool too_old;
    };
    std::vector<Expired> expired;
    std::vector<SessionConnection> dead;
    std::vector<std::string> disconnected;
    {
        auto guard = co_await hub.sessions->lock.lock();
        for (auto it = hub.sessions->map.begin(); it != hub.sessions->map.end();) {
            SessionEntry& e = it->second;
            // A connection that has ended without its closed notice reaching
            // us (the notice is dropped when the channel is full) is taken
            // out here, so the no-transport rule sees it.
            if (e.connection && (e.connection->cancel.is_cancelled() || e.connection->task.is_finished())) {
                e.connection->cancel.cancel();
                dead.push_back(std::move(*e.connection));
                disconnected.push_back(e.id);
                e.connection.reset();
                e.pending_ice.clear();
                e.transport_since = now;
            }
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - e.created_at);
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - e.transport_since);
            const bool too_old = age > kMaxSessionAge;
            // A connection whose viewer has had its answer that long and
            // never connected has no transport either: nothing else would
            // end it (its RTCP watch starts only with the first RTCP).
            bool never_connected = false;
            if (e.connection && e.connection->answered_at) {
                const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *e.connection->answered_at);
                const bool connected = e.connection->ice_connected && *e.connection->ice_connected->borrow();
                never_connected = !connected && waited >= kNoTransportLimit;
            }
            if (too_old || never_connected || (!e.connection && idle >= kNoTransportLimit)) {
                expired.push_back(Expired{std::move(e), too_old});
                it = hub.sessions->map.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : disconnected)
        hub.emit_session_event(id, hubns::LifecycleKind::Disconnected, std::nullopt, std::nullopt);
    for (auto& c : dead) co_await hubns::release_connection(std::move(c));
    for (auto& x : expired) {
        const std::string user = x.entry.viewer_name ? *x.entry.viewer_name : std::string("unknown");
        log::info(kLogTarget, fmt::format("collecting expired session {} (user {})", x.entry.id, user));
        const std::string id = x.entry.id;
        co_await hubns::announce_session_end(hub, id, x.too_old ? "max age" : "no transport", 2);
        co_await hubns::close_session(std::move(x.entry));
    }
}

rt::asio::awaitable<void> run_session_controller(std::shared_ptr<SessionController> controller) {
    const SessionHub& hub = *controller->hub;
    rt::Interval timer(kSweepPeriod);
    for (;;) {
        auto r = co_await rt::select(hub.shutdown.cancelled(), controller->sender.recv(), controller->requests.recv(),
                                     timer.tick());
        switch (r.index()) {
            case 0:
                co_await shut_down(*controller);
                co_return;
            case 1: {
                auto msg = std::move(std::get<1>(r));
                if (!msg) co_return;
                if (auto* a = std::get_if<connection::AnswerCommand>(&*msg)) {
                    co_await on_answer(hub, std::move(*a));
                } else if (auto* i = std::get_if<connection::LocalIceCommand>(&*msg)) {
                    co_await on_local_ice(hub, std::move(*i));
                } else if (auto* c = std::get_if<connection::ConnectionClosedCommand>(&*msg)) {
                    co_await on_connection_closed(hub, std::move(*c));
                }
                break;
            }
            case 2: {
                auto req = std::move(std::get<2>(r));
                if (!req) co_return;
                if (auto* l = std::get_if<ListConnected>(&*req)) {
                    co_await on_list_connected(hub, std::move(*l));
                } else if (auto* e = std::get_if<EndSession>(&*req)) {
                    co_await on_end_session(hub, std::move(*e));
                }
                break;
            }
            default: {
                const auto due = std::get<3>(r);
                const auto now = rt::Clock::now();
                co_await sweep_sessions(hub, now);
                // A late tick moves the schedule: the next one a full period on.
                if (now - due > kSweepPeriod / 10) timer.reset();
                break;
            }
        }
    }
}

}  // namespace torvex_server::session
