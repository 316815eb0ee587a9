#pragma once
// The input capture task: starts the input injection thread of one capture
// run and winds it down when the run stops.

#include "torvex_base/rt.hpp"
#include "torvex_server/input_capture/injection_thread.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::input_capture {

// Built by host access and handed to the task whole.
struct InputChannels {
    InputCommandChannel commands{kInputCommandCapacity};  // sender and receiver: one handle
    GeometryWatch geometry;
};

// Starts "torvex-input" with the command channel's receiving side, waits for
// `token`, then offers (without waiting) one release of all held input. When
// the thread cannot start, the receiving side goes with it, so that every
// sender of input fails at once.
torvex_base::rt::asio::awaitable<void> run_input_capture(InputChannels channels, torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::input_capture
