#include "torvex_server/ice_nat_mapping.hpp"

#include <arpa/inet.h>
#include <charconv>

#include "torvex_base/log.hpp"

namespace torvex_server::ice_nat_mapping {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto sp = s.find(' ');
        if (sp != 0) out.push_back(s.substr(0, sp));
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

template <class T>
bool number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_ip(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

Result<Candidate> parse_candidate(std::string_view line) {
    if (line.rfind("a=", 0) == 0) line.remove_prefix(2);
    if (line.rfind("candidate:", 0) == 0) line.remove_prefix(10);
    auto t = split(line);
    if (t.size() < 8 || t[6] != "typ") return unexpected(Error("not an ICE candidate line"));
    Candidate c;
    c.foundation = std::string(t[0]);
    if (!number(t[1], c.component) || !number(t[3], c.priority) || !number(t[5], c.port)) {
        return unexpected(Error("ICE candidate line has a malformed number"));
    }
    for (char ch : t[2]) c.protocol += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.address = std::string(t[4]);
    c.type = std::string(t[7]);
    for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
        if (t[i] == "raddr") {
            c.related_address = std::string(t[i + 1]);
        } else if (t[i] == "rport") {
            std::uint16_t p = 0;
            if (!number(t[i + 1], p)) return unexpected(Error("ICE candidate line has a malformed rport"));
            c.related_port = p;
        } else {
            c.extensions.push_back(std::string(t[i]) + " " + std::string(t[i + 1]));
        }
    }
    return c;
}

std::string candidate_line(const Candidate& c) {
    std::string proto = c.protocol;
    for (auto& ch : proto) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + proto + " " +
                      std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
    if (c.related_address) out += " raddr " + *c.related_address;
    if (c.related_port) out += " rport " + std::to_string(*c.related_port);
    for (const auto& e : c.extensions) out += " " + e;
    return out;
}

std::vector<Candidate> map_nat_1to1_candidate(const std::vector<std::string>& external_ips, const Candidate& gathered,
                                              Mode mode) {
    std::vector<Candidate> out;
    for (const auto& ip : external_ips) {
        if (!is_ip(ip)) {
            log::warn(kLogTarget, "not advertising configured 1to1 nat address",
                      {{"address", ip}, {"error", "not an IP address"}});
            continue;
        }
        Candidate c = gathered;
        c.address = ip;
        c.extensions.clear();
        if (mode == Mode::Replace) {
            c.related_address.reset();
            c.related_port.reset();
        } else {
            c.type = "srflx";
            c.foundation = gathered.foundation + "1";
            // RFC 8445 priority with the server-reflexive type preference.
            c.priority = (100u << 24) | (65535u << 8) | (256u - c.component);
            c.related_address = gathered.address;
            c.related_port = gathered.port;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace torvex_server::ice_nat_mapping
