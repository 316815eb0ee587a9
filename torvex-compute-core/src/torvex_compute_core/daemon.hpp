#pragma once
// The compute daemon: the long-lived task of an enrolled machine, and its
// reading of the platform's refusals.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/daemon/epoch.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_compute_core/epoch_sync.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_compute_core/net/session_refresh.hpp"
#include "torvex_compute_core/reachability.hpp"

namespace torvex_compute_core {

// True only for a refusal with HTTP status 403 whose JSON body carries the code
// "organization_suspended", at its top level or in its "error" object.
bool is_organization_suspended(const MachineIdentityError& e);

// A refusal's status and the string "code" at the top of its JSON body.
struct ApiErrorStatus {
    std::uint16_t status = 0;
    std::string code;
};
std::optional<ApiErrorStatus> api_error_status(const MachineIdentityError& e);

// The identity the running status shows.
struct ComputeIdentity {
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string api_origin;
    friend bool operator==(const ComputeIdentity&, const ComputeIdentity&) = default;
};

// Why the daemon ended, as its failed status shows it: the daemon's error,
// or (instance lock, panic) an unexpected failure with its text.
struct DaemonFailure {
    std::optional<IdentityError> error;
    std::string unexpected_detail;
    bool needs_recovery = false;
};

// What host access is built from; the caller adds what it holds itself.
struct HostAccessBuild {
    torvex_client_core::PlatformClient client;
    // The API origin immediately followed by "/api/signaling/platform-jwks".
    std::string jwks_url;
    std::shared_ptr<const torvex_base::NKeyPair> key;
};
using HostAccessFactory =
    std::function<Result<std::shared_ptr<InstanceExecutor>, IdentityError>(const HostAccessBuild& build)>;

// What the synchronisation of one daemon run is built over.
struct EpochSyncContext {
    torvex_client_core::PlatformClient client;
    std::shared_ptr<InstanceExecutor> executor;
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy;
    // The API access token the epochs hold now.
    std::function<torvex_base::Secret<std::string>()> access_token;
};
using EpochSyncFactory = std::function<std::shared_ptr<EpochSync>(const EpochSyncContext& context)>;

// One build of the container executor; nothing when it cannot be built yet.
using ContainerExecutorFactory =
    std::function<boost::asio::awaitable<std::shared_ptr<InstanceExecutor>>(docker::DockerBuilderInputs inputs)>;

// Everything the daemon is started with, moved into its task.
struct DaemonInputs {
    // The adopted identity: the persisted state with its NKey seed.
    PersistedComputeState state;
    std::shared_ptr<ComputeStateStore> store;
    // "compute-state.provenance.key" as the set-up names it; empty: the state
    // file's path with its extension replaced by ".provenance.key".
    std::filesystem::path provenance_key_file;
    // The supervisor's status: the hook the refreshes use, and the two
    // statuses the daemon itself sets.
    net::DaemonStatusHook status_hook;
    std::function<void(const ComputeIdentity&)> publish_running;
    std::function<void(const DaemonFailure&)> publish_failed;
    ReachabilityHandles reachability;
    // Clears the machine description the front end shows.
    std::function<boost::asio::awaitable<void>()> reset_machine_description;
    // Leaves host access and the composite executor in the supervisor's
    // host-access slot; both null clears it.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<InstanceExecutor> host_access,
                                               std::shared_ptr<InstanceExecutor> composite)>
        leave_executors;
    HostAccessFactory build_host_access;
    // The container executor's build; empty: docker::build_docker_executor.
    ContainerExecutorFactory build_container_executor;
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy;
    EpochSyncFactory build_sync;
    torvex_client_core::HttpClientSettings http;
    daemon::DaemonTiming timing;
};

// The daemon task of an enrolled machine: instance lock, executors, running
// status, then connection epochs beside the reachability watchdog until
// `stop` is cancelled or an error ends them. Its outcome reaches the caller
// through the statuses, the log and the host-access slot.
boost::asio::awaitable<void> run_compute_daemon(DaemonInputs inputs, torvex_base::rt::CancellationToken stop);

// The epochs of one run: success when stopped, else the error that ended them.
struct EpochRunInputs {
    DaemonInputs& daemon;
    std::shared_ptr<InstanceExecutor> executor;
    const torvex_base::rt::CancellationToken& stop;
};
// How the epochs stopped: a stop inside an epoch loop leaves its CONTROL
// connection open for the disconnect presence, which goes out once the
// executors have shut down.
struct EpochsStopped {
    std::optional<control::ControlConnection> farewell;
};
boost::asio::awaitable<Result<EpochsStopped, IdentityError>> run_connection_epochs(EpochRunInputs& in);

}  // namespace torvex_compute_core
