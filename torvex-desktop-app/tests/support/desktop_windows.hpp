#pragma once
// What the tests of the real torvex-desktop share: its top-level X windows
// found by title, a stand-in tray host on the test's session bus, and the
// thread that serves the test's GDBus connections.

#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros that clash with C++ names.
#undef None
#undef Bool
#undef Status

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace desktop_test_support {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A top-level X window by its title: whether it is mapped, and a close
// request sent to it the way a window manager sends one.
class XWindows {
public:
    explicit XWindows(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) throw std::runtime_error("cannot open display " + display);
        // A window can go between the tree walk and the next request about
        // it (GTK makes and drops windows while it starts): that request's
        // error means the window is not there, where Xlib's default handler
        // would end the test program.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XWindows() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    std::optional<Window> find(const std::string& title) { return find_in(DefaultRootWindow(dpy_), title); }
    bool exists(const std::string& title) { return find(title).has_value(); }
    bool viewable(const std::string& title) {
        auto w = find(title);
        if (!w) return false;
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, *w, &a) && a.map_state == IsViewable;
    }
    bool request_close(const std::string& title) {
        auto w = find(title);
        if (!w) return false;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = *w;
        e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, *w, False, NoEventMask, &e);
        XFlush(dpy_);
        return true;
    }
    // Destroys the window outright, as a window manager (or xkill) may.
    bool destroy(const std::string& title) {
        auto w = find(title);
        if (!w) return false;
        XDestroyWindow(dpy_, *w);
        XSync(dpy_, False);
        return true;
    }
    // The window's position on the root window.
    std::optional<std::pair<int, int>> position(const std::string& title) {
        auto w = find(title);
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, *w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return std::pair<int, int>{x, y};
    }
    // Whether the window lets the window manager offer a function, as its
    // Motif hints say ("maximize", "minimize", "resize", "close"); nullopt
    // when the window sets no functions (the window manager decides).
    std::optional<bool> offers(const std::string& title, const std::string& function) {
        auto w = find(title);
        if (!w) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Atom hints = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
        if (XGetWindowProperty(dpy_, *w, hints, 0, 5, False, hints, &type, &format, &count, &after, &data) != Success ||
            !data)
            return std::nullopt;
        // flags, functions, decorations, input mode, status (32-bit items as longs)
        auto* items = reinterpret_cast<unsigned long*>(data);
        std::optional<bool> answer;
        constexpr unsigned long kFunctions = 1, kAll = 1;
        if (format == 32 && count >= 2 && (items[0] & kFunctions)) {
            unsigned long bit = function == "resize" ? 2 : function == "minimize" ? 8 : function == "maximize" ? 16
                                                         : function == "close"      ? 32
                                                                                    : 0;
            bool listed = items[1] & bit;
            // With "all" set, the listed functions are the ones withheld.
            answer = (items[1] & kAll) ? !listed : listed;
        }
        XFree(data);
        return answer;
    }
    // The share of the window's pixels on screen that are lighter than mid
    // grey; nullopt when the window is not there.
    std::optional<double> light_share(const std::string& title) {
        XImage* image = grab(title);
        if (!image) return std::nullopt;
        std::size_t light = 0, all = 0;
        for (int y = 0; y < image->height; y += 4)
            for (int x = 0; x < image->width; x += 4, ++all) {
                unsigned long p = XGetPixel(image, x, y);
                unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                if (r * 299 + g * 587 + b * 114 > 128 * 1000) ++light;
            }
        XDestroyImage(image);
        return all ? static_cast<double>(light) / all : 0.0;
    }
    // The shares of the window's area on screen that are strongly red (the
    // indicator's pill) and of the colour `other` (say the root window's);
    // nullopt when the window is not there.
    std::optional<std::pair<double, double>> red_and(const std::string& title, unsigned long other) {
        XImage* image = grab(title);
        if (!image) return std::nullopt;
        std::size_t red = 0, same = 0, all = 0;
        for (int y = 0; y < image->height; y += 2)
            for (int x = 0; x < image->width; x += 2, ++all) {
                unsigned long p = XGetPixel(image, x, y) & 0xffffff;
                int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                if (r > 150 && r - g > 60 && r - b > 60) ++red;
                if (p == other) ++same;
            }
        XDestroyImage(image);
        if (!all) return std::pair<double, double>{0, 0};
        return std::pair<double, double>{static_cast<double>(red) / all, static_cast<double>(same) / all};
    }
    // Paints the root window in one colour (0xRRGGBB), so that what lies
    // under a window is told apart from an empty window's black.
    void paint_root(unsigned long rgb) {
        XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), rgb);
        XClearWindow(dpy_, DefaultRootWindow(dpy_));
        XSync(dpy_, False);
    }
    // A digest of the window's pixels on screen (FNV-1a), to tell its
    // pictures apart; nullopt when the window is not there.
    std::optional<std::uint64_t> picture(const std::string& title) {
        XImage* image = grab(title);
        if (!image) return std::nullopt;
        std::uint64_t h = 1469598103934665603ull;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) h = (h ^ (XGetPixel(image, x, y) & 0xffffff)) * 1099511628211ull;
        XDestroyImage(image);
        return h;
    }
    std::optional<std::pair<int, int>> size(const std::string& title) {
        auto w = find(title);
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(dpy_, *w, &a)) return std::nullopt;
        return std::pair<int, int>{a.width, a.height};
    }

private:
    // The window's pixels as they are on screen (the caller destroys the
    // image); null when the window is not there.
    XImage* grab(const std::string& title) {
        auto w = find(title);
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(dpy_, *w, &a) || a.width <= 0 || a.height <= 0) return nullptr;
        auto at = position(title);
        if (!at) return nullptr;
        return XGetImage(dpy_, DefaultRootWindow(dpy_), at->first, at->second, a.width, a.height, AllPlanes, ZPixmap);
    }
    std::optional<Window> find_in(Window w, const std::string& title) {
        // The application's own windows: its class, and the title. (The tray
        // library's fallback icon window carries the same title.)
        char* name = nullptr;
        if (XFetchName(dpy_, w, &name) && name) {
            bool hit = title == name;
            XFree(name);
            XClassHint hint{};
            if (hit && XGetClassHint(dpy_, w, &hint)) {
                hit = hint.res_name && std::string_view(hint.res_name) == "torvex-desktop";
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                if (hit) return w;
            }
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < n && !found; ++i) found = find_in(children[i], title);
        if (children) XFree(children);
        return found;
    }
    Display* dpy_;
};

// Plays the tray host: owns org.kde.StatusNotifierWatcher on the test's bus,
// says a host is registered, and records the items that register.
class StatusNotifierWatcher {
public:
    explicit StatusNotifierWatcher(const std::string& bus_address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) throw std::runtime_error(error->message);
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierHostRegistered'/>"
            "</interface></node>";
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* w = static_cast<StatusNotifierWatcher*>(self);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    std::lock_guard lock(w->mu_);
                    // An item names its path, its bus name, or both.
                    std::string s = service;
                    w->items_.push_back(s.starts_with("/") ? std::string(sender) + s : s);
                    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher",
                                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                                  g_variant_new("(s)", service), nullptr);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer self) -> GVariant* {
                auto* w = static_cast<StatusNotifierWatcher*>(self);
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
                std::lock_guard lock(w->mu_);
                for (auto& i : w->items_) g_variant_builder_add(&b, "s", i.c_str());
                return g_variant_builder_end(&b);
            },
            nullptr, {}};
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        auto reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) throw std::runtime_error(error->message);
        g_variant_unref(reply);
    }
    ~StatusNotifierWatcher() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }
    std::vector<std::string> items() {
        std::lock_guard lock(mu_);
        return items_;
    }
    GDBusConnection* connection() const { return connection_; }
    // The newest item's title, the tooltip tray hosts show ("" without one).
    std::string newest_title() {
        std::string item;
        {
            std::lock_guard lock(mu_);
            if (items_.empty()) return "";
            item = items_.back();
        }
        auto slash = item.find('/');
        if (slash == std::string::npos) return "";
        GError* error = nullptr;
        auto r = g_dbus_connection_call_sync(connection_, item.substr(0, slash).c_str(), item.substr(slash).c_str(),
                                             "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
                                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) {
            g_clear_error(&error);
            return "";
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
        g_variant_unref(v);
        g_variant_unref(r);
        return s;
    }

private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> items_;
};

// The GDBus connections of a test serve their calls here.
class MainLoopThread {
public:
    MainLoopThread() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
    ~MainLoopThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace desktop_test_support
