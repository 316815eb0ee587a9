#pragma once
// The two clocks the grant check reads: the wall clock for a grant's validity
// window and the monotonic clock for the age of the cached platform keys.
// Tests put in a clock of their own.

#include <chrono>
#include <cstdint>
#include <memory>

namespace torvex_server::auth {

class Clock {
public:
    virtual ~Clock() = default;
    // Whole seconds since the Unix epoch.
    virtual std::int64_t unix_seconds() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;

    // The system's wall clock and std::chrono::steady_clock.
    static std::shared_ptr<const Clock> system();
};

}  // namespace torvex_server::auth
