#pragma once
// The beat the end-to-end tests run the compute daemon at, in the test
// process and in the agent process alike: presence and health often, the
// synchronisation tick as each test asks, and API tokens renewed every few
// seconds (so that an outage of the platform meets a session refresh).

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/daemon/epoch.hpp"

namespace compute_e2e {

inline std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline void scaled_timing(torvex_compute_core::daemon::DaemonTiming& t, std::chrono::milliseconds sync_period) {
    using namespace std::chrono_literals;
    namespace daemon = torvex_compute_core::daemon;
    t.presence_period = 300ms;
    t.health_period = 700ms;
    t.sync_period = sync_period;
    t.capability_poll = 200ms;
    t.lease = 3s;
    t.address_search = 0s;
    t.credential_deadline = [](daemon::CredentialKind kind, std::int64_t expires) {
        auto left = std::max<std::int64_t>(0, expires - wall_ms());
        if (kind == daemon::CredentialKind::ApiAccess) left = std::min<std::int64_t>(left, 2500);
        return torvex_base::rt::Clock::now() + std::chrono::milliseconds(std::min<std::int64_t>(left, 24LL * 3600 * 1000));
    };
}

}  // namespace compute_e2e
