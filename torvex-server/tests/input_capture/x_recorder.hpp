/*
 * Gives a test its own view of what an X server delivers, through a separate connection with a
 * focused window. Construction returns only once the window is mapped and the focus request has
 * been processed, so input sent afterwards can reach it. Events then wait in the connection's
 * queue until next turns them into plain records, and next_of filters on top of that. The two
 * state queries ask the server directly and consume no events, so they can be mixed with the
 * reading calls.
 */
#pragma once
// A test X client: one window over the whole screen, focused, that records
// the key, button and motion events it receives.

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvex_test {

// Fields that do not apply to the event type keep their zero: a motion record has no keysym or
// button, and a key record has no button.
struct RecordedEvent {
    int type = 0;            // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
    unsigned long keysym = 0;  // keys: the keysym with the event's modifiers applied
    unsigned state = 0;      // modifier and button mask at the event
    unsigned button = 0;
    int x = 0, y = 0;        // root coordinates
};

class XRecorder {
public:
    explicit XRecorder(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        int s = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s), 0, 0, 0);
        // StructureNotifyMask is what brings the MapNotify awaited below; without it the loop
        // would block for good.
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                     PointerMotionMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        for (;;) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MapNotify) break;
        }
        // X refuses focus for a window that is not viewable, hence the wait for the mapping first.
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        // The round trip makes the server process the focus request before the constructor
        // returns. False keeps events that are already queued.
        XSync(dpy_, False);
    }
    // Closing the connection also destroys the window made on it.
    ~XRecorder() { XCloseDisplay(dpy_); }

    Display* display() const { return dpy_; }

    // The next recorded event, or nothing after `limit`.
    std::optional<RecordedEvent> next(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The queue is emptied before any waiting, because events Xlib has already read from
            // the socket would not wake poll. It also means a limit of zero still returns an event
            // that is already there.
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                // The server sends this to clients whatever their event mask. Without the refresh,
                // XLookupString would translate later keys with the old keyboard mapping.
                if (e.type == MappingNotify) {
                    XRefreshKeyboardMapping(&e.xmapping);
                    continue;
                }
                RecordedEvent r;
                r.type = e.type;
                if (e.type == KeyPress || e.type == KeyRelease) {
                    KeySym sym = 0;
                    char buf[16];
                    XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
                    r.keysym = sym;
                    r.state = e.xkey.state;
                    r.x = e.xkey.x_root;
                    r.y = e.xkey.y_root;
                } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                    r.button = e.xbutton.button;
                    r.state = e.xbutton.state;
                    r.x = e.xbutton.x_root;
                    r.y = e.xbutton.y_root;
                } else if (e.type == MotionNotify) {
                    r.state = e.xmotion.state;
                    r.x = e.xmotion.x_root;
                    r.y = e.xmotion.y_root;
                } else {
                    continue;
                }
                return r;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            // The cast to milliseconds rounds down, so one is added: with 0.4 ms left the timeout
            // would otherwise be 0 and the loop would spin until the deadline.
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
        }
    }

    // The next event of one of the given types, skipping others.
    std::optional<RecordedEvent> next_of(std::initializer_list<int> types,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        // One deadline covers the whole search, so a stream of unwanted events cannot extend it.
        // Unlike next, a limit of zero finds nothing even if an event is queued.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!e) return std::nullopt;
            // An event of another type is dropped here and cannot be fetched by a later call.
            for (int t : types)
                if (e->type == t) return e;
        }
        return std::nullopt;
    }

    // Whether any key of the keyboard is down right now, by the server's view.
    bool any_key_down() {
        // The server reports one bit per keycode, 256 bits in 32 bytes, so any nonzero byte means
        // a key is held.
        char keys[32];
        XQueryKeymap(dpy_, keys);
        for (char k : keys)
            if (k) return true;
        return false;
    }
    unsigned pointer_buttons() {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
        // The mask also carries modifiers such as Shift, which are cut away so that zero means no
        // button is held.
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

}  // namespace torvex_test
