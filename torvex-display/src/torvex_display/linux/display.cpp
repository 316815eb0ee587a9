/*
 * Reads, switches and extends the RandR sizes of screen 0 over one Xlib connection shared by the
 * process. The calls that work on the size list go through with_screen, which takes the lock, gets
 * a live connection from ensure_open and reads a fresh screen configuration for the length of the
 * call. Enumeration hands its findings to the table in screen_config.hpp, while XCreateScreenMode
 * builds a mode and adds it to the outputs. XErrorTrap objects around the requests turn a server
 * refusal into a log line or a return value.
 */
#include "torvex_display/linux/display.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "torvex_base/log.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_display/linux/x_errors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <libxcvt/libxcvt.h>

namespace torvex_display::linux {

namespace {

constexpr std::string_view kTarget = "torvex_display::linux::display";

struct ModuleDisplay {
    // Held for a whole operation, not just the open, so no other thread can reset conn while its
    // Display pointer is in use.
    std::mutex mu;
    XDisplay conn;
    std::string opened_for;  // the DISPLAY value it was opened for
};

ModuleDisplay& module_display() {
    // Never deleted, so no static destructor closes the connection at exit while another thread
    // may still be using it.
    static ModuleDisplay* m = new ModuleDisplay;
    return *m;
}

// The module's connection, (re)opened as needed; nullptr when none can be had.
// Call with the module lock held.
Display* ensure_open(ModuleDisplay& m) {
    const char* env = std::getenv("DISPLAY");
    std::string wanted = env ? env : "";
    // Checked before use: after an X server restart the old connection is
    // dead, and the first request on it would fail.
    if (m.conn && (!m.conn.check_alive() || m.opened_for != wanted)) m.conn.reset();
    if (!m.conn) {
        // With nullptr Xlib reads DISPLAY itself. A failed open leaves conn empty, so the next
        // call tries again.
        auto opened = XDisplay::open(nullptr);
        if (!opened) {
            torvex_base::log::warn(kTarget, "no X display for screen configurations",
                                   {{"reason", opened.error().to_string()}});
            return nullptr;
        }
        m.conn = std::move(*opened);
        m.opened_for = wanted;
    }
    return m.conn.get();
}

struct ScreenInfo {
    explicit ScreenInfo(Display* dpy) : root(RootWindow(dpy, 0)) {
        // XRRGetScreenInfo waits for the server's reply, so a trap that lives only for this
        // constructor still catches its error. On failure conf is null, which callers must test.
        XErrorTrap trap(dpy);
        conf = XRRGetScreenInfo(dpy, root);
    }
    ~ScreenInfo() {
        if (conf) XRRFreeScreenConfigInfo(conf);
    }
    // A copy would free the same conf twice.
    ScreenInfo(const ScreenInfo&) = delete;
    ScreenInfo& operator=(const ScreenInfo&) = delete;
    Window root;
    XRRScreenConfiguration* conf = nullptr;
};

int set_config(Display* dpy, const ScreenInfo& info, int size_index, short rate) {
    XErrorTrap trap(dpy);
    // Also returns the screen to its unrotated orientation. The call waits for a reply, so the
    // trap already holds any error without a sync.
    Status st = XRRSetScreenConfigAndRate(dpy, info.conf, info.root, static_cast<SizeID>(size_index), RR_Rotate_0,
                                          rate, CurrentTime);
    if (auto e = trap.error()) {
        torvex_base::log::warn(kTarget, "the X server refused the screen configuration",
                               {{"size_index", size_index}, {"rate", rate}, {"error", e->to_string()}});
        return 1;
    }
    // A request can be answered without an X error and still be turned down through its status,
    // for instance when the configuration read earlier is out of date.
    return st == Success ? 0 : 1;
}

// Runs `f(dpy, info)` under the module's lock with its display open and the
// screen configuration read; `unavailable` when either cannot be had.
template <class R, class F>
R with_screen(R unavailable, F&& f) {
    auto& m = module_display();
    // The mutex is not recursive, so `f` must not call a function that takes it again. `info` is
    // destroyed before the lock is released.
    std::lock_guard lock(m.mu);
    Display* dpy = ensure_open(m);
    if (!dpy) return unavailable;
    ScreenInfo info(dpy);
    if (!info.conf) return unavailable;
    return f(dpy, info);
}

}  // namespace

void XGetScreenConfigurations() {
    with_screen(0, [](Display*, const ScreenInfo& info) {
        int nsizes = 0;
        XRRScreenSize* sizes = XRRConfigSizes(info.conf, &nsizes);
        for (int i = 0; i < nsizes; ++i) {
            // The size must come before its rates: record_screen_rate drops rates of an unknown
            // size, and recording a size clears the rates it had.
            record_screen_size(i, sizes[i].width, sizes[i].height, sizes[i].mwidth, sizes[i].mheight);
            int nrates = 0;
            // Both arrays belong to info.conf and are released with it.
            short* rates = XRRConfigRates(info.conf, i, &nrates);
            for (int j = 0; j < nrates; ++j) record_screen_rate(i, j, rates[j]);
        }
        return 0;
    });
}

int XSetScreenConfiguration(int size_index, std::int16_t rate) {
    return with_screen(1, [&](Display* dpy, const ScreenInfo& info) { return set_config(dpy, info, size_index, rate); });
}

int XSetScreenConfigurationBySize(int width, int height, std::int16_t rate) {
    return with_screen(1, [&](Display* dpy, const ScreenInfo& info) {
        int nsizes = 0;
        XRRScreenSize* sizes = XRRConfigSizes(info.conf, &nsizes);
        int found = -1;
        for (int i = 0; i < nsizes; ++i) {
            if (sizes[i].width == width && sizes[i].height == height) {
                found = i;
                break;
            }
        }
        if (found < 0) return 1;
        int nrates = 0;
        short* rates = XRRConfigRates(info.conf, found, &nrates);
        // With rates 75 and 59 and a request for 60, 75 is 15 away and 59 is 1 away, so 59 is
        // sent. With 75 alone, 60 goes to the server unchanged.
        short chosen = rate;
        for (int j = 0; j < nrates; ++j) {
            if (std::abs(static_cast<int>(rates[j]) - static_cast<int>(rate)) <= 2) {
                chosen = rates[j];
                break;
            }
        }
        return set_config(dpy, info, found, chosen);
    });
}

int XGetScreenSize() {
    return with_screen(-1, [](Display*, const ScreenInfo& info) {
        Rotation rotation = 0;
        // SizeID is unsigned, so a real index cannot be mistaken for the -1 of a failed read.
        return static_cast<int>(XRRConfigCurrentConfiguration(info.conf, &rotation));
    });
}

void XCreateScreenMode(int width, int height, std::int16_t refresh) {
    // The size comes from a viewer's request: keep it to what an X screen can be.
    if (width < 1 || width > 32767 || height < 1 || height > 32767 || refresh < 1 || refresh > 1000) {
        torvex_base::log::warn(kTarget, "refusing a display mode outside what an X screen can show",
                               {{"width", width}, {"height", height}, {"refresh", refresh}});
        return;
    }
    // Bypasses with_screen because adding a mode needs the connection but not the current size
    // list.
    auto& m = module_display();
    std::lock_guard lock(m.mu);
    Display* dpy = ensure_open(m);
    if (!dpy) return;

    char name[128];
    // The longest name the limits allow, 32767x32767_1000, has 16 characters.
    std::snprintf(name, sizeof name, "%dx%d_%d", width, height, static_cast<int>(refresh));
    XRRModeInfo* mode = XRRAllocModeInfo(name, static_cast<int>(std::strlen(name)));
    if (!mode) return;
    libxcvt_mode_info* cvt = libxcvt_gen_mode_info(width, height, static_cast<float>(refresh), false, false);
    if (!cvt) {
        XRRFreeModeInfo(mode);
        return;
    }
    mode->width = cvt->hdisplay;
    mode->height = cvt->vdisplay;
    // libxcvt counts in kHz and RandR in Hz: 173000 becomes 173000000.
    mode->dotClock = static_cast<unsigned long>(cvt->dot_clock) * 1000;
    mode->hSyncStart = cvt->hsync_start;
    mode->hSyncEnd = cvt->hsync_end;
    mode->hTotal = cvt->htotal;
    mode->hSkew = 0;
    mode->vSyncStart = cvt->vsync_start;
    mode->vSyncEnd = cvt->vsync_end;
    mode->vTotal = cvt->vtotal;
    // No translation is needed, as the sync polarity bits have the same values in both libraries.
    mode->modeFlags = static_cast<XRRModeFlags>(cvt->mode_flags);
    std::free(cvt);

    Window root = RootWindow(dpy, 0);
    RRMode id = 0;
    {
        XErrorTrap trap(dpy);
        id = XRRCreateMode(dpy, root, mode);
        if (auto e = trap.sync()) {
            torvex_base::log::warn(kTarget, "the X server did not create the display mode",
                                   {{"mode", name}, {"error", e->to_string()}});
        }
    }
    // A refused mode leaves id at 0, and there is then nothing to add to the outputs.
    if (id != 0) {
        XErrorTrap trap(dpy);
        XRRScreenResources* res = XRRGetScreenResources(dpy, root);
        if (res) {
            for (int i = 0; i < res->noutput; ++i) XRRAddOutputMode(dpy, res->outputs[i], id);
            XRRFreeScreenResources(res);
        }
        // XRRAddOutputMode gets no reply, so a refusal is only seen after a sync, made while the
        // trap still exists. The trap keeps the first error, so several refusing outputs give one
        // warning.
        if (auto e = trap.sync()) {
            torvex_base::log::warn(kTarget, "an output refused the new display mode",
                                   {{"mode", name}, {"error", e->to_string()}});
        }
    }
    XRRFreeModeInfo(mode);
}

}  // namespace torvex_display::linux
