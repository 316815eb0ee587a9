#include "torvex_compute_core/daemon/deadlines.hpp"

#include <chrono>
#include <limits>

#include "torvex_compute_core/control/publications.hpp"

namespace torvex_compute_core::daemon {

namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

rt::Clock::time_point credential_refresh_deadline(std::int64_t expires_at, std::int64_t now,
                                                  rt::Clock::time_point monotonic_now) {
    // Saturating E - now, 0 when the expiry is not after now.
    std::int64_t remaining = 0;
    if (expires_at > now) {
        remaining = now < 0 && expires_at > std::numeric_limits<std::int64_t>::max() + now
                        ? std::numeric_limits<std::int64_t>::max()
                        : expires_at - now;
    }
    std::chrono::milliseconds lead(remaining >= 60'000 ? remaining - 60'000 : 0);
    std::chrono::milliseconds delay = lead > 10s ? lead : std::chrono::milliseconds(10s);
    // An expiry too far ahead for the monotonic clock waits as long as it can.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - monotonic_now);
    if (delay >= room) return rt::Clock::time_point::max();
    return monotonic_now + delay;
}

rt::Clock::time_point credential_refresh_deadline(std::int64_t expires_at) {
    auto now = static_cast<std::int64_t>(control::unix_millis_now());
    return credential_refresh_deadline(expires_at, now, rt::Clock::now());
}

}  // namespace torvex_compute_core::daemon
