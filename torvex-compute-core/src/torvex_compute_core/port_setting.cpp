/*
 * Turns the text of a setting into a port number digit by digit, and quotes the untrimmed text in
 * the error.
 */
#include "torvex_compute_core/port_setting.hpp"

#include <fmt/format.h>

namespace torvex_compute_core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

torvex_base::Result<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view label) {
    auto invalid = [&] { return torvex_base::unexpected(fmt::format("`{}` is not a valid {} port", text, label)); };
    std::string_view t = text;
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    // Only one sign goes, and after the trimming: "+80" gives 80, while "++80" and "+ 80" fail at
    // the digit check.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return invalid();
    std::uint32_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never passes 655359 and cannot overflow, however
        // long the text. Zero is accepted.
        if (value > 65535) return invalid();
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace torvex_compute_core
