// The connection's handling of webrtcbin's notifications: local candidates
// (with the 1:1 NAT advertisement), gathering, ICE and peer states, and the
// data channels the viewer opens.
#include "torvex_base/log.hpp"
#include "torvex_server/connection/channel_pump.hpp"
#include "torvex_server/connection/ice_settings.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/ice_nat_mapping.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace nat = torvex_server::ice_nat_mapping;

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// Unspecified and out-of-range values share the final return.
std::string_view peer_state_name(PeerState s) {
    switch (s) {
        case PeerState::New: return "new";
        case PeerState::Connecting: return "connecting";
        case PeerState::Connected: return "connected";
        case PeerState::Disconnected: return "disconnected";
        case PeerState::Failed: return "failed";
        case PeerState::Closed: return "closed";
        case PeerState::Unspecified: break;
    }
    return "Unspecified";
}

std::string_view ice_connection_state_name(IceConnectionState s) {
    switch (s) {
        case IceConnectionState::New: return "new";
        case IceConnectionState::Checking: return "checking";
        case IceConnectionState::Connected: return "connected";
        case IceConnectionState::Completed: return "completed";
        case IceConnectionState::Disconnected: return "disconnected";
        case IceConnectionState::Failed: return "failed";
        case IceConnectionState::Closed: return "closed";
        case IceConnectionState::Unspecified: break;
    }
    return "Unspecified";
}

namespace {

// Finds the media id that goes with a candidate by scanning the local SDP line by line. Gives
// nothing when the peer is gone, there is no local description yet, or the section carries no
// a=mid line; the candidate then goes out with just its m-line index.
std::optional<std::string> mid_of(const std::weak_ptr<PeerConnection>& weak, std::uint32_t mline) {
    auto peer = weak.lock();
    if (!peer) return std::nullopt;
    auto local = peer->local_description();
    if (!local) return std::nullopt;
    // The mid of the mline'th "m=" section.
    std::size_t pos = 0;
    // Starts at -1 so that session-level lines before the first m= line belong to no section. For
    // mline 1 the index goes -1, 0, 1, and the first a=mid: line after the second m= line is
    // returned.
    std::int64_t index = -1;
    while (pos < local->sdp.size()) {
        std::size_t end = local->sdp.find('\n', pos);
        if (end == std::string::npos) end = local->sdp.size();
        std::string_view line(local->sdp.data() + pos, end - pos);
        // SDP lines end in CRLF; a carriage return left in place would become part of the mid.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("m=", 0) == 0) ++index;
        if (index == static_cast<std::int64_t>(mline) && line.rfind("a=mid:", 0) == 0) {
            return std::string(line.substr(6));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Sends the controller one command for each advertised form of a gathered candidate. Failures are
// logged and not passed on, so one bad candidate does not disturb the connection.
rt::asio::awaitable<void> ConnectionEventHandler::on_local_candidate(LocalCandidateEvent ev) {
    log::info(kLogTarget, fmt::format("local candidate: {} (m-line {})", ev.candidate, ev.mline));
    auto parsed = nat::parse_candidate(ev.candidate);
    if (!parsed) {
        // A line we cannot read is still the stack's candidate: it goes out
        // as gathered, only the 1:1 NAT mapping cannot apply to it.
        log::warn(kLogTarget, fmt::format("unreadable local candidate advertised as gathered: {}", parsed.error().to_string()));
        CandidateInit init;
        init.candidate = ev.candidate;
        init.sdp_mid = mid_of(peer, ev.mline);
        init.sdp_mline_index = static_cast<std::uint16_t>(ev.mline);
        auto json = write_candidate_init(init);
        if (!json) {
            log::error(kLogTarget, fmt::format("failed to serialize ICE candidate: {}", json.error().to_string()));
            co_return;
        }
        LocalIceCommand cmd{session_id, std::move(*json)};
        SessionControllerCommand msg = std::move(cmd);
        auto sent = co_await controller.send(std::move(msg));
        if (!sent) log::error(kLogTarget, fmt::format("failed to send ICE candidate: {}", rt::error_text(sent.error())));
        co_return;
    }
    // Read by watch_turn_relay when its wait is over; atomic because that task runs separately
    // from this one.
    if (parsed->type == "relay") relay_seen.store(true);
    const std::vector<nat::Candidate> list = advertised_candidates(nat_1to1, *parsed);
    // Looked up once, since every mapped form of the candidate belongs to the same m-line.
    const auto mid = mid_of(peer, ev.mline);
    // Just the first entry can reuse the gathered text, and only if address and type both match
    // what was parsed; a changed or additional entry is written anew from its fields.
    for (const auto& c : list) {
        if (c.address != parsed->address) {
            log::info(kLogTarget, fmt::format("advertising mapped candidate: {} {}:{}", c.type, c.address, c.port));
        }
        CandidateInit init;
        // An unchanged candidate goes out exactly as gathered.
        init.candidate = &c == &list.front() && c.address == parsed->address && c.type == parsed->type
                             ? ev.candidate
                             : nat::candidate_line(c);
        init.sdp_mid = mid;
        init.sdp_mline_index = static_cast<std::uint16_t>(ev.mline);
        auto json = write_candidate_init(init);
        if (!json) {
            log::error(kLogTarget, fmt::format("failed to serialize ICE candidate: {}", json.error().to_string()));
            // Moves on to the next mapped form, where the unreadable-candidate branch above has
            // just one candidate and returns.
            continue;
        }
        LocalIceCommand cmd{session_id, std::move(*json)};
        SessionControllerCommand msg = std::move(cmd);
        auto sent = co_await controller.send(std::move(msg));
        if (!sent) log::error(kLogTarget, fmt::format("failed to send ICE candidate: {}", rt::error_text(sent.error())));
    }
}

rt::asio::awaitable<void> ConnectionEventHandler::on_ice_gathering_state(IceGatheringState s) {
    if (s != IceGatheringState::Complete) co_return;
    log::info(kLogTarget, "local candidate gathering complete");
    // An empty optional in place of the candidate JSON is what marks the end of candidates to the
    // controller.
    LocalIceCommand cmd{session_id, std::nullopt};
    SessionControllerCommand msg = std::move(cmd);
    auto sent = co_await controller.send(std::move(msg));
    if (!sent) {
        log::error(kLogTarget, fmt::format("failed to send end-of-candidates signal: {}", rt::error_text(sent.error())));
    }
}

rt::asio::awaitable<void> ConnectionEventHandler::on_ice_connection_state(IceConnectionState s) {
    log::info(kLogTarget, fmt::format("Connection State has changed {}", ice_connection_state_name(s)));
    // Waiters such as the host's data channels hold a receiver of this flag and start once it
    // turns true. Nothing is sent when no receiver is left.
    if (s == IceConnectionState::Connected && ice_connected->receiver_count() > 0) ice_connected->send(true);
    co_return;
}

// Publishes each state, and on an ended one also tears the connection's work down: cancel the
// scope, release held input, then queue a close signal. For other states it stops after
// publishing.
rt::asio::awaitable<void> ConnectionEventHandler::on_peer_connection_state(PeerState s) {
    log::info(kLogTarget, fmt::format("peer connection state has changed: {}", peer_state_name(s)));
    if (peer_state->receiver_count() > 0) peer_state->send(s);
    if (!is_ended(s)) co_return;
    log::info(kLogTarget, fmt::format("peer connection has gone to {}, cancelling connection scope", peer_state_name(s)));
    // Cancelled first, so the input channels' pumps, which run under this scope, are told to stop
    // before the held input is released.
    connection_scope.cancel();
    // Without the grant no input channel was pumped from here, so there is nothing to release.
    if (input_granted && input) {
        auto released = co_await input->release_all();
        if (!released) {
            log::debug(kLogTarget,
                       fmt::format("input capture already gone, nothing to release: {}", released.error().to_string()));
        }
    }
    // try_send does not wait, so a full or closed queue cannot hold up this handler; a refusal is
    // merely logged.
    auto queued = inbound.try_send(CloseSignal{});
    if (!queued) log::debug(kLogTarget, fmt::format("connection channel already closed: {}", rt::error_text(queued.error())));
}

// Starts a pump for channels that carry input and leaves the rest without one. The label must
// match one of the four names exactly, and the session must have been granted input.
rt::asio::awaitable<void> ConnectionEventHandler::on_peer_data_channel(std::shared_ptr<DataChannel> channel) {
    static constexpr std::string_view kInputLabels[] = {"inputs", "keyboard", "mouse", "clicks"};
    const std::string label = channel->label();
    const std::uint64_t id = channel->id();
    log::info(kLogTarget, fmt::format("peer opened data channel {}-{}", label, id));
    bool is_input = false;
    for (auto l : kInputLabels) is_input = is_input || label == l;
    if (!is_input) co_return;
    if (!input_granted || !input) {
        log::info(kLogTarget, fmt::format("ignoring input channel {}-{}: session capability grant does not include input",
                                          label, id));
        co_return;
    }
    // The lambda captures this copy instead of the event handler, so the pump does not depend on
    // the event handler's lifetime.
    auto sink = input;
    ChannelEventHandler handler = [sink](ChannelEvent ev) -> rt::asio::awaitable<void> {
        // Text and binary messages are passed on alike, as raw bytes; open events and notices are
        // ignored.
        if (auto* m = std::get_if<ChannelMessage>(&ev)) co_await sink->input_message(std::move(m->payload));
    };
    spawn_channel_event_pump(co_await rt::asio::this_coro::executor, std::move(channel), connection_scope,
                             std::move(handler));
}

// Warns once if no relay candidate was gathered within the given time. It takes the handler as a
// shared pointer, which keeps the flag and the address list alive during the wait, and it changes
// nothing about the connection.
rt::asio::awaitable<void> watch_turn_relay(std::shared_ptr<ConnectionEventHandler> handler,
                                           std::chrono::milliseconds after) {
    auto r = co_await rt::select(handler->connection_scope.cancelled(), rt::sleep(after));
    // The connection ended before the time was up, so a missing relay says nothing about the TURN
    // server.
    if (r.index() == 0) co_return;
    if (!handler->relay_seen.load()) {
        std::string urls;
        for (std::size_t i = 0; i < handler->turn_addresses.size(); ++i) {
            // Puts the separator before all but the first address: two entries a and b give "a,
            // b".
            if (i) urls += ", ";
            urls += handler->turn_addresses[i];
        }
        log::error(kLogTarget,
                   fmt::format("TURN relay unavailable: no relay candidate from [{}] \xe2\x80\x94 the TURN server did "
                               "not answer over UDP (firewall/ISP path?); this session can only connect via direct or "
                               "STUN-derived paths",
                               urls));
    }
}

}  // namespace torvex_server::connection
