#pragma once
// Semantic versions (SemVer 2.0.0): exact parsing, printing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_base {

enum class SemVerError {
    Invalid,
};
std::string_view error_text(SemVerError e);

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-" and after "+"; empty when absent.
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // Accepts exactly the SemVer 2.0.0 grammar: three numbers without leading
    // zeros, optional pre-release identifiers (numeric ones without leading
    // zeros) and optional build metadata; nothing before or after (no "v", no
    // white space). Numbers above 2^64 - 1 are refused.
    static Result<SemVer> parse(std::string_view text);

    bool is_pre_release() const { return !pre_release.empty(); }
    std::string to_string() const;

    // Precedence: major, minor, patch numerically; then a version with a
    // pre-release ranks below the same version without one; pre-release
    // identifiers compare in turn (numeric ones numerically and below
    // alphanumeric ones, which compare in ASCII order), a shorter list ranking
    // below a longer one that it begins. Build metadata takes no part, so two
    // versions that differ only in it are equivalent but not equal.
    friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace torvex_base
