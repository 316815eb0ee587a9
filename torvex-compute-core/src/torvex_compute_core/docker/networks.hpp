#pragma once
// The bridge networks this Compute's workload containers sit on, and the pass
// that keeps their endpoints in line with the runtime contract.
//
// Two kinds of network: the workspace network "torvex-ws-{workspace id}",
// for every container that is not isolated, and an Instance's own network
// "torvex-inst-{instance id}", for an isolated Instance and the Instances
// that attach to it. A network of one of these names counts as ours when its
// labels hold `torvex.managed` (whatever the value); a same-named network
// without it is foreign and is never touched.
//
// Ids come from the platform and end up in engine object names and request
// paths, so an id that is not a safe object name (labels.hpp) is refused
// before any request is made.
//
//   DockerNetworks nets(engine, compute_id, workspace_id, policy);
//   if (auto r = co_await nets.ensure_workspace_network(); !r) … r.error().reason …
//   std::optional<NetworkConvergence> c = co_await nets.converge_networks(entries);

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_compute_core/runtime_contract.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker::networks {

inline constexpr std::string_view kLogTarget = "torvex_compute_core::docker::networks";
inline constexpr std::string_view kInstanceNetworkPrefix = "torvex-inst-";
inline constexpr std::string_view kWorkspaceNetworkPrefix = "torvex-ws-";

// --- What a check of a network name found

struct NetworkMissing {
    friend bool operator==(const NetworkMissing&, const NetworkMissing&) = default;
};
struct NetworkOwned {
    std::string id;  // empty when the engine reported none
    friend bool operator==(const NetworkOwned&, const NetworkOwned&) = default;
};
struct NetworkForeign {
    friend bool operator==(const NetworkForeign&, const NetworkForeign&) = default;
};
using NetworkCheck = std::variant<NetworkMissing, NetworkOwned, NetworkForeign>;

// --- The convergence plan

struct CreateOwnNetwork {
    std::string instance_id;
    friend bool operator==(const CreateOwnNetwork&, const CreateOwnNetwork&) = default;
};
struct Connect {
    std::string container;
    std::string network;
    std::optional<std::string> alias{};
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
    std::string container;
    std::string network;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct RemoveOwnNetwork {
    std::string network;
    friend bool operator==(const RemoveOwnNetwork&, const RemoveOwnNetwork&) = default;
};
using NetworkAction = std::variant<CreateOwnNetwork, Connect, Disconnect, RemoveOwnNetwork>;

// What the pass observed of one of this Compute's containers.
struct ContainerNetworks {
    std::string instance_id;  // its `torvex.instance_id` label
    std::string container;    // its name without leading "/", else its id
    std::set<std::string> networks;
    bool running = false;
};

// "torvex-inst-{instance id}", verbatim.
std::string own_network_of(std::string_view instance_id);
// The workspace network or a name beginning "torvex-inst-".
bool is_managed_network(std::string_view name, std::string_view workspace_network_name);

// The ordered steps that bring the containers' endpoints in line with the
// contract: every create, then every connect, then every disconnect, then
// every removal (none at all unless `all_inspected`). Pure.
std::vector<NetworkAction> plan_network_convergence(const std::vector<RuntimeContractEntry>& entries,
                                                    const std::vector<ContainerNetworks>& records, bool all_inspected,
                                                    const std::set<std::string>& existing_instance_networks,
                                                    std::string_view workspace_network_name);

// The instance id of each record (in record order) whose id is in
// `instance_ids` and whose container is on a network that is neither the
// workspace network nor an instance network.
std::vector<std::string> instances_on_foreign_networks(const std::vector<ContainerNetworks>& records,
                                                       const std::set<std::string>& instance_ids,
                                                       std::string_view workspace_network_name);

// The outcome of a pass that could observe the engine; empty means converged
// (or nothing to do).
struct NetworkConvergence {
    // Instances whose endpoints did not converge, or that sit on a foreign network.
    std::set<std::string> unconverged;
    // Instances whose running container's connect request failed.
    std::set<std::string> refused;
    friend bool operator==(const NetworkConvergence&, const NetworkConvergence&) = default;
};

template <class T>
using NetResult = torvex_base::Result<T, ExecutorError>;

// The container executor's network operations on the local engine. Requests
// are issued one after the other and nothing is locked: against other actors
// on the engine, a 404 to a removal counts as done, a 409 to a create sends
// the creator to look again, and a create that raced another one past the
// engine's duplicate check is settled on the oldest network of the name.
class DockerNetworks {
public:
    // `provenance` is the Compute's key state: only a container whose
    // provenance verifies under it is restarted (none without it).
    DockerNetworks(std::shared_ptr<torvex_engine::Client> engine, std::string compute_id, std::string workspace_id,
                   torvex_base::rt::WatchReceiver<local_policy::LocalPolicy> policy,
                   std::shared_ptr<const provenance::ProvenanceKeyState> provenance = nullptr);

    // "torvex-ws-{workspace id}", formed once.
    const std::string& workspace_network_name() const { return workspace_network_name_; }

    boost::asio::awaitable<NetResult<NetworkCheck>> check_workspace_network();
    boost::asio::awaitable<NetResult<NetworkCheck>> check_instance_network(std::string network);
    // true: ours exists; false: missing; a foreign one fails with `network_held`.
    boost::asio::awaitable<NetResult<bool>> workspace_network_present();
    boost::asio::awaitable<NetResult<bool>> instance_network_present(std::string network);
    boost::asio::awaitable<NetResult<void>> ensure_workspace_network();
    boost::asio::awaitable<NetResult<void>> ensure_instance_network(std::string instance_id);

    // One convergence pass over the contract's entries; nothing when the
    // engine could not be observed (and then no step was run). Never fails.
    boost::asio::awaitable<std::optional<NetworkConvergence>> converge_networks(
        std::vector<RuntimeContractEntry> entries);
    // Restarts "torvex-instance-{instance id}" in place, by the id the
    // inspection found and only when its provenance verifies; a missing
    // container is nothing to restart.
    boost::asio::awaitable<NetResult<void>> restart_container(std::string instance_id);
    // Attaches a container to a network, with the alias when given.
    boost::asio::awaitable<torvex_base::Result<void, std::string>> connect_container(std::string container,
                                                                                       std::string network,
                                                                                       std::optional<std::string> alias);

private:
    boost::asio::awaitable<NetResult<NetworkCheck>> check_network(std::string network);
    boost::asio::awaitable<NetResult<bool>> network_present(std::string network);
    // Whether the container has an endpoint on the network now: false also
    // when the container is gone, nothing when it cannot be inspected.
    boost::asio::awaitable<std::optional<bool>> attached(std::string container, std::string network);
    // Whether our network is the one kept.
    boost::asio::awaitable<bool> settle_duplicates(std::string network, std::string mine);

    std::shared_ptr<torvex_engine::Client> engine_;
    std::string compute_id_;
    std::string workspace_id_;
    std::string workspace_network_name_;
    torvex_base::rt::WatchReceiver<local_policy::LocalPolicy> policy_;
    std::shared_ptr<const provenance::ProvenanceKeyState> provenance_;
};

}  // namespace torvex_compute_core::docker::networks
