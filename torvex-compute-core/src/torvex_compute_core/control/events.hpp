#pragma once
// The event handler given to the NATS connections the agent opens to the
// platform: it turns the two events an operator must see into warnings and,
// when asked, wakes the connection's owner once the connection is gone for good.

#include <optional>
#include <string_view>

#include "torvex_base/nats.hpp"
#include "torvex_base/rt_cancel.hpp"

namespace torvex_compute_core::control {

// `link` names the connection in log records ("control", "signaling").
// `closed`, when given, is cancelled when the connection closes or the client
// gives up reconnecting; every task waiting on it wakes.
torvex_base::nats::EventHandler control_event_callback(std::string_view link,
                                                       std::optional<torvex_base::rt::CancellationToken> closed);

}  // namespace torvex_compute_core::control
