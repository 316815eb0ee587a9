#include "torvex_server/connection/paced_sender.hpp"

#include <chrono>
#include <algorithm>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::connection {

namespace log = torvex_base::log;
using namespace std::chrono_literals;

namespace {

// Without an estimate nothing is held back.
constexpr std::uint64_t kPacedSenderUnpacedRate = 1'000'000'000'000ULL;
// The estimate is read again at least this often while packets wait.
constexpr auto kPacedSenderRefresh = 20ms;

// Set on the pacer's own thread, whose pushes pass the probe.
thread_local bool t_paced_sender_thread = false;

std::uint64_t paced_steady_ns(Pacer::Time t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

struct PacedSender::Shared {
    explicit Shared(Pacer::Settings settings) : pacer(settings) {}

    std::mutex mu;
    std::condition_variable wake;     // the thread: packets, a stop
    std::condition_variable drained;  // an event waiting for the queue to empty
    Pacer pacer;
    HooksFn hooks;
    GstPad* pad = nullptr;  // a reference, until stop
    gulong probe_id = 0;
    bool stopped = false;
    std::uint64_t flushes = 0;
    std::uint64_t skipped = 0;
    std::thread thread;

    // What the thread saw over the last second, for the debug line: how late
    // it came back for a packet that was due, how long the push into the
    // stack took (the stack stamps the send time at its start), and the
    // most packets that left without a wait in between.
    struct Timing {
        Pacer::Time since{};
        std::uint64_t packets = 0;
        std::chrono::nanoseconds late_max{0};
        std::uint64_t late_over_5ms = 0;
        std::chrono::nanoseconds push_max{0};
        std::uint64_t push_over_2ms = 0;
        std::uint64_t run = 0;
        std::uint64_t run_max = 0;
    } timing;
    std::optional<Pacer::Time> due_at;  // when the packet waited for was due

    void note_timing(Pacer::Time woke, Pacer::Time before, Pacer::Time after) {
        auto& t = timing;
        if (t.since == Pacer::Time{}) t.since = before;
        ++t.packets;
        if (due_at) {
            const auto late = woke > *due_at ? woke - *due_at : Pacer::Clock::duration{0};
            t.late_max = std::max<std::chrono::nanoseconds>(t.late_max, late);
            if (late > 5ms) ++t.late_over_5ms;
            due_at.reset();
            t.run = 0;
        }
        t.run_max = std::max(t.run_max, ++t.run);
        const auto push = after - before;
        t.push_max = std::max<std::chrono::nanoseconds>(t.push_max, push);
        if (push > 2ms) ++t.push_over_2ms;
        if (after - t.since < 1s || !log::enabled(log::Level::debug, kLogTarget)) return;
        log::debug(kLogTarget,
                   fmt::format("pacer: {} packets in {:.2f} s, late max {:.1f} ms ({} over 5 ms), push max {:.1f} ms "
                               "({} over 2 ms), longest run {} packets, estimate {} bit/s",
                               t.packets, std::chrono::duration<double>(after - t.since).count(),
                               std::chrono::duration<double, std::milli>(t.late_max).count(), t.late_over_5ms,
                               std::chrono::duration<double, std::milli>(t.push_max).count(), t.push_over_2ms,
                               t.run_max, pacer.estimate()));
        t = Timing{.since = after};
    }

    std::uint64_t estimate() {
        auto fb = hooks ? hooks() : nullptr;
        if (!fb || !fb->send_rate) return kPacedSenderUnpacedRate;
        return fb->send_rate();
    }

    void enqueue(GstBuffer* buf) {
        std::unique_lock lock(mu);
        if (stopped) {
            lock.unlock();
            gst_buffer_unref(buf);
            return;
        }
        pacer.push(Pacer::Clock::now(), Pacer::Item{gst_buffer_get_size(buf), buf});
        lock.unlock();
        wake.notify_one();
    }

    void release(std::deque<Pacer::Item> items) {
        for (auto& i : items) {
            if (i.object) gst_buffer_unref(static_cast<GstBuffer*>(i.object));
        }
    }

    void flush() {
        std::deque<Pacer::Item> items;
        {
            std::lock_guard lock(mu);
            items = pacer.clear();
            ++flushes;
        }
        drained.notify_all();
        release(std::move(items));
    }

    void wait_drained() {
        std::unique_lock lock(mu);
        const std::uint64_t flush = flushes;
        drained.wait(lock, [&] { return stopped || flushes != flush || pacer.queued_items() == 0; });
    }

    void run() {
        t_paced_sender_thread = true;
        std::unique_lock lock(mu);
        while (!stopped) {
            lock.unlock();
            const std::uint64_t rate = estimate();
            auto fb = hooks ? hooks() : nullptr;
            lock.lock();
            if (stopped) break;
            auto now = Pacer::Clock::now();
            pacer.set_estimate(rate);
            if (pacer.queued_items() == 0) {
                drained.notify_all();
                wake.wait_for(lock, kPacedSenderRefresh * 5);
                continue;
            }
            if (!pacer.probing() && fb && fb->next_probe) {
                lock.unlock();
                auto probe = fb->next_probe(now);
                lock.lock();
                if (stopped) break;
                if (probe) pacer.start_probe(now, probe->rate_bps, probe->packets);
            }
            auto item = pacer.pop(now);
            if (!item) {
                auto due = pacer.next_due(now);
                const auto until = now + kPacedSenderRefresh;
                if (due && *due < until) due_at = *due;
                wake.wait_until(lock, due && *due < until ? *due : until);
                continue;
            }
            GstPad* pad_ref = pad ? GST_PAD(gst_object_ref(pad)) : nullptr;
            lock.unlock();
            auto* buf = static_cast<GstBuffer*>(item->object);
            const auto before = Pacer::Clock::now();
            if (pad_ref) {
                gst_pad_push(pad_ref, buf);  // the pad takes the buffer, whatever it answers
                gst_object_unref(pad_ref);
            } else {
                gst_buffer_unref(buf);
            }
            const auto after = Pacer::Clock::now();
            lock.lock();
            note_timing(now, before, after);
            pacer.note_sent(before, after);
            if (auto cluster = pacer.take_finished_probe(); cluster && fb && fb->probe_sent) {
                lock.unlock();
                log::debug(kLogTarget, fmt::format("probe sent: {} packets, {} bytes at {} bit/s", cluster->packets,
                                                   cluster->bytes, cluster->rate_bps));
                fb->probe_sent(after, congestion::ProbeCluster{.first_ns = paced_steady_ns(cluster->first),
                                                               .last_ns = paced_steady_ns(cluster->last),
                                                               .rate_bps = cluster->rate_bps});
                lock.lock();
            }
        }
        lock.unlock();
        drained.notify_all();
    }
};

namespace {

GstPadProbeReturn paced_on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (t_paced_sender_thread) return GST_PAD_PROBE_OK;
    auto& s = **static_cast<std::shared_ptr<PacedSender::Shared>*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        s.enqueue(gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
        return GST_PAD_PROBE_DROP;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = gst_buffer_list_length(list);
        for (guint i = 0; i < n; ++i) s.enqueue(gst_buffer_ref(gst_buffer_list_get(list, i)));
        return GST_PAD_PROBE_DROP;
    }
    if (info->type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev) return GST_PAD_PROBE_OK;
        if (GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_START) {
            s.flush();
        } else if ((static_cast<unsigned>(GST_EVENT_TYPE(ev)) & GST_EVENT_TYPE_SERIALIZED) != 0 &&
                   GST_EVENT_TYPE(ev) != GST_EVENT_FLUSH_STOP) {  // GST_EVENT_IS_SERIALIZED
            s.wait_drained();
        }
    }
    return GST_PAD_PROBE_OK;
}

void paced_free_shared(gpointer data) { delete static_cast<std::shared_ptr<PacedSender::Shared>*>(data); }

}  // namespace

std::shared_ptr<PacedSender> PacedSender::attach(GstPad* src, HooksFn hooks, Pacer::Settings settings) {
    auto shared = std::make_shared<Shared>(settings);
    shared->hooks = std::move(hooks);
    shared->pad = GST_PAD(gst_object_ref(src));
    shared->probe_id = gst_pad_add_probe(
        src,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                        GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        paced_on_data, new std::shared_ptr<Shared>(shared), paced_free_shared);
    // The thread keeps the state alive while it runs: stopped from itself it
    // is let go, not joined, and may outlive the sender that started it.
    shared->thread = std::thread([keep = shared] { keep->run(); });
    return std::shared_ptr<PacedSender>(new PacedSender(std::move(shared)));
}

PacedSender::~PacedSender() { stop(); }

bool PacedSender::admit_frame(std::size_t bytes, bool keyframe) {
    auto& s = *shared_;
    std::uint64_t skipped = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return true;
        if (s.pacer.admit_frame(bytes, keyframe) == Pacer::Admission::Queued) return true;
        skipped = ++s.skipped;
    }
    // The frames after this one lack their reference until a keyframe comes.
    auto fb = s.hooks ? s.hooks() : nullptr;
    if (fb && fb->request_keyframe && fb->request_keyframe()) {
        log::info(kLogTarget,
                  fmt::format("send queue full: video frames left out until a keyframe ({} so far)", skipped));
    }
    return false;
}

bool PacedSender::has_room() {
    std::lock_guard lock(shared_->mu);
    return shared_->stopped || shared_->pacer.has_room();
}

void PacedSender::charge(std::size_t bytes) {
    std::lock_guard lock(shared_->mu);
    shared_->pacer.charge(Pacer::Clock::now(), bytes);
}

double PacedSender::backlog() {
    std::lock_guard lock(shared_->mu);
    const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(shared_->pacer.settings().max_queue);
    if (bound.count() <= 0) return 0;
    return static_cast<double>(shared_->pacer.queue_delay().count()) / static_cast<double>(bound.count());
}

std::size_t PacedSender::queued_bytes() {
    std::lock_guard lock(shared_->mu);
    return shared_->pacer.queued_bytes();
}

void PacedSender::stop() {
    auto& s = *shared_;
    std::deque<Pacer::Item> items;
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return;
        s.stopped = true;
        items = s.pacer.clear();
    }
    s.wake.notify_all();
    s.drained.notify_all();
    if (s.thread.joinable()) {
        // Stopped from its own thread (a hook that let the last owner go),
        // it cannot wait for itself: it ends on its own once it sees the stop.
        if (s.thread.get_id() == std::this_thread::get_id())
            s.thread.detach();
        else
            s.thread.join();
    }
    {
        std::lock_guard lock(s.mu);
        std::swap(pad, s.pad);
    }
    s.release(std::move(items));
    if (pad) {
        // The probe holds the shared state; removed, it lets it go.
        if (s.probe_id) gst_pad_remove_probe(pad, s.probe_id);
        gst_object_unref(pad);
    }
}

}  // namespace torvex_server::connection
