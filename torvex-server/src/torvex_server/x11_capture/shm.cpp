#include "torvex_server/x11_capture/shm.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <xcb/shm.h>

namespace torvex_server::x11_capture {

namespace {

void unmap(const ShmSegment& s) {
    if (s.address) ::munmap(s.address, s.size);
}

struct Loan {
    std::shared_ptr<ShmPool> pool;
    ShmSegment segment;
};

void return_loan(gpointer data) {
    auto* loan = static_cast<Loan*>(data);
    loan->pool->give_back(loan->segment);
    delete loan;  // may drop the last pool reference, which unmaps the rest
}

}  // namespace

CaptureResult<ShmSegment> shm_create_segment(xcb_connection_t* conn, std::uint64_t size) {
    std::uint32_t id = xcb_generate_id(conn);
    if (id == std::numeric_limits<std::uint32_t>::max()) {
        if (xcb_connection_has_error(conn)) return torvex_base::unexpected(connection_failure(conn));
        return torvex_base::unexpected(CaptureError::ids_exhausted());
    }
    if (size > std::numeric_limits<std::uint32_t>::max() || size == 0) {
        return torvex_base::unexpected(CaptureError::message(fmt::format("frame of {} bytes", size)));
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (!ext) return torvex_base::unexpected(connection_failure(conn));
    if (!ext->present) return torvex_base::unexpected(CaptureError::connection("Unsupported extension"));

    xcb_generic_error_t* err = nullptr;
    auto cookie = xcb_shm_create_segment(conn, id, static_cast<std::uint32_t>(size), 0);
    xcb_shm_create_segment_reply_t* reply = xcb_shm_create_segment_reply(conn, cookie, &err);
    if (!reply) {
        if (err) {
            auto e = CaptureError::x11(*err);
            std::free(err);
            return torvex_base::unexpected(std::move(e));
        }
        return torvex_base::unexpected(CaptureError::request_connection(connection_failure(conn).text()));
    }
    int* fds = xcb_shm_create_segment_reply_fds(conn, reply);
    const int nfd = reply->nfd;
    if (nfd < 1) {
        std::free(reply);
        (void)shm_detach(conn, id);  // best effort: the connection may be gone
        return torvex_base::unexpected(CaptureError::connection("Missing file descriptors"));
    }
    for (int i = 1; i < nfd; ++i) ::close(fds[i]);
    const int fd = fds[0];
    std::free(reply);

    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mmap_errno = errno;
    ::close(fd);
    if (addr == MAP_FAILED) {
        (void)shm_detach(conn, id);  // best effort: the connection may be gone
        return torvex_base::unexpected(
            CaptureError::message(fmt::format("mmap of a {}-byte segment: {}", size, std::strerror(mmap_errno))));
    }
    return ShmSegment{addr, size, id};
}

CaptureResult<void> shm_detach(xcb_connection_t* conn, std::uint32_t id) {
    auto cookie = xcb_shm_detach_checked(conn, id);
    // Nobody waits for the answer: an error it causes is thrown away.
    xcb_discard_reply(conn, cookie.sequence);
    if (xcb_connection_has_error(conn)) return torvex_base::unexpected(connection_failure(conn));
    return {};
}

ShmPool::ShmPool(ShmSegment first) { free_.push_back(first); }

ShmPool::~ShmPool() {
    for (const auto& s : free_) unmap(s);
}

CaptureResult<ShmSegment> ShmPool::take(xcb_connection_t* conn, std::uint64_t size) {
    for (;;) {
        std::optional<ShmSegment> popped;
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                popped = free_.back();
                free_.pop_back();
            }
        }
        if (!popped) return shm_create_segment(conn, size);
        if (popped->size == size) return *popped;
        // Left over from a region of another size.
        auto detached = shm_detach(conn, popped->id);
        unmap(*popped);
        if (!detached) return torvex_base::unexpected(std::move(detached).error());
    }
}

void ShmPool::give_back(ShmSegment segment) {
    std::lock_guard lock(mu_);
    free_.push_back(segment);
}

GstMemory* ShmPool::lend(ShmSegment segment) {
    auto* loan = new Loan{shared_from_this(), segment};
    return gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), segment.address, segment.size, 0, segment.size,
                                  loan, &return_loan);
}

std::size_t ShmPool::free_count() const {
    std::lock_guard lock(mu_);
    return free_.size();
}

}  // namespace torvex_server::x11_capture
