#pragma once
// The ICE network side of building a connection: the checks of the 1:1 NAT
// setting and the choice of one UDP port of the host's range that is free on
// every usable local address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_server/connection/types.hpp"
#include "torvex_server/ice_nat_mapping.hpp"

namespace torvex_server::connection {

// Logs what a 1:1 NAT setting will do ("Replace" for Host, "Add" for Srflx)
// or that it maps nothing.
void check_nat_1to1(const std::optional<Nat1to1Config>& nat);

// The ICE timers: a viewer silent this long is disconnected, and this much
// longer failed (the connection then ends). libnice has no setting for
// either, so the connection watches the viewer's traffic itself.
inline constexpr std::chrono::milliseconds kIceDisconnectedTimeout{5000};
inline constexpr std::chrono::milliseconds kIceFailedTimeout{10000};

// What is advertised for one gathered candidate under the 1:1 NAT setting:
// the gathered one alone, the mapped host candidates in its place (Host), or
// it and server-reflexive ones beside it (Srflx).
std::vector<ice_nat_mapping::Candidate> advertised_candidates(const std::optional<Nat1to1Config>& nat,
                                                              const ice_nat_mapping::Candidate& gathered);

// The same applied to the "a=candidate:" lines of a session description,
// for a viewer that takes the candidates from the answer alone.
std::string advertise_in_sdp(const std::optional<Nat1to1Config>& nat, std::string_view sdp);

struct InterfaceAddress {
    std::string address;  // numeric text, no scope
    bool ipv6 = false;
};

// The host's interface addresses minus loopback, unspecified and link-local
// ones, in the order the system lists them; an error when they cannot be read.
torvex_base::Result<std::vector<InterfaceAddress>> usable_local_addresses();
bool usable_address(const std::string& address, bool ipv6);

// Tries to bind a UDP socket to (address, port) and closes it at once.
using PortProbe = std::function<bool(const InterfaceAddress& address, std::uint16_t port)>;
bool probe_udp_port(const InterfaceAddress& address, std::uint16_t port);

struct IceSockets {
    std::uint16_t port = 0;
    std::vector<std::string> sockets;    // "address:port", "[v6]:port"
    std::vector<std::string> addresses;  // the addresses alone (empty: "0.0.0.0")
};

// One port of the range, probed from a random start, free on every address
// (else the port free on most, with a warning).
torvex_base::Result<IceSockets> choose_ice_sockets(UdpPortRange range, const std::vector<InterfaceAddress>& addresses,
                                                   std::uint32_t random, const PortProbe& probe = probe_udp_port);

}  // namespace torvex_server::connection
