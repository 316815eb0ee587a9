#pragma once
// Credential expiries turned into monotonic renewal instants.

#include <cstdint>

#include "torvex_base/rt_time.hpp"

namespace torvex_compute_core::daemon {

// 60 s before the expiry (Unix milliseconds), never sooner than 10 s from
// now. The wall clock only turns the expiry into a duration; the instant is
// on the monotonic clock.
torvex_base::rt::Clock::time_point credential_refresh_deadline(std::int64_t expires_at_unix_ms);
torvex_base::rt::Clock::time_point credential_refresh_deadline(std::int64_t expires_at_unix_ms,
                                                               std::int64_t wall_now_unix_ms,
                                                               torvex_base::rt::Clock::time_point monotonic_now);

}  // namespace torvex_compute_core::daemon
