/*
 * Turns an engine failure into text: a fixed phrase per code, joined by to_string() with the
 * status or message, which to_error() then wraps with the code.
 */
#include "torvex_engine/error.hpp"

#include <fmt/format.h>

namespace torvex_engine {

std::string_view error_text(EngineErrc code) {
    switch (code) {
        case EngineErrc::invalid_argument: return "invalid engine request";
        case EngineErrc::unreachable: return "cannot reach the engine";
        case EngineErrc::transport: return "engine connection failed";
        case EngineErrc::timeout: return "the engine did not answer in time";
        case EngineErrc::cancelled: return "engine request cancelled";
        case EngineErrc::status: return "engine refused the request";
        case EngineErrc::stream: return "engine reported an error";
        case EngineErrc::unreadable: return "unreadable engine answer";
        case EngineErrc::unsupported_version: return "unsupported engine API version";
    }
    // Reached only by a value cast to EngineErrc that matches no enumerator.
    return "engine error";
}

std::string EngineError::to_string() const {
    switch (code) {
        case EngineErrc::status:
            // An empty message leaves out the colon too: status 404 alone gives "engine answered
            // 404".
            return message.empty() ? fmt::format("engine answered {}", status)
                                   : fmt::format("engine answered {}: {}", status, message);
        // A message set on a cancelled error is dropped here.
        case EngineErrc::cancelled:
            return std::string(error_text(code));
        default:
            return message.empty() ? std::string(error_text(code))
                                   : fmt::format("{}: {}", error_text(code), message);
    }
}

// The status is passed on only as digits within the text.
torvex_base::Error EngineError::to_error() const { return torvex_base::Error(code, to_string()); }

}  // namespace torvex_engine
