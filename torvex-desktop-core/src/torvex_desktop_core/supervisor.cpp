// The supervisor: its identity side, the daemon slot and the daemon task,
// enrollment and recovery, the host-access link, the settings and the
// sign-out. Its sign-in operations are in supervisor_sign_in.cpp, the daemon
// it runs in current_daemon.cpp.
#include "torvex_desktop_core/supervisor.hpp"

#include <exception>
#include <system_error>

#include "torvex_base/log.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_desktop_core/session_end.hpp"

namespace torvex_desktop_core {

namespace compute = torvex_compute_core;
using torvex_base::unexpected;

namespace {

class StoreEnrollment final : public MachineEnrollment {
public:
    StoreEnrollment(std::shared_ptr<compute::ComputeStateStore> store, compute::IdentityClientSettings settings)
        : store_(std::move(store)), settings_(std::move(settings)) {}

    asio::awaitable<Result<void, ComputeStateError>> probe() override { return store_->probe(); }
    asio::awaitable<LoadedState> load_state() override { return store_->load(); }
    asio::awaitable<Result<void, ComputeStateError>> clear() override { return store_->clear(); }
    std::shared_ptr<compute::ComputeStateStore> store() const override { return store_; }

    asio::awaitable<Result<PersistedComputeState, IdentityError>> enroll(
        std::string api_origin, Secret<std::string> grant, std::optional<Secret<std::string>> owner_token) override {
        return compute::enroll_identity(*store_, settings_, std::move(api_origin), std::move(grant), std::move(owner_token));
    }

    asio::awaitable<Result<PersistedComputeState, IdentityError>> recover(
        std::optional<std::string> api_origin, Secret<std::string> grant,
        std::optional<Secret<std::string>> owner_token) override {
        return compute::recover_identity(*store_, settings_, std::move(api_origin), std::move(grant),
                                     std::move(owner_token));
    }

private:
    std::shared_ptr<compute::ComputeStateStore> store_;
    compute::IdentityClientSettings settings_;
};

IdentityError state_error(ComputeStateError e) { return IdentityError::State{std::move(e)}; }

// The daemon task: runs the daemon and turns its end into a status. A run
// ended by its token publishes nothing: the operation that cancelled it
// (sign-out, recovery, quit) owns the status.
asio::awaitable<Result<void, IdentityError>> daemon_task(DaemonRunner runner, DaemonInputs inputs) {
    auto status = inputs.status;
    auto token = inputs.token;
    auto reachability = inputs.reachability;
    auto leave_host_access = inputs.leave_host_access;
    Result<void, IdentityError> result;
    std::optional<std::string> panic;
    try {
        auto running = runner(std::move(inputs));
        result = co_await std::move(running);
    } catch (const std::exception& e) {
        panic = e.what();
    } catch (...) {
        panic = "non-string panic payload";
    }
    if (token.is_cancelled()) {
        // Stopped on purpose (also when aborted after the stop grace): the
        // operation that stopped it owns the status.
        std::optional<HostAccessPair> none;
        co_await leave_host_access(std::move(none));
        compute::reset_reachability(reachability);
        co_return result;
    }
    compute::reset_reachability(reachability);
    if (panic) {
        torvex_base::log::error(kSupervisorLogTarget, "compute daemon panicked", {{"message", *panic}});
        status->send(ComputeStatus::failed(
            UiError{UiErrorCode::unexpected, fmt::format("the compute daemon panicked: {}", *panic)}, false));
    } else if (!result) {
        // Logged by the daemon itself, which alone knows whether it ran: a
        // start that failed before its epochs logs nothing.
        status->send(
            ComputeStatus::failed(daemon_error_to_ui_error(result.error()), daemon_error_needs_recovery(result.error())));
    }
    std::optional<HostAccessPair> none;
    co_await leave_host_access(std::move(none));
    co_return result;
}

// Removes one file or tree the sign-out owns; absence is no error.
void remove_owned(const std::filesystem::path& path, bool tree, std::string_view warning) {
    std::error_code ec;
    if (tree)
        std::filesystem::remove_all(path, ec);
    else
        std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        torvex_base::log::warn(kSupervisorLogTarget, warning, {{"error", ec.message()}, {"path", path.string()}});
}

}  // namespace

std::shared_ptr<MachineEnrollment> make_machine_enrollment(std::shared_ptr<compute::ComputeStateStore> store,
                                                           compute::IdentityClientSettings settings) {
    return std::make_shared<StoreEnrollment>(std::move(store), std::move(settings));
}

std::shared_ptr<MachineEnrollment> make_app_enrollment(const std::filesystem::path& app_data_dir,
                                                       asio::any_io_executor executor,
                                                       torvex_client_core::HttpClientSettings http) {
    auto store = std::make_shared<compute::ComputeStateStore>(app_data_dir / std::string(compute::kStateFileName),
                                                              compute::make_keyring_seed_store());
    compute::IdentityClientSettings settings{std::move(executor), std::move(http)};
    return make_machine_enrollment(std::move(store), std::move(settings));
}

std::shared_ptr<ComputeSupervisor> ComputeSupervisor::create(SupervisorOptions options) {
    return std::shared_ptr<ComputeSupervisor>(new ComputeSupervisor(std::move(options)));
}

ComputeSupervisor::ComputeSupervisor(SupervisorOptions options)
    : options_(std::move(options)),
      status_(std::make_shared<StatusWatch>(rt::watch(ComputeStatus::not_enrolled()).first)),
      consent_(options_.consent ? options_.consent : std::make_shared<consent::ConsentBroker>()),
      sessions_(std::make_shared<host_access::LiveSessionBroker>()),
      policy_(options_.policy ? options_.policy
                              : std::make_shared<LocalPolicyHandle>(std::filesystem::path(),
                                                                    compute::local_policy::kFallbackPolicy)),
      preferences_(options_.preferences ? options_.preferences
                                        : std::make_shared<AppPreferencesHandle>(std::filesystem::path(),
                                                                                 AppPreferences{})),
      machine_(std::make_shared<description::MachineDescriptionBroker>()),
      reachability_(compute::make_reachability_channels()),
      host_access_(std::make_shared<HostAccessLink>()) {
    if (!options_.daemon_runner) options_.daemon_runner = run_current_daemon;
}

DaemonStatusHook ComputeSupervisor::status_hook(ComputeIdentity identity) const {
    return [status = status_, identity = std::move(identity)](
               const std::optional<compute::MachineIdentityError>& refusal) {
        apply_refresh_outcome(*status, identity, refusal);
    };
}

DaemonInputs ComputeSupervisor::daemon_inputs(PersistedComputeState state) {
    DaemonInputs in;
    auto identity = identity_of(state);
    in.state = std::move(state);
    in.provenance_key_path = options_.provenance_key_path;
    in.app_version = std::string(kAppVersion);
    in.store = options_.enrollment ? options_.enrollment->store() : nullptr;
    in.status = status_;
    in.status_hook = status_hook(identity);
    in.publish_running = [status = status_, identity] { status->send(ComputeStatus::running(identity)); };
    in.consent = consent_;
    in.sessions = sessions_;
    in.policy = policy_;
    in.http = options_.http;
    in.timing = options_.daemon_timing;
    in.machine = machine_;
    in.reachability = reachability_.handles;
    in.leave_host_access = [link = host_access_](std::optional<HostAccessPair> pair) -> asio::awaitable<void> {
        std::optional<HostAccessPair> released;
        {
            auto guard = co_await link->mutex.lock();
            released = std::exchange(link->pair, std::move(pair));
        }
        // The earlier pair goes outside the lock.
        released.reset();
    };
    return in;
}

DaemonRun ComputeSupervisor::start_daemon(const PersistedComputeState& state) {
    {
        std::lock_guard lock(owner_mutex_);
        consent_free_owner_ = state.owner_user_id;
    }
    consent_->set_owner(state.owner_user_id);
    auto inputs = daemon_inputs(state);
    rt::CancellationToken token = inputs.token;
    auto task = rt::spawn(options_.executor, daemon_task(options_.daemon_runner, std::move(inputs)));
    return DaemonRun{std::move(token), std::move(task)};
}

asio::awaitable<void> ComputeSupervisor::stop_daemon(std::optional<DaemonRun> run) {
    if (!run) co_return;
    run->token.cancel();
    // Whatever its outcome: the daemon reports its own failures.
    (void)co_await run->task.join();
}

asio::awaitable<LoadedState> ComputeSupervisor::start() {
    auto guard = co_await daemon_slot_.lock();
    // A daemon already in the slot (also one that has ended): nothing to do.
    if (daemon_run_) co_return std::optional<PersistedComputeState>();
    compute::StateLoader load = [this] { return options_.enrollment->load_state(); };
    auto loaded = co_await compute::load_when_keyring_ready(std::move(load), options_.keyring_wait,
                                                            options_.keyring_observer);
    if (!loaded) {
        auto failed = status_after_failed_load(loaded.error());
        torvex_base::log::error(kSupervisorLogTarget,
                                "the saved compute state cannot be loaded; this machine serves nothing until it is "
                                "repaired or set up again",
                                {{"code", std::string(ui_error_code_name(state_error_code(loaded.error())))},
                                 {"error", compute::compute_state_error_text(loaded.error())}});
        status_->send(std::move(failed));
    } else if (!*loaded) {
        status_->send(ComputeStatus::not_enrolled());
    } else {
        // The daemon task publishes Running itself.
        daemon_run_ = start_daemon(**loaded);
    }
    co_return loaded;
}

asio::awaitable<void> ComputeSupervisor::shutdown() {
    auto guard = co_await daemon_slot_.lock();
    std::optional<DaemonRun> run = std::move(daemon_run_);
    daemon_run_.reset();
    auto stopping = stop_daemon_bounded(std::move(run));
    co_await std::move(stopping);
}

asio::awaitable<void> ComputeSupervisor::stop_daemon_bounded(std::optional<DaemonRun> run) {
    if (!run) co_return;
    run->token.cancel();
    auto ended = co_await rt::select(run->task.join(), rt::sleep(options_.daemon_stop_grace));
    if (ended.index() == 0) co_return;
    torvex_base::log::warn(kSupervisorLogTarget, "the compute daemon did not stop in time; aborting what it waits for",
                           {{"grace_ms", options_.daemon_stop_grace.count()}});
    run->task.abort();
    (void)co_await run->task.join();
    // An aborted task never reached its own clean-up.
    compute::reset_reachability(reachability_.handles);
    std::optional<HostAccessPair> released;
    {
        auto link_guard = co_await host_access_->mutex.lock();
        released = std::exchange(host_access_->pair, std::nullopt);
    }
}

asio::awaitable<bool> ComputeSupervisor::daemon_running() {
    auto guard = co_await daemon_slot_.lock();
    co_return daemon_run_ && !daemon_run_->task.is_finished();
}

std::optional<std::string> ComputeSupervisor::consent_free_owner() const {
    std::lock_guard lock(owner_mutex_);
    return consent_free_owner_;
}

asio::awaitable<Result<void, IdentityError>> enroll_machine(std::string api_origin,
                                                           std::shared_ptr<ComputeSupervisor> supervisor,
                                                           Secret<std::string> grant,
                                                           std::optional<Secret<std::string>> owner_token) {
    // Before the lock: a keyring that takes no write fails at once.
    auto probed = co_await supervisor->enrollment().probe();
    if (!probed) co_return unexpected(state_error(std::move(probed).error()));
    {
        auto guard = co_await supervisor->daemon_slot().lock();
        auto state = co_await supervisor->enrollment().enroll(std::move(api_origin), std::move(grant),
                                                              std::move(owner_token));
        if (!state) co_return unexpected(std::move(state).error());
        // A daemon still in the slot may hold the instance lock: it has
        // ended before the new one starts.
        std::optional<DaemonRun> previous = std::move(supervisor->daemon_run());
        supervisor->daemon_run().reset();
        co_await supervisor->stop_daemon_bounded(std::move(previous));
        supervisor->daemon_run() = supervisor->start_daemon(*state);
    }
    co_await clear_pending_sign_in(supervisor->sign_in_slot());
    co_return Result<void, IdentityError>();
}

asio::awaitable<Result<void, IdentityError>> recover_machine(std::shared_ptr<ComputeSupervisor> supervisor,
                                                            std::optional<std::string> api_origin,
                                                            Secret<std::string> grant,
                                                            std::optional<Secret<std::string>> owner_token) {
    auto probed = co_await supervisor->enrollment().probe();
    if (!probed) co_return unexpected(state_error(std::move(probed).error()));
    auto guard = co_await supervisor->daemon_slot().lock();
    std::optional<DaemonRun> previous = std::move(supervisor->daemon_run());
    supervisor->daemon_run().reset();
    co_await ComputeSupervisor::stop_daemon(std::move(previous));

    auto state = co_await supervisor->enrollment().recover(std::move(api_origin), std::move(grant),
                                                           std::move(owner_token));
    if (!state) co_return unexpected(std::move(state).error());
    supervisor->daemon_run() = supervisor->start_daemon(*state);
    co_return Result<void, IdentityError>();
}

// ---------------------------------------------------------------------------
// Host access: capabilities and ending a session

asio::awaitable<std::optional<HostAccessPair>> ComputeSupervisor::host_access_link() {
    auto guard = co_await host_access_->mutex.lock();
    co_return host_access_->pair;
}

asio::awaitable<std::optional<std::vector<compute::CapabilityEntry>>> ComputeSupervisor::capabilities(
    bool containers_only) {
    auto link = co_await host_access_link();
    if (!link || !link->executor) co_return std::nullopt;
    // Asked with the link's lock released; the copies keep the executors alive.
    if (containers_only) co_return co_await link->executor->refresh_capabilities();
    co_return co_await link->executor->report_capabilities();
}

asio::awaitable<std::optional<std::vector<compute::CapabilityEntry>>> ComputeSupervisor::host_capabilities() {
    return capabilities(false);
}

asio::awaitable<std::optional<std::vector<compute::CapabilityEntry>>>
ComputeSupervisor::host_container_capabilities() {
    return capabilities(true);
}

asio::awaitable<bool> ComputeSupervisor::end_session(std::string session_id) {
    auto link = co_await host_access_link();
    if (!link || !link->state) co_return false;
    // Every awaited call is made first: its arguments never live inside a
    // co_await operand (GCC 12 may destroy those twice).
    auto ending = host_access::end_hosted_session(link->state, std::move(session_id), std::string(kEndedByHost),
                                                  options_.end_session_wait);
    co_return co_await std::move(ending);
}

// ---------------------------------------------------------------------------
// Policy and preferences

namespace {

enum class SettingChange { host_access, container_execution, launch_at_login };

// The blocking job of one change; the handle is held for its run.
Result<void, std::string> apply_setting(std::shared_ptr<LocalPolicyHandle> policy,
                                        std::shared_ptr<AppPreferencesHandle> preferences, SettingChange which,
                                        bool value) {
    switch (which) {
        case SettingChange::host_access: return persist_host_access(*policy, value);
        case SettingChange::container_execution: return persist_container_execution(*policy, value);
        case SettingChange::launch_at_login: return save_app_preferences(*preferences, value);
    }
    return Result<void, std::string>();
}

asio::awaitable<Result<void, UiError>> change_setting(std::shared_ptr<LocalPolicyHandle> policy,
                                                      std::shared_ptr<AppPreferencesHandle> preferences,
                                                      SettingChange which, bool value) {
    const bool is_policy = which != SettingChange::launch_at_login;
    auto job = rt::spawn_blocking(&apply_setting, std::move(policy), std::move(preferences), which, value);
    auto done = co_await std::move(job);
    // The job ended abnormally: an internal fault, no answer for the call.
    if (!done) throw std::runtime_error(is_policy ? "policy persist panicked" : "preferences persist panicked");
    if (!*done)
        co_return unexpected(UiError{UiErrorCode::notSaved,
                                     fmt::format("{}{}", is_policy ? "cannot persist local policy: " : "cannot persist app preferences: ",
                                                 done->error())});
    co_return Result<void, UiError>();
}

}  // namespace

asio::awaitable<Result<void, UiError>> ComputeSupervisor::set_host_access(bool allowed) {
    auto change = change_setting(policy_, preferences_, SettingChange::host_access, allowed);
    co_return co_await std::move(change);
}

asio::awaitable<Result<void, UiError>> ComputeSupervisor::set_container_execution(bool allowed) {
    auto change = change_setting(policy_, preferences_, SettingChange::container_execution, allowed);
    co_return co_await std::move(change);
}

asio::awaitable<Result<void, UiError>> ComputeSupervisor::set_launch_at_login(bool enabled) {
    auto change = change_setting(policy_, preferences_, SettingChange::launch_at_login, enabled);
    co_return co_await std::move(change);
}

// ---------------------------------------------------------------------------
// Sign-out

namespace {

// The enrolled identity a sign-out is about to erase, also when the keyring
// lost its seed; none when the machine is not enrolled or the file is unreadable.
std::optional<PersistedComputeState> state_signing_out(LoadedState loaded) {
    if (loaded) return std::move(*loaded);
    if (const auto* missing = loaded.error().get<ComputeStateError::MachineKeyMissing>()) return missing->state;
    return std::nullopt;
}

// Stops this Compute's running workloads as turning container execution off
// does (the same judgement of what is provably this Compute's own, the same
// stop and log line), and leaves their containers, volumes and records where
// they are. Once the provenance key is erased nothing on this machine can
// prove them its own: no later enrollment would manage them, and they would
// run on for ever. Without a key nothing is provably its own; without an
// engine nothing runs.
asio::awaitable<void> stop_own_workloads(std::optional<PersistedComputeState> state, std::filesystem::path key) {
    if (!state || state->compute_id.empty() || key.empty()) co_return;
    auto read = co_await rt::spawn_blocking(&compute::docker::provenance::read_provenance_key, key);
    if (!read || !*read || !**read) co_return;
    compute::docker::DockerBuilderInputs inputs;
    inputs.compute_id = state->compute_id;
    inputs.workspace_id = state->workspace_id;
    inputs.api_origin = state->api_public_origin;
    inputs.provenance_key_file = key;
    compute::local_policy::LocalPolicy off;
    off.container_execution = compute::local_policy::PolicyValue::blocked;
    auto [policy_sender, policy] = rt::watch(off);
    inputs.policy = policy;
    auto executor = co_await compute::docker::build_docker_executor(std::move(inputs));
    if (!executor) co_return;
    auto instances = co_await executor->list_managed_instances();
    if (!instances) {
        torvex_base::log::warn(kSupervisorLogTarget,
                               "signing out without stopping this compute's workloads; stop them by hand",
                               {{"error", instances.error().to_string()}});
    } else {
        for (auto& id : *instances) {
            compute::RuntimeContractEntry entry;
            entry.instance_id = id;
            auto stopped = co_await executor->reconcile_containers(std::move(entry));
            if (!stopped)
                torvex_base::log::warn(kSupervisorLogTarget, "cannot stop this workload; stop it by hand",
                                       {{"instance", id}, {"error", stopped.error().to_string()}});
        }
    }
    co_await executor->shutdown();
}

}  // namespace

asio::awaitable<Result<void, UiError>> ComputeSupervisor::sign_out() {
    auto guard = co_await daemon_slot_.lock();
    // The daemon goes first, so that nothing saves a state while it is removed.
    std::optional<DaemonRun> run = std::move(daemon_run_);
    daemon_run_.reset();
    auto stopping = stop_daemon_bounded(std::move(run));
    co_await std::move(stopping);
    // Then its workloads, while the key that proves them its own is still there.
    auto signing_out = co_await options_.enrollment->load_state();
    co_await stop_own_workloads(state_signing_out(std::move(signing_out)), options_.provenance_key_path);
    {
        auto machine_guard = co_await machine_->fetch_lock.lock();
        machine_->clear();
    }
    auto cleared = co_await options_.enrollment->clear();
    if (!cleared) {
        // Never "signed out" while anything of the identity may be left.
        UiError failure{state_error_code(cleared.error()), compute::compute_state_error_text(cleared.error())};
        torvex_base::log::error(kSupervisorLogTarget,
                                "sign-out could not erase the compute state; this machine keeps part of its identity",
                                {{"code", std::string(ui_error_code_name(failure.code))}, {"error", failure.detail}});
        status_->send(ComputeStatus::failed(failure, false));
        co_return unexpected(std::move(failure));
    }
    const auto& key = options_.provenance_key_path;
    if (!key.empty()) {
        remove_owned(compute::docker::runtime_pins::runtime_pins_path(key), true, "cannot remove the runtime pins; delete them by hand");
        remove_owned(compute::docker::provenance::made_marker_path(key), false, "cannot remove the provenance key; delete it by hand");
        remove_owned(key, false, "cannot remove the provenance key; delete it by hand");
    }
    torvex_base::log::info(kSupervisorLogTarget, "signed out: this machine forgot its identity and returns to setup");
    status_->send(ComputeStatus::not_enrolled());
    co_return Result<void, UiError>();
}

}  // namespace torvex_desktop_core
