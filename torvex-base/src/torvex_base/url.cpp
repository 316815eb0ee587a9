/*
 * Parses URLs with a byte-driven state machine and writes them back in normalized form. The parser
 * cleans its input, then fills one Url record state by state, taking missing parts from an
 * optional base; hosts go through a separate step that yields an IPv6, IPv4, domain or opaque
 * host. Errors end the parse at once, so no partial Url is returned. The Url accessors rebuild
 * text from the stored parts, which are already encoded and are not encoded again. Standalone
 * helpers for percent-encoding and form data share the parser's encode sets.
 */
#include "torvex_base/url.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <idn2.h>

#include "torvex_base/encoding.hpp"
#include "torvex_base/text.hpp"

namespace torvex_base::url {

std::string_view error_text(UrlError e) {
    switch (e) {
        case UrlError::missing_scheme: return "not an absolute URL (no scheme)";
        case UrlError::invalid_host: return "invalid host";
        case UrlError::invalid_ipv4: return "invalid IPv4 address";
        case UrlError::invalid_ipv6: return "invalid IPv6 address";
        case UrlError::invalid_port: return "invalid port";
        case UrlError::missing_host: return "missing host after credentials";
    }
    // Reached only by a value outside the enumerators, as each listed case returns.
    return "invalid URL";
}

namespace {

// Bytes are widened through unsigned char to 0..255, so -1 cannot collide with input, not even
// with a NUL or 0xFF byte. The character tests below take int so that they can be given it and
// answer false.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a byte that is_hex has accepted; anything else gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The sets build on one another, so adding a character to an early one also changes those derived
// from it. kQuery, for instance, feeds the path, userinfo, component, form and request segment
// sets.
constexpr PercentEncodeSet kC0Control = PercentEncodeSet::c0_control();
constexpr PercentEncodeSet kFragment = kC0Control.with(" \"<>`");
constexpr PercentEncodeSet kQuery = kC0Control.with(" \"#<>");
constexpr PercentEncodeSet kSpecialQuery = kQuery.with("'");
constexpr PercentEncodeSet kPath = kQuery.with("?`{}");
constexpr PercentEncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");
// '%' is added at this level. The path and userinfo sets are used on URL text that may already
// hold escapes and do not add it, whereas component encoding treats its input as raw text and
// turns "%41" into "%2541".
constexpr PercentEncodeSet kComponent = kUserinfo.with("$%&+,");
constexpr PercentEncodeSet kFormUrlencoded = kComponent.with("!'()~");
// One path segment of a request path: no separator, no escape, no backslash.
constexpr PercentEncodeSet kRequestSegment = kPath.with("/%\\");

const PercentEncodeSet& encode_set(EncodeSet set) {
    switch (set) {
        case EncodeSet::c0_control: return kC0Control;
        case EncodeSet::fragment: return kFragment;
        case EncodeSet::query: return kQuery;
        case EncodeSet::special_query: return kSpecialQuery;
        case EncodeSet::path: return kPath;
        case EncodeSet::userinfo: return kUserinfo;
        case EncodeSet::component: return kComponent;
        case EncodeSet::form_urlencoded: return kFormUrlencoded;
    }
    return kC0Control;
}

bool in_set(unsigned char c, EncodeSet set) { return encode_set(set).contains(c); }

void append_encoded(std::string& out, unsigned char c) { append_percent_encoded(out, c); }

bool forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the opaque host check: it also refuses the remaining control characters and '%',
// since a domain has been percent-decoded before it gets here.
bool forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    return forbidden_host_code_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. Separators
// at the ends give empty parts. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// ---------------------------------------------------------------------------
// Hosts

// An IPv4 number part: decimal, "0x" hex or "0" octal. Values beyond 2^32
// saturate: they are refused later either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" gets here empty, and it counts as zero; a lone "0" stays decimal because
    // the octal case needs two characters.
    if (in.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : in) {
        int d;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            d = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        // Growth stops once v has passed 2^40, which keeps the product far from overflowing and is
        // still above every limit in parse_ipv4.
        v = v > (std::uint64_t{1} << 40) ? v : v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    }
    return v;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// qualifies.
bool ends_in_a_number(std::string_view in) {
    auto parts = split(in, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        // Digits alone are enough, even when they are no valid number: "a.09" is sent to
        // parse_ipv4 and refused there instead of passing as a domain.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
    auto parts = split(in, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return unexpected(Error(UrlError::invalid_ipv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return unexpected(Error(UrlError::invalid_ipv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return unexpected(Error(UrlError::invalid_ipv4));
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return unexpected(Error(UrlError::invalid_ipv4));
    std::uint64_t ipv4 = numbers.back();
    // Earlier numbers take the high bytes in turn: the first is shifted by 24, the second by 16,
    // the third by 8.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// Parses the text between the brackets into eight 16-bit pieces. piece is the next slot to fill,
// and compress is the slot just after the "::", or -1 while none has been seen; the gap is opened
// at the end, once the number of pieces is known.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    auto fail = [] { return unexpected(Error(UrlError::invalid_ipv6)); };
    if (c(p) == ':') {
        // A leading colon is valid only as the start of "::".
        if (c(p + 1) != ':') return fail();
        p += 2;
        compress = ++piece;
    }
    while (c(p) != kEof) {
        // Keeps the index in range: text that remains after eight pieces is an error, not a ninth
        // write.
        if (piece == 8) return fail();
        if (c(p) == ':') {
            // A second "::" would make the lengths of both gaps ambiguous.
            if (compress != -1) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && is_hex(c(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c(p))));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return fail();
            // The digits were read as hex before the dot showed that they start a dotted IPv4
            // tail, so they are read again as decimal.
            p -= length;
            // The IPv4 tail takes two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return fail();
            int numbers_seen = 0;
            while (c(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail();
                    }
                }
                if (!is_digit(c(p))) return fail();
                while (is_digit(c(p))) {
                    int n = c(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = n;
                    } else if (ipv4_piece == 0) {
                        return fail();
                    } else {
                        ipv4_piece = ipv4_piece * 10 + n;
                    }
                    if (ipv4_piece > 255) return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        } else if (c(p) == ':') {
            ++p;
            // A single colon at the end promises another piece that never comes. In "1::" the next
            // character is the second colon, so that form passes.
            if (c(p) == kEof) return fail();
        } else if (c(p) != kEof) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end of the address and the zeros into the gap.
        // For "::1" compress is 1 and piece is 2, so one swap exchanges slots 7 and 1, giving
        // seven zeros and a 1.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // best_len starts at 1, so a lone zero piece is not compressed, and the strict comparison
        // keeps the earlier of two equal runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // After an earlier piece its own ':' is already written, so one more completes the
            // "::"; at the start both are needed. The zeros that follow are skipped until a
            // nonzero piece, so 2001:db8:0:0:0:0:0:1 prints as [2001:db8::1].
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 ToASCII with the standard's options (CheckHyphens and STD3 rules
// off, non-transitional). An ASCII label that is not an A-label comes out
// lower-cased without further checks, exactly as UTS #46 leaves it; other
// labels go through libidn2.
Result<std::string> domain_to_ascii(std::string_view domain) {
    bool needs_idna = false;
    for (char c : domain) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
    if (!needs_idna) {
        // An "xn--" label is pure ASCII but still has to be checked as an encoded name, so it
        // takes the libidn2 route in any letter case.
        for (auto label : split(domain, '.'))
            needs_idna = needs_idna || (label.size() >= 4 && ieq(label.substr(0, 4), "xn--"));
    }
    std::string result;
    if (!needs_idna) {
        result = ascii_lower(domain);
    } else {
        // The dots UTS #46 maps to "." separate labels too.
        std::string dotted(domain);
        for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
            for (auto pos = dotted.find(dot); pos != std::string::npos; pos = dotted.find(dot, pos + 1))
                dotted.replace(pos, dot.size(), ".");
        }
        bool first = true;
        for (auto label : split(dotted, '.')) {
            if (!first) result += '.';
            first = false;
            bool ascii = true;
            for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            std::string lowered = ascii_lower(label);
            // Decided per label, so plain ASCII labels next to an international one still skip
            // libidn2. Empty labels are kept as they are, which preserves a trailing dot.
            if (label.empty() || (ascii && !(lowered.size() >= 4 && lowered.compare(0, 4, "xn--") == 0))) {
                result += lowered;
                continue;
            }
            char* out = nullptr;
            int rc = idn2_to_ascii_8z(lowered.c_str(), &out, IDN2_NONTRANSITIONAL);
            if (rc != IDN2_OK) return unexpected(Error(UrlError::invalid_host, fmt::format("invalid host: {}", idn2_strerror(rc))));
            // The string comes from libidn2 and must be released with idn2_free; the holder takes
            // it over before the append, which may throw.
            std::unique_ptr<char, decltype(&idn2_free)> holder(out, &idn2_free);
            result += out;
        }
    }
    if (result.empty()) return unexpected(Error(UrlError::invalid_host));
    // Runs on the final form because percent-decoding and mapping can produce delimiters: "a%2Fb"
    // arrives here as "a/b" and is refused.
    for (char c : result)
        if (forbidden_domain_code_point(c)) return unexpected(Error(UrlError::invalid_host));
    return result;
}

struct ParsedHost {
    std::string text;
    HostKind kind;
};

// Callers handle an empty host themselves. A bracketed host is taken as IPv6 for any scheme; after
// that, a non-special scheme gets an opaque host that is neither decoded nor lower-cased, and a
// special one gets a domain or an IPv4 address.
Result<ParsedHost> parse_host(std::string_view in, bool not_special) {
    if (!in.empty() && in.front() == '[') {
        // Also guards the substr below: a lone "[" fails here, so the text has at least two
        // characters when both brackets are removed.
        if (in.back() != ']') return unexpected(Error(UrlError::invalid_ipv6));
        auto a = TORVEX_TRY(parse_ipv6(in.substr(1, in.size() - 2)));
        return ParsedHost{serialize_ipv6(a), HostKind::ipv6};
    }
    if (not_special) {
        for (char c : in)
            if (forbidden_host_code_point(c)) return unexpected(Error(UrlError::invalid_host));
        return ParsedHost{percent_encode(in, EncodeSet::c0_control), HostKind::opaque};
    }
    std::string domain = percent_decode(in);
    // The standard decodes as UTF-8 with replacement; U+FFFD then fails IDNA.
    if (!is_utf8(domain)) return unexpected(Error(UrlError::invalid_host));
    auto ascii = TORVEX_TRY(domain_to_ascii(domain));
    // Tested on the ASCII result, so digits that arrive percent-encoded or are mapped by IDNA are
    // recognized too. "0x7f.1" becomes 127.0.0.1.
    if (ends_in_a_number(ascii)) {
        auto v4 = TORVEX_TRY(parse_ipv4(ascii));
        return ParsedHost{std::move(v4), HostKind::ipv4};
    }
    return ParsedHost{std::move(ascii), HostKind::domain};
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C|" and "C|/x" count, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments are recognized in their escaped spellings as well, in either case, so "%2E%2e"
// climbs a directory just as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// ---------------------------------------------------------------------------
// The state machine

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

std::string_view trim_c0_and_space(std::string_view s) {
    auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!s.empty() && is_trim(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trim(s.back())) s.remove_suffix(1);
    return s;
}

// Runs the whole input through the state machine. base may be null; states that read it without a
// check are reachable only when it is set. The result holds its own copies, so base need not
// outlive the call.
Result<Url> run_parser(std::string_view raw, const Url* base) {
    std::string input;
    // Tabs and line breaks are dropped wherever they occur, even inside the scheme or host, while
    // spaces and other control characters go only at the two ends.
    for (char c : trim_c0_and_space(raw))
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    // After this step the input is well-formed UTF-8. The machine can then work byte by byte,
    // since no byte of a multi-byte character equals an ASCII delimiter, and escaping byte by byte
    // gives valid sequences.
    input = utf8_decode_lossy(input);

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed because p drops to -1 when the parser restarts or steps back from the first byte.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());

    auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return p + 1 < n && input[p + 1] == ch; };
    auto rest = [&](std::ptrdiff_t p) {
        return p < n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
    };

    // The loop advances p after each state, so "--p" in a state means that the next state reads
    // the same byte again, and "++p" skips one more. The end of input is passed through the states
    // as kEof, which lets each of them finish its buffer.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
        // Taken before the state runs. A state that sets url.scheme itself must call
        // url.is_special() again, as this value still describes the old scheme.
        const bool special = url.is_special();
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    // Order matters: "file" is special too, but has its own states for drive
                    // letters and optional hosts. A special scheme equal to the base's may still
                    // be relative, as in "http:page"; any other special scheme goes on to an
                    // authority.
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        // An opaque path is one string in path[0], which the opaque_path state and
                        // pathname() rely on. "mailto:a/b" keeps its slash inside that string.
                        url.path.assign(1, std::string());
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // No scheme after all: "a/b:c" stops at the slash, and the text is read again
                    // from its first byte as a relative reference.
                    p = -1;
                }
                break;

            case State::no_scheme:
                // A base with an opaque path has no segments to resolve against, so only a
                // fragment can be applied to it.
                if (!base || (base->opaque_path && c != '#')) return unexpected(Error(UrlError::missing_scheme));
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                // The scheme has only now become known, which is why the next test asks
                // url.is_special() instead of using special.
                url.scheme = base->scheme;
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // Copies everything but the fragment, so an empty reference gives the base
                    // without its fragment. "?" then replaces the query, and a path replaces the
                    // query and the last segment: "c" against /a/b?q gives /a/c.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // Drops the last segment of the base, which the reference replaces.
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                // Two slashes (or backslashes, for a special scheme) start a new authority. With a
                // single one the base's authority is kept and the path starts from the root, since
                // url.path is still empty.
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // An earlier '@' turned out to belong to the credentials, so it is put back in
                    // escaped form: "a@b@host" gives the user name "a%40b". The userinfo set
                    // leaves '%' alone, so this escape is not encoded twice.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first colon separates the name from the password; later ones
                        // are encoded, so "u:p:q@h" has the password "p%3Aq". The flag outlives
                        // this pass, because another '@' may still add to the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        std::string& target = password_token_seen ? url.password : url.username;
                        if (in_set(static_cast<unsigned char>(b), EncodeSet::userinfo)) {
                            append_encoded(target, static_cast<unsigned char>(b));
                        } else {
                            target += b;
                        }
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return unexpected(Error(UrlError::missing_host));
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return unexpected(Error(UrlError::invalid_host));
                    auto h = TORVEX_TRY(parse_host(buffer, !special));
                    url.host = std::move(h.text);
                    url.host_kind = h.kind;
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return unexpected(Error(UrlError::invalid_host));
                    if (buffer.empty()) {
                        url.host = std::string();
                        url.host_kind = HostKind::opaque;
                    } else {
                        auto h = TORVEX_TRY(parse_host(buffer, !special));
                        url.host = std::move(h.text);
                        url.host_kind = h.kind;
                    }
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so a long run of digits cannot overflow
                            // the 32-bit value. Leading zeros are harmless: "0080" is 80.
                            if (port > 65535) return unexpected(Error(UrlError::invalid_port));
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return unexpected(Error(UrlError::invalid_port));
                }
                break;

            case State::file:
                url.scheme = "file";
                url.host = std::string();
                url.host_kind = HostKind::domain;
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest(p))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        url.host_kind = base->host_kind;
                        if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the
                        // first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        url.host_kind = HostKind::domain;
                        state = State::path_start;
                    } else {
                        auto h = TORVEX_TRY(parse_host(buffer, !special));
                        if (h.text == "localhost") h.text.clear();
                        url.host = std::move(h.text);
                        url.host_kind = h.kind;
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        // Without a slash after it, ".." still names a directory, so an empty
                        // segment is added to keep the final slash: /a/b/.. becomes /a/. With a
                        // slash, the next segment supplies it.
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Also takes the drive letter that file_host leaves in the buffer. "C|" is
                        // stored as "C:", the form that shorten_path protects.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else if (in_set(static_cast<unsigned char>(c), EncodeSet::path)) {
                    append_encoded(buffer, static_cast<unsigned char>(c));
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != kEof) {
                    if (in_set(static_cast<unsigned char>(c), EncodeSet::c0_control)) {
                        append_encoded(url.path[0], static_cast<unsigned char>(c));
                    } else {
                        url.path[0] += static_cast<char>(c);
                    }
                }
                break;

            case State::query:
                // The query is collected raw and encoded once at its end, with a set that depends
                // on the scheme: an apostrophe is escaped for special schemes. url.query was set
                // on entry to this state, so it can be dereferenced.
                if (c == '#' || c == kEof) {
                    *url.query += percent_encode(buffer, special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                // Nothing but the end of input closes a fragment, so a further '#' is part of it.
                if (c != kEof) {
                    if (in_set(static_cast<unsigned char>(c), EncodeSet::fragment)) {
                        append_encoded(*url.fragment, static_cast<unsigned char>(c));
                    } else {
                        *url.fragment += static_cast<char>(c);
                    }
                }
                break;
        }
        // Stops only if the last state consumed the end of input. A state that stepped back leaves
        // p below n, and the next state still gets its turn.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
    // An opaque path is printed as it is, with no slash in front.
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_and_port() const {
    // Tells an absent host from an empty one only to avoid reading an unset optional; both give no
    // host text.
    if (!host) return {};
    return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += host_and_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (!is_special() || scheme == "file") return "null";
    // Credentials are left out, and a default port does not show because parsing stored it as
    // absent.
    return scheme + "://" + host_and_port();
}

Result<Url> parse(std::string_view input, const Url* base) { return run_parser(input, base); }

Result<Url> parse(std::string_view input, std::string_view base) {
    // The base is parsed first, so a bad base is an error even when input is itself an absolute
    // URL.
    auto b = TORVEX_TRY(run_parser(base, nullptr));
    return run_parser(input, &b);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    // A space becomes '+' only in form data; in the other sets it is percent-encoded if the set
    // contains it.
    return torvex_base::percent_encode(
        text, encode_set(set), set == EncodeSet::form_urlencoded ? PercentSpace::plus : PercentSpace::encoded);
}

std::string encode_path_segment(std::string_view text) {
    if (text == "." || text == "..") {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
        return out;
    }
    // The stricter set keeps the text within one segment: "a/b" becomes "a%2Fb", and a literal '%'
    // becomes "%25", so existing escapes are taken as plain text.
    return torvex_base::percent_encode(text, kRequestSegment);
}


std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so decoding cannot fail.
        // The output is not scanned again: "%2541" gives "%41". The result may hold any bytes,
        // including NUL and ill-formed UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least its '=', so out is empty only before the first one, even if
        // names and values are empty. Order and duplicates are kept.
        if (!out.empty()) out += '&';
        // Ill-formed bytes become U+FFFD before encoding, so the escapes always spell valid UTF-8.
        out += percent_encode(utf8_decode_lossy(name), EncodeSet::form_urlencoded);
        out += '=';
        out += percent_encode(utf8_decode_lossy(value), EncodeSet::form_urlencoded);
    }
    return out;
}

}  // namespace torvex_base::url
