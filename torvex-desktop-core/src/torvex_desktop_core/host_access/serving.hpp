#pragma once
// The serving start of host access: what makes the machine serve remote
// desktop sessions for one instance without a workload. It reuses the
// machine-wide services that run already (capture, signalling link, session
// event reporter, credential refresh), creates the missing ones, and builds
// the instance's hub, signalling endpoint and session controller.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_compute_core/executor.hpp"
#include "torvex_desktop_core/host_access/signaling.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_server/connection/types.hpp"

namespace torvex_desktop_core::host_access {

inline constexpr std::string_view kPortRangeVariable = "TORVEX_HOST_ACCESS_UDP_PORT_RANGE";
inline constexpr std::string_view kSettingsLogTarget = "torvex_desktop_core::supervisor";

// The UDP ports of the instances' WebRTC connections from the variable's
// value (nothing: unset): "start-end", 1 <= start <= end. Anything else is
// logged and gives 23900-23999; the range in use is logged either way.
torvex_server::connection::UdpPortRange udp_port_range_setting(const char* value);

// Whether the stored link may carry another instance: present, not ended,
// and expiring after `now_unix_ms`.
bool link_usable(const std::optional<SignalingLink>& link, std::int64_t now_unix_ms);

// With `serving` held by the caller throughout: moves every served
// instance's endpoint onto the new link, then stores it in place of the old.
torvex_compute_core::Async<void> start_signaling_handler(ServingState& serving, SignalingLink link);

// The credential refresh's view of the state: the stored link under the
// serving lock.
std::shared_ptr<LinkKeeper> state_link_keeper(std::shared_ptr<HostAccessState> state);

// Serves `instance_id`, with `serving` (the state's serving state) locked by
// the caller for the whole start. On success the instance has its entry.
torvex_compute_core::Async<torvex_compute_core::ExecResult<void>> run_host_access(
    std::shared_ptr<HostAccessState> state, ServingState& serving, std::string instance_id);

}  // namespace torvex_desktop_core::host_access
