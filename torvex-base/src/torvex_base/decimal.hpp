#pragma once
// Reading an unsigned decimal number the way the agent's texts write them:
// an optional leading "+", then one or more ASCII digits, nothing else, at
// most `max`. No white space, no sign but "+", no overflow.

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvex_base {

inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace torvex_base
