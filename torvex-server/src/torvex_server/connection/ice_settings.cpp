#include "torvex_server/connection/ice_settings.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "torvex_base/log.hpp"

namespace torvex_server::connection {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;

std::string_view nat_candidate_type_name(NatCandidateType t) {
    switch (t) {
        case NatCandidateType::Host: return "Host";
        case NatCandidateType::Srflx: return "Srflx";
        case NatCandidateType::Prflx: return "Prflx";
        case NatCandidateType::Relay: return "Relay";
        case NatCandidateType::Unspecified: break;
    }
    return "Unspecified";
}

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

std::string socket_text(const InterfaceAddress& a, std::uint16_t port) {
    return (a.ipv6 ? "[" + a.address + "]" : a.address) + ":" + std::to_string(port);
}

}  // namespace

void check_nat_1to1(const std::optional<Nat1to1Config>& nat) {
    if (!nat) return;
    const std::string ips = "[" + join(nat->external_ips, ", ") + "]";
    const std::string type(nat_candidate_type_name(nat->candidate_type));
    if (nat->candidate_type == NatCandidateType::Host || nat->candidate_type == NatCandidateType::Srflx) {
        log::info(kLogTarget, fmt::format("nat 1to1 enabled: candidate_type {} ({}) external_ips: {}", type,
                                          nat->candidate_type == NatCandidateType::Host ? "Replace" : "Add", ips));
    } else {
        log::warn(kLogTarget,
                  fmt::format("nat 1to1 candidate_type {} maps nothing; only host and srflx are meaningful 1:1 NAT "
                              "targets \xe2\x80\x94 external_ips {} will not be advertised",
                              type, ips));
    }
}

bool usable_address(const std::string& address, bool ipv6) {
    if (!ipv6) {
        in_addr a{};
        if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
        const std::uint32_t v = ntohl(a.s_addr);
        if ((v >> 24) == 127 || v == 0 || (v >> 16) == 0xa9fe) return false;
        return true;
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return false;
    if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return false;
    return true;
}

Result<std::vector<InterfaceAddress>> usable_local_addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return unexpected(Error::from_errno(errno));
    std::vector<InterfaceAddress> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        InterfaceAddress a;
        if (it->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf, sizeof buf);
            a.ipv6 = true;
        } else {
            continue;
        }
        a.address = buf;
        if (usable_address(a.address, a.ipv6)) out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

bool probe_udp_port(const InterfaceAddress& address, std::uint16_t port) {
    const int fd = socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (address.ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ok = inet_pton(AF_INET6, address.address.c_str(), &sa.sin6_addr) == 1 &&
             bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ok = inet_pton(AF_INET, address.address.c_str(), &sa.sin_addr) == 1 &&
             bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    close(fd);
    return ok;
}

Result<IceSockets> choose_ice_sockets(UdpPortRange range, const std::vector<InterfaceAddress>& addresses,
                                      std::uint32_t random, const PortProbe& probe) {
    if (range.high < range.low) {
        return unexpected(Error("invalid UDP port range: " + std::to_string(range.low) + " > " +
                                std::to_string(range.high)));
    }
    const std::uint32_t count = static_cast<std::uint32_t>(range.high) - range.low + 1;
    const std::uint32_t start = random % count;
    const std::string range_text = std::to_string(range.low) + "-" + std::to_string(range.high);
    auto done = [](IceSockets s) {
        log::info(kLogTarget, fmt::format("binding ICE sockets to {}", join(s.sockets, ", ")));
        return s;
    };
    if (addresses.empty()) {
        const InterfaceAddress any{"0.0.0.0", false};
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto port = static_cast<std::uint16_t>(range.low + (start + k) % count);
            if (probe(any, port)) {
                IceSockets s;
                s.port = port;
                s.sockets.push_back(socket_text(any, port));
                return done(std::move(s));
            }
        }
        return unexpected(Error("no free UDP port in range " + range_text + " for ICE"));
    }
    std::optional<IceSockets> best;
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto port = static_cast<std::uint16_t>(range.low + (start + k) % count);
        IceSockets s;
        s.port = port;
        for (const auto& a : addresses) {
            if (probe(a, port)) {
                s.sockets.push_back(socket_text(a, port));
                s.addresses.push_back(a.address);
            }
        }
        if (s.sockets.size() == addresses.size()) return done(std::move(s));
        if (!s.sockets.empty() && (!best || s.sockets.size() > best->sockets.size())) best = std::move(s);
    }
    if (best) {
        log::warn(kLogTarget, fmt::format("no UDP port in {} is free on every interface; binding ICE to {}", range_text,
                                          join(best->sockets, ", ")));
        return done(std::move(*best));
    }
    return unexpected(Error("no free UDP port in range " + range_text + " for ICE"));
}

namespace nat = torvex_server::ice_nat_mapping;

std::vector<nat::Candidate> advertised_candidates(const std::optional<Nat1to1Config>& cfg,
                                                  const nat::Candidate& gathered) {
    const bool maps = cfg &&
                      (cfg->candidate_type == NatCandidateType::Host || cfg->candidate_type == NatCandidateType::Srflx) &&
                      gathered.type == "host" && gathered.protocol == "udp";
    if (!maps) return {gathered};
    const auto mode = cfg->candidate_type == NatCandidateType::Host ? nat::Mode::Replace : nat::Mode::Add;
    auto mapped = nat::map_nat_1to1_candidate(cfg->external_ips, gathered, mode);
    if (mapped.empty()) return {gathered};
    std::vector<nat::Candidate> out;
    if (mode == nat::Mode::Add) out.push_back(gathered);
    for (auto& m : mapped) out.push_back(std::move(m));
    return out;
}

std::string advertise_in_sdp(const std::optional<Nat1to1Config>& cfg, std::string_view sdp) {
    if (!cfg) return std::string(sdp);
    std::string out;
    out.reserve(sdp.size());
    while (!sdp.empty()) {
        std::size_t end = sdp.find('\n');
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        std::string_view line = sdp.substr(0, end);
        sdp.remove_prefix(end);
        std::string_view body = line;
        std::string_view eol;
        if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") {
            eol = "\r\n";
            body.remove_suffix(2);
        } else if (!body.empty() && body.back() == '\n') {
            eol = "\n";
            body.remove_suffix(1);
        }
        if (body.rfind("a=candidate:", 0) != 0) {
            out += line;
            continue;
        }
        auto parsed = nat::parse_candidate(body);
        if (!parsed) {
            out += line;
            continue;
        }
        const auto list = advertised_candidates(cfg, *parsed);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out += eol.empty() ? std::string_view("\r\n") : eol;
            // An unchanged candidate keeps its line exactly as gathered.
            if (i == 0 && list[i].address == parsed->address && list[i].type == parsed->type) {
                out += body;
            } else {
                out += "a=" + nat::candidate_line(list[i]);
            }
        }
        out += eol;
    }
    return out;
}

}  // namespace torvex_server::connection
