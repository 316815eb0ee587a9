#pragma once
// The address workload containers advertise to viewers, settled once per
// daemon run from the owner's setting.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "torvex_base/rt_time.hpp"
#include "torvex_compute_core/daemon/settings.hpp"

namespace torvex_compute_core::networking {

// The source address the routing table picks for the outside world, found
// by connecting a UDP socket (no packet is sent); none when it is missing,
// unspecified or loopback.
std::optional<boost::asio::ip::address> routable_source_address();

// Looks once a second until `search` has passed, then warns and gives none.
boost::asio::awaitable<std::optional<boost::asio::ip::address>> detect_advertised_address(
    torvex_base::rt::Clock::duration search = std::chrono::seconds(60));

// Fixed: its address; Disabled: none; Auto: the detection. Logs what
// containers advertise, with the pool they take their ports from.
boost::asio::awaitable<std::optional<boost::asio::ip::address>> settle_advertised_address(
    const daemon::AdvertiseSetting& setting, const daemon::PortPool& pool, torvex_base::rt::Clock::duration search);

}  // namespace torvex_compute_core::networking
