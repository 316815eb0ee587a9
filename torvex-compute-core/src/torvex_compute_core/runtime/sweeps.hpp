#pragma once
// What the Compute gives up for Instances that left the runtime contract:
// the managed-instance sweep (the executor removes what it keeps for each)
// and the placement sweep (the declared volumes of Instances the platform
// reports archived are removed). Neither ever ends the pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/runtime/contract.hpp"

namespace torvex_compute_core {

// The texts of `names` that are not the instanceId of any entry, in the
// list's order (a repeated text is returned as often as it occurs).
std::vector<std::string> names_missing_from_contract(const std::vector<RuntimeContractEntry>& entries,
                                                     const std::vector<std::string>& names);

boost::asio::awaitable<void> remove_departed_instance(InstanceExecutor& executor, std::string instance_id);

// Lists the managed Instances and removes, all at once, those the contract
// no longer lists.
boost::asio::awaitable<void> sweep_managed_instances(InstanceExecutor& executor, const RuntimeContract& contract);

enum class Placement : std::uint8_t { active, archived, unknown };
struct PlacementAnswer {
    std::string instance_id;
    Placement placement = Placement::unknown;
    std::int64_t archived_at_unix_ms = 0;
    friend bool operator==(const PlacementAnswer&, const PlacementAnswer&) = default;
};
struct PlacementResponse {
    std::uint32_t protocol_version = 0;
    std::vector<PlacementAnswer> instances;
};
torvex_base::Result<PlacementResponse> decode_placement_response(std::string_view body);

inline constexpr std::size_t kPlacementChunk = 200;

// Asks where the departed owners of declared volumes stand, 200 at a time,
// and removes the declared volumes of those answered archived exactly once.
boost::asio::awaitable<void> sweep_archived_volumes(const torvex_client_core::PlatformClient& client,
                                                    const std::optional<torvex_base::Secret<std::string>>& token,
                                                    InstanceExecutor& executor, const RuntimeContract& contract);

}  // namespace torvex_compute_core
