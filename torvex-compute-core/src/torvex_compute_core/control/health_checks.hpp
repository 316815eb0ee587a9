#pragma once
// What a health report says: the daemon check from the desk runtime status,
// the check that is always fine, and the disk check while the disk guard is
// asked for.

#include <vector>

#include "torvex_compute_core/control/publications.hpp"
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core::control {

// The daemon check (kind 1) for a desk runtime status.
HealthCheck daemon_check(const std::optional<RuntimeStatus>& status);

// Two or three checks: daemon, kind 2, then the disk check when there is one.
std::vector<HealthCheck> build_health_checks(const InstanceExecutor& executor);

}  // namespace torvex_compute_core::control
