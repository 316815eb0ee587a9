/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right: build
 * metadata first, then the pre-release, and what remains must be three dot-separated numbers, so
 * each step sees only its own part. The first failure ends the parse with an Invalid error that
 * carries a reason. Printing puts the same parts back in order, and comparison relies on parsing
 * having refused leading zeros in numeric pre-release identifiers.
 */
#include "torvex_base/semver.hpp"

#include <algorithm>

namespace torvex_base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty string, so a missing number as in "1..3" is refused by parse_number rather
// than read as zero.
bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Error invalid(std::string_view reason) {
    return Error(SemVerError::Invalid, "invalid semantic version: " + std::string(reason));
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view which) {
    if (!is_numeric(s)) return unexpected(invalid(std::string(which) + " is not a number"));
    if (s.size() > 1 && s[0] == '0') return unexpected(invalid(std::string(which) + " has a leading zero"));
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of
        // 5 just fits and gives 2^64 - 1, while 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return unexpected(invalid(std::string(which) + " is too large"));
        v = v * 10 + d;
    }
    return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    const std::string_view part = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty list ("1.0.0-"), doubled dots and a trailing dot: after the last dot,
        // start equals s.size(), for which substr gives an empty view.
        if (id.empty()) return unexpected(invalid(std::string(part) + " has an empty identifier"));
        if (!std::all_of(id.begin(), id.end(), is_identifier_char))
            return unexpected(invalid(std::string(part) + " has a character other than [0-9A-Za-z-]"));
        // Build metadata may hold "001"; a pre-release may not, since compare_identifier takes the
        // longer numeric identifier to be the larger.
        if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0')
            return unexpected(invalid("numeric pre-release identifier has a leading zero"));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers have no leading zeros, so the longer one is larger and
// equal lengths compare digit by digit; no size limit applies.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_numeric(a);
    const bool bn = is_numeric(b);
    if (an && bn) {
        // "9" against "10" is settled here by length; a plain string comparison would put "10"
        // first.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

void append_identifiers(std::string& out, char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += i == 0 ? lead : '.';
        out += ids[i];
    }
}

}  // namespace

std::string_view error_text(SemVerError e) {
    switch (e) {
        case SemVerError::Invalid: return "invalid semantic version";
    }
    return "invalid semantic version";
}

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // The "+" has to go first because build metadata may contain "-": in "1.0.0+a-b" a search for
    // the dash would otherwise start a pre-release inside it. A second "+" stays in the metadata
    // and fails its character check.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = TORVEX_TRY(parse_identifiers(rest.substr(plus + 1), false));
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-a-b" has the single pre-release identifier "a-b".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = TORVEX_TRY(parse_identifiers(rest.substr(dash + 1), true));
        rest = rest.substr(0, dash);
    }
    const auto dot1 = rest.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return unexpected(invalid("expected major.minor.patch"));
    v.major = TORVEX_TRY(parse_number(rest.substr(0, dot1), "major version"));
    v.minor = TORVEX_TRY(parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor version"));
    v.patch = TORVEX_TRY(parse_number(rest.substr(dot2 + 1), "patch version"));
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    append_identifiers(out, '-', pre_release);
    append_identifiers(out, '+', build);
    return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
    // Compares the shared positions first; if they all tie, the longer list wins, so "1.0.0-alpha"
    // ranks below "1.0.0-alpha.1".
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace torvex_base
