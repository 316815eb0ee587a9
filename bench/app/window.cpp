// The window manager's part for bench/app/run.sh on a bare X server: a
// close request to a top-level window found by its title, the way a window
// manager sends one when its close control is used, and whether a window is
// on screen.
//
// Usage: torvex_app_bench_window close|viewable TITLE   (display: $DISPLAY)
// Exits 0 when done (close) or when the window is viewable, 1 otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Window find(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = title == name;
        XFree(name);
        if (same) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s close|viewable TITLE\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    // A window that goes while it is looked at is simply not there.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window w = find(d, DefaultRootWindow(d), argv[2]);
    int status = 1;
    if (w && std::strcmp(argv[1], "close") == 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XSync(d, False);
        status = 0;
    } else if (w && std::strcmp(argv[1], "viewable") == 0) {
        XWindowAttributes a{};
        status = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable ? 0 : 1;
    }
    XCloseDisplay(d);
    return status;
}
