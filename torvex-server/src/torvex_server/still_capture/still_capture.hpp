#pragma once
// The still-frame latch: single raw frames and the current capture size, taken
// from the running video pipeline's screen source pad without a capture path
// of their own. A requester registers a one-shot sender and waits; the next
// buffer leaving the source is copied to every pending requester. A caps probe
// keeps the capture-size watch current.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "torvex_base/rt.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_watch.hpp"
#include "torvex_server/still_capture/still_frame.hpp"

namespace torvex_server::still_capture {

// The raw (width, height) the screen source produces; none before its first caps.
using CaptureSize = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

class StillLatch : public std::enable_shared_from_this<StillLatch> {
public:
    static std::shared_ptr<StillLatch> create();
    ~StillLatch();
    StillLatch(const StillLatch&) = delete;
    StillLatch& operator=(const StillLatch&) = delete;

    // Points the latch at a (new) screen source pad and adds the caps-size
    // probe and the still probe to it, each holding a reference to the latch.
    void attach(GstPad* src_pad);
    // The pad attached last while it exists (a new reference), else nullptr.
    GstPad* pad() const;

    // The capture size and its changes.
    torvex_base::rt::WatchReceiver<CaptureSize> subscribe_capture_size() const;
    CaptureSize capture_size() const;

    // A request for the next frame: the sender goes on the list, then the
    // probe is told to look. `requester` lives as long as somebody waits for
    // the answer; once it has expired the request may be pruned.
    void add_waiter(torvex_base::rt::OneshotSender<StillFrame> sender, std::weak_ptr<const void> requester);
    // Drops the requests whose requester has gone; clears the flag when none is left.
    void prune_waiters();
    bool wanted() const { return wanted_.load(); }

    // The probes' work (public for the probe functions).
    void on_event(GstEvent* event);
    void on_buffer(GstPad* pad, GstBuffer* buffer);

private:
    StillLatch();
    mutable GWeakRef pad_;
    torvex_base::rt::WatchSender<CaptureSize> capture_size_;
    std::mutex mu_;
    struct Waiter {
        torvex_base::rt::OneshotSender<StillFrame> sender;
        std::weak_ptr<const void> requester;
    };
    std::vector<Waiter> waiters_;
    std::atomic<bool> wanted_{false};
};

// Waits for the next frame the latch sees, at most `timeout`; nothing when
// none came (or it could not be copied). A request that gives up leaves the
// latch without its waiter, and disarmed when nobody else waits.
torvex_base::rt::asio::awaitable<std::optional<StillFrame>> capture_still(std::shared_ptr<StillLatch> latch,
                                                                          std::chrono::milliseconds timeout);

// The raw (width, height) of the latch's pad caps right now; nothing when the
// pad is gone or has not negotiated raw video.
CaptureSize current_pad_size(const StillLatch& latch);

}  // namespace torvex_server::still_capture
