#pragma once
// URLs as the WHATWG URL Standard parses them: special schemes with their
// default ports, hosts as domains (lower-cased, internationalised names turned
// to ASCII through UTS #46 non-transitional processing), IPv4 addresses in
// every number form ("0x7f.1" is 127.0.0.1), IPv6 addresses with their
// canonical compression, percent-encoding by component and dot segments
// resolved in paths.
//
//   auto u = TORVEX_TRY(url::parse("HTTPS://Example.COM:443/a/../b?q#f"));
//   u.scheme == "https"; u.hostname() == "example.com"; u.port == nullopt;
//   u.pathname() == "/b"; u.href() == "https://example.com/b?q#f"
//
// The accessors mirror the standard's URL API (and so a browser's or Node's
// `URL`). Only UTF-8 is spoken: query strings are always encoded as UTF-8, and
// invalid UTF-8 in the input reads as U+FFFD, as a decoder would deliver it.
//
// Internationalised labels go through libidn2, which applies IDNA2008 on top
// of the UTS #46 mapping: labels that IDNA2008 refuses but UTS #46 allows
// (symbols such as U+2603, "--" in the third and fourth position of a
// non-ASCII label) fail to parse here where a browser would accept them.
// ASCII labels are never affected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_base::url {

enum class UrlError {
    missing_scheme,   // relative reference without a base URL to resolve against
    invalid_host,     // a host that is empty, holds a forbidden code point, or fails IDNA
    invalid_ipv4,     // a host that ends in a number but is no IPv4 address
    invalid_ipv6,     // a bracketed host that is no IPv6 address
    invalid_port,     // a port that holds a non-digit or exceeds 65535
    missing_host,     // credentials with nothing after them
};
std::string_view error_text(UrlError e);

enum class HostKind {
    domain,  // ASCII domain, lower-cased (also the empty host of file URLs)
    ipv4,
    ipv6,
    opaque,  // the host of a non-special URL, percent-encoded as given
};

struct Url {
    std::string scheme;    // lower-case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialised host ("example.com", "127.0.0.1", "[::1]"); absent when
    // the URL has no host (e.g. "mailto:x", "sc:/p").
    std::optional<std::string> host;
    HostKind host_kind = HostKind::domain;
    // Absent when none was given or it is the scheme's default port.
    std::optional<std::uint16_t> port;
    // Path segments, or the whole path of a URL with an opaque path
    // ("mailto:x" has the opaque path "x").
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool is_special() const;

    // The standard's serialisations and URL API getters.
    std::string href() const;
    std::string origin() const;  // "null" for an opaque origin
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string host_and_port() const;  // the API's `host`
    std::string port_text() const;      // "" when absent
    std::string pathname() const;
    std::string search() const;  // "" when the query is absent or empty, else "?" + query
    std::string hash() const;    // "" when the fragment is absent or empty, else "#" + fragment
};

// Parses `input` as an absolute URL, or as a reference resolved against
// `base` when one is given.
Result<Url> parse(std::string_view input, const Url* base = nullptr);
// The same with the base given as text (which must parse on its own).
Result<Url> parse(std::string_view input, std::string_view base);

// The default port of a special scheme ("http" 80, "https" 443, ...).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Code point sets of the standard, for percent_encode.
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form_urlencoded,
};

// UTF-8 percent-encodes the bytes of `text` that are in `set`.
std::string percent_encode(std::string_view text, EncodeSet set);

// Percent-encodes `text` for use as exactly one path segment of a request
// path: the path set plus "/", "%" and "\" are encoded, and a segment that
// would read as "." or ".." has its dots encoded, so that no text can add,
// remove or climb segments.
std::string encode_path_segment(std::string_view text);

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded serialisation: "a=1&b=x+y", pairs in
// the order given, space as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace torvex_base::url
