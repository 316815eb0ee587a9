#pragma once
// What the daemon's two NATS links (CONTROL and host access's signalling)
// share: how their connection events are read and how long they wait before
// reconnecting.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/nats.hpp"
#include "torvex_base/rt.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kControlTarget = "torvex_compute_core::control";

// Logs server errors and a spent reconnect budget (field `link`), and cancels
// `ended`, when given, once the client has given up or the connection has
// closed. Every other event is left alone.
torvex_base::nats::EventHandler link_event_callback(std::string link,
                                                    std::optional<torvex_base::rt::CancellationToken> ended);

// No wait before the first attempt after a loss, 3 s before every later one.
std::chrono::milliseconds link_reconnect_delay(int attempt);

}  // namespace torvex_compute_core
