#pragma once
// Xlib connections that survive X errors and a vanished server.
//
// Xlib's default handlers print and call exit(). The handlers installed here
// log instead: a protocol error is handed to the XErrorTrap that is watching
// its display (so the call that caused it can report it), and a broken
// connection only marks its display lost, after which every Xlib call on it
// returns at once and the owner closes it.

#include <cstdint>
#include <optional>
#include <string>

#include "torvex_base/result.hpp"

typedef struct _XDisplay Display;

namespace torvex_display::linux {

// One X protocol error as the server reported it.
struct XErrorRecord {
    int error_code = 0;
    int request_code = 0;
    int minor_code = 0;
    unsigned long serial = 0;
    unsigned long resource_id = 0;

    // "BadMatch (code 8), request 73.0, serial 12, value 0x0"
    std::string to_string() const;
};

// The name of a core protocol error code ("BadMatch"), or "error N".
std::string x_error_name(int error_code);

// Installs the process-wide Xlib error and IO error handlers. Idempotent;
// XDisplay::open calls it, and calls it again when some other library has
// replaced the handlers since (the replaced ones stay chained for the displays
// that library owns).
void install_x_error_handlers();

// An Xlib connection owned by this process, closed when dropped.
class XDisplay {
public:
    // Opens the display `name` (nullptr: the DISPLAY environment variable).
    // Fails with the reason the connection was refused.
    static torvex_base::Result<XDisplay> open(const char* name = nullptr);

    XDisplay() = default;
    XDisplay(XDisplay&& other) noexcept;
    XDisplay& operator=(XDisplay&& other) noexcept;
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    ~XDisplay();

    Display* get() const { return dpy_; }
    explicit operator bool() const { return dpy_ != nullptr; }
    // True once the connection to the server broke.
    bool lost() const;
    // Looks, without blocking and without sending anything, whether the
    // server has closed the connection since it was last used, so that a
    // connection to a server that went away (or was restarted) is found out
    // before a request is made on it. False when the connection is lost.
    bool check_alive();
    // The display name it was opened with (as resolved by Xlib).
    const std::string& name() const { return name_; }

    void reset();

private:
    Display* dpy_ = nullptr;
    std::uint64_t generation_ = 0;
    std::string name_;
};

// True once the connection of a display opened through XDisplay broke.
bool display_lost(Display* dpy);

// Records the X errors of one display caused by the requests made while the
// trap lives (the serials from its construction on). Traps nest; an error goes
// to the innermost trap that was set before its request. Use on the thread that
// makes the requests, with the display not shared meanwhile.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* dpy);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // The first error recorded so far.
    std::optional<XErrorRecord> error() const;
    // Round-trips to the server (XSync) so that errors of requests without a
    // reply have arrived, then answers error().
    std::optional<XErrorRecord> sync();

private:
    friend struct XErrorRegistry;
    Display* dpy_;
    unsigned long first_serial_;
    std::optional<XErrorRecord> first_;
};

// The text for a connection that could not be opened: why xcb refuses `name`
// (nullptr: DISPLAY).
std::string describe_connect_failure(const char* name);

}  // namespace torvex_display::linux
