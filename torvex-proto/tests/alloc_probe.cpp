/*
 * Replaces the global operators new and delete with versions built on malloc and free, and notes
 * the largest request per thread while a probe is alive. Creating a probe clears the mark and
 * starts the recording, and destroying it stops the recording. The throwing and nothrow forms of
 * new share one allocation function, and the nothrow forms turn its exception into a null pointer.
 */
#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace torvex_proto::test {
namespace {
thread_local bool probing = false;
thread_local std::size_t largest_seen = 0;

void* allocate(std::size_t n) {
    // Noted before malloc runs, so a request that then fails still counts.
    if (probing && n > largest_seen) largest_seen = n;
    // malloc(0) may return null, which would look like a failure here, so zero bytes are requested
    // as one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

AllocationProbe::AllocationProbe() {
    probing = true;
    largest_seen = 0;
}
AllocationProbe::~AllocationProbe() { probing = false; }
std::size_t AllocationProbe::largest() const { return largest_seen; }

}  // namespace torvex_proto::test

void* operator new(std::size_t n) { return torvex_proto::test::allocate(n); }
void* operator new[](std::size_t n) { return torvex_proto::test::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return torvex_proto::test::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return torvex_proto::test::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
