/*
 * Keeps containers on the networks their contract entries ask for. A pass of converge_networks
 * lists this Compute's instance networks and inspects its containers, lets the pure
 * plan_network_convergence turn that picture into ordered steps, then carries them out one by one
 * and reports which instances did not get there. Networks are made through the ensure methods,
 * which look, create and settle duplicates under one process-wide turn. Ownership is read from the
 * managed label, so a network of the right name without it is an error and is not used. Restarting
 * a container is separate and rests on provenance.
 */
#include "torvex_compute_core/docker/networks.hpp"

#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "torvex_base/log.hpp"
#include "torvex_base/rt_sync.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/managed_containers.hpp"
#include "torvex_compute_core/docker/runtime.hpp"

namespace torvex_compute_core::docker::networks {

namespace log = torvex_base::log;
using torvex_base::unexpected;

// Only builds the name and does not test the id. ensure_instance_network and
// check_instance_network do that before they ask the engine about the name.
std::string own_network_of(std::string_view instance_id) {
    return std::string(kInstanceNetworkPrefix) + std::string(instance_id);
}

// Judged by name alone, without labels. The prefix test also matches networks of instances that
// have left the contract, which is what lets the plan disconnect a container from a stale one.
bool is_managed_network(std::string_view name, std::string_view workspace_network_name) {
    return name == workspace_network_name || name.starts_with(kInstanceNetworkPrefix);
}

// ---------------------------------------------------------------------------
// Plan

std::vector<NetworkAction> plan_network_convergence(const std::vector<RuntimeContractEntry>& entries,
                                                    const std::vector<ContainerNetworks>& records, bool all_inspected,
                                                    const std::set<std::string>& existing_instance_networks,
                                                    std::string_view workspace_network_name) {
    std::set<std::string> isolated;
    // Keys and pointers refer into entries, which must not change while the index is in use.
    std::unordered_map<std::string_view, const RuntimeContractEntry*> index;
    for (const auto& e : entries) {
        if (e.isolated) isolated.insert(e.instance_id);
        index[e.instance_id] = &e;  // a later entry with the same id wins
    }

    std::vector<NetworkAction> creates, connects, disconnects, removals;
    for (const auto& id : isolated) {
        // The set is sorted and free of duplicates, so an id gets at most one create step, and a
        // network that is already there gets none.
        if (!existing_instance_networks.contains(own_network_of(id))) creates.push_back(CreateOwnNetwork{id});
    }

    // Names that must survive the removal step: networks of containers left alone, foreign
    // networks, and whatever a converged container wants.
    std::set<std::string> in_use;
    for (const auto& record : records) {
        auto found = index.find(record.instance_id);
        bool on_instance_network = false;
        // Catches a container whose entry no longer asks for anything special but which still sits
        // on an instance network. It has to be moved back to the workspace network.
        for (const auto& n : record.networks) on_instance_network = on_instance_network || n.starts_with(kInstanceNetworkPrefix);
        // A container without an entry, or with a plain entry and no instance network, is not
        // touched. Its networks still count as in use, so a container that has lost its entry
        // keeps its instance network from being removed.
        if (found == index.end() ||
            (!found->second->isolated && found->second->attach.empty() && !on_instance_network)) {
            in_use.insert(record.networks.begin(), record.networks.end());
            continue;
        }
        const RuntimeContractEntry& entry = *found->second;
        std::set<std::string> wanted;
        // An isolated container wants its own network and nothing else, so the workspace network
        // becomes a disconnect. Example: x is isolated and y attaches x. Then x wants only the
        // network of x, while y wants the workspace network and the network of x.
        if (entry.isolated) {
            wanted.insert(own_network_of(record.instance_id));
        } else {
            wanted.insert(std::string(workspace_network_name));
            for (const auto& a : entry.attach) {
                // An attach to an id that is not isolated adds nothing, because no own network is
                // planned for that id and a connect to it would have no target.
                if (isolated.contains(a)) wanted.insert(own_network_of(a));
            }
        }
        std::set<std::string> current;
        for (const auto& n : record.networks) {
            // Only managed networks enter the comparison. A foreign one gets no disconnect, is
            // kept in use here, and is reported later by instances_on_foreign_networks.
            if (is_managed_network(n, workspace_network_name)) {
                current.insert(n);
            } else {
                in_use.insert(n);
            }
        }
        for (const auto& n : wanted) {
            if (!current.contains(n)) connects.push_back(Connect{record.container, n, entry.slug});
        }
        for (const auto& n : current) {
            if (!wanted.contains(n)) disconnects.push_back(Disconnect{record.container, n});
        }
        // Wanted networks are recorded, not the current ones, so a network that is being
        // disconnected can be removed in the same pass. Example: x stops being isolated; its
        // container is connected to the workspace network, disconnected from the network of x, and
        // that network is then removed, unless another container still holds it in use.
        in_use.insert(wanted.begin(), wanted.end());
    }

    // A container that could not be inspected has no record, so its networks are missing from
    // in_use. Removing on that partial picture could pick a network it still needs.
    if (all_inspected) {
        for (const auto& name : existing_instance_networks) {
            std::string id = name.starts_with(kInstanceNetworkPrefix) ? name.substr(kInstanceNetworkPrefix.size())
                                                                      : std::string();
            // The network of an isolated instance stays even when no container is on it yet.
            if (isolated.contains(id) || in_use.contains(name)) continue;
            removals.push_back(RemoveOwnNetwork{name});
        }
    }

    std::vector<NetworkAction> plan;
    plan.reserve(creates.size() + connects.size() + disconnects.size() + removals.size());
    // converge_networks depends on this order. Networks exist before they are connected to, a
    // container gains its new networks before it loses the old ones, and endpoints are gone before
    // a network is removed. The failure sets that the later steps read are filled by the earlier
    // ones.
    for (auto* group : {&creates, &connects, &disconnects, &removals}) {
        for (auto& step : *group) plan.push_back(std::move(step));
    }
    return plan;
}

// Reports and changes nothing. A record adds its instance at most once, but an instance with two
// such containers appears twice, which the caller absorbs by inserting into a set.
std::vector<std::string> instances_on_foreign_networks(const std::vector<ContainerNetworks>& records,
                                                       const std::set<std::string>& instance_ids,
                                                       std::string_view workspace_network_name) {
    std::vector<std::string> out;
    for (const auto& record : records) {
        if (!instance_ids.contains(record.instance_id)) continue;
        for (const auto& n : record.networks) {
            if (!is_managed_network(n, workspace_network_name)) {
                out.push_back(record.instance_id);
                break;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Checks and ensures

namespace {

// The value is "true" because the ownership test in labels.hpp demands exactly that, although the
// checks in this namespace only ask whether the key is present.
torvex_engine::Labels managed_labels() { return {{std::string(kLabelManaged), "true"}}; }

// The engine's answer that a network of the name exists already: Docker's 409,
// or Podman's 500 with its fixed text, which would otherwise turn a lost race
// into a failure.
// An executor error as logs and step failures show it.
std::string shown(const ExecutorError& e) { return runtime::executor_error_display(e.message); }

// A true answer is not yet success. Both ensure methods look the name up again afterwards, because
// the network that holds it may be a foreign one or may already be gone.
bool name_taken(const torvex_engine::EngineError& e) {
    return e.conflict() || (e.has_status(500) && e.message.find("network already exists") != std::string::npos);
}

// Creation time, then id: the order in which racing creators agree on a keeper.
std::tuple<std::int64_t, std::uint32_t, std::string> age_of(const torvex_engine::NetworkInspect& n) {
    // A creation time that cannot be parsed sorts as the newest, so such a copy is kept only if no
    // copy has a readable time. Equal times fall through to the id, which makes the order the same
    // for every creator.
    auto t = parse_rfc3339(n.created);
    return {t ? t->unix_seconds : INT64_MAX, t ? t->nanos : 0u, n.id};
}

// One daemon runs on a machine (it holds the instance lock), so creators of a
// network race only inside this process: they take turns, and each looks for
// the network before it creates one. Settling duplicates alone cannot undo a
// race in which the other pass had already connected the container to the
// copy that loses.
torvex_base::rt::AsyncMutex& creation_turn() {
    // A function-local static, so all DockerNetworks objects in the process share one turn. A
    // mutex per object would let two of them race.
    static torvex_base::rt::AsyncMutex turn;
    return turn;
}

}  // namespace

// The engine checks for a duplicate name only on a best-effort basis (API
// 1.41 takes CheckDuplicate as a hint): two creates that race can both
// succeed, leaving two networks of one name that containers would be split
// across. After a create, the creator looks again and keeps the oldest managed
// network of that name, removing the others. Every creator applies the same
// rule to every copy it sees, because the first to finish may not yet see the
// other's copy; a copy that has gained endpoints meanwhile is refused removal
// by the engine and stays.
boost::asio::awaitable<bool> DockerNetworks::settle_duplicates(std::string network, std::string mine) {
    torvex_engine::Filters filters;
    filters["name"] = {network};
    filters["label"] = {std::string(kLabelManaged)};
    auto listed = co_await engine_->list_networks(std::move(filters));
    // The create itself has succeeded, so a failed listing is not reported as a failure. The
    // result only decides whether the caller logs the creation.
    if (!listed) co_return true;
    std::vector<const torvex_engine::NetworkInspect*> copies;
    for (const auto& n : *listed) {
        // The engine's name filter also returns names that merely contain the text, so the name is
        // compared in full. Otherwise a network with a longer name could be taken for a copy and
        // removed.
        if (n.name == network && n.labels && n.labels->contains(std::string(kLabelManaged))) copies.push_back(&n);
    }
    if (copies.size() < 2) co_return true;
    const torvex_engine::NetworkInspect* keeper = copies.front();
    for (const auto* n : copies) {
        // Example: mine was created at second 12 and another copy at second 11. The other becomes
        // the keeper, mine is removed and the result is false. If the engine refuses to remove
        // mine, the result is true, since it still exists.
        if (age_of(*n) < age_of(*keeper)) keeper = n;
    }
    bool kept_mine = keeper->id == mine;
    for (const auto* n : copies) {
        if (n == keeper) continue;
        // Removal goes by id, because the copies share one name and the name would not say which
        // of them is meant.
        auto removed = co_await engine_->remove_network(n->id);
        // Not found means another creator applying the same rule has removed this copy already,
        // which is the outcome wanted here.
        if (removed || removed.error().not_found()) {
            log::info(kLogTarget, "a second network of the same name was made at once and is removed",
                      {{"network", network}, {"id", n->id}});
        } else {
            log::warn(kLogTarget, "a second network of the same name is left",
                      {{"network", network}, {"id", n->id}, {"error", removed.error().to_string()}});
            kept_mine = kept_mine || n->id == mine;
        }
    }
    co_return kept_mine;
}

// The network name is built from the member workspace_id_, as the parameter has been moved from by
// then. Members are initialised in declaration order, so workspace_id_ has to stay declared before
// workspace_network_name_. The id is not checked here but in check_workspace_network.
DockerNetworks::DockerNetworks(std::shared_ptr<torvex_engine::Client> engine, std::string compute_id,
                               std::string workspace_id,
                               torvex_base::rt::WatchReceiver<local_policy::LocalPolicy> policy,
                               std::shared_ptr<const provenance::ProvenanceKeyState> provenance)
    : engine_(std::move(engine)),
      compute_id_(std::move(compute_id)),
      workspace_id_(std::move(workspace_id)),
      workspace_network_name_(std::string(kWorkspaceNetworkPrefix) + workspace_id_),
      policy_(std::move(policy)),
      provenance_(std::move(provenance)) {}

// Separates three answers from a failure: missing, owned and foreign are all results, and only an
// engine error other than not found is an error. Owned means the managed key is present; neither
// its value nor a compute id is compared.
boost::asio::awaitable<NetResult<NetworkCheck>> DockerNetworks::check_network(std::string network) {
    auto inspected = co_await engine_->inspect_network(network);
    if (!inspected) {
        if (inspected.error().not_found()) co_return NetworkCheck{NetworkMissing{}};
        co_return unexpected(
            ExecutorError("inspect network " + network + " failed: " + inspected.error().to_string()));
    }
    if (inspected->labels && inspected->labels->contains(std::string(kLabelManaged))) {
        co_return NetworkCheck{NetworkOwned{inspected->id}};
    }
    co_return NetworkCheck{NetworkForeign{}};
}

// The name was joined from an unchecked id in the constructor, so the id is tested here before the
// name can become part of an engine request.
boost::asio::awaitable<NetResult<NetworkCheck>> DockerNetworks::check_workspace_network() {
    if (!is_safe_object_id(workspace_id_)) {
        co_return unexpected(ExecutorError("the workspace id is not a safe object name; it names no network"));
    }
    co_return co_await check_network(workspace_network_name_);
}

// The prefix test comes first and short-circuits, which keeps the substr within the string's
// length.
boost::asio::awaitable<NetResult<NetworkCheck>> DockerNetworks::check_instance_network(std::string network) {
    // Only names this Compute gives its instance networks reach the engine.
    if (!network.starts_with(kInstanceNetworkPrefix) ||
        !is_safe_object_id(std::string_view(network).substr(kInstanceNetworkPrefix.size()))) {
        co_return unexpected(ExecutorError("inspect network failed: not an instance network's name"));
    }
    co_return co_await check_network(std::move(network));
}

// Reduces the three answers to present or missing and turns a foreign network into an error with
// the reason network_held. A caller that gets true may therefore use the network, and one that
// gets false may create it.
boost::asio::awaitable<NetResult<bool>> DockerNetworks::network_present(std::string network) {
    // A placeholder, overwritten by whichever branch runs.
    NetResult<NetworkCheck> checked = NetworkCheck{NetworkMissing{}};
    if (network == workspace_network_name_) {
        checked = co_await check_workspace_network();
    } else {
        checked = co_await check_instance_network(network);
    }
    if (!checked) co_return unexpected(checked.error());
    if (std::holds_alternative<NetworkMissing>(*checked)) co_return false;
    if (std::holds_alternative<NetworkOwned>(*checked)) co_return true;
    co_return unexpected(ExecutorError(
        "network " + network + " exists on this host and was not created by torvex; remove or rename it",
        ErrorReason::network_held));
}

boost::asio::awaitable<NetResult<bool>> DockerNetworks::workspace_network_present() {
    co_return co_await network_present(workspace_network_name_);
}

boost::asio::awaitable<NetResult<bool>> DockerNetworks::instance_network_present(std::string network) {
    co_return co_await network_present(std::move(network));
}

boost::asio::awaitable<NetResult<void>> DockerNetworks::ensure_workspace_network() {
    const std::string& name = workspace_network_name_;
    // The turn is held until the coroutine returns, so the look, the create and the settling form
    // one step for other creators in this process.
    auto turn = co_await creation_turn().lock();
    auto present = co_await workspace_network_present();
    if (!present) co_return unexpected(present.error());
    if (*present) co_return NetResult<void>{};

    torvex_engine::NetworkCreate create;
    create.name = name;
    create.driver = "bridge";
    auto labels = managed_labels();
    // This network carries the workspace id and no compute id, so the listing in
    // converge_networks, which filters by compute id, does not return it and it is not a candidate
    // for removal.
    labels[std::string(kLabelWorkspaceId)] = workspace_id_;
    create.labels = std::move(labels);
    auto created = co_await engine_->create_network(std::move(create));
    if (created) {
        // Whether this copy or an older one was kept, a network of the name exists, so the call
        // succeeds either way and only the log line depends on the answer.
        if (co_await settle_duplicates(name, created->id))
            log::info(docker::kLogTarget, "created the workspace network", {{"network", name}});
        co_return NetResult<void>{};
    }
    if (name_taken(created.error())) {
        // The name was taken between the look and the create. The second look accepts an owned
        // network, fails on a foreign one, and leaves only the case in which it has vanished
        // again.
        auto again = co_await workspace_network_present();
        if (!again) co_return unexpected(again.error());
        if (*again) co_return NetResult<void>{};
        co_return unexpected(ExecutorError("network " + name + " was created by another daemon and is gone again"));
    }
    co_return unexpected(ExecutorError("create network " + name + " failed: " + created.error().to_string()));
}

// Follows the same course as ensure_workspace_network, but refuses an unsafe id before it takes
// the turn.
boost::asio::awaitable<NetResult<void>> DockerNetworks::ensure_instance_network(std::string instance_id) {
    if (!is_safe_object_id(instance_id)) {
        co_return unexpected(ExecutorError("the instance id is not a safe object name; it names no network"));
    }
    const std::string name = own_network_of(instance_id);
    auto turn = co_await creation_turn().lock();
    auto present = co_await instance_network_present(name);
    if (!present) co_return unexpected(present.error());
    if (*present) co_return NetResult<void>{};

    torvex_engine::NetworkCreate create;
    create.name = name;
    create.driver = "bridge";
    create.enable_ipv6 = false;
    auto labels = managed_labels();
    // converge_networks finds instance networks by the managed and compute id labels. Without this
    // one the network would not be listed, so each pass would plan its creation again and none
    // would remove it.
    labels[std::string(kLabelComputeId)] = compute_id_;
    labels[std::string(kLabelInstanceId)] = instance_id;
    create.labels = std::move(labels);
    auto created = co_await engine_->create_network(std::move(create));
    if (created) {
        if (co_await settle_duplicates(name, created->id))
            log::info(kLogTarget, "created the instance's own network", {{"network", name}});
        co_return NetResult<void>{};
    }
    // If the network has vanished again by the second look, control falls through to the error
    // below, which reports the engine's refusal of the create.
    if (name_taken(created.error())) {
        auto again = co_await instance_network_present(name);
        if (!again) co_return unexpected(again.error());
        if (*again) co_return NetResult<void>{};
    }
    co_return unexpected(ExecutorError("create network " + name + " failed: " + created.error().to_string()));
}

// ---------------------------------------------------------------------------
// Convergence pass

boost::asio::awaitable<torvex_base::Result<void, std::string>> DockerNetworks::connect_container(
    std::string container, std::string network, std::optional<std::string> alias) {
    torvex_engine::NetworkConnect connect;
    connect.container = std::move(container);
    // Without an alias no endpoint settings are sent. The plan passes the entry's slug here, so
    // that other containers on the network can reach this one by that name.
    if (alias) {
        torvex_engine::EndpointSettings endpoint;
        endpoint.aliases = std::vector<std::string>{std::move(*alias)};
        connect.endpoint_config = std::move(endpoint);
    }
    auto done = co_await engine_->connect_network(std::move(network), std::move(connect));
    if (!done) co_return unexpected(done.error().to_string());
    co_return torvex_base::Result<void, std::string>{};
}

// Has three answers: yes, no, and nothing when the engine cannot say. A container that is gone
// counts as not attached. The callers compare with true or false explicitly, so an unknown state
// confirms neither a connect nor a disconnect.
boost::asio::awaitable<std::optional<bool>> DockerNetworks::attached(std::string container, std::string network) {
    auto inspected = co_await engine_->inspect_container(std::move(container));
    if (!inspected) {
        if (inspected.error().not_found()) co_return false;
        co_return std::nullopt;
    }
    co_return inspected->networks.contains(network);
}

// Returns nothing when the networks or containers could not be listed, so the caller can tell an
// unknown state from an empty result, which means no instance was found unconverged. Failures of
// single steps do not end the pass; they are collected and reported per instance.
boost::asio::awaitable<std::optional<NetworkConvergence>> DockerNetworks::converge_networks(
    std::vector<RuntimeContractEntry> entries) {
    // When the policy blocks container execution the pass changes nothing and reports nothing as
    // unconverged.
    if (policy_.borrow()->container_execution == local_policy::PolicyValue::blocked) {
        co_return NetworkConvergence{};
    }

    torvex_engine::Filters filters;
    filters["label"] = {managed_filter(), compute_filter(compute_id_)};
    filters["name"] = {std::string(kInstanceNetworkPrefix)};
    auto listed = co_await engine_->list_networks(std::move(filters));
    if (!listed) {
        log::warn(kLogTarget, "cannot list this compute's own networks; endpoints not converged",
                  {{"error", "cannot list networks: " + listed.error().to_string()}});
        co_return std::nullopt;
    }
    // The engine's name filter matches anywhere in the name.
    std::set<std::string> own_networks;
    for (const auto& n : *listed) {
        if (n.name.starts_with(kInstanceNetworkPrefix)) own_networks.insert(n.name);
    }

    std::set<std::string> wanting;
    for (const auto& e : entries) {
        if (e.isolated || !e.attach.empty()) wanting.insert(e.instance_id);
    }
    // With no instance asking for isolation or an attach and no own network left over, there is
    // nothing to make or clean up, and inspecting every container is spared.
    if (wanting.empty() && own_networks.empty()) co_return NetworkConvergence{};

    std::vector<std::string> own_labels{managed_filter(), compute_filter(compute_id_)};
    auto containers = co_await list_managed_containers(engine_, std::move(own_labels));
    if (!containers) {
        log::warn(kLogTarget, "cannot read this compute's containers; endpoints not converged",
                  {{"error", containers.error()}});
        co_return std::nullopt;
    }

    bool all_inspected = true;
    std::vector<ContainerNetworks> records;
    for (const auto& summary : *containers) {
        auto instance = summary.labels.find(std::string(kLabelInstanceId));
        // A container without an instance label cannot be matched to an entry, so it is left out
        // and does not count as a failed inspection.
        if (instance == summary.labels.end() || summary.id.empty()) continue;
        auto inspected = co_await engine_->inspect_container(summary.id);
        if (!inspected) {
            // One failure is enough to hold back all removals of this pass, while the other
            // containers are still converged.
            all_inspected = false;
            continue;
        }
        ContainerNetworks record;
        record.instance_id = instance->second;
        // The engine reports names with a leading slash. The stripped name, or the id if nothing
        // remains, is what the steps address and what the failure sets below are keyed by.
        std::string_view name = inspected->name;
        while (name.starts_with('/')) name.remove_prefix(1);
        record.container = name.empty() ? summary.id : std::string(name);
        for (const auto& [network, endpoint] : inspected->networks) record.networks.insert(network);
        record.running = inspected->state.running;
        records.push_back(std::move(record));
    }
    if (!all_inspected) {
        log::warn(kLogTarget, "a container of this compute could not be inspected; no network is removed this pass");
    }

    const auto plan = plan_network_convergence(entries, records, all_inspected, own_networks, workspace_network_name_);

    // What earlier steps leave for later ones: a network that was not created fails its connects,
    // a failed connect holds back that container's disconnects, and a kept network is not removed.
    // The last two sets only feed the result.
    std::unordered_set<std::string> networks_not_created, connect_failed, networks_kept, unconverged_containers,
        refused_containers;
    for (const auto& step : plan) {
        if (const auto* create = std::get_if<CreateOwnNetwork>(&step)) {
            // The plan may be out of date by now. The ensure method looks again under the creation
            // turn, so a network made meanwhile is accepted.
            auto ensured = co_await ensure_instance_network(create->instance_id);
            if (!ensured) {
                log::warn(kLogTarget, "own network not created",
                          {{"instance", create->instance_id}, {"error", shown(ensured.error())}});
                networks_not_created.insert(own_network_of(create->instance_id));
            }
        } else if (const auto* connect = std::get_if<Connect>(&step)) {
            std::optional<std::string> failure;
            bool refused = false;
            if (networks_not_created.contains(connect->network)) {
                failure = connect->network + " was not created";
            } else {
                // The plan has no create step for the workspace network, so it is ensured here,
                // just before a connect needs it.
                if (connect->network == workspace_network_name_) {
                    auto ensured = co_await ensure_workspace_network();
                    if (!ensured) failure = shown(ensured.error());
                }
                if (!failure) {
                    auto connected = co_await connect_container(connect->container, connect->network, connect->alias);
                    // Another pass may have made the endpoint meanwhile (the
                    // engine refuses a second one): what counts is that it is there.
                    if (!connected && co_await attached(connect->container, connect->network) != true) {
                        failure = connected.error();
                        // Set only when the engine turned down the connect itself, not when the
                        // network could not be provided.
                        refused = true;
                    }
                }
            }
            if (!failure) {
                log::info(kLogTarget, "connected", {{"container", connect->container}, {"network", connect->network}});
                continue;
            }
            log::warn(kLogTarget, "connect failed; its disconnects wait",
                      {{"container", connect->container}, {"network", connect->network}, {"error", *failure}});
            connect_failed.insert(connect->container);
            unconverged_containers.insert(connect->container);
            if (refused) refused_containers.insert(connect->container);
        } else if (const auto* disconnect = std::get_if<Disconnect>(&step)) {
            // Disconnecting now could leave the container with no network at all, so it stays
            // where it is and the network is marked as kept.
            if (connect_failed.contains(disconnect->container)) {
                networks_kept.insert(disconnect->network);
                unconverged_containers.insert(disconnect->container);
                continue;
            }
            auto done = co_await engine_->disconnect_network(disconnect->network, disconnect->container, false);
            // An endpoint that another pass removed meanwhile is a disconnect done.
            if (done || done.error().not_found() ||
                co_await attached(disconnect->container, disconnect->network) == false) {
                log::info(kLogTarget, "disconnected",
                          {{"container", disconnect->container}, {"network", disconnect->network}});
                continue;
            }
            log::warn(kLogTarget, "disconnect failed",
                      {{"container", disconnect->container},
                       {"network", disconnect->network},
                       {"error", done.error().to_string()}});
            networks_kept.insert(disconnect->network);
            unconverged_containers.insert(disconnect->container);
        } else if (const auto* remove = std::get_if<RemoveOwnNetwork>(&step)) {
            // A container still has its endpoint here after a failed or postponed disconnect. The
            // network is left for a later pass, which lists it and plans its removal again.
            if (networks_kept.contains(remove->network)) continue;
            auto done = co_await engine_->remove_network(remove->network);
            if (done || done.error().not_found()) {
                log::info(kLogTarget, "removed the own network", {{"network", remove->network}});
                continue;
            }
            log::warn(kLogTarget, "own network not removed",
                      {{"network", remove->network}, {"error", done.error().to_string()}});
        }
    }

    NetworkConvergence result;
    for (const auto& record : records) {
        // Steps speak of containers and the result of instances; the records link the two. One
        // unconverged container is enough to mark its instance.
        if (unconverged_containers.contains(record.container)) result.unconverged.insert(record.instance_id);
        // A refused connect is reported only for a container that was running when it was
        // inspected.
        if (refused_containers.contains(record.container) && record.running) result.refused.insert(record.instance_id);
    }
    // Only instances that ask for isolation or an attach are checked. For them a foreign network
    // means the wanted layout is not reached, even if every step succeeded.
    for (auto& id : instances_on_foreign_networks(records, wanting, workspace_network_name_)) {
        result.unconverged.insert(std::move(id));
    }
    co_return result;
}

// A container that does not exist counts as success, both at the inspection and at the restart,
// since there is nothing left to restart.
boost::asio::awaitable<NetResult<void>> DockerNetworks::restart_container(std::string instance_id) {
    auto name = instance_container_name(instance_id);
    if (!name) {
        co_return unexpected(
            ExecutorError("restart of an instance's container failed: the instance id is not a safe object name"));
    }
    auto failed = [&](const std::string& why) {
        return unexpected(ExecutorError("restart of " + instance_id + "'s container failed: " + why));
    };
    // Anybody who reaches the engine can name a container like ours; only one
    // whose provenance verifies is restarted, and by the id that was judged,
    // so that a container put in its place meanwhile is not the one restarted.
    auto inspected = co_await engine_->inspect_container(*name);
    if (!inspected) {
        if (inspected.error().not_found()) co_return NetResult<void>{};
        co_return failed(inspected.error().to_string());
    }
    // Without a provenance state nothing can be verified, so the restart is refused just as for a
    // container that fails the test.
    if (!provenance_ || !provenance::may_act_destructively(*provenance_, *inspected)) {
        co_return failed("it is not this compute's by its provenance");
    }
    auto done = co_await engine_->restart_container(inspected->id);
    if (done || done.error().not_found()) co_return NetResult<void>{};
    co_return failed(done.error().to_string());
}

}  // namespace torvex_compute_core::docker::networks
