#pragma once
// Errors of the engine client. An engine's refusal is a value that carries the
// HTTP status and the engine's own message, so that a caller can tell "no such
// object" (404), "already exists / in use" (409) and "nothing to do" (304)
// apart from a failure to reach the engine at all, and from a request this
// client refused to send.

#include <ostream>
#include <string>
#include <string_view>

#include "torvex_base/error.hpp"
#include "torvex_base/result.hpp"

namespace torvex_engine {

enum class EngineErrc {
    invalid_argument,     // refused before sending: an id, name, reference or value that is not valid
    unreachable,          // no connection to the engine's socket (missing, refused, no permission)
    transport,            // the connection failed or broke off during the exchange
    timeout,              // no whole answer within the client's time limit
    cancelled,            // a stream whose read was cancelled, which ended it
    status,               // the engine answered with an error status
    stream,               // the engine reported an error inside a progress stream
    unreadable,           // the engine's answer is not what the API defines
    unsupported_version,  // the engine and this client share no API version
};

std::string_view error_text(EngineErrc code);

struct EngineError {
    EngineErrc code = EngineErrc::transport;
    // The HTTP status of the engine's answer (EngineErrc::status), else 0.
    int status = 0;
    // The engine's `message` for status and stream errors, as received; else
    // this client's description of the failure.
    std::string message;

    static EngineError invalid(std::string message) { return {EngineErrc::invalid_argument, 0, std::move(message)}; }

    bool has_status(int s) const { return code == EngineErrc::status && status == s; }
    bool not_found() const { return has_status(404); }
    bool conflict() const { return has_status(409); }
    bool not_modified() const { return has_status(304); }
    // The client refused the request itself: nothing was sent.
    bool refused() const { return code == EngineErrc::invalid_argument; }

    // "engine answered 404: No such container: x", "cannot reach the engine: …".
    std::string to_string() const;
    // As a project error value (code EngineErrc, text to_string()).
    torvex_base::Error to_error() const;

    friend bool operator==(const EngineError&, const EngineError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.to_string(); }
};

template <class T>
using EngineResult = torvex_base::Result<T, EngineError>;

}  // namespace torvex_engine
