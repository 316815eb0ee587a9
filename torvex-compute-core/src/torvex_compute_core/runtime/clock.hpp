#pragma once
// The clocks of the synchronisation, injectable so that tests can step them.

#include <chrono>
#include <cstdint>
#include <functional>

namespace torvex_compute_core {

// Milliseconds since 1970-01-01 UTC: 0 before it, saturating at the largest
// signed 64-bit value.
using WallClockMs = std::function<std::int64_t()>;
std::int64_t system_unix_ms();
// A time point's milliseconds since the epoch under the same rules.
std::int64_t unix_ms_of(std::chrono::system_clock::time_point t);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct SyncClocks {
    WallClockMs wall = system_unix_ms;
    MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace torvex_compute_core
