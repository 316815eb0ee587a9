#pragma once
// ComputeSupervisor: the process-wide handle every front-end command reaches.
// As far as onboarding goes it holds the sign-in slot, the daemon slot (an
// asynchronous lock over the running compute daemon, which serialises
// enrollments and recoveries) and the machine's identity side.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_desktop_core/onboarding.hpp"

namespace torvex_desktop_core {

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

struct SupervisorOptions {
    // The runtime that sign-in and daemon tasks are spawned on.
    asio::any_io_executor executor;
    SignInSettings sign_in;
    std::shared_ptr<MachineEnrollment> enrollment;
    // How long the start waits for a keyring that is locked or not running
    // yet, and who is told while it waits.
    torvex_compute_core::KeyringWait keyring_wait;
    torvex_compute_core::KeyringWaitObserver keyring_observer;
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
    // Stops the daemon under the daemon slot's lock (after a running
    // enrollment or recovery).
    asio::awaitable<void> shutdown();
    // Whether a daemon task runs (takes the daemon slot's lock).
    asio::awaitable<bool> daemon_running();
    // The owner whom viewers need no consent for.
    std::optional<std::string> consent_free_owner() const;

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
    explicit ComputeSupervisor(SupervisorOptions options) : options_(std::move(options)) {}

    SupervisorOptions options_;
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
