#pragma once
// Docker Engine API versions ("1.41") and their negotiation: the client speaks
// the highest version that both it and the engine know, and never one below
// the engine's minimum.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_engine/error.hpp"

namespace torvex_engine {

struct ApiVersion {
    int major = 1;
    int minor = 0;

    // "MAJOR.MINOR", each a decimal number without sign or leading zeros
    // (other than "0" itself).
    static std::optional<ApiVersion> parse(std::string_view text);
    std::string str() const;

    friend auto operator<=>(const ApiVersion&, const ApiVersion&) = default;
};

// The versions this client knows: request and answer shapes are the ones of
// these versions (DeviceRequests needs 1.40; 1.41 is Docker 20.10's and
// Podman 4's).
inline constexpr ApiVersion kClientMinApiVersion{1, 40};
inline constexpr ApiVersion kClientMaxApiVersion{1, 41};

// The version to speak with an engine that reports `engine_max` (its
// ApiVersion) and `engine_min` (its MinAPIVersion, absent on engines that do
// not report one: then no version below its own is ruled out).
EngineResult<ApiVersion> negotiate_api_version(ApiVersion engine_max, std::optional<ApiVersion> engine_min,
                                               ApiVersion client_min = kClientMinApiVersion,
                                               ApiVersion client_max = kClientMaxApiVersion);

}  // namespace torvex_engine
