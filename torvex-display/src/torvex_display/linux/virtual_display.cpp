/*
 * Finds out which display session is running, lists the monitors of an X session and works out the
 * size to capture at. capture_geometry ties these together: it checks the session kind, asks
 * list_monitors and passes the first monitor to geometry_for_monitor. The X connection belongs to
 * the calling thread and is kept between calls, so the queries need no lock of their own but must
 * not nest on one thread.
 */
#include "torvex_display/linux/virtual_display.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "torvex_base/text.hpp"
#include "torvex_display/linux/x_errors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// Xlib's None collides with DisplaySessionKind::None.
#undef None

namespace torvex_display::linux {

namespace {

using torvex_base::Error;
using torvex_base::unexpected;

// The variable as text; absent when unset or not valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // The view points into the environment, not at a copy, so use it before anything changes the
    // variable.
    std::string_view s(v);
    if (!torvex_base::is_utf8(s)) return std::nullopt;
    return s;
}

// The calling thread's X connection for monitor queries.
struct ThreadConnection {
    XDisplay conn;
    // Makes a nested call on the same thread fail instead of replacing the connection its caller
    // is still using.
    bool in_use = false;
};
thread_local ThreadConnection t_conn;

struct InUse {
    explicit InUse(ThreadConnection& c) : c_(c) { c_.in_use = true; }
    // Clears the flag on every way out of list_monitors, including the early error returns.
    ~InUse() { c_.in_use = false; }
    ThreadConnection& c_;
};

}  // namespace

std::string_view session_kind_name(DisplaySessionKind kind) {
    switch (kind) {
        case DisplaySessionKind::X11: return "x11";
        case DisplaySessionKind::Wayland: return "wayland";
        case DisplaySessionKind::Quartz: return "quartz";
        case DisplaySessionKind::Dwm: return "dwm";
        case DisplaySessionKind::None: return "none";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "none";
}

DisplaySessionKind detect_session_type() {
    // Checked first because a Wayland session often sets DISPLAY too, for its X compatibility
    // server; with both set the answer is Wayland.
    if (auto w = env_text("WAYLAND_DISPLAY"); w && !w->empty()) return DisplaySessionKind::Wayland;
    auto xdg = env_text("XDG_SESSION_TYPE");
    if (xdg && *xdg == "x11") return DisplaySessionKind::X11;
    if (xdg && *xdg == "wayland") return DisplaySessionKind::Wayland;
    // Other XDG_SESSION_TYPE values, such as "tty", are not final: a non-empty DISPLAY still means
    // X11.
    if (auto d = env_text("DISPLAY"); d && !d->empty()) return DisplaySessionKind::X11;
    return DisplaySessionKind::None;
}

torvex_base::Result<std::vector<MonitorInfo>> list_monitors() {
    auto& tc = t_conn;
    if (tc.in_use) return unexpected(Error("the X display handle is already in use on this thread"));
    InUse guard(tc);
    int count = 0;
    XRRMonitorInfo* list = nullptr;
    // A connection whose server went away (an X server restart) is replaced
    // before the query; should the server go in the middle of it, the query
    // is made once more on a fresh connection.
    for (int attempt = 0; attempt < 2 && !list; ++attempt) {
        if (tc.conn && !tc.conn.check_alive()) tc.conn.reset();
        if (!tc.conn) {
            auto opened = XDisplay::open(nullptr);
            if (!opened) return unexpected(Error("the X server refused this process a display connection"));
            tc.conn = std::move(*opened);
        }
        Display* dpy = tc.conn.get();
        {
            XErrorTrap trap(dpy);
            // True asks for active monitors only.
            list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
        }
        // A null list on a working connection would not improve with a retry. Only a lost
        // connection goes round again, where check_alive fails and a new one is opened.
        if (!list && !tc.conn.lost()) break;
    }
    if (!list) return unexpected(Error("XRRGetMonitors returned no monitor list"));
    if (count <= 0) {
        XRRFreeMonitors(list);
        return unexpected(Error("the X server reports no active monitor"));
    }
    std::vector<MonitorInfo> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(MonitorInfo{list[i].width, list[i].height, list[i].x, list[i].y, i, list[i].primary != 0});
    }
    XRRFreeMonitors(list);
    return out;
}

DisplayGeometry geometry_for_monitor(const MonitorInfo& m) {
    DisplayGeometry g;
    const std::int32_t w = m.width;
    const std::int32_t h = m.height;
    // Heights up to 1080 keep their exact size, so 1366x768 stays 1366x768 without rounding the
    // width. Zero or negative heights also end here, which keeps them out of the division below.
    if (h <= 1080) {
        g.output_width = w;
        g.output_height = h;
        g.scale = 1.0;
    } else {
        double ow = (static_cast<double>(w) / static_cast<double>(h)) * 1080.0;
        std::int32_t t = 0;
        // Converting NaN or an out-of-range double to an integer is undefined in C++, so those
        // cases are settled before the cast.
        if (std::isnan(ow)) {
            t = 0;
        } else if (ow >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            t = std::numeric_limits<std::int32_t>::max();
        } else if (ow <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
            t = std::numeric_limits<std::int32_t>::min();
        } else {
            t = static_cast<std::int32_t>(ow);  // truncates toward zero
        }
        // Brings the width down to a multiple of 8. A 3440x1440 monitor gives 3440 / 1440 * 1080 =
        // 2580, and 2580 / 8 * 8 = 2576, so the output is 2576x1080.
        g.output_width = t / 8 * 8;  // toward zero
        g.output_height = 1080;
        // Taken from the heights alone: 1440 / 1080 is about 1.333, while the rounded width gives
        // 3440 / 2576, about 1.335.
        g.scale = static_cast<double>(h) / 1080.0;
    }
    g.native_width = w;
    g.native_height = h;
    g.x = m.x;
    g.y = m.y;
    g.monitor_index = m.index;
    return g;
}

torvex_base::Result<DisplayGeometry> capture_geometry() {
    auto kind = detect_session_type();
    if (kind == DisplaySessionKind::Wayland || kind == DisplaySessionKind::None) {
        return unexpected(
            Error(fmt::format("no display session this build can capture (detected: {})", session_kind_name(kind))));
    }
    auto monitors = list_monitors();
    if (!monitors) return unexpected(std::move(monitors).error());
    if (monitors->empty()) return unexpected(Error("no monitors found"));
    // Takes the first monitor in the server's order, whether or not it is marked primary.
    return geometry_for_monitor(monitors->front());
}

}  // namespace torvex_display::linux
