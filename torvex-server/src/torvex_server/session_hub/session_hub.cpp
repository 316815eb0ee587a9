/*
 * Keeps the state that a host's sessions share and carries out the steps that end them. Handles
 * that can be replaced at run time each sit behind a mutex of their own and are read as copies, so
 * no such lock is held while a message is sent. To end a session, its entry is first moved out of
 * the map, then its tokens are cancelled, and its connection task is waited for or aborted before
 * freed heap memory goes back to the system. The orphan path does this for the whole map and
 * announces each end before it stops any connection.
 */
#include "torvex_server/session_hub/session_hub.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <mutex>

#include "torvex_base/log.hpp"
#include "torvex_server/clipboard_capture/clipboard_sink.hpp"
#include "torvex_server/input_capture/input_sink.hpp"

namespace torvex_server::session_hub {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using namespace std::chrono_literals;

bool is_subject_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        // The bounds reject control characters, space, DEL and every non-ASCII byte. A dot would
        // add a subject level, and '*' and '>' are NATS wildcards.
        if (c <= 0x20 || c >= 0x7f || c == '.' || c == '*' || c == '>') return false;
    }
    return true;
}

torvex_base::Result<std::string> make_subject_token(std::string_view compute_id, std::string_view instance_id) {
    if (!is_subject_token(compute_id)) {
        return torvex_base::unexpected(torvex_base::Error("the compute id is not a valid subject token"));
    }
    if (!is_subject_token(instance_id)) {
        return torvex_base::unexpected(torvex_base::Error("the instance id is not a valid subject token"));
    }
    // With "c1" and "i7" this gives "c1.i7". Since neither part can hold a dot, the result always
    // fills exactly two subject levels.
    return fmt::format("{}.{}", compute_id, instance_id);
}

// The TURN manager and the lifecycle sink start empty; until a sink is set, lifecycle events are
// dropped without a log line.
SessionHub::SessionHub(HubConfig config)
    : sessions(config.sessions ? std::move(config.sessions) : std::make_shared<Sessions>()),
      publisher_(std::move(config.publisher)),
      authenticator_(std::move(config.authenticator)),
      consent_(std::move(config.consent)),
      display_(std::move(config.display)),
      services_(std::move(config.services)),
      host_channels_(std::move(config.host_channels)),
      port_range_(config.port_range),
      nat_1to1_(std::move(config.nat_1to1)),
      local_addresses_(std::move(config.local_addresses)),
      request_plane_(std::move(config.request_plane)) {}

// Starts from a copy of the shared services and overwrites three seams, so each call gets sinks of
// its own over the same host channels. A service without a channel leaves a null seam.
connection::ConnectionServices SessionHub::connection_services(bool allow_input) const {
    connection::ConnectionServices s = services_;
    s.input = host_channels_.input ? std::make_shared<input_capture::CommandInputSink>(*host_channels_.input) : nullptr;
    s.clipboard = host_channels_.clipboard
                      ? std::make_shared<clipboard_capture::CommandClipboardSink>(*host_channels_.clipboard, allow_input)
                      : nullptr;
    s.cursor_source =
        host_channels_.cursor ? std::make_shared<cursor_capture::RequestCursorSource>(*host_channels_.cursor) : nullptr;
    return s;
}

// Client and token are copied under one lock, so a caller never pairs a new client with an old
// token and can go on publishing from its copy during a replacement.
SignalingPublisher SessionHub::publisher() const {
    std::shared_lock lock(publisher_mu_);
    return publisher_;
}

void SessionHub::replace_publisher(torvex_base::nats::Client client, std::string subject_token) {
    SignalingPublisher next{std::move(client), std::move(subject_token)};
    std::unique_lock lock(publisher_mu_);
    std::swap(publisher_, next);
    lock.unlock();
    // `next` (the old client handle) goes here, outside the lock.
}

std::shared_ptr<TurnManager> SessionHub::turn_manager() const {
    std::shared_lock lock(turn_mu_);
    return turn_;
}

void SessionHub::set_turn_manager(std::shared_ptr<TurnManager> manager) {
    std::unique_lock lock(turn_mu_);
    turn_ = std::move(manager);
}

// Passing no sink switches reporting off.
void SessionHub::set_lifecycle_sink(std::optional<LifecycleSink> sink) {
    std::unique_lock lock(sink_mu_);
    sink_ = std::move(sink);
}

std::shared_ptr<auth::SessionGrantAuthenticator> SessionHub::authenticator() const {
    std::shared_lock lock(auth_mu_);
    return authenticator_;
}

void SessionHub::set_authenticator(std::shared_ptr<auth::SessionGrantAuthenticator> a) {
    std::unique_lock lock(auth_mu_);
    authenticator_ = std::move(a);
}

void SessionHub::emit_session_event(std::string_view session_id, LifecycleKind kind,
                                    std::optional<std::string> reason, std::optional<std::string> viewer) const {
    std::optional<LifecycleSink> sink;
    {
        // Only the copy is made under the lock, so a slow send cannot hold up a change of sink.
        std::shared_lock lock(sink_mu_);
        sink = sink_;
    }
    if (!sink) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
    // unsigned field, so it is reported as 0.
    const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    SessionLifecycleEvent ev{std::string(session_id), kind, std::move(reason), std::move(viewer),
                             static_cast<std::uint64_t>(ms)};
    auto sent = sink->try_send(std::move(ev));
    // Only a full channel is logged; any other send error passes silently.
    if (!sent && sent.error() == rt::ChannelError::Full) {
        log::warn(kLogTarget, "session lifecycle event dropped: the reporter is not keeping up",
                  {{"session_id", session_id}});
    }
}

SessionEntry new_session_entry(const SessionHub& hub, std::string id) {
    const auto now = rt::Clock::now();
    SessionEntry e;
    e.id = std::move(id);
    e.created_at = now;
    // The same reading serves both times, so the time without a transport counts from the
    // session's creation until something resets it.
    e.transport_since = now;
    e.cancel = hub.shutdown.child();
    return e;
}

std::optional<SessionEntry> remove_session_record(std::unordered_map<std::string, SessionEntry>& map,
                                                  std::string_view id) {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    // The entry is moved out before the erase destroys its node. A second removal of the same id
    // finds nothing, so only one caller gets the entry to close.
    SessionEntry e = std::move(it->second);
    map.erase(it);
    return e;
}

rt::asio::awaitable<void> stop_connection_task(rt::JoinHandle<void> task, std::chrono::milliseconds grace) {
    // A connection that was never given a task has an empty handle, and there is nothing to wait
    // for.
    if (!task.valid()) co_return;
    auto r = co_await rt::select(task.join(), rt::sleep(grace));
    if (r.index() == 0) {
        auto& outcome = std::get<0>(r);
        if (!outcome) log::error(kLogTarget, fmt::format("connection task join failed: {}", outcome.error().to_string()));
        co_return;
    }
    // Whole seconds are printed as such: 5000 ms reads "5s", while 1500 ms reads "1500ms".
    const std::string within = grace % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                                   ? fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(grace).count())
                                   : fmt::format("{}ms", grace.count());
    log::error(kLogTarget, fmt::format("connection task did not stop within {}; aborting it", within));
    // The second join makes this return only after the aborted task has ended. Its outcome is
    // ignored, as the abort has already been logged.
    task.abort();
    (void)co_await task.join();
}

rt::asio::awaitable<void> close_session(SessionEntry entry) {
    entry.cancel.cancel();
    entry.pending_ice.clear();
    entry.transport_since = rt::Clock::now();
    if (!entry.connection) co_return;
    SessionConnection c = std::move(*entry.connection);
    entry.connection.reset();
    // This has to come before the wait: a task that was not told to stop could use up the whole
    // grace and be aborted.
    c.cancel.cancel();
    co_await release_connection(std::move(c));
}

rt::asio::awaitable<void> release_connection(SessionConnection connection) {
    {
        // A coroutine parameter can outlive the body, so the connection moves into a local whose
        // scope ends before the trim. What its handles free can then be given back too.
        SessionConnection gone = std::move(connection);
        co_await stop_connection_task(std::move(gone.task));
    }
    // A connection frees tens of megabytes that the allocator would keep for
    // the process (a hostile offer's many more); hand them back to the
    // system. The walk over the heap may take a while: not on a runtime thread.
    (void)co_await rt::spawn_blocking([] { return malloc_trim(0); });
}

rt::asio::awaitable<void> announce_session_end(const SessionHub& hub, std::string session_id, std::string reason,
                                               std::int32_t code) {
    // The local event goes out before the publish, so the sink hears of the end even when NATS
    // fails. The reason is copied here because the message takes it over below.
    hub.emit_session_event(session_id, LifecycleKind::Ended, reason, std::nullopt);
    const SignalingPublisher pub = hub.publisher();
    // Session "s1" with the token "c1.i7" gives "session.s1.ended.c1.i7".
    const std::string subject = fmt::format("session.{}.ended.{}", session_id, pub.subject_token);
    torvex_proto::SessionEnded msg;
    msg.session_id = session_id;
    msg.code = code;
    msg.reason = std::move(reason);
    const auto payload = torvex_proto::encode(msg);
    auto sent = co_await pub.client.publish(subject, payload);
    // A failed publish is only logged, so the caller still goes on to close the session.
    if (!sent) {
        log::warn(kLogTarget, fmt::format("failed to announce the end of session {}: {}", session_id,
                                          sent.error().to_string()));
    }
}

rt::asio::awaitable<void> end_orphaned_sessions(const SessionHub& hub, std::string reason) {
    std::vector<SessionEntry> orphans;
    {
        auto guard = co_await hub.sessions->lock.lock();
        orphans.reserve(hub.sessions->map.size());
        // Moving the entries out keeps the lock short: the announcements and waits below run
        // without it, and lookups meanwhile find an empty map.
        for (auto& [id, entry] : hub.sessions->map) orphans.push_back(std::move(entry));
        hub.sessions->map.clear();
    }
    for (const auto& entry : orphans) {
        log::info("torvex_server::session", fmt::format("ending orphaned session {} of a stopped controller", entry.id));
        co_await announce_session_end(hub, entry.id, reason, 3);
    }
    // Every connection is told to stop before the first is waited for.
    std::vector<SessionConnection> connections;
    for (auto& entry : orphans) {
        entry.cancel.cancel();
        entry.pending_ice.clear();
        entry.transport_since = rt::Clock::now();
        if (!entry.connection) continue;
        entry.connection->cancel.cancel();
        connections.push_back(std::move(*entry.connection));
        entry.connection.reset();
    }
    // The tasks wind down side by side, but the waits run in turn and each has its own grace:
    // three tasks that never stop still take about 15 s with the default of 5 s.
    for (auto& c : connections) co_await release_connection(std::move(c));
}

std::vector<torvex_proto::IceServer> clone_ice_servers(const std::vector<torvex_proto::IceServer>& servers) {
    return servers;
}

// STUN only tells a peer its public address and relays no media, so these entries need no
// credentials.
std::vector<torvex_proto::IceServer> default_ice_servers() {
    torvex_proto::IceServer a;
    a.urls = {"stun:stun.l.google.com:19302"};
    torvex_proto::IceServer b;
    b.urls = {"stun:stun.cloudflare.com:3478"};
    return {a, b};
}

}  // namespace torvex_server::session_hub
