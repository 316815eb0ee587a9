/*
 * Implements a live GStreamer push source on top of the X11 capture functions and registers it
 * together with a second element. start opens a Capture, caps negotiation settles the rate, and
 * create waits first for demand and then, if needed, for the next frame slot before it reads.
 * unlock wakes both waits from another thread. When the captured region changes, create
 * renegotiates the caps and tries again. Code outside the element steers it through
 * set_source_idle and request_source_frame, which change only the flags that the demand wait looks
 * at.
 */
#include "torvex_server/x11_capture/screen_source.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "torvex_server/x11_capture/core.hpp"
#include "torvex_server/x11_capture/yuv_convert.hpp"

GST_DEBUG_CATEGORY(torvexx11src_debug);
#define GST_CAT_DEFAULT torvexx11src_debug

namespace {

using namespace torvex_server::x11_capture;

enum Prop { PROP_0, PROP_STARTX, PROP_STARTY, PROP_ENDX, PROP_ENDY, PROP_FOLLOW_MONITOR };

// The element's C++ state, three parts each behind a lock of its own. No
// operation holds two at once, except that create rewrites the settings under
// the state lock after a monitor move (state before settings).
struct SrcImpl {
    std::mutex settings_mu;
    Settings settings;

    // create holds this through the whole read of a frame, so stop and caps queries wait until
    // that read is over.
    std::mutex state_mu;
    std::unique_ptr<Capture> capture;  // present while started

    std::mutex clock_mu;
    GstClockID clock_id = nullptr;  // the wait create is blocked on
    bool flushing = false;
    // Demand, under clock_mu as well: while idle, create waits on `demand`
    // for busy again, an asked-for frame or a flush.
    std::condition_variable demand;
    bool idle = false;
    bool frame_asked = false;

    ~SrcImpl() {
        if (clock_id) gst_clock_id_unref(clock_id);
    }
};

}  // namespace

// GObject casts between instance and parent, so parent has to stay the first member. The struct is
// allocated without running C++ constructors, which is why the state hangs off a pointer that init
// fills and finalize deletes.
struct TorvexX11ScreenSrc {
    GstPushSrc parent;
    SrcImpl* impl;
};

struct TorvexX11ScreenSrcClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(TorvexX11ScreenSrc, torvex_x11_screen_src, GST_TYPE_PUSH_SRC)

namespace {

TorvexX11ScreenSrc* self_of(gpointer p) { return reinterpret_cast<TorvexX11ScreenSrc*>(p); }
SrcImpl& impl_of(gpointer p) { return *self_of(p)->impl; }

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { BGRx, RGBx }, width = (int) [ 1, 2147483647 ], "
                    "height = (int) [ 1, 2147483647 ], framerate = (fraction) [ 0/1, 2147483647/1 ]"));

// Call it without state_mu: posting an error runs bus sync handlers on this thread, and one that
// stops the element would need that lock.
void fail(TorvexX11ScreenSrc* self, const CaptureError& e) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("X11 capture: %s", e.text().c_str()));
}

// Only stores the value; a running capture keeps its region. start copies the settings when it
// opens, and create passes a fresh copy to read_frame, which uses it when the region must be
// worked out again.
void set_property(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
    auto& im = impl_of(obj);
    std::lock_guard lock(im.settings_mu);
    switch (id) {
        case PROP_STARTX: im.settings.startx = g_value_get_uint(value); break;
        case PROP_STARTY: im.settings.starty = g_value_get_uint(value); break;
        case PROP_ENDX: im.settings.endx = g_value_get_uint(value); break;
        case PROP_ENDY: im.settings.endy = g_value_get_uint(value); break;
        case PROP_FOLLOW_MONITOR: im.settings.follow_monitor = g_value_get_boolean(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec); break;
    }
}

void get_property(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
    auto& im = impl_of(obj);
    std::lock_guard lock(im.settings_mu);
    switch (id) {
        case PROP_STARTX: g_value_set_uint(value, im.settings.startx); break;
        case PROP_STARTY: g_value_set_uint(value, im.settings.starty); break;
        case PROP_ENDX: g_value_set_uint(value, im.settings.endx); break;
        case PROP_ENDY: g_value_set_uint(value, im.settings.endy); break;
        case PROP_FOLLOW_MONITOR: g_value_set_boolean(value, im.settings.follow_monitor); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec); break;
    }
}

void constructed(GObject* obj) {
    G_OBJECT_CLASS(torvex_x11_screen_src_parent_class)->constructed(obj);
    gst_base_src_set_live(GST_BASE_SRC(obj), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(obj), GST_FORMAT_TIME);
}

void finalize(GObject* obj) {
    delete self_of(obj)->impl;
    self_of(obj)->impl = nullptr;
    G_OBJECT_CLASS(torvex_x11_screen_src_parent_class)->finalize(obj);
}

// Before start only the template can be offered. Once started, format and size come from the
// capture, so a renegotiation after a move picks up the new size here. The framerate range begins
// above zero, in line with set_caps, which refuses 0/1.
GstCaps* get_caps(GstBaseSrc* src, GstCaps* filter) {
    auto& im = impl_of(src);
    GstCaps* caps = nullptr;
    {
        std::lock_guard lock(im.state_mu);
        if (im.capture) {
            const auto& c = *im.capture;
            caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format_caps_name(c.format), "width",
                                       G_TYPE_INT, static_cast<int>(c.region.width), "height", G_TYPE_INT,
                                       static_cast<int>(c.region.height), "framerate", GST_TYPE_FRACTION_RANGE, 1,
                                       G_MAXINT, G_MAXINT, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        }
    }
    if (!caps) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        return both;
    }
    return caps;
}

// Picks the allowed rate closest to 25/1: a peer that takes any rate gets 25/1, one limited to
// 30/1 keeps 30/1. The parent then settles what is still open. The incoming reference is consumed.
GstCaps* fixate(GstBaseSrc* src, GstCaps* caps) {
    caps = gst_caps_make_writable(caps);
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        gst_structure_fixate_field_nearest_fraction(gst_caps_get_structure(caps, i), "framerate", 25, 1);
    }
    return GST_BASE_SRC_CLASS(torvex_x11_screen_src_parent_class)->fixate(src, caps);
}

gboolean set_caps(GstBaseSrc* src, GstCaps* caps) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        gchar* text = gst_caps_to_string(caps);
        GST_ERROR_OBJECT(src, "unparsable caps %s", text);
        g_free(text);
        return FALSE;
    }
    gint n = info.fps_n;
    gint d = info.fps_d;
    if (n != 0 && d != 0) {
        // Lowest terms: 50/2 is stored as 25/1. A zero numerator skips this and is refused below,
        // which keeps slot_start from dividing by zero.
        const gint g = gst_util_greatest_common_divisor(n, d);
        n /= g;
        d /= g;
    }
    if (n <= 0 || d <= 0) {
        GST_ERROR_OBJECT(src, "a live source needs a framerate");
        return FALSE;
    }
    auto& im = impl_of(src);
    std::lock_guard lock(im.state_mu);
    if (!im.capture) {
        GST_ERROR_OBJECT(src, "caps set before start");
        return FALSE;
    }
    im.capture->fps = std::make_pair(n, d);
    return TRUE;
}

gboolean start(GstBaseSrc* src) {
    auto* self = self_of(src);
    auto& im = *self->impl;
    Settings s;
    {
        std::lock_guard lock(im.settings_mu);
        s = im.settings;
    }
    auto opened = open_capture(s);
    if (!opened) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, (nullptr), ("X11 capture: %s", opened.error().text().c_str()));
        return FALSE;
    }
    const auto& c = **opened;
    GST_INFO_OBJECT(self, "capturing %s as %s, shm=%s, following the monitor=%s", c.region.to_string().c_str(),
                    format_debug_name(c.format), c.shm ? "true" : "false", c.following ? "true" : "false");
    // Declared outside the locked block so that an older capture is destroyed after the lock is
    // released.
    std::unique_ptr<Capture> previous;
    {
        std::lock_guard lock(im.state_mu);
        previous = std::exchange(im.capture, std::move(*opened));
    }
    return TRUE;
}

gboolean stop(GstBaseSrc* src) {
    auto& im = impl_of(src);
    std::unique_ptr<Capture> dropped;
    {
        std::lock_guard lock(im.state_mu);
        dropped = std::move(im.capture);
    }
    return TRUE;  // the connection closes as `dropped` goes
}

gboolean is_seekable(GstBaseSrc*) { return FALSE; }

// Setting flushing and unscheduling happen under the same lock in which wait_for_frame tests
// flushing and publishes its id. So either that thread sees the flag before it sleeps, or this one
// finds the id and wakes it; split apart, a wake-up could be lost.
gboolean unlock(GstBaseSrc* src) {
    auto& im = impl_of(src);
    std::lock_guard lock(im.clock_mu);
    im.flushing = true;
    if (im.clock_id) {
        gst_clock_id_unschedule(im.clock_id);
        gst_clock_id_unref(im.clock_id);
        im.clock_id = nullptr;
    }
    im.demand.notify_all();
    return TRUE;
}

gboolean unlock_stop(GstBaseSrc* src) {
    auto& im = impl_of(src);
    std::lock_guard lock(im.clock_mu);
    im.flushing = false;
    return TRUE;
}

struct Pacing {
    GstClockTime pts;
    GstClockTime duration;
};

// At most one frame per slot: a call within the slot of the previous frame
// sleeps to the next slot boundary on the pipeline clock.
GstFlowReturn wait_for_frame(TorvexX11ScreenSrc* self, Pacing* out) {
    auto& im = *self->impl;
    std::int32_t fn = 0, fd = 0;
    {
        std::lock_guard lock(im.state_mu);
        if (!im.capture || !im.capture->fps) return GST_FLOW_NOT_NEGOTIATED;
        std::tie(fn, fd) = *im.capture->fps;
    }
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
    if (!clock) {
        GST_ELEMENT_ERROR(self, CORE, CLOCK, (nullptr), ("no clock"));
        return GST_FLOW_ERROR;
    }
    GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
    if (!GST_CLOCK_TIME_IS_VALID(base)) base = 0;
    const GstClockTime now = gst_clock_get_time(clock);
    const std::uint64_t running = now > base ? now - base : 0;
    const std::uint64_t slot = frame_slot(running, fn, fd);

    bool started = false;
    std::optional<std::uint64_t> last;
    {
        // The lock was released for the clock calls, so the capture may have been stopped in
        // between and is checked again.
        std::lock_guard lock(im.state_mu);
        started = im.capture != nullptr;
        if (started) last = im.capture->last_slot;
    }
    std::uint64_t produced = slot;
    // At 25/1 slots last 40 ms. A call at 90 ms after a frame in slot 2 sleeps to 120 ms and gives
    // pts 120 ms, duration 40 ms, slot 3. If slot 2 has had no frame yet, it goes on at once with
    // pts 90 ms and the remaining 30 ms as duration.
    if (started && last == slot) {
        GstClockID id = gst_clock_new_single_shot_id(clock, base + slot_start(slot + 1, fn, fd));
        {
            std::lock_guard lock(im.clock_mu);
            if (im.flushing) {
                gst_clock_id_unref(id);
                gst_object_unref(clock);
                return GST_FLOW_FLUSHING;
            }
            if (im.clock_id) gst_clock_id_unref(im.clock_id);
            // The second reference belongs to im.clock_id; the local one keeps the entry valid
            // through the wait even if unlock drops the other.
            im.clock_id = gst_clock_id_ref(id);
        }
        // No lock is held while sleeping, or unlock could not get in to unschedule the wait.
        const GstClockReturn waited = gst_clock_id_wait(id, nullptr);
        {
            std::lock_guard lock(im.clock_mu);
            if (im.clock_id) {
                gst_clock_id_unref(im.clock_id);
                im.clock_id = nullptr;
            }
        }
        gst_clock_id_unref(id);
        if (waited == GST_CLOCK_UNSCHEDULED) {
            gst_object_unref(clock);
            return GST_FLOW_FLUSHING;
        }
        out->pts = slot_start(slot + 1, fn, fd);
        out->duration = slot_start(slot + 2, fn, fd) - out->pts;
        produced = slot + 1;
    } else {
        out->pts = running;
        const std::uint64_t next = slot_start(slot + 1, fn, fd);
        out->duration = next > running ? next - running : 0;
    }
    {
        std::lock_guard lock(im.state_mu);
        // Slots missed by a slow caller are not made up: after slot 2, a call in slot 7 records 7,
        // and 3 to 6 stay empty.
        if (im.capture) im.capture->last_slot = produced;
    }
    gst_object_unref(clock);
    return GST_FLOW_OK;
}

// Nothing is grabbed while the source is idle and no frame is asked for.
// As with the clock wait, flushing counts only when there is a wait to begin.
GstFlowReturn wait_for_demand(SrcImpl& im) {
    std::unique_lock lock(im.clock_mu);
    const auto demanded = [&] { return !im.idle || im.frame_asked; };
    if (!demanded()) {
        if (im.flushing) return GST_FLOW_FLUSHING;
        im.demand.wait(lock, [&] { return im.flushing || demanded(); });
        // Demand wins over a flush that arrives with it: FLUSHING is returned only if there is
        // still nothing to produce.
        if (!demanded()) return GST_FLOW_FLUSHING;
    }
    // One create uses up the request, so several made before it yield a single frame.
    im.frame_asked = false;
    return GST_FLOW_OK;
}

// Demand comes before pacing: the other way round, a frame asked for after a long idle spell would
// carry a timestamp from before it. The loop then runs until a frame is read, with a further round
// after each change of the region, and pacing is kept across the rounds.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
    auto* self = self_of(push);
    auto& im = *self->impl;
    if (GstFlowReturn r = wait_for_demand(im); r != GST_FLOW_OK) return r;
    Pacing pacing{};
    if (GstFlowReturn r = wait_for_frame(self, &pacing); r != GST_FLOW_OK) return r;

    int moves = 0;
    for (;;) {
        Settings s;
        {
            // Copied before state_mu is taken, so the two locks do not overlap here, and again in
            // each round because a move rewrites the settings.
            std::lock_guard lock(im.settings_mu);
            s = im.settings;
        }
        std::unique_lock state(im.state_mu);
        if (!im.capture) return GST_FLOW_FLUSHING;
        Capture& cap = *im.capture;

        auto changed = drain_events(cap);
        if (!changed) {
            state.unlock();
            fail(self, changed.error());
            return GST_FLOW_ERROR;
        }
        bool renegotiate = false;
        if (*changed && cap.following) {
            auto moved = monitor_at_origin(cap);
            if (!moved) {
                state.unlock();
                fail(self, moved.error());
                return GST_FLOW_ERROR;
            }
            if (*moved) {
                const Region m = **moved;
                GST_INFO_OBJECT(self, "the monitor moved, capturing %s instead of %s", m.to_string().c_str(),
                                cap.region.to_string().c_str());
                cap.region = m;
                // The settings move along with the region, so a later region_within works from the
                // new rectangle. Ends are inclusive: a 2560 wide monitor at x 1920 gives startx
                // 1920 and endx 4479. The properties are unsigned, hence the floor of 0.
                std::lock_guard lock(im.settings_mu);
                im.settings.startx = static_cast<std::uint32_t>(std::max<int>(m.x, 0));
                im.settings.starty = static_cast<std::uint32_t>(std::max<int>(m.y, 0));
                im.settings.endx = im.settings.startx + m.width - 1;
                im.settings.endy = im.settings.starty + m.height - 1;
                im.settings.follow_monitor = s.follow_monitor;
                // Skips the read, since the negotiated caps still have the old size.
                renegotiate = true;
            }
        }
        if (!renegotiate) {
            auto read = read_frame(cap, s, GST_OBJECT(self));
            if (!read) {
                state.unlock();
                fail(self, read.error());
                return GST_FLOW_ERROR;
            }
            if (read->buffer) {
                state.unlock();
                GST_BUFFER_PTS(read->buffer) = pacing.pts;
                GST_BUFFER_DURATION(read->buffer) = pacing.duration;
                *out = read->buffer;
                return GST_FLOW_OK;
            }
        }
        // Must come before negotiating: that calls get_caps and set_caps on this thread, both lock
        // state_mu, and a std::mutex locked twice by one thread can deadlock.
        state.unlock();
        // Four changes within one frame are followed and the fifth is an error, so a region that
        // keeps changing cannot hold create here forever.
        if (++moves > 4) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("X11 capture region moved %d times in one frame", moves));
            return GST_FLOW_ERROR;
        }
        if (!gst_base_src_negotiate(GST_BASE_SRC(self))) return GST_FLOW_NOT_NEGOTIATED;
    }
}

constexpr GParamFlags kEdgeFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY | G_PARAM_STATIC_STRINGS);

}  // namespace

static void torvex_x11_screen_src_class_init(TorvexX11ScreenSrcClass* klass) {
    GST_DEBUG_CATEGORY_INIT(torvexx11src_debug, "torvexx11src", 0, "Grab-free X11 screen source");
    auto* gobject = G_OBJECT_CLASS(klass);
    gobject->set_property = set_property;
    gobject->get_property = get_property;
    gobject->constructed = constructed;
    gobject->finalize = finalize;

    // The edges stop at 32767, the largest value that the signed 16-bit origin of a Region can
    // hold.
    g_object_class_install_property(gobject, PROP_STARTX,
                                    g_param_spec_uint("startx", nullptr, nullptr, 0, 32767, 0, kEdgeFlags));
    g_object_class_install_property(gobject, PROP_STARTY,
                                    g_param_spec_uint("starty", nullptr, nullptr, 0, 32767, 0, kEdgeFlags));
    g_object_class_install_property(gobject, PROP_ENDX,
                                    g_param_spec_uint("endx", nullptr, nullptr, 0, 32767, 0, kEdgeFlags));
    g_object_class_install_property(gobject, PROP_ENDY,
                                    g_param_spec_uint("endy", nullptr, nullptr, 0, 32767, 0, kEdgeFlags));
    g_object_class_install_property(
        gobject, PROP_FOLLOW_MONITOR,
        g_param_spec_boolean("follow-monitor", nullptr,
                             "Move the region to the monitor at its origin when RandR reports a screen change", FALSE,
                             kEdgeFlags));

    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "X11 screen source", "Source/Video",
                                          "Captures an X11 root region with MIT-SHM, without grabbing the server",
                                          "Torvex");
    gst_element_class_add_static_pad_template(element, &src_template);

    auto* base = GST_BASE_SRC_CLASS(klass);
    base->get_caps = get_caps;
    base->fixate = fixate;
    base->set_caps = set_caps;
    base->start = start;
    base->stop = stop;
    base->is_seekable = is_seekable;
    // create blocks in waits of its own that the base class cannot end, so a flush or a state
    // change depends on these two.
    base->unlock = unlock;
    base->unlock_stop = unlock_stop;

    GST_PUSH_SRC_CLASS(klass)->create = create;
}

// Runs while the instance is being created, before properties are set, so impl_of finds the state
// in place from then on.
static void torvex_x11_screen_src_init(TorvexX11ScreenSrc* self) { self->impl = new SrcImpl; }

namespace torvex_server::x11_capture {

GType x11_screen_src_get_type() { return torvex_x11_screen_src_get_type(); }

namespace {
// Gives null for a null pointer or another element type, so the two calls below do nothing when a
// different source is in use.
SrcImpl* impl_if_source(GstElement* source) {
    if (!source || !G_TYPE_CHECK_INSTANCE_TYPE(source, torvex_x11_screen_src_get_type())) return nullptr;
    return self_of(source)->impl;
}
}  // namespace

// Takes effect at the next demand wait; a create already past it still goes on to its frame. The
// notify matters when idle turns false; otherwise the waiter rechecks and sleeps on.
void set_source_idle(GstElement* source, bool idle) {
    SrcImpl* im = impl_if_source(source);
    if (!im) return;
    std::lock_guard lock(im->clock_mu);
    im->idle = idle;
    im->demand.notify_all();
}

// The flag is remembered, so a request made while create is busy is not lost to a wait that begins
// later. If the source is not idle, the next create clears it without an extra frame.
void request_source_frame(GstElement* source) {
    SrcImpl* im = impl_if_source(source);
    if (!im) return;
    std::lock_guard lock(im->clock_mu);
    im->frame_asked = true;
    im->demand.notify_all();
}

namespace {
gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, kX11ScreenSrcFactory, GST_RANK_NONE, x11_screen_src_get_type()) &&
           gst_element_register(plugin, kYuvConvertFactory, GST_RANK_NONE, yuv_convert_get_type());
}
}  // namespace

// call_once lets repeated calls, even concurrent ones, register the plugin just once. GStreamer
// must be initialised before the first of them.
void register_x11_screen_src() {
    static std::once_flag once;
    std::call_once(once, [] {
        x11_screen_src_get_type();
        yuv_convert_get_type();
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "torvexcapture",
                                   "The Torvex host's own capture elements", plugin_init, "1.0", "Proprietary",
                                   "torvex", "torvex", "https://torvex.invalid/");
    });
}

}  // namespace torvex_server::x11_capture
