#pragma once
// The error values of the X11 capture. Apart from the capture core so that the
// shared-memory pool and the core can both use them without including each
// other. Private to torvex_server.

#include <optional>
#include <string>
#include <utility>

#include <xcb/xcb.h>

#include "torvex_base/result.hpp"

namespace torvex_server::x11_capture {

class CaptureError {
public:
    enum class Kind { connection, request, request_or_id, message };

    CaptureError() = default;

    static CaptureError connection(std::string description) { return {Kind::connection, std::move(description)}; }
    // A request that failed with an X11 error.
    static CaptureError x11(const xcb_generic_error_t& e);
    // A request whose reply never came because the connection broke.
    static CaptureError request_connection(std::string description) {
        return {Kind::request, std::move(description)};
    }
    static CaptureError ids_exhausted() { return {Kind::request_or_id, "X11 IDs have been exhausted"}; }
    static CaptureError message(std::string text) { return {Kind::message, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The X11 error code when the failure is an X11 error record.
    std::optional<int> x11_code() const { return x11_code_; }

private:
    CaptureError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_ = Kind::message;
    std::string text_;
    std::optional<int> x11_code_;
};

template <class T>
using CaptureResult = torvex_base::Result<T, CaptureError>;

// The description of a broken xcb connection ("FD passing failed", ...).
std::string connection_failure_text(int xcb_error);
// The connection's current failure as an error value.
CaptureError connection_failure(xcb_connection_t* conn);

}  // namespace torvex_server::x11_capture
