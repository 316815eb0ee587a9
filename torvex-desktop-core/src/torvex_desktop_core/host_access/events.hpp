#pragma once
// Session starts and ends: the hubs of the machine send them into one
// lifecycle sink; one reporter task per machine applies each to the owner's
// live-session list, queues it and posts the queue to the platform in batches
// of at most 100.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::host_access {

inline constexpr std::string_view kSessionEventsRoute = "/api/compute/session-events";
inline constexpr std::size_t kMaxEventBatch = 100;
inline constexpr std::chrono::seconds kFinalFlushLimit{3};

// An event the platform has not taken yet (the viewer is not kept).
struct PendingEvent {
    std::string session_id;
    std::optional<std::string> reason;
    std::int64_t at_unix_ms = 0;
    torvex_server::session_hub::LifecycleKind kind = torvex_server::session_hub::LifecycleKind::Started;
    bool operator==(const PendingEvent&) const = default;
};
using PendingEvents = std::deque<PendingEvent>;

// Applies one event to the live-session list (waking its watchers) and
// queues it at the end of `pending`.
void apply_session_event(const LiveSessionBroker& sessions, PendingEvents& pending,
                         torvex_server::session_hub::SessionLifecycleEvent event);

// The request body of one batch; more than 100 events are refused.
torvex_base::Result<std::string, torvex_compute_core::MachineIdentityError> encode_session_events(
    std::span<const PendingEvent> batch);

// Sends `pending` in batches of at most 100 and shrinks it by what the
// platform took; a denial turns reporting off until the next token, any
// other failure keeps the newest 100 ended events. Never fails.
torvex_base::rt::asio::awaitable<void> report_session_events(std::shared_ptr<HostAccessState> state,
                                                             PendingEvents& pending);

// The reporter task: runs until `token` is cancelled or the sink closes,
// then flushes once more within kFinalFlushLimit.
torvex_base::rt::asio::awaitable<void> run_session_event_reporter(
    torvex_base::rt::CancellationToken token, torvex_server::session_hub::LifecycleSink::Receiver sink,
    std::shared_ptr<HostAccessState> state);

}  // namespace torvex_desktop_core::host_access
