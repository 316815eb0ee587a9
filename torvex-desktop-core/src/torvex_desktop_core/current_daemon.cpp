// The compute daemon this build runs: the daemon's inputs made from the
// supervisor's, with host access built over its brokers and policy and the
// platform synchronisation.
#include "torvex_desktop_core/supervisor.hpp"

#include "torvex_base/log.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/runtime/platform_epoch_sync.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/executor.hpp"
#include "torvex_desktop_core/host_access/state.hpp"

namespace torvex_desktop_core {

namespace compute = torvex_compute_core;
using torvex_base::unexpected;

asio::awaitable<Result<void, IdentityError>> run_current_daemon(DaemonInputs inputs) {
    // The daemon publishes its own failures; one with an identity error is
    // handed back instead, so that the daemon task maps and logs it as it
    // does every daemon error.
    auto identity_failure = std::make_shared<std::optional<IdentityError>>();
    auto executor = co_await asio::this_coro::executor;

    compute::DaemonInputs daemon;
    daemon.store = inputs.store;
    if (!inputs.provenance_key_path.empty()) daemon.provenance_key_file = inputs.provenance_key_path;
    daemon.status_hook = inputs.status_hook;
    daemon.publish_running = [publish = inputs.publish_running](const compute::ComputeIdentity&) { publish(); };
    daemon.publish_failed = [identity_failure, status = inputs.status](const compute::DaemonFailure& failure) {
        if (failure.error) {
            *identity_failure = *failure.error;
            return;
        }
        torvex_base::log::error(kSupervisorLogTarget, "compute daemon could not start",
                                {{"error", failure.unexpected_detail}});
        status->send(
            ComputeStatus::failed(UiError{UiErrorCode::unexpected, failure.unexpected_detail}, failure.needs_recovery));
    };
    daemon.reachability = inputs.reachability;
    daemon.reset_machine_description = [machine = inputs.machine]() -> asio::awaitable<void> {
        auto guard = co_await machine->fetch_lock.lock();
        machine->clear();
    };
    daemon.leave_executors = [leave = inputs.leave_host_access](
                                 std::shared_ptr<compute::InstanceExecutor> host,
                                 std::shared_ptr<compute::InstanceExecutor> composite) -> asio::awaitable<void> {
        std::optional<HostAccessPair> pair;
        if (auto* served = dynamic_cast<host_access::HostAccessExecutor*>(host.get()))
            pair = HostAccessPair{served->state(), std::move(composite)};
        co_await leave(std::move(pair));
    };
    daemon.build_host_access = [origin = inputs.state.api_public_origin, seed = inputs.state.nkey_seed,
                                consent = inputs.consent, sessions = inputs.sessions, policy = inputs.policy,
                                machine = inputs.machine, http = inputs.http, executor](
                                   const compute::HostAccessBuild&)
        -> Result<std::shared_ptr<compute::InstanceExecutor>, IdentityError> {
        host_access::HostAccessOptions options{origin, seed, consent, sessions, policy->watch, machine, http};
        auto state = host_access::HostAccessState::create(std::move(options), executor);
        if (!state)
            return unexpected(IdentityError(IdentityError::Identity{compute::protocol_error(state.error().to_string())}));
        return std::shared_ptr<compute::InstanceExecutor>(std::make_shared<host_access::HostAccessExecutor>(*state));
    };
    daemon.policy = inputs.policy->watch->subscribe();
    daemon.build_sync = [version = inputs.app_version, fallback = inputs.policy](const compute::EpochSyncContext& c) {
        auto policy = c.policy ? *c.policy : fallback->watch->subscribe();
        compute::EpochSyncInputs sync{c.client, c.executor, std::move(policy), version, nullptr};
        sync.access_token = c.access_token;
        return std::shared_ptr<compute::EpochSync>(compute::make_platform_epoch_sync(std::move(sync)));
    };
    daemon.http = inputs.http;
    if (inputs.timing) inputs.timing(daemon.timing);
    daemon.state = std::move(inputs.state);
    auto run = compute::run_compute_daemon(std::move(daemon), inputs.token);
    co_await std::move(run);
    if (*identity_failure) co_return unexpected(std::move(**identity_failure));
    co_return Result<void, IdentityError>();
}

}  // namespace torvex_desktop_core
