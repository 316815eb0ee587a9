#pragma once
// MIT-SHM 1.2 segments for the screen source: created by the X server and
// passed back as a file descriptor, recycled through a pool, and lent to
// GStreamer buffers without a copy. Private to torvex_server.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gst/gst.h>
#include <xcb/xcb.h>

#include "torvex_server/x11_capture/capture_error.hpp"

namespace torvex_server::x11_capture {

struct ShmSegment {
    void* address = nullptr;
    std::uint64_t size = 0;
    std::uint32_t id = 0;  // the X resource id (shmseg)
};

// Asks the server for a segment of `size` bytes and maps it.
CaptureResult<ShmSegment> shm_create_segment(xcb_connection_t* conn, std::uint64_t size);

// Sends Detach for the segment; an X error it causes is dropped. Fails only
// when the connection is broken.
CaptureResult<void> shm_detach(xcb_connection_t* conn, std::uint32_t id);

// The free segments of one started capture. Shared by the capture and by every
// buffer that holds one of its segments; the last holder unmaps what is left.
class ShmPool : public std::enable_shared_from_this<ShmPool> {
public:
    explicit ShmPool(ShmSegment first);
    ~ShmPool();
    ShmPool(const ShmPool&) = delete;
    ShmPool& operator=(const ShmPool&) = delete;

    // A segment of exactly `size` bytes: the most recently returned one, or a
    // new one. Segments of another size met on the way are detached and unmapped.
    CaptureResult<ShmSegment> take(xcb_connection_t* conn, std::uint64_t size);
    // Puts a segment back (it stays attached and mapped).
    void give_back(ShmSegment segment);
    // Memory for a buffer that returns the segment here when freed.
    GstMemory* lend(ShmSegment segment);

    std::size_t free_count() const;

private:
    mutable std::mutex mu_;
    std::vector<ShmSegment> free_;
};

}  // namespace torvex_server::x11_capture
