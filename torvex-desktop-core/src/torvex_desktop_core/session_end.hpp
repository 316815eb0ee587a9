#pragma once
// Ending a live session from the machine's side: each serving host's session
// controller is asked in turn, with a bounded wait for its answer.

#include <chrono>
#include <memory>
#include <string>

#include "torvex_base/rt.hpp"

namespace torvex_server::session {
class SessionController;
}

namespace torvex_desktop_core::host_access {

class HostAccessState;

// Queues one end request with the controller (waiting for room in its queue)
// and waits at most `wait` for the answer: true when the controller ended the
// session; false when it had no such session, its queue is closed, it dropped
// the request, or it did not answer in time (logged).
torvex_base::rt::asio::awaitable<bool> request_end(std::shared_ptr<torvex_server::session::SessionController> controller,
                                                   std::string session_id, std::string reason,
                                                   std::chrono::milliseconds wait);

// Asks the controllers of every served instance, one after the other, until
// one ends the session. No lock is held while a controller is asked.
torvex_base::rt::asio::awaitable<bool> end_hosted_session(std::shared_ptr<HostAccessState> state,
                                                          std::string session_id, std::string reason,
                                                          std::chrono::milliseconds wait);

}  // namespace torvex_desktop_core::host_access
