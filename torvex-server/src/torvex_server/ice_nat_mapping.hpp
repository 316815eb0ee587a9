#pragma once
// ICE candidate lines and the 1:1 NAT advertisement: a gathered host
// candidate either gives way to host candidates on the configured external
// addresses (Replace) or gets server-reflexive ones beside it (Add).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_server::ice_nat_mapping {

inline constexpr std::string_view kLogTarget = "torvex_server::ice_nat_mapping";

struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::string protocol;  // lower case: "udp", "tcp"
    std::uint32_t priority = 0;
    std::string address;
    std::uint16_t port = 0;
    std::string type;  // "host", "srflx", "prflx", "relay"
    std::optional<std::string> related_address;
    std::optional<std::uint16_t> related_port;
    std::vector<std::string> extensions;  // the "name value" pairs after the fixed part
};

// "candidate:<foundation> <component> <protocol> <priority> <address> <port> typ <type> [raddr A rport P] ..."
// (the "candidate:" or "a=candidate:" prefix is optional).
torvex_base::Result<Candidate> parse_candidate(std::string_view line);
// The line with its "candidate:" prefix.
std::string candidate_line(const Candidate& c);

enum class Mode { Replace, Add };

// One candidate for each external address that is an IP address (others are
// skipped with a warning): a host candidate on it (Replace) or a
// server-reflexive one related to the gathered candidate (Add).
std::vector<Candidate> map_nat_1to1_candidate(const std::vector<std::string>& external_ips, const Candidate& gathered,
                                              Mode mode);

}  // namespace torvex_server::ice_nat_mapping
