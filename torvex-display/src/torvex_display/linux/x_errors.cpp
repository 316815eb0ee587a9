#include "torvex_display/linux/x_errors.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <xcb/xcb.h>
#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_display::linux {

namespace {

constexpr std::string_view kTarget = "torvex_display::linux::x_errors";

struct Entry {
    std::uint64_t generation = 0;
    bool lost = false;
    std::vector<XErrorTrap*> traps;  // innermost last
};

}  // namespace

// All state the handlers share; one lock, held only for lookups and records.
struct XErrorRegistry {
    std::mutex mu;
    std::unordered_map<Display*, Entry> displays;
    std::uint64_t next_generation = 1;
    XErrorHandler chained_error = nullptr;
    XIOErrorHandler chained_io = nullptr;

    static XErrorRegistry& get() {
        static XErrorRegistry* r = new XErrorRegistry;  // outlives every static destructor
        return *r;
    }

    static int on_error(Display* dpy, XErrorEvent* ev) {
        XErrorRecord rec;
        rec.error_code = ev->error_code;
        rec.request_code = ev->request_code;
        rec.minor_code = ev->minor_code;
        rec.serial = ev->serial;
        rec.resource_id = ev->resourceid;
        XErrorHandler chained = nullptr;
        {
            auto& r = get();
            std::lock_guard lock(r.mu);
            auto it = r.displays.find(dpy);
            if (it != r.displays.end()) {
                auto& traps = it->second.traps;
                for (auto t = traps.rbegin(); t != traps.rend(); ++t) {
                    if ((*t)->first_serial_ <= rec.serial) {
                        if (!(*t)->first_) (*t)->first_ = rec;
                        return 0;
                    }
                }
                torvex_base::log::warn(kTarget, "an X request failed and nothing was waiting for its answer; carrying on",
                                       {{"error", rec.to_string()}});
                return 0;
            }
            chained = r.chained_error;
        }
        if (chained) return chained(dpy, ev);
        torvex_base::log::warn(kTarget, "an X request of another connection failed; carrying on",
                               {{"error", rec.to_string()}});
        return 0;
    }

    static int on_io_error(Display* dpy) {
        XIOErrorHandler chained = nullptr;
        bool ours = false;
        {
            auto& r = get();
            std::lock_guard lock(r.mu);
            auto it = r.displays.find(dpy);
            if (it != r.displays.end()) {
                it->second.lost = true;
                ours = true;
            } else {
                chained = r.chained_io;
            }
        }
        if (ours) {
            torvex_base::log::error(kTarget, "the X server connection broke; this display's requests fail from now on",
                                    {{"display", DisplayString(dpy)}});
            return 0;
        }
        if (chained) return chained(dpy);
        torvex_base::log::error(kTarget, "the X server connection of another library broke",
                                {{"display", DisplayString(dpy)}});
        return 0;
    }

    // Xlib calls this after the IO error handler; returning (instead of the
    // default exit) leaves the display marked broken for its owner to close.
    // Xlib takes the display's user lock before it gets here and, expecting
    // the process to end, never gives it back: release it on this thread, or
    // the next call on the display from any other thread waits forever.
    static void on_io_exit(Display* dpy, void*) { XUnlockDisplay(dpy); }

    void install_locked() {
        XErrorHandler prev_error = XSetErrorHandler(&XErrorRegistry::on_error);
        if (prev_error != &XErrorRegistry::on_error) {
            // XSetErrorHandler(nullptr) puts Xlib's default (which exits) back
            // and tells us its address, so we never chain to it.
            XSetErrorHandler(nullptr);
            XErrorHandler dflt = XSetErrorHandler(&XErrorRegistry::on_error);
            chained_error = (prev_error == dflt) ? nullptr : prev_error;
        }
        XIOErrorHandler prev_io = XSetIOErrorHandler(&XErrorRegistry::on_io_error);
        if (prev_io != &XErrorRegistry::on_io_error) {
            XSetIOErrorHandler(nullptr);
            XIOErrorHandler dflt = XSetIOErrorHandler(&XErrorRegistry::on_io_error);
            chained_io = (prev_io == dflt) ? nullptr : prev_io;
        }
    }
};

std::string x_error_name(int code) {
    static constexpr const char* kNames[] = {
        nullptr,       "BadRequest", "BadValue",  "BadWindow",   "BadPixmap",         "BadAtom",
        "BadCursor",   "BadFont",    "BadMatch",  "BadDrawable", "BadAccess",         "BadAlloc",
        "BadColor",    "BadGC",      "BadIDChoice", "BadName",   "BadLength",         "BadImplementation",
    };
    if (code > 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
    return fmt::format("error {}", code);
}

std::string XErrorRecord::to_string() const {
    return fmt::format("{} (code {}), request {}.{}, serial {}, value {:#x}", x_error_name(error_code), error_code,
                       request_code, minor_code, serial, resource_id);
}

void install_x_error_handlers() {
    auto& r = XErrorRegistry::get();
    std::lock_guard lock(r.mu);
    r.install_locked();
}

std::string describe_connect_failure(const char* name) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    if (!shown || !*shown) return "DISPLAY is not set";
    int screen = 0;
    xcb_connection_t* c = xcb_connect(shown, &screen);
    int err = xcb_connection_has_error(c);
    xcb_disconnect(c);
    std::string why;
    switch (err) {
        case 0: why = "Xlib refused a connection that xcb accepts"; break;
        case XCB_CONN_ERROR: why = "the server is unreachable (socket, pipe or stream error)"; break;
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: why = "Unsupported extension"; break;
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: why = "Insufficient memory"; break;
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: why = "Maximum request length exceeded"; break;
        case XCB_CONN_CLOSED_PARSE_ERR: why = "the display name does not parse"; break;
        case XCB_CONN_CLOSED_INVALID_SCREEN: why = "the display has no such screen"; break;
        case XCB_CONN_CLOSED_FDPASSING_FAILED: why = "FD passing failed"; break;
        default: why = fmt::format("connection error {}", err); break;
    }
    return fmt::format("{} ({})", why, shown);
}

// The extension library keeps one record of generic events for all
// displays, made when a display first uses an extension and freed when the
// last display that used it closes, without a lock of its own: two threads
// making it at once leak one, two closing the last two displays at once (the
// blocking pool's threads end together, each with a connection of its own)
// both free it. Opening (with that record made at once) and closing go one
// at a time.
static std::mutex& extension_records_mutex() {
    static std::mutex m;
    return m;
}

torvex_base::Result<XDisplay> XDisplay::open(const char* name) {
    auto& r = XErrorRegistry::get();
    {
        std::lock_guard lock(r.mu);
        r.install_locked();
    }
    Display* dpy = nullptr;
    {
        // The display's generic-event record is made here, one at a time,
        // rather than by whichever extension call comes first on it.
        std::lock_guard lock(extension_records_mutex());
        dpy = XOpenDisplay(name);
        int event_base = 0, error_base = 0;
        if (dpy) (void)XGEQueryExtension(dpy, &event_base, &error_base);
    }
    if (!dpy) return torvex_base::unexpected(torvex_base::Error(describe_connect_failure(name)));
    XSetIOErrorExitHandler(dpy, &XErrorRegistry::on_io_exit, nullptr);
    XDisplay d;
    d.dpy_ = dpy;
    d.name_ = DisplayString(dpy);
    {
        std::lock_guard lock(r.mu);
        d.generation_ = r.next_generation++;
        Entry e;
        e.generation = d.generation_;
        r.displays.insert_or_assign(dpy, std::move(e));
    }
    return d;
}

XDisplay::XDisplay(XDisplay&& other) noexcept
    : dpy_(std::exchange(other.dpy_, nullptr)),
      generation_(std::exchange(other.generation_, 0)),
      name_(std::move(other.name_)) {}

XDisplay& XDisplay::operator=(XDisplay&& other) noexcept {
    if (this != &other) {
        reset();
        dpy_ = std::exchange(other.dpy_, nullptr);
        generation_ = std::exchange(other.generation_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

XDisplay::~XDisplay() { reset(); }

void XDisplay::reset() {
    if (!dpy_) return;
    // Closing a live connection flushes it, which may still raise an IO error:
    // the display stays registered until it is closed so that error is ours.
    // Closes go one at a time (see extension_records_mutex).
    {
        std::lock_guard lock(extension_records_mutex());
        XCloseDisplay(dpy_);
    }
    auto& r = XErrorRegistry::get();
    {
        std::lock_guard lock(r.mu);
        auto it = r.displays.find(dpy_);
        if (it != r.displays.end() && it->second.generation == generation_) r.displays.erase(it);
    }
    dpy_ = nullptr;
    generation_ = 0;
}

bool XDisplay::lost() const { return dpy_ && display_lost(dpy_); }

bool XDisplay::check_alive() {
    if (!dpy_ || lost()) return false;
    // An idle connection has nothing to read. Something readable is either
    // the server's end of stream or events and errors nobody asked for:
    // letting Xlib read them marks the display lost (through the IO error
    // handler) when the stream has ended, and drains them otherwise.
    for (int i = 0; i < 8 && !lost(); ++i) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
        XEventsQueued(dpy_, QueuedAfterReading);
    }
    return !lost();
}

bool display_lost(Display* dpy) {
    auto& r = XErrorRegistry::get();
    std::lock_guard lock(r.mu);
    auto it = r.displays.find(dpy);
    return it != r.displays.end() && it->second.lost;
}

XErrorTrap::XErrorTrap(Display* dpy) : dpy_(dpy), first_serial_(NextRequest(dpy)) {
    auto& r = XErrorRegistry::get();
    std::lock_guard lock(r.mu);
    auto it = r.displays.find(dpy_);
    if (it != r.displays.end()) it->second.traps.push_back(this);
}

XErrorTrap::~XErrorTrap() {
    auto& r = XErrorRegistry::get();
    std::lock_guard lock(r.mu);
    auto it = r.displays.find(dpy_);
    if (it == r.displays.end()) return;
    auto& traps = it->second.traps;
    traps.erase(std::remove(traps.begin(), traps.end(), this), traps.end());
}

std::optional<XErrorRecord> XErrorTrap::error() const {
    auto& r = XErrorRegistry::get();
    std::lock_guard lock(r.mu);
    return first_;
}

std::optional<XErrorRecord> XErrorTrap::sync() {
    XSync(dpy_, False);
    return error();
}

}  // namespace torvex_display::linux
