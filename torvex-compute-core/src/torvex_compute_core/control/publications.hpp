#pragma once
// Presence and health on the CONTROL connection: how each message is built,
// its subject, and the bounded disconnect presence of a stopping daemon.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_proto/compute_control.hpp"

namespace torvex_compute_core::control {

using torvex_proto::HealthCheck;

enum class PresenceStatus : std::int32_t { Regular = 1, Disconnect = 2 };

// The daemon check's kind, which every health report must carry.
inline constexpr std::int32_t kDaemonCheckKind = 1;

// The wall clock in Unix milliseconds: 0 before the epoch, saturating at 2^63 - 1.
std::uint64_t unix_millis_now();

std::string presence_subject(const ControlHeader& header);
std::string health_subject(const ControlHeader& header);

// The messages as they are sent; each takes the next sequence number of its
// kind. A build that fails (no message id could be made) uses none up.
torvex_base::Result<torvex_proto::Bytes, ControlError> build_presence(ControlHeader& header,
                                                                      PresenceStatus status);
torvex_base::Result<torvex_proto::Bytes, ControlError> build_health(ControlHeader& header,
                                                                    std::vector<HealthCheck> checks);

boost::asio::awaitable<torvex_base::Result<void, ControlError>> publish_presence(ControlConnection& connection,
                                                                                 PresenceStatus status);
// Refuses, before anything is sent, a report without a daemon check.
boost::asio::awaitable<torvex_base::Result<void, ControlError>> publish_health(ControlConnection& connection,
                                                                               std::vector<HealthCheck> checks);
// At most 2 s; never fails, logs what went wrong.
boost::asio::awaitable<void> publish_disconnect_presence(ControlConnection& connection);

}  // namespace torvex_compute_core::control
