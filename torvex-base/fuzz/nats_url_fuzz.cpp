// libFuzzer target: the reader of NATS server addresses (the platform hands
// them over in credential bundles and signalling credentials).
//
// Beyond "no crash, no sanitizer report", every input is held to what the
// reader promises its callers:
//  - an accepted address has the scheme "nats" or "tls", a host of name or
//    IPv6 characters only, and a port from 1 to 65535;
//  - written back in its plain form, it reads back to the same address;
//  - a refusal is an InvalidServerUrl error with a reason that repeats no
//    credentials (nothing from before an "@").

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torvex_base/nats.hpp"

namespace nats = torvex_base::nats;

namespace {

[[noreturn]] void broke(const char* what) {
    std::fprintf(stderr, "nats address check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) broke(what);
}

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = nats::parse_server_url(text);
    if (!url) {
        check(url.error().is(nats::NatsError::InvalidServerUrl), "a refusal of another kind");
        const std::string why = url.error().to_string();
        check(!why.empty(), "a refusal without a reason");
        check(why.find('@') == std::string::npos, "a refusal repeats the address's credentials");
        return 0;
    }
    check(url->scheme == "nats" || url->scheme == "tls", "an accepted scheme other than nats or tls");
    check(!url->host.empty(), "an accepted address without a host");
    check(std::all_of(url->host.begin(), url->host.end(), host_char), "a host with characters no host has");
    check(url->port != 0, "port 0 accepted");
    const bool ipv6 = url->host.find(':') != std::string::npos;
    const std::string plain =
        url->scheme + "://" + (ipv6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(url->port);
    auto again = nats::parse_server_url(plain);
    check(again.has_value(), "the plain form of an accepted address is refused");
    check(again->scheme == url->scheme && again->host == url->host && again->port == url->port,
          "the plain form reads back to another address");
    return 0;
}
