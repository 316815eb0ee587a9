#pragma once
// The synchronisation logs under the daemon's target: it runs in the daemon's task.

#include <string_view>

namespace torvex_compute_core {
inline constexpr std::string_view kSyncLogTarget = "torvex_compute_core::daemon";
}
