#pragma once
// The NATS front of the remote-desktop host for one served instance: the
// handler tasks on the host's signalling subjects (session create, delete,
// start and per-session messages), their start, stop and restart on a new
// connection, and the check that a message's subject names the session its
// payload names.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_server::session {
class SessionController;
}

namespace torvex_server::nats_signaling {

inline constexpr std::string_view kLogTarget = "torvex_server::nats_signaling";

// Bounds on what the platform may send, checked before any decoding: an
// offer with every codec and candidate fits well inside the first.
inline constexpr std::size_t kMaxStartPayloadBytes = 256 * 1024;
inline constexpr std::size_t kMaxRequestPayloadBytes = 64 * 1024;
// The live sessions one viewer may hold: a few browsers or devices, and one
// more while the session of a reconnect under a new grant replaces its
// predecessor (which ends by itself once its transport is gone).
inline constexpr std::size_t kMaxSessionsPerViewer = 4;
// Messages a handler's subscription holds before it drops new ones.
inline constexpr std::size_t kSubscriptionCapacity = 1024;

// How long a stop waits for each handler before aborting it.
inline constexpr std::chrono::seconds kHandlerStopGrace{2};

struct SignalingHandlers {
    struct Running {
        // create, delete, start, msg, display-state reporter[, request plane]
        std::vector<torvex_base::rt::JoinHandle<torvex_base::Status>> handles;
        torvex_base::rt::CancellationToken token;
    };
    std::mutex mu;
    std::optional<Running> running;  // guarded by mu
};

// Starts the handler tasks unless they run already.
void run_signaling_endpoint(session::SessionController& controller);
// Stops the handlers, installs the new client and subject token, starts them again.
torvex_base::rt::asio::awaitable<void> run_signaling_handler(session::SessionController& controller,
                                                             torvex_base::nats::Client client,
                                                             std::string subject_token);
torvex_base::rt::asio::awaitable<void> stop_signaling_handlers(SignalingHandlers& handlers);

// The subject "session.{id}.{kind}.…" against the payload's session id; on
// false the mismatch is logged here and the caller drops the message.
bool check_subject_session_id(std::string_view subject, std::string_view session_id, std::string_view kind);

// The handler tasks.
torvex_base::rt::asio::awaitable<torvex_base::Status> run_session_create(
    std::shared_ptr<session_hub::SessionHub> hub, torvex_base::rt::CancellationToken token);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_session_delete(
    std::shared_ptr<session_hub::SessionHub> hub, torvex_base::rt::CancellationToken token);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_session_start(
    std::shared_ptr<session_hub::SessionHub> hub, torvex_base::rt::CancellationToken token,
    connection::SessionControllerSender controller);
torvex_base::rt::asio::awaitable<torvex_base::Status> run_session_messages(
    std::shared_ptr<session_hub::SessionHub> hub, torvex_base::rt::CancellationToken token);

// One start message; the caller logs an error and goes on.
torvex_base::rt::asio::awaitable<torvex_base::Status> session_start_handler(
    const std::shared_ptr<session_hub::SessionHub>& hub, const torvex_base::nats::Client& client,
    const connection::SessionControllerSender& controller, const torvex_base::nats::Message& message);

}  // namespace torvex_server::nats_signaling
