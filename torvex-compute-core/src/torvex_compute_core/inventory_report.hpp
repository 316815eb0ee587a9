#pragma once
// The inventory report: PUT "/api/compute/inventory" under optimistic
// concurrency. Each report names the revision it expects; the platform
// accepts it (and gives the new revision) or answers a revision conflict
// naming the current one, after which the same report goes once more against
// that revision. The state lives for one connection epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/epoch_sync.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/inventory.hpp"
#include "torvex_compute_core/runtime/clock.hpp"
#include "torvex_compute_core/runtime/log_target.hpp"

namespace torvex_compute_core {


struct PendingInventoryReport {
    std::string report_id;
    InventorySnapshot snapshot;  // lists sorted
};

struct InventoryReportState {
    std::string client_version;
    // The last report built in this epoch and not yet accepted.
    std::optional<PendingInventoryReport> pending;
    // The last snapshot the platform accepted in this epoch (lists sorted).
    std::optional<InventorySnapshot> accepted;
    // The revision the agent expects the platform to hold.
    std::uint64_t revision = 0;
};

// The report body (compact JSON, keys in their fixed order).
std::string inventory_report_body(const InventoryReportState& state, const std::string& report_id,
                                  std::int64_t observed_at_unix_ms, const InventorySnapshot& sorted);

struct InventoryAcceptedResponse {
    std::uint32_t protocol_version = 0;
    std::string report_id;
    std::uint64_t revision = 0;
    std::int64_t accepted_at_unix_ms = 0;
    bool content_changed = false;
};
// Exactly the five keys; any other key makes the answer unreadable.
torvex_base::Result<InventoryAcceptedResponse> decode_inventory_accepted(std::string_view body);

// The current revision of a refusal that is a revision conflict: HTTP 409
// whose body has "code" "inventory_revision_conflict" and a 64-bit
// non-negative integer "currentRevision" at its top level.
std::optional<std::uint64_t> inventory_revision_conflict(const MachineIdentityError& e);

// At most two attempts (the second after a revision conflict). Never fails:
// a failure is logged and shows as an outcome that is not accepted.
boost::asio::awaitable<InventoryReportOutcome> report_inventory(
    const torvex_client_core::PlatformClient& client, std::optional<torvex_base::Secret<std::string>> token,
    InventoryReportState& state, InventorySnapshot snapshot, local_policy::LocalPolicy policy,
    WallClockMs clock = system_unix_ms);

}  // namespace torvex_compute_core
