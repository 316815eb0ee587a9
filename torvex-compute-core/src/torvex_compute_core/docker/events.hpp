#pragma once
// The container executor's change stream: one signal each time a container
// this machine's agent manages stops running (the engine's "die" event of a
// container labelled torvex.managed=true). The event itself is read and
// dropped; the synchronisation looks for itself.
//
// Memory stays bounded however slowly the stream is read: the engine client
// pauses the body when its queue is full, and the stream holds one signal.
// A stream the engine breaks off or ends is opened again after a back-off
// (doubling up to a limit, reset by a successful open). Events of the gap
// cannot be known, so a re-open gives one signal of its own: a missed event
// costs one synchronisation more, never a missed one.
//
// Nothing is sent to the engine until the stream is first read; dropping the
// stream drops its request and connection.

#include <chrono>
#include <memory>

#include "torvex_compute_core/executor.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

struct EventReopen {
    std::chrono::milliseconds first_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds longest_delay{std::chrono::seconds(30)};
};

// The engine subscription: GET /events filtered to type "container", event
// "die" and label "torvex.managed=true", from now on (no since or until).
torvex_engine::EventOptions managed_container_deaths();

std::unique_ptr<ChangeStream> container_events(std::shared_ptr<torvex_engine::Client> engine, EventReopen reopen = {});

}  // namespace torvex_compute_core::docker
