/*
 * Finds Instances the executor still keeps something for although the contract no longer lists
 * them, and gives that up. Both sweeps take a fresh listing from the executor and compare it with
 * the contract through the same helper. The managed sweep then removes the leftovers side by side,
 * while the volume sweep first asks the platform and acts only on an unambiguous answer. Failures
 * are logged here and not handed to the caller, and nothing is remembered between calls.
 */
#include "torvex_compute_core/runtime/sweeps.hpp"

#include <map>
#include <set>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using torvex_base::Result;

// With no entries every name counts as missing, so callers must pass only a contract that was
// really fetched and decoded; a failed fetch must not be passed off as an empty one.
std::vector<std::string> names_missing_from_contract(const std::vector<RuntimeContractEntry>& entries,
                                                     const std::vector<std::string>& names) {
    std::set<std::string, std::less<>> listed;
    for (const auto& e : entries) listed.insert(e.instance_id);
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (!listed.contains(n)) out.push_back(n);
    }
    return out;
}

// The id is taken by value because this runs as a spawned task, after the caller's string has been
// moved from. The executor is a reference and must outlive the task.
boost::asio::awaitable<void> remove_departed_instance(InstanceExecutor& executor, std::string instance_id) {
    log::info(kSyncLogTarget, "instance left the runtime contract; removing it", {{"instance", instance_id}});
    auto removed = co_await executor.remove_agent_volume(instance_id);
    if (!removed)
        log::warn(kSyncLogTarget, "instance removal failed",
                  {{"instance", instance_id}, {"error", removed.error().to_string()}});
}

boost::asio::awaitable<void> sweep_managed_instances(InstanceExecutor& executor, const RuntimeContract& contract) {
    auto managed = co_await executor.list_managed_instances();
    // A failed listing is not an empty one: nothing can be compared, so nothing is removed.
    if (!managed) {
        log::warn(kSyncLogTarget, "managed instance sweep failed", {{"error", managed.error().to_string()}});
        co_return;
    }
    auto departed = names_missing_from_contract(contract.instances, *managed);
    if (departed.empty()) co_return;
    // All at once, and joined here: a slow removal holds up the pass, not the
    // other removals; a pass that is dropped takes its removals with it.
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> removals;
    removals.reserve(departed.size());
    // Declared after the handles it refers to, so it is destroyed before them and can still abort
    // the tasks if the coroutine is dropped in the middle of a join. On the normal way out they
    // have all been joined already.
    struct AbortLeft {
        std::vector<rt::JoinHandle<void>>& handles;
        ~AbortLeft() {
            for (auto& h : handles) h.abort();
        }
    } abort_left{removals};
    for (auto& id : departed) removals.push_back(rt::spawn(ex, remove_departed_instance(executor, std::move(id))));
    // The join results are discarded because each removal logs its own failure.
    for (auto& r : removals) (void)co_await r.join();
}

namespace {

// A placement outside the three known texts fails this answer and with it the whole response, so
// no volumes of that chunk's Instances are removed.
Result<PlacementAnswer> read_answer(json::FieldReader r) {
    PlacementAnswer a;
    a.instance_id = TORVEX_TRY(r.get<std::string>("instanceId"));
    auto placement = TORVEX_TRY(r.get<std::string>("placement"));
    if (placement == "active") a.placement = Placement::active;
    else if (placement == "archived") a.placement = Placement::archived;
    else if (placement == "unknown") a.placement = Placement::unknown;
    else return torvex_base::unexpected(r.invalid_value("placement", "is not one of \"active\", \"archived\", \"unknown\""));
    // The archiving time belongs to "archived" (and is required there); beside
    // the other placements the platform need not send it, and it is ignored.
    if (a.placement == Placement::archived) a.archived_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("archivedAtUnixMs"));
    TORVEX_TRY(r.finish());
    return a;
}

std::string placement_body(const std::vector<std::string>& ids) {
    json::ArrayWriter list;
    for (const auto& id : ids) list.push(id);
    json::ObjectWriter body;
    body.set("protocolVersion", std::uint32_t{1}).set("instanceIds", std::move(list));
    auto text = body.dump();
    return text ? *text : std::string();
}

}  // namespace

Result<PlacementResponse> decode_placement_response(std::string_view body) {
    // 8u << 20 is 8,388,608 bytes (8 MiB), the size limit given to the reader.
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 8u << 20}));
    auto r = TORVEX_TRY(doc.object("PlacementResponse", json::Unknown::skip));
    PlacementResponse p;
    p.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    for (auto& a : TORVEX_TRY(r.get<std::vector<json::FieldReader>>("instances")))
        p.instances.push_back(TORVEX_TRY(read_answer(std::move(a))));
    TORVEX_TRY(r.finish());
    return p;
}

// Apart from the coroutine itself nothing keeps the parameters alive: they are all references, so
// the caller must hold them until this ends, as sync_runtime does by awaiting it in place.
boost::asio::awaitable<void> sweep_archived_volumes(const torvex_client_core::PlatformClient& client,
                                                    const std::optional<torvex_base::Secret<std::string>>& token,
                                                    InstanceExecutor& executor, const RuntimeContract& contract) {
    auto owners = co_await executor.list_declared_volumes();
    if (!owners) {
        log::warn(kSyncLogTarget, "listing the declared volumes failed; none is removed this pass",
                  {{"error", owners.error().to_string()}});
        co_return;
    }
    auto missing = names_missing_from_contract(contract.instances, *owners);
    // The set drops repeats, since an owner may be listed more than once, so each id is asked
    // about in one chunk only.
    std::set<std::string> candidates(missing.begin(), missing.end());
    std::vector<std::string> sorted(candidates.begin(), candidates.end());
    // 450 owners give the ranges 0 to 199, 200 to 399 and 400 to 449; std::min cuts the last one
    // at the end of the list.
    for (std::size_t start = 0; start < sorted.size(); start += kPlacementChunk) {
        std::vector<std::string> chunk(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                       sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), start + kPlacementChunk)));
        auto answer = co_await net::compute_api_call<PlacementResponse>(
            client, "POST", "/api/compute/instances/placement", token, placement_body(chunk),
            decode_placement_response, net::VersionCheck("runtime"));
        if (!answer) {
            log::warn(kSyncLogTarget, "asking where Instances stand failed; no declared volume of theirs is removed this pass",
                      {{"error", machine_identity_error_text(answer.error())}});
            // Only this chunk is given up; the following ones are still asked about.
            continue;
        }
        struct Tally {
            std::uint64_t count = 0;
            bool archived = false;
        };
        // The views point into the strings of chunk, which must stay unchanged while this set is
        // in use.
        std::set<std::string_view> asked(chunk.begin(), chunk.end());
        std::map<std::string, Tally> tally;
        for (const auto& a : answer->instances) {
            // Ids that were not asked about are ignored, so a stray answer cannot remove the
            // volumes of an Instance that is still in the contract.
            if (!asked.contains(a.instance_id)) continue;
            auto& t = tally[a.instance_id];
            t.count += 1;
            // Holds the last answer for the id, which matters only when there is exactly one.
            // "active" followed by "archived" leaves true here, but the count of 2 rules the id
            // out below.
            t.archived = a.placement == Placement::archived;
        }
        for (const auto& [id, t] : tally) {
            // Volumes also stay when the placement is active or unknown, and an id the platform
            // left out has no tally at all.
            if (t.count != 1 || !t.archived) continue;
            auto removed = co_await executor.remove_declared_volumes(id);
            if (!removed) {
                log::warn(kSyncLogTarget, "removing the declared volumes of an archived Instance failed",
                          {{"instance", id}, {"error", removed.error().to_string()}});
                continue;
            }
            if (!removed->empty()) {
                std::string names;
                // The separator goes before every name but the first, so two names are logged as
                // "[a, b]".
                for (const auto& n : *removed) names += (names.empty() ? "" : ", ") + n;
                log::info(kSyncLogTarget, "removed the declared volumes of an archived Instance",
                          {{"instance", id}, {"removed", "[" + names + "]"}});
            }
        }
    }
}

}  // namespace torvex_compute_core
