/*
 * Taps a GStreamer source pad with two probes and serves single frames and size changes from them.
 * A request joins the waiter list under the mutex, raises an atomic flag and asks the source for a
 * frame. The buffer probe checks that flag per buffer, and when it is up, takes the whole list and
 * sends each waiter a copy. The event probe turns CAPS events into updates of the size watch. The
 * probes hold strong references to the latch, while the latch holds the pad weakly.
 */
#include "torvex_server/still_capture/still_capture.hpp"

#include <vector>

#include "torvex_server/x11_capture/screen_source.hpp"

namespace torvex_server::still_capture {

namespace {

// Heap-allocated user data, one per probe. GStreamer calls drop_probe_ref when the probe goes
// away, so the latch outlives the last callback that can reach it.
struct ProbeRef {
    std::shared_ptr<StillLatch> latch;
};

void drop_probe_ref(gpointer data) { delete static_cast<ProbeRef*>(data); }

GstPadProbeReturn caps_size_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    static_cast<ProbeRef*>(data)->latch->on_event(GST_PAD_PROBE_INFO_EVENT(info));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn still_latch_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& latch = *static_cast<ProbeRef*>(data)->latch;
    // With nobody waiting, a passing buffer costs one atomic load and no lock.
    if (latch.wanted()) latch.on_buffer(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

torvex_base::rt::WatchSender<CaptureSize> make_size_watch() {
    auto [tx, rx] = torvex_base::rt::watch<CaptureSize>(std::nullopt);
    return std::move(tx);  // no receiver until somebody subscribes
}

}  // namespace

// The constructor is private, so a latch is owned by a shared_ptr from birth, which
// shared_from_this() in attach relies on.
std::shared_ptr<StillLatch> StillLatch::create() { return std::shared_ptr<StillLatch>(new StillLatch); }

StillLatch::StillLatch() : capture_size_(make_size_watch()) { g_weak_ref_init(&pad_, nullptr); }

StillLatch::~StillLatch() { g_weak_ref_clear(&pad_); }

void StillLatch::attach(GstPad* src_pad) {
    // Weak, because the pad's probes own the latch; a strong reference back would form a cycle
    // keeping both alive.
    g_weak_ref_set(&pad_, src_pad);
    gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, caps_size_probe, new ProbeRef{shared_from_this()},
                      drop_probe_ref);
    gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BUFFER, still_latch_probe, new ProbeRef{shared_from_this()},
                      drop_probe_ref);
}

GstPad* StillLatch::pad() const { return static_cast<GstPad*>(g_weak_ref_get(&pad_)); }

torvex_base::rt::WatchReceiver<CaptureSize> StillLatch::subscribe_capture_size() const {
    return capture_size_.subscribe();
}

CaptureSize StillLatch::capture_size() const { return *capture_size_.borrow(); }

void StillLatch::add_waiter(torvex_base::rt::OneshotSender<StillFrame> sender, std::weak_ptr<const void> requester) {
    {
        std::lock_guard lock(mu_);
        waiters_.push_back(Waiter{std::move(sender), std::move(requester)});
    }
    // Raised after the waiter is listed. The other way round, a buffer in between could clear the
    // flag, find an empty list and leave this waiter unnoticed. If a buffer takes the waiter
    // before this store, the next one just finds nothing and clears the flag.
    wanted_.store(true);
    // A source that grabs nothing while no viewer watches grabs one frame for this.
    if (GstPad* p = pad()) {
        if (GstElement* source = gst_pad_get_parent_element(p)) {
            x11_capture::request_source_frame(source);
            gst_object_unref(source);
        }
        gst_object_unref(p);
    }
}

void StillLatch::prune_waiters() {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [](const Waiter& w) { return w.requester.expired(); });
    // Cleared under the mutex: a waiter added later raises the flag again after its own push, so
    // its request is not lost.
    if (waiters_.empty()) wanted_.store(false);
}

void StillLatch::on_event(GstEvent* event) {
    auto size = caps_event_size(event);
    if (!size) return;
    // Only the streaming thread sends, so reading before replacing cannot race.
    if (*capture_size_.borrow() == CaptureSize(*size)) return;
    capture_size_.send(CaptureSize(*size));
}

void StillLatch::on_buffer(GstPad* pad, GstBuffer* buffer) {
    std::vector<Waiter> taken;
    {
        std::lock_guard lock(mu_);
        wanted_.store(false);
        // Emptying the list by swap keeps the frame copy outside the lock, so add_waiter does not
        // wait for it.
        taken.swap(waiters_);
    }
    // Past this point `taken.back()` is valid; it gets the frame itself, so three waiters cost two
    // extra copies.
    if (taken.empty()) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    auto frame = copy_still_frame(caps, buffer);
    if (caps) gst_caps_unref(caps);
    if (!frame) return;  // dropping the senders tells every requester
    // A requester that has gone away simply discards its copy.
    for (std::size_t i = 0; i + 1 < taken.size(); ++i) (void)std::move(taken[i].sender).send(StillFrame(*frame));
    (void)std::move(taken.back().sender).send(std::move(*frame));
}

}  // namespace torvex_server::still_capture
