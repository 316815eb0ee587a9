/*
 * Opens the X display, checks that its root visual can be passed on as 32-bit BGRx or RGBx, and
 * reads rectangles of the root window into GStreamer buffers. open_capture has to succeed first
 * and fills the Capture that the later calls share; Xlib handles RandR and the event queue while
 * xcb carries the image requests, both over one connection. For a frame the caller drains events,
 * looks up the monitor if the screen changed, then reads. A rectangle the root can no longer hold
 * yields a new region instead of a buffer, and failures travel as CaptureError values.
 */
#include "torvex_server/x11_capture/core.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xcb/shm.h>

#include "torvex_server/x11_capture/shm.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#define GST_CAT_DEFAULT torvexx11src_debug

namespace torvex_server::x11_capture {

namespace {

using torvex_base::unexpected;
using torvex_display::linux::XErrorTrap;

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

const char* visual_class_name(std::uint8_t c) {
    switch (c) {
        case XCB_VISUAL_CLASS_STATIC_GRAY: return "StaticGray";
        case XCB_VISUAL_CLASS_GRAY_SCALE: return "GrayScale";
        case XCB_VISUAL_CLASS_STATIC_COLOR: return "StaticColor";
        case XCB_VISUAL_CLASS_PSEUDO_COLOR: return "PseudoColor";
        case XCB_VISUAL_CLASS_TRUE_COLOR: return "TrueColor";
        case XCB_VISUAL_CLASS_DIRECT_COLOR: return "DirectColor";
    }
    return "Unknown";
}

// Turns a failed request with a reply into its error value.
CaptureError request_failure(xcb_connection_t* conn, xcb_generic_error_t* err) {
    // Takes over err and frees it once its fields are copied. A null err without a reply means the
    // connection broke, so the text then comes from the connection state.
    if (err) {
        auto e = CaptureError::x11(*err);
        std::free(err);
        return e;
    }
    return CaptureError::request_connection(connection_failure(conn).text());
}

// RandR gives monitor geometry as int while Region holds 16-bit fields, so values are pinned at
// the ends instead of wrapping: 40000 becomes 32767 here, where a bare cast would give -25536.
std::int16_t clamp16(int v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}
std::uint16_t clampu16(int v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
}

void free_reply(gpointer p) { std::free(p); }

}  // namespace

const char* format_caps_name(PixelFormat f) { return f == PixelFormat::Bgrx ? "BGRx" : "RGBx"; }
const char* format_debug_name(PixelFormat f) { return f == PixelFormat::Bgrx ? "Bgrx" : "Rgbx"; }

std::string Region::to_string() const {
    return fmt::format("Region {{ x: {}, y: {}, width: {}, height: {} }}", x, y, width, height);
}

CaptureError CaptureError::x11(const xcb_generic_error_t& e) {
    CaptureError out(Kind::request,
                     fmt::format("X11 error {} (code {}), sequence {}, bad value {}, minor {}, major {}",
                                 torvex_display::linux::x_error_name(e.error_code), e.error_code, e.sequence,
                                 e.resource_id, e.minor_code, e.major_code));
    out.x11_code_ = e.error_code;
    return out;
}

std::string connection_failure_text(int err) {
    switch (err) {
        case 0: return "Unknown connection error";
        case XCB_CONN_ERROR: return "the X connection broke (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "Unsupported extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "Insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "Maximum request length exceeded";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "FD passing failed";
        default: return fmt::format("X connection error {}", err);
    }
}

CaptureError connection_failure(xcb_connection_t* conn) {
    return CaptureError::connection(connection_failure_text(xcb_connection_has_error(conn)));
}

// running_ns * fps_n / (fps_d * 1e9), rounded down. At 25/1 a running time of 90 ms gives
// 2250000000 / 1000000000, slot 2. The product can need 95 bits, so it is widened first. fps_d
// must not be 0; set_caps rejects rates whose terms are not positive.
std::uint64_t frame_slot(std::uint64_t running_ns, std::int32_t fps_n, std::int32_t fps_d) {
    const unsigned __int128 num = static_cast<unsigned __int128>(running_ns) * static_cast<std::uint32_t>(fps_n);
    const unsigned __int128 den = static_cast<unsigned __int128>(static_cast<std::uint32_t>(fps_d)) * 1000000000u;
    return static_cast<std::uint64_t>(num / den);
}

// The first nanosecond of a slot, rounded down: slot 3 at 25/1 starts at 120000000. At 30/1 slot 1
// starts at 33333333, an instant that frame_slot still puts in slot 0, so wait_for_frame stores
// the slot it waited for rather than dividing again. fps_n must not be 0.
std::uint64_t slot_start(std::uint64_t slot, std::int32_t fps_n, std::int32_t fps_d) {
    const unsigned __int128 num =
        static_cast<unsigned __int128>(slot) * static_cast<std::uint32_t>(fps_d) * 1000000000u;
    return static_cast<std::uint64_t>(num / static_cast<std::uint32_t>(fps_n));
}

Region clamp_region(std::uint16_t root_w, std::uint16_t root_h, const Settings& s, bool* outside) {
    const std::uint32_t w = root_w;
    const std::uint32_t h = root_h;
    // Ends are inclusive, and an end of 0 is replaced by the last column or row. On a 1920x1080
    // root, startx 100 with endx 0 gives ex 1919 and a width of 1919 - 100 + 1 = 1820.
    const std::uint32_t ex = s.endx != 0 ? s.endx : (w > 0 ? w - 1 : 0);
    const std::uint32_t ey = s.endy != 0 ? s.endy : (h > 0 ? h - 1 : 0);
    // All or nothing: an end just past the root, such as endx 1920 on a 1920 wide root, is not
    // trimmed but leads to the whole root. The test also ensures start <= end, so the unsigned
    // subtractions below cannot wrap.
    if (s.startx <= ex && ex < w && s.starty <= ey && ey < h) {
        if (outside) *outside = false;
        return Region{static_cast<std::int16_t>(s.startx), static_cast<std::int16_t>(s.starty),
                      static_cast<std::uint16_t>(ex - s.startx + 1), static_cast<std::uint16_t>(ey - s.starty + 1)};
    }
    if (outside) *outside = true;
    return Region{0, 0, static_cast<std::uint16_t>(std::max<std::uint32_t>(w, 1)),
                  static_cast<std::uint16_t>(std::max<std::uint32_t>(h, 1))};
}

// The body runs before the members are destroyed, so this reference to the pool goes while display
// still holds the connection open.
Capture::~Capture() {
    // Buffers still out keep the pool (and their mappings) alive on their own.
    shm.reset();
}

CaptureResult<Region> region_within(xcb_connection_t* conn, xcb_window_t root, const Settings& s) {
    xcb_generic_error_t* err = nullptr;
    XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), &err));
    if (!geo) return unexpected(request_failure(conn, err));
    bool outside = false;
    Region r = clamp_region(geo->width, geo->height, s, &outside);
    if (outside) {
        const std::uint32_t ex = s.endx != 0 ? s.endx : (geo->width > 0 ? geo->width - 1u : 0u);
        const std::uint32_t ey = s.endy != 0 ? s.endy : (geo->height > 0 ? geo->height - 1u : 0u);
        GST_WARNING("region %u..%u x %u..%u is outside the %ux%u root, capturing all of it", s.startx, ex, s.starty,
                    ey, geo->width, geo->height);
    }
    return r;
}

CaptureResult<std::unique_ptr<Capture>> open_capture(const Settings& settings) {
    auto opened = torvex_display::linux::XDisplay::open(nullptr);
    if (!opened) {
        return unexpected(CaptureError::message(
            fmt::format("cannot open the display named by DISPLAY: {}", opened.error().to_string())));
    }
    auto cap = std::make_unique<Capture>();
    cap->display = std::move(*opened);
    Display* dpy = cap->display.get();
    xcb_connection_t* conn = XGetXCBConnection(dpy);
    cap->conn = conn;

    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_screen_iterator_t sit = xcb_setup_roots_iterator(setup);
    // xcb has no lookup by screen number, so step forward DefaultScreen times; running off the
    // list leaves rem at 0.
    for (int i = DefaultScreen(dpy); i > 0 && sit.rem; --i) xcb_screen_next(&sit);
    if (!sit.rem) return unexpected(CaptureError::message("root visual not listed"));
    const xcb_screen_t* screen = sit.data;
    cap->root = screen->root;

    const xcb_visualtype_t* visual = nullptr;
    for (auto dit = xcb_screen_allowed_depths_iterator(screen); dit.rem && !visual; xcb_depth_next(&dit)) {
        for (auto vit = xcb_depth_visuals_iterator(dit.data); vit.rem; xcb_visualtype_next(&vit)) {
            if (vit.data->visual_id == screen->root_visual) {
                visual = vit.data;
                break;
            }
        }
    }
    if (!visual) return unexpected(CaptureError::message("root visual not listed"));

    std::optional<int> bpp;
    for (auto fit = xcb_setup_pixmap_formats_iterator(setup); fit.rem; xcb_format_next(&fit)) {
        // Depth counts the meaningful bits, not the storage: a depth 24 root commonly takes 32
        // bits per pixel, and frame_bytes relies on 4 bytes.
        if (fit.data->depth == screen->root_depth) {
            bpp = fit.data->bits_per_pixel;
            break;
        }
    }
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    std::optional<PixelFormat> format;
    // With the least significant byte first, a pixel 0x00RRGGBB lies in memory as B, G, R and a
    // padding byte, so a red mask of 0xff0000 means BGRx and the mirrored masks mean RGBx. Other
    // layouts are refused because the pixels are passed on unconverted.
    if (lsb && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && bpp == 32) {
        if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
            format = PixelFormat::Bgrx;
        } else if (visual->red_mask == 0xff && visual->green_mask == 0xff00 && visual->blue_mask == 0xff0000) {
            format = PixelFormat::Rgbx;
        }
    }
    if (!format) {
        return unexpected(CaptureError::message(fmt::format(
            "unsupported root visual (depth {}, byte order, bpp, class, masks) = ({}, {}, {}, ({}, {}, {}))",
            screen->root_depth, lsb ? "LSBFirst" : "MSBFirst", bpp ? fmt::format("Some({})", *bpp) : "None",
            visual_class_name(visual->_class), visual->red_mask, visual->green_mask, visual->blue_mask)));
    }
    cap->format = *format;

    bool shm_usable = false;
    const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (!shm_ext) return unexpected(connection_failure(conn));
    if (shm_ext->present) {
        XcbReply<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
        if (xcb_connection_has_error(conn)) return unexpected(connection_failure(conn));
        // A failed version query leaves v null and merely rules out shared memory. Version 1.1 is
        // turned down; 1.2 and 2.0 are accepted.
        shm_usable = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
    }

    // Needed before the pool, because the first segment is sized from the region: 1920x1080 takes
    // 1920 * 1080 * 4 = 8294400 bytes.
    auto region = region_within(conn, cap->root, settings);
    if (!region) return unexpected(std::move(region).error());
    cap->region = *region;

    if (shm_usable) {
        auto seg = shm_create_segment(conn, cap->region.frame_bytes());
        // Creating a segment doubles as the test of whether shared memory works on this display.
        // Failure leaves cap->shm null, which is what sends read_frame down the GetImage path.
        if (seg) {
            cap->shm = std::make_shared<ShmPool>(*seg);
        } else {
            GST_WARNING("MIT-SHM 1.2 unusable (%s), using core GetImage", seg.error().text().c_str());
        }
    }
    cap->following = settings.follow_monitor ? select_screen_changes(*cap) : false;
    return cap;
}

// Each failure here is logged and gives false rather than an error, so the capture goes on with a
// region that does not follow.
bool select_screen_changes(Capture& cap) {
    Display* dpy = cap.display.get();
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
        if (cap.display.lost()) {
            GST_WARNING("selecting RandR screen changes: %s", connection_failure(cap.conn).text().c_str());
        } else {
            GST_WARNING("no RandR 1.5: the region will not follow its monitor");
        }
        return false;
    }
    int major = 0, minor = 0;
    if (!XRRQueryVersion(dpy, &major, &minor)) {
        GST_WARNING("selecting RandR screen changes: %s", "the RandR version query failed");
        return false;
    }
    // XRRGetMonitors, which monitor_at_origin calls, came with RandR 1.5: version 1.4 is refused,
    // 2.0 passes.
    if (major < 1 || (major == 1 && minor < 5)) {
        GST_WARNING("no RandR 1.5: the region will not follow its monitor");
        return false;
    }
    // XRRSelectInput has no reply, so a refusal would surface only during some later call; the
    // trap and its sync bring it out before success is reported.
    XErrorTrap trap(dpy);
    XRRSelectInput(dpy, cap.root, RRScreenChangeNotifyMask);
    if (auto e = trap.sync()) {
        GST_WARNING("selecting RandR screen changes: X11 error %s", e->to_string().c_str());
        return false;
    }
    if (cap.display.lost()) {
        GST_WARNING("selecting RandR screen changes: %s", connection_failure(cap.conn).text().c_str());
        return false;
    }
    // Extension event numbers are assigned by the server, so the base is kept for drain_events.
    // Until it is set here, -1 keeps events from matching.
    cap.randr_event_base = event_base;
    return true;
}

CaptureResult<bool> drain_events(Capture& cap) {
    Display* dpy = cap.display.get();
    bool changed = false;
    // XNextEvent blocks on an empty queue, so it is called only after XPending reports something.
    // Several screen changes in one pass collapse into a single true.
    while (!cap.display.lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (cap.randr_event_base >= 0 && ev.type == cap.randr_event_base + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&ev);
            changed = true;
        } else {
            GST_DEBUG("dropped X event { type: %d, serial: %lu }", ev.type, ev.xany.serial);
        }
    }
    if (cap.display.lost() || xcb_connection_has_error(cap.conn)) return unexpected(connection_failure(cap.conn));
    return changed;
}

// Nothing is returned both when no monitor starts at the region's origin and when one does with
// the same size. For a 1920x1080 region at 1920,0, a monitor that is now 2560x1440 at that origin
// is returned; one that has moved to 0,0 is not, and the region stays.
CaptureResult<std::optional<Region>> monitor_at_origin(Capture& cap) {
    Display* dpy = cap.display.get();
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
        if (cap.display.lost()) return unexpected(connection_failure(cap.conn));
        return unexpected(CaptureError::connection("Unsupported extension"));
    }
    int count = 0;
    XRRMonitorInfo* list = nullptr;
    {
        XErrorTrap trap(dpy);
        list = XRRGetMonitors(dpy, cap.root, True, &count);
        if (!list) {
            if (auto e = trap.error()) {
                return unexpected(CaptureError::request_connection("X11 error " + e->to_string()));
            }
            return unexpected(CaptureError::request_connection(connection_failure(cap.conn).text()));
        }
    }
    std::optional<Region> found;
    for (int i = 0; i < count; ++i) {
        const auto& m = list[i];
        if (m.x == cap.region.x && m.y == cap.region.y && m.width > 0 && m.height > 0) {
            found = Region{clamp16(m.x), clamp16(m.y), clampu16(m.width), clampu16(m.height)};
            break;
        }
    }
    XRRFreeMonitors(list);
    if (!found || (found->width == cap.region.width && found->height == cap.region.height)) return std::nullopt;
    return found;
}

CaptureResult<FrameRead> read_frame(Capture& cap, const Settings& settings, GstObject* element) {
    const Region r = cap.region;
    const std::uint64_t bytes = r.frame_bytes();
    xcb_generic_error_t* err = nullptr;
    FrameRead out;

    if (cap.shm) {
        auto seg = cap.shm->take(cap.conn, bytes);
        if (!seg) return unexpected(std::move(seg).error());
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(cap.conn, &xcb_shm_id);
        if (!ext || !ext->present) {
            ::munmap(seg->address, seg->size);
            return unexpected(ext ? CaptureError::connection("Unsupported extension") : connection_failure(cap.conn));
        }
        // ~0u asks for all planes. The reply arrives after the server has written the pixels into
        // the segment, so the frame is complete once the reply is here.
        auto cookie = xcb_shm_get_image(cap.conn, cap.root, r.x, r.y, r.width, r.height, ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg->id, 0);
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(cap.conn, cookie, &err));
        if (reply) {
            if (reply->size != bytes) {
                cap.shm->give_back(*seg);
                return unexpected(
                    CaptureError::message(fmt::format("GetImage wrote {} bytes, expected {}", reply->size, bytes)));
            }
            out.buffer = gst_buffer_new();
            gst_buffer_append_memory(out.buffer, cap.shm->lend(*seg));
            return out;
        }
        cap.shm->give_back(*seg);
    } else {
        auto cookie = xcb_get_image(cap.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, cap.root, r.x, r.y, r.width, r.height, ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(cap.conn, cookie, &err);
        if (reply) {
            const int len = xcb_get_image_data_length(reply);
            if (len < 0 || static_cast<std::uint64_t>(len) != bytes) {
                std::free(reply);
                return unexpected(
                    CaptureError::message(fmt::format("GetImage returned {} bytes, expected {}", len, bytes)));
            }
            // The reply is the heap block: the buffer frees it, nothing is copied.
            auto* data = xcb_get_image_data(reply);
            // The wrapped memory spans the whole block but shows only the pixels: behind a 32-byte
            // reply header, 8294400 pixel bytes give a size of 8294432 and an offset of 32. The
            // pointer to free is reply, the start of the block, not data.
            const gsize offset = static_cast<gsize>(data - reinterpret_cast<std::uint8_t*>(reply));
            out.buffer = gst_buffer_new();
            gst_buffer_append_memory(out.buffer,
                                     gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), reply, offset + len,
                                                            offset, static_cast<gsize>(len), reply, &free_reply));
            return out;
        }
    }

    // The request failed.
    if (!err) return unexpected(CaptureError::request_connection(connection_failure(cap.conn).text()));
    const int code = err->error_code;
    // Only Match and Value are taken to mean a rectangle the root cannot hold; other codes go up
    // as errors.
    if (code != XCB_MATCH && code != XCB_VALUE) return unexpected(request_failure(cap.conn, err));
    // The region no longer fits the root, typically after a resolution change.
    auto refused = CaptureError::x11(*err);
    std::free(err);
    auto fresh = region_within(cap.conn, cap.root, settings);
    if (!fresh) return unexpected(std::move(fresh).error());
    // If the settings still select the same rectangle, another try would be refused the same way,
    // so this ends in an error instead of an endless retry.
    if (*fresh == r) {
        return unexpected(CaptureError::message(fmt::format("GetImage refused {}: {}", r.to_string(), refused.text())));
    }
    GST_WARNING_OBJECT(element, "root no longer holds %s, capturing %s", r.to_string().c_str(),
                       fresh->to_string().c_str());
    cap.region = *fresh;
    // No buffer goes with this: the caps still describe the old size, and the caller has to
    // renegotiate before it reads again.
    out.moved_to = *fresh;
    return out;
}

}  // namespace torvex_server::x11_capture
