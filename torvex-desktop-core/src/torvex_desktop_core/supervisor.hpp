#pragma once
// ComputeSupervisor: the process-wide handle every front-end command reaches.
// It holds the sign-in slot, the daemon slot (an asynchronous lock over the
// running compute daemon, which serialises start, enrollment, recovery,
// sign-out and shutdown), the machine's identity side, the status the front
// end shows, and the channels it shares with the daemon and host access.
//
// Lock order: the daemon slot is always the outer lock. Every other lock of
// the supervisor (the host-access link, the machine description's, a settings
// file's) is held only to copy or hand over a value.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_compute_core/reachability.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_desktop_core/status.hpp"

namespace torvex_compute_core {
class InstanceExecutor;
struct CapabilityEntry;
}  // namespace torvex_compute_core
namespace torvex_compute_core::daemon {
struct DaemonTiming;
}

namespace torvex_desktop_core::consent {
class ConsentBroker;
}
namespace torvex_desktop_core::host_access {
class HostAccessState;
class LiveSessionBroker;
}  // namespace torvex_desktop_core::host_access
namespace torvex_desktop_core::description {
class MachineDescriptionBroker;
}

namespace torvex_desktop_core {

inline constexpr std::string_view kSupervisorLogTarget = "torvex_desktop_core::supervisor";
inline constexpr std::string_view kAppVersion = "1.1.0";
inline constexpr std::string_view kProvenanceKeyFileName = "compute-state.provenance.key";
// How long one session controller has to answer a request to end a session.
inline constexpr std::chrono::seconds kEndSessionWait{15};
inline constexpr std::string_view kEndedByHost = "ended by the person at the host";
inline constexpr std::chrono::seconds kDaemonStopGrace{20};

using torvex_compute_core::ComputeStateError;
using torvex_compute_core::LoadedState;
using torvex_compute_core::PersistedComputeState;

// The identity side of enrollment and recovery: the keyring probe, the
// persisted state, and the exchanges with the platform that end in a saved
// identity. The supervisor calls enroll and recover under the daemon slot's
// lock, after the probe.
class MachineEnrollment {
public:
    virtual ~MachineEnrollment() = default;
    virtual asio::awaitable<Result<void, ComputeStateError>> probe() = 0;
    virtual asio::awaitable<LoadedState> load_state() = 0;
    virtual asio::awaitable<Result<PersistedComputeState, IdentityError>> enroll(
        std::string api_origin, Secret<std::string> grant, std::optional<Secret<std::string>> owner_token) = 0;
    virtual asio::awaitable<Result<PersistedComputeState, IdentityError>> recover(
        std::optional<std::string> api_origin, Secret<std::string> grant,
        std::optional<Secret<std::string>> owner_token) = 0;
    // Removes the persisted state and the machine's seed (sign-out). An
    // identity side that keeps no store has nothing to remove.
    virtual asio::awaitable<Result<void, ComputeStateError>> clear() { co_return Result<void, ComputeStateError>(); }
    // The file-backed store, through which the daemon finds the state file
    // (and its instance lock beside it); none when no file is kept.
    virtual std::shared_ptr<torvex_compute_core::ComputeStateStore> store() const { return nullptr; }
};

// The real one: the state store (seed in the OS keyring) and the platform.
std::shared_ptr<MachineEnrollment> make_machine_enrollment(
    std::shared_ptr<torvex_compute_core::ComputeStateStore> store,
    torvex_compute_core::IdentityClientSettings settings);

// The set-up's part of the identity: the one keyring seed store, handed to
// the state store of "compute-state.json" in the application data directory.
std::shared_ptr<MachineEnrollment> make_app_enrollment(const std::filesystem::path& app_data_dir,
                                                       asio::any_io_executor executor,
                                                       torvex_client_core::HttpClientSettings http = {});

// The running daemon's host access service and its composite executor, as
// the daemon leaves them in the supervisor's host-access link.
struct HostAccessPair {
    std::shared_ptr<host_access::HostAccessState> state;
    std::shared_ptr<torvex_compute_core::InstanceExecutor> executor;
};

struct HostAccessLink {
    rt::AsyncMutex mutex;
    std::optional<HostAccessPair> pair;  // only with `mutex` held
};

// Adjusts the daemon's beat (presence, health, synchronisation, credential
// renewals) before a run starts; tests scale the intervals down with it.
using DaemonTimingAdjust = std::function<void(torvex_compute_core::daemon::DaemonTiming&)>;

// The session refresh's report to the status (a refusal, or none after a
// success); the daemon's refresh calls it.
using DaemonStatusHook = std::function<void(const std::optional<torvex_compute_core::MachineIdentityError>&)>;

// What the supervisor hands one daemon run: the state and the supervisor's
// shared channels and slots (never the preferences or the sign-in).
struct DaemonInputs {
    PersistedComputeState state;
    std::filesystem::path provenance_key_path;
    std::string app_version;
    std::shared_ptr<torvex_compute_core::ComputeStateStore> store;  // none: no file, no instance lock
    std::shared_ptr<StatusWatch> status;
    DaemonStatusHook status_hook;
    // Publishes Running with the state's identity, once the executors are
    // built and the host-access link filled.
    std::function<void()> publish_running;
    std::shared_ptr<consent::ConsentBroker> consent;
    std::shared_ptr<host_access::LiveSessionBroker> sessions;
    std::shared_ptr<LocalPolicyHandle> policy;
    std::shared_ptr<description::MachineDescriptionBroker> machine;
    torvex_compute_core::ReachabilityHandles reachability;
    // Fills (a pair) or empties (none) the host-access link under its lock.
    std::function<asio::awaitable<void>(std::optional<HostAccessPair>)> leave_host_access;
    // How the daemon and host access reach the platform.
    torvex_client_core::HttpClientSettings http;
    DaemonTimingAdjust timing;
    rt::CancellationToken token;
};

// The daemon itself; ends when its token is cancelled (success), with an
// IdentityError, or by throwing.
using DaemonRunner = std::function<asio::awaitable<Result<void, IdentityError>>(DaemonInputs)>;
// The daemon of this build: the compute daemon over the supervisor's brokers,
// policy and status, with host access and the platform synchronisation. A
// daemon failure with an identity error is given back for the daemon task to
// map; any other is published as it happens.
asio::awaitable<Result<void, IdentityError>> run_current_daemon(DaemonInputs inputs);

struct SupervisorOptions {
    // The runtime that sign-in and daemon tasks are spawned on.
    asio::any_io_executor executor;
    SignInSettings sign_in;
    std::shared_ptr<MachineEnrollment> enrollment;
    // How long the start waits for a keyring that is locked or not running
    // yet, and who is told while it waits.
    torvex_compute_core::KeyringWait keyring_wait;
    torvex_compute_core::KeyringWaitObserver keyring_observer;
    // "compute-state.provenance.key" in the application data directory; the
    // runtime pins and the key's marker are found beside it.
    std::filesystem::path provenance_key_path;
    // The settings files as the set-up step read them; unset: the defaults
    // (host access blocked, containers allowed; launch at login) with no file.
    std::shared_ptr<LocalPolicyHandle> policy;
    std::shared_ptr<AppPreferencesHandle> preferences;
    // Unset: run_current_daemon.
    DaemonRunner daemon_runner;
    // Unset: a new, empty broker.
    std::shared_ptr<consent::ConsentBroker> consent;
    std::chrono::milliseconds end_session_wait = kEndSessionWait;
    // How long shutdown and sign-out wait for a cancelled daemon before they
    // abort what it still waits for (a synchronisation, an HTTP call).
    std::chrono::milliseconds daemon_stop_grace = kDaemonStopGrace;
    // How the daemon and host access reach the platform (the system's trust
    // store unless a test says otherwise).
    torvex_client_core::HttpClientSettings http;
    // Unset: the daemon's own intervals.
    DaemonTimingAdjust daemon_timing;
};

// The running compute daemon.
struct DaemonRun {
    rt::CancellationToken token;
    rt::JoinHandle<Result<void, IdentityError>> task;
};

class ComputeSupervisor : public std::enable_shared_from_this<ComputeSupervisor> {
public:
    static std::shared_ptr<ComputeSupervisor> create(SupervisorOptions options);

    SignInSlot& sign_in_slot() { return sign_in_; }
    rt::AsyncMutex& daemon_slot() { return daemon_slot_; }
    // The slot's daemon; touch it only while holding daemon_slot().
    std::optional<DaemonRun>& daemon_run() { return daemon_run_; }
    MachineEnrollment& enrollment() { return *options_.enrollment; }
    const SupervisorOptions& options() const { return options_; }

    asio::awaitable<LoadedState> load_state() { return options_.enrollment->load_state(); }
    // The start of the process: under the daemon slot's lock, loads the
    // state (waiting, with a bounded back-off, while the keyring is locked or
    // not running yet) and starts the daemon when the machine is enrolled.
    // Gives the load's outcome.
    asio::awaitable<LoadedState> start();
    // Records the state's owner as the one viewers need no consent for and
    // starts the daemon task for the state. Never fails.
    DaemonRun start_daemon(const PersistedComputeState& state);
    // Cancels the daemon and waits until its task has ended.
    static asio::awaitable<void> stop_daemon(std::optional<DaemonRun> run);
    // stop_daemon, bounded by the stop grace: a daemon still running then is
    // aborted where it waits, and what its end would have released is released.
    asio::awaitable<void> stop_daemon_bounded(std::optional<DaemonRun> run);
    // Stops the daemon under the daemon slot's lock (after a running
    // enrollment or recovery).
    asio::awaitable<void> shutdown();
    // Whether a daemon task runs (takes the daemon slot's lock).
    asio::awaitable<bool> daemon_running();
    // The owner whom viewers need no consent for.
    std::optional<std::string> consent_free_owner() const;

    // The shared channels and handles.
    const std::shared_ptr<StatusWatch>& status() const { return status_; }
    ComputeStatus current_status() const { return *status_->borrow(); }
    const std::shared_ptr<consent::ConsentBroker>& consent() const { return consent_; }
    const std::shared_ptr<host_access::LiveSessionBroker>& sessions() const { return sessions_; }
    const std::shared_ptr<LocalPolicyHandle>& policy() const { return policy_; }
    const std::shared_ptr<AppPreferencesHandle>& preferences() const { return preferences_; }
    const std::shared_ptr<description::MachineDescriptionBroker>& machine() const { return machine_; }
    const torvex_compute_core::ReachabilityHandles& reachability() const { return reachability_.handles; }
    const std::shared_ptr<HostAccessLink>& host_access() const { return host_access_; }
    const std::filesystem::path& provenance_key_path() const { return options_.provenance_key_path; }

    // The pieces a daemon run is given for `state` (its token left fresh).
    DaemonInputs daemon_inputs(PersistedComputeState state);
    // The refresh hook and the Running publication for `identity`.
    DaemonStatusHook status_hook(ComputeIdentity identity) const;

    // Copies of the host-access pair, or none while no daemon serves.
    asio::awaitable<std::optional<HostAccessPair>> host_access_link();
    // What the daemon's executors offer: every member's, or only those that
    // run workload containers; none while no daemon's executors are known.
    asio::awaitable<std::optional<std::vector<torvex_compute_core::CapabilityEntry>>> host_capabilities();
    asio::awaitable<std::optional<std::vector<torvex_compute_core::CapabilityEntry>>> host_container_capabilities();
    // Asks each serving host's controller in turn to end the session; true
    // when one did.
    asio::awaitable<bool> end_session(std::string session_id);

    // Publish, then save on the blocking pool; the writer's failure is
    // notSaved and the published value stays in force.
    asio::awaitable<Result<void, UiError>> set_host_access(bool allowed);
    asio::awaitable<Result<void, UiError>> set_container_execution(bool allowed);
    asio::awaitable<Result<void, UiError>> set_launch_at_login(bool enabled);

    // Forgets the machine: stops the daemon, clears the description, the
    // state and its seed, then the runtime pins and the provenance key, and
    // publishes NotEnrolled. A failed clear publishes Failed and fails.
    asio::awaitable<Result<void, UiError>> sign_out();

    // Starts a device sign-in against the resolved origin and makes it the
    // pending one (aborting an earlier one); a failure leaves the slot as it was.
    asio::awaitable<Result<SignInPrompt, SignInFlowError>> begin_sign_in(std::optional<std::string> api_origin);
    // The prompt of a pending sign-in that has not completed.
    asio::awaitable<std::optional<SignInPrompt>> sign_in_prompt();
    asio::awaitable<void> cancel_sign_in();
    // Waits for the sign-in task's outcome and keeps its token in the slot;
    // the answer carries no token.
    asio::awaitable<Result<SignedInAccount, SignInFlowError>> complete_sign_in();
    // Has the platform issue a grant for the workspace and enrolls with it.
    asio::awaitable<Result<void, OnboardingError>> enroll_in_workspace(std::string org_id, std::string workspace_id,
                                                                       std::string machine_name);
    // Enrolls with a grant the person brought, as the signed-in person.
    asio::awaitable<Result<void, OnboardingError>> enroll_with_grant(Secret<std::string> grant);
    // Recovers with a recovery grant, as the signed-in person.
    asio::awaitable<Result<void, OnboardingError>> restore_with_grant(Secret<std::string> grant);
    // Recovers with a recovery grant, without a sign-in.
    asio::awaitable<Result<void, IdentityError>> recover(Secret<std::string> grant);

private:
    explicit ComputeSupervisor(SupervisorOptions options);
    asio::awaitable<std::optional<std::vector<torvex_compute_core::CapabilityEntry>>> capabilities(bool containers_only);

    SupervisorOptions options_;
    std::shared_ptr<StatusWatch> status_;
    std::shared_ptr<consent::ConsentBroker> consent_;
    std::shared_ptr<host_access::LiveSessionBroker> sessions_;
    std::shared_ptr<LocalPolicyHandle> policy_;
    std::shared_ptr<AppPreferencesHandle> preferences_;
    std::shared_ptr<description::MachineDescriptionBroker> machine_;
    torvex_compute_core::ReachabilityChannels reachability_;
    std::shared_ptr<HostAccessLink> host_access_;
    SignInSlot sign_in_;
    rt::AsyncMutex daemon_slot_;
    std::optional<DaemonRun> daemon_run_;
    mutable std::mutex owner_mutex_;
    std::optional<std::string> consent_free_owner_;
};

// Enrollment: the keyring probe, then under the daemon slot's lock the
// identity's enrollment and the daemon's start; after a success the pending
// sign-in is cleared, so that the token serves one enrollment only. A
// failure leaves the sign-in slot alone.
asio::awaitable<Result<void, IdentityError>> enroll_machine(std::string api_origin,
                                                           std::shared_ptr<ComputeSupervisor> supervisor,
                                                           Secret<std::string> grant,
                                                           std::optional<Secret<std::string>> owner_token);

// Recovery: the keyring probe, then under the daemon slot's lock the running
// daemon is stopped, the identity recovered and a new daemon started. After
// a failure no daemon runs.
asio::awaitable<Result<void, IdentityError>> recover_machine(std::shared_ptr<ComputeSupervisor> supervisor,
                                                            std::optional<std::string> api_origin,
                                                            Secret<std::string> grant,
                                                            std::optional<Secret<std::string>> owner_token);

}  // namespace torvex_desktop_core
