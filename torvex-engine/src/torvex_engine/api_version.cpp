/*
 * Turns "MAJOR.MINOR" text into comparable version pairs and picks the highest version that lies
 * in both the engine's and the client's range. Malformed text gives nullopt, and ranges that do
 * not meet give an error naming both.
 */
#include "torvex_engine/api_version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace torvex_engine {

namespace {

std::optional<int> parse_number(std::string_view s) {
    // At most six digits keep the value below 1,000,000. "041" is refused for its leading zero,
    // while a lone "0" passes.
    if (s.empty() || s.size() > 6 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ApiVersion> ApiVersion::parse(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, dot));
    // Only the first dot splits, so "1.41.2" leaves "41.2" as the minor part, which fails on its
    // dot.
    auto minor = parse_number(text.substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return ApiVersion{*major, *minor};
}

std::string ApiVersion::str() const { return fmt::format("{}.{}", major, minor); }

EngineResult<ApiVersion> negotiate_api_version(ApiVersion engine_max, std::optional<ApiVersion> engine_min,
                                               ApiVersion client_min, ApiVersion client_max) {
    // An engine that reports no minimum still speaks the older versions: only
    // its maximum bounds the choice.
    ApiVersion low = engine_min ? std::max(client_min, *engine_min) : client_min;
    // An engine at 1.24 to 1.43 and a client at 1.40 to 1.41 give low 1.40 and high 1.41, so 1.41
    // is chosen. An engine maximum of 1.39 gives high below low: no common version.
    ApiVersion high = std::min(client_max, engine_max);
    if (high < low) {
        const std::string engine_range =
            engine_min ? fmt::format("{} to {}", engine_min->str(), engine_max.str()) : "up to " + engine_max.str();
        return torvex_base::unexpected(
            EngineError{EngineErrc::unsupported_version, 0,
                        fmt::format("the engine speaks API {}, this client {} to {}", engine_range, client_min.str(),
                                    client_max.str())});
    }
    return high;
}

}  // namespace torvex_engine
