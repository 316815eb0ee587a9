/*
 * Fetches one still frame from a shared latch within a time limit, and reads the current picture
 * size from the latch's pad. A request leaves a oneshot sender with the latch and then races its
 * receiver against the deadline.
 */
#include <gst/video/video.h>

#include "torvex_server/still_capture/still_capture.hpp"

namespace torvex_server::still_capture {

namespace rt = torvex_base::rt;

rt::asio::awaitable<std::optional<StillFrame>> capture_still(std::shared_ptr<StillLatch> latch,
                                                             std::chrono::milliseconds timeout) {
    auto [tx, rx] = rt::oneshot<StillFrame>();
    // Lives exactly as long as this request waits: once it is gone the
    // latch may prune the waiter.
    auto requester = std::make_shared<int>(0);
    // Taken before the waiter is registered, so time spent registering counts towards the timeout.
    const auto deadline = rt::Clock::now() + timeout;
    latch->add_waiter(std::move(tx), requester);
    std::optional<StillFrame> frame;
    {
        auto r = co_await rt::select(rx.recv(), rt::sleep_until(deadline));
        if (r.index() == 0) {
            auto got = std::move(std::get<0>(r));
            // The receive can also finish without a frame, which leaves the result empty before
            // the deadline.
            if (got) frame = std::move(*got);
        }
    }
    if (!frame) {
        // A frame that raced the deadline still counts.
        if (auto late = rx.try_recv(); late) frame = std::move(*late);
    }
    if (!frame) {
        // The reset must come before the prune, or this waiter would still look alive.
        requester.reset();
        latch->prune_waiters();
    }
    co_return frame;
}

CaptureSize current_pad_size(const StillLatch& latch) {
    GstPad* pad = latch.pad();
    if (!pad) return std::nullopt;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    if (!caps) return std::nullopt;
    GstVideoInfo info;
    const bool ok = gst_video_info_from_caps(&info, caps);
    // The info holds its own width and height, so the caps can be released before the check, on
    // both paths.
    gst_caps_unref(caps);
    if (!ok) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                          static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)));
}

}  // namespace torvex_server::still_capture
