#pragma once
// The registry of one served instance's remote-desktop sessions: the live
// sessions with their connections, the publisher of the host's signalling
// subjects, the lifecycle sink, the host's shutdown token, and the handles
// every session and handler shares. It also holds the steps every end of a
// session takes (remove, close, stop the connection task) and the end
// announcement.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/cursor_capture/cursor_capture.hpp"
#include "torvex_server/input_capture/input_command.hpp"
#include "torvex_server/session/display_seam.hpp"

namespace torvex_server::request_plane {
struct RequestPlaneHandles;
}

namespace torvex_server::session_hub {

inline constexpr std::string_view kLogTarget = "torvex_server::session_hub";

// The viewer candidates a session holds while it has no connection.
inline constexpr std::size_t kMaxPendingIce = 64;

// A text that may stand as one token of a NATS subject: non-empty, printable
// ASCII, without '.', '*', '>' or whitespace. Every id that comes from outside
// and ends up in a subject passes this first.
bool is_subject_token(std::string_view text);

// The hub's subject token: "{compute id}.{instance id}", each part a single
// subject token; an error naming the bad part otherwise.
torvex_base::Result<std::string> make_subject_token(std::string_view compute_id, std::string_view instance_id);

struct SignalingPublisher {
    torvex_base::nats::Client client;
    std::string subject_token;
};

struct SessionConnection {
    torvex_base::rt::CancellationToken cancel;
    // Both senders start on a channel without a receiver (sends fail) until a
    // built connection's are set; they fail again once its tasks have ended.
    connection::InboundSignalSender signals = connection::InboundSignalChannel(connection::kInboundSignalCapacity).sender();
    torvex_base::rt::JoinHandle<void> task;
    // Encoder changes to the connection's quality controller (its video RTCP
    // reader). Once the hub has released the connection its reader is gone, so
    // a reset that comes later is refused instead of waiting.
    connection::EncoderChangeSender quality_resets =
        connection::EncoderChangeChannel(connection::kEncoderChangeCapacity).sender();
    // True once the connection's ICE has connected: its viewer has a transport.
    std::optional<torvex_base::rt::WatchReceiver<bool>> ice_connected;
    // When the controller published the connection's answer; from then on
    // the viewer has what it needs to connect.
    std::optional<torvex_base::rt::Clock::time_point> answered_at;
};

using ViewerIdentity = auth::AuthenticatedIdentity;

struct SessionEntry {
    std::string id;
    std::deque<std::optional<std::string>> pending_ice;
    std::vector<torvex_proto::IceServer> ice_servers;
    std::optional<std::string> viewer_name;
    std::optional<ViewerIdentity> viewer;
    torvex_base::rt::Clock::time_point created_at;
    torvex_base::rt::Clock::time_point transport_since;
    torvex_base::rt::CancellationToken cancel;
    std::optional<SessionConnection> connection;
};

struct Sessions {
    torvex_base::rt::AsyncMutex lock;
    std::unordered_map<std::string, SessionEntry> map;  // guarded by `lock`
};

// `Disconnected`: the session's connection has ended, while the session
// itself may still get another one (until the no-transport rule ends it).
// Nobody views it meanwhile; it is not one of the events the platform hears.
enum class LifecycleKind : std::uint32_t { Started = 0, Ended = 1, Disconnected = 2 };

struct SessionLifecycleEvent {
    std::string session_id;
    LifecycleKind kind = LifecycleKind::Started;
    std::optional<std::string> reason;
    std::optional<std::string> viewer;
    std::uint64_t at_unix_ms = 0;
};
// Never waited on: events go with try_send. The channel is unbounded (make it
// with make_lifecycle_sink) so that no start or end report is lost while the
// reporter is slow; the events are small.
using LifecycleSink = torvex_base::rt::Channel<SessionLifecycleEvent>;
inline LifecycleSink make_lifecycle_sink() { return LifecycleSink(std::numeric_limits<std::size_t>::max()); }

// The owner's answer; anything but an explicit yes refuses the session.
enum class ConsentDecision { Allowed, Denied, TimedOut };

// Asks the machine's owner whether a viewer may see the desktop.
class ConsentGate {
public:
    virtual ~ConsentGate() = default;
    virtual torvex_base::rt::asio::awaitable<ConsentDecision> resolve_session_consent(
        std::string session_id, ViewerIdentity viewer) = 0;
};

// Hands out relay credentials for a viewer.
class TurnManager {
public:
    virtual ~TurnManager() = default;
    virtual torvex_base::rt::asio::awaitable<torvex_base::Result<std::vector<torvex_proto::IceServer>>> ice_servers(
        std::optional<std::string> user_name, std::uint32_t reserved) = 0;
};

// The command sides of the host services of a capture run. Each connection
// reaches them through sinks of its own (the clipboard's paste permission is
// the viewer's input capability); absent: that service is not running.
struct HostServiceChannels {
    std::optional<input_capture::InputCommandChannel::Sender> input;
    std::optional<clipboard_capture::ClipboardCommandChannel::Sender> clipboard;
    std::optional<cursor_capture::CursorRequests::Sender> cursor;
};

// What host access builds a hub with.
struct HubConfig {
    SignalingPublisher publisher;
    // The sessions map the hub keeps; given when the display side was built
    // over it first (make_hub_display), else the hub makes its own.
    std::shared_ptr<Sessions> sessions;
    std::shared_ptr<auth::SessionGrantAuthenticator> authenticator;
    std::shared_ptr<ConsentGate> consent;
    std::shared_ptr<session::DisplayMessages> display;
    // The broadcasts and capture handles every connection shares; its input,
    // clipboard and cursor seams are made per connection from `host_channels`.
    connection::ConnectionServices services;
    HostServiceChannels host_channels;
    connection::UdpPortRange port_range;
    std::optional<connection::Nat1to1Config> nat_1to1;
    // The addresses ICE may use; absent: the host's own interfaces.
    std::optional<std::vector<std::string>> local_addresses;
    // What the request plane's verbs work through; absent: the host serves no
    // request plane.
    std::shared_ptr<const request_plane::RequestPlaneHandles> request_plane;
};

class SessionHub {
public:
    explicit SessionHub(HubConfig config);

    const torvex_base::rt::CancellationToken shutdown;
    const std::shared_ptr<Sessions> sessions;

    SignalingPublisher publisher() const;
    void replace_publisher(torvex_base::nats::Client client, std::string subject_token);

    std::shared_ptr<TurnManager> turn_manager() const;
    void set_turn_manager(std::shared_ptr<TurnManager> manager);

    void set_lifecycle_sink(std::optional<LifecycleSink> sink);
    // Records one lifecycle event; never waits, never fails.
    void emit_session_event(std::string_view session_id, LifecycleKind kind, std::optional<std::string> reason,
                            std::optional<std::string> viewer) const;

    std::shared_ptr<auth::SessionGrantAuthenticator> authenticator() const;
    void set_authenticator(std::shared_ptr<auth::SessionGrantAuthenticator> a);

    const std::shared_ptr<ConsentGate>& consent() const { return consent_; }
    const std::shared_ptr<session::DisplayMessages>& display() const { return display_; }
    // The services of one connection, with sinks for what its viewer may use.
    connection::ConnectionServices connection_services(bool allow_input) const;
    connection::UdpPortRange port_range() const { return port_range_; }
    const std::optional<connection::Nat1to1Config>& nat_1to1() const { return nat_1to1_; }
    const std::optional<std::vector<std::string>>& local_addresses() const { return local_addresses_; }
    const std::shared_ptr<const request_plane::RequestPlaneHandles>& request_plane() const { return request_plane_; }

private:
    mutable std::shared_mutex publisher_mu_;
    SignalingPublisher publisher_;
    mutable std::shared_mutex turn_mu_;
    std::shared_ptr<TurnManager> turn_;
    mutable std::shared_mutex sink_mu_;
    std::optional<LifecycleSink> sink_;
    mutable std::shared_mutex auth_mu_;
    std::shared_ptr<auth::SessionGrantAuthenticator> authenticator_;
    std::shared_ptr<ConsentGate> consent_;
    std::shared_ptr<session::DisplayMessages> display_;
    connection::ConnectionServices services_;
    HostServiceChannels host_channels_;
    connection::UdpPortRange port_range_;
    std::optional<connection::Nat1to1Config> nat_1to1_;
    std::optional<std::vector<std::string>> local_addresses_;
    std::shared_ptr<const request_plane::RequestPlaneHandles> request_plane_;
};

// A new session entry, registered nowhere yet.
SessionEntry new_session_entry(const SessionHub& hub, std::string id);

// Takes the entry stored under exactly `id` out of the locked map.
std::optional<SessionEntry> remove_session_record(std::unordered_map<std::string, SessionEntry>& map,
                                                  std::string_view id);

// Shuts a removed session down; completes once its connection task has
// stopped or been aborted.
torvex_base::rt::asio::awaitable<void> close_session(SessionEntry entry);

// Stops a connection taken out of its entry (its token already cancelled):
// waits for its task as stop_connection_task does, then closes its
// quality-reset channel.
torvex_base::rt::asio::awaitable<void> release_connection(SessionConnection connection);

// Waits up to `grace` for a connection task, then aborts it.
torvex_base::rt::asio::awaitable<void> stop_connection_task(
    torvex_base::rt::JoinHandle<void> task, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Emits the ended event and publishes "session.{id}.ended.{token}".
torvex_base::rt::asio::awaitable<void> announce_session_end(const SessionHub& hub, std::string session_id,
                                                            std::string reason, std::int32_t code);

// Ends every session still in the hub of a controller that has stopped: each
// is announced as ended (code 3, `reason`), in table order, then each is
// closed and its connection task stopped. Never fails.
torvex_base::rt::asio::awaitable<void> end_orphaned_sessions(const SessionHub& hub, std::string reason);

std::vector<torvex_proto::IceServer> clone_ice_servers(const std::vector<torvex_proto::IceServer>& servers);

// The STUN servers a session gets when nothing better is known.
std::vector<torvex_proto::IceServer> default_ice_servers();

}  // namespace torvex_server::session_hub
