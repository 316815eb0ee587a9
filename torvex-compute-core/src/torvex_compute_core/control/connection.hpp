#pragma once
// The CONTROL connection: the compute daemon's NATS connection to the
// platform for one connection epoch, logged in with the epoch's NATS user
// token and the machine NKey's signature of the server's nonce, subscribed to
// the Compute's command subject.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt_time.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core::control {

// A refused or failed publish or flush (protocol false), or a bundle or
// report that cannot be used (protocol true). Displays as
// "CONTROL transport error: {}" / "CONTROL protocol error: {}".
using ControlError = IdentityErrorKinds::Control;
std::string control_error_text(const ControlError& e);

// What every publication of one connection carries, and its two counters.
struct ControlHeader {
    std::string org_id;
    std::string compute_id;
    std::string session_id;
    std::string public_nkey;
    std::uint64_t connection_epoch = 0;
    // Incremented before use: the first message of each kind carries 1.
    std::uint64_t presence_sequence = 0;
    std::uint64_t health_sequence = 0;
};

// One open CONTROL connection for one epoch. Dropping it releases the
// subscription and the client.
struct ControlConnection {
    torvex_base::nats::Client client;
    torvex_base::nats::Subscription commands;
    ControlHeader header;
};

// Records a contact with the platform for the reachability watchdog.
using ContactRecorder = std::function<void()>;

// The credentials' deadline came before a connection could be made.
struct DeadlineReached {};
using ConnectOutcome = std::variant<ControlConnection, DeadlineReached>;

// The client's wait before a reconnection attempt with that number.
std::chrono::milliseconds control_reconnect_delay(int attempt);
// Reconnection attempts after a loss of the connection, over all servers.
inline constexpr int kControlReconnectBudget = 15;
// The client's per-server limit that keeps the attempts over `servers`
// servers within the budget (one attempt each when there are more servers
// than the budget allows).
int control_reconnects_per_server(std::size_t servers);
// The back-off after a failed connect: doubled, at most 60 s.
torvex_base::rt::Clock::duration next_connect_backoff(torvex_base::rt::Clock::duration backoff);

// Connects, retrying with a back-off from 1 s until the next wait would end
// at or after `deadline` (the first attempt is always made). A bundle that
// cannot be used fails at once with the Control kind. Does not watch for
// shutdown: the caller races it with its cancellation.
boost::asio::awaitable<torvex_base::Result<ConnectOutcome, IdentityError>> connect_control(
    torvex_base::rt::Clock::time_point deadline, const CredentialBundle& bundle,
    std::shared_ptr<const torvex_base::NKeyPair> key, ContactRecorder contact);

// Publishes and waits for the server's confirmation of a flush.
boost::asio::awaitable<torvex_base::Result<void, ControlError>> publish_control_message(
    const ControlConnection& connection, std::string_view subject, std::span<const std::uint8_t> payload);

}  // namespace torvex_compute_core::control
