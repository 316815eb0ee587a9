#pragma once
// The session controller: one task per served instance that does what no
// viewer message triggers. It publishes the connections' answers and local
// candidates, notices closed connections, answers host access (who is
// connected, end this session), ends sessions that are too old or have had
// no transport for too long, and at host shutdown stops the handlers and
// ends every session with an announcement.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_server::session {

inline constexpr std::string_view kLogTarget = "torvex_server::session";

inline constexpr std::size_t kControllerChannelCapacity = 16;
inline constexpr std::chrono::seconds kSweepPeriod{10};
inline constexpr std::chrono::seconds kMaxSessionAge{86399};
inline constexpr std::chrono::seconds kNoTransportLimit{15};

// Host access's requests; the connections' messages come on the
// connection's own controller channel type.
struct ListConnected {
    torvex_base::rt::OneshotSender<std::vector<std::string>> reply;
};
struct EndSession {
    std::string session_id;
    std::string reason;
    torvex_base::rt::OneshotSender<bool> reply;
};
using ControllerRequest = std::variant<ListConnected, EndSession>;
using ControllerRequests = torvex_base::rt::Channel<ControllerRequest>;

class SessionController {
public:
    SessionController(std::shared_ptr<session_hub::SessionHub> hub, torvex_base::rt::asio::any_io_executor executor);

    const std::shared_ptr<session_hub::SessionHub> hub;
    const torvex_base::rt::asio::any_io_executor executor;
    // What connections post (answers, local candidates, closed); closing it
    // ends the controller without announcements.
    const connection::SessionControllerSender sender{kControllerChannelCapacity};
    const ControllerRequests requests{kControllerChannelCapacity};
    nats_signaling::SignalingHandlers handlers;

private:
    friend torvex_base::rt::JoinHandle<void> start_session_controller(
        const std::shared_ptr<SessionController>& controller);
    std::mutex receiver_mu_;
    bool receiver_taken_ = false;
};

// Spawns the controller task; a second start on one controller is fatal.
torvex_base::rt::JoinHandle<void> start_session_controller(const std::shared_ptr<SessionController>& controller);

torvex_base::rt::asio::awaitable<void> run_session_controller(std::shared_ptr<SessionController> controller);

// One sweep at `now`: ends sessions older than the age limit and sessions
// without a live connection for the no-transport limit, with announcements.
// A connection whose task has ended or whose token is cancelled counts as
// gone even when its closed notice was lost.
torvex_base::rt::asio::awaitable<void> sweep_sessions(const session_hub::SessionHub& hub,
                                                      torvex_base::rt::Clock::time_point now);

}  // namespace torvex_server::session
