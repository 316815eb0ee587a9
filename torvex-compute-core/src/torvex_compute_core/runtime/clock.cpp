/*
 * Turns a system clock reading into whole milliseconds since the epoch, clamped at both ends, so
 * 1.234567 s gives 1234.
 */
#include "torvex_compute_core/runtime/clock.hpp"

#include <limits>

namespace torvex_compute_core {

std::int64_t unix_ms_of(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    if (since < nanoseconds(0)) return 0;
    auto secs = duration_cast<seconds>(since).count();
    auto ms = duration_cast<milliseconds>(since - seconds(secs)).count();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The limit is tested by division before multiplying, since secs * 1000 + ms could itself
    // overflow.
    if (secs > (kMax - ms) / 1000) return kMax;
    return secs * 1000 + ms;
}

std::int64_t system_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace torvex_compute_core
