#include "torvex_desktop_core/supervisor.hpp"

#include "torvex_base/text.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/text.hpp"
#include "torvex_compute_core/daemon.hpp"

namespace torvex_desktop_core {

namespace tcc = torvex_client_core;
namespace compute = torvex_compute_core;
using torvex_base::unexpected;

namespace {

class StoreEnrollment final : public MachineEnrollment {
public:
    StoreEnrollment(std::shared_ptr<compute::ComputeStateStore> store, compute::IdentityClientSettings settings)
        : store_(std::move(store)), settings_(std::move(settings)) {}

    asio::awaitable<Result<void, ComputeStateError>> probe() override { return store_->probe(); }
    asio::awaitable<LoadedState> load_state() override { return store_->load(); }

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

DaemonRun ComputeSupervisor::start_daemon(const PersistedComputeState& state) {
    {
        std::lock_guard lock(owner_mutex_);
        consent_free_owner_ = state.owner_user_id;
    }
    rt::CancellationToken token;
    auto task = rt::spawn(options_.executor, compute::run_compute_daemon(state, token));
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
    compute::StateLoader load = [this] { return options_.enrollment->load_state(); };
    auto loaded = co_await compute::load_when_keyring_ready(std::move(load), options_.keyring_wait,
                                                            options_.keyring_observer);
    if (loaded && *loaded && !daemon_run_) daemon_run_ = start_daemon(**loaded);
    co_return loaded;
}

asio::awaitable<void> ComputeSupervisor::shutdown() {
    auto guard = co_await daemon_slot_.lock();
    std::optional<DaemonRun> run = std::move(daemon_run_);
    daemon_run_.reset();
    co_await stop_daemon(std::move(run));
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
        auto& slot = supervisor->daemon_run();
        // A daemon still in the slot is told to stop and let go.
        if (slot) slot->token.cancel();
        slot = supervisor->start_daemon(*state);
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
// The supervisor's sign-in operations

asio::awaitable<Result<SignInPrompt, SignInFlowError>> ComputeSupervisor::begin_sign_in(
    std::optional<std::string> api_origin) {
    std::optional<std::string_view> given;
    if (api_origin) given = *api_origin;
    // The one place the origin is trimmed and stripped; it travels checked from here.
    auto resolved = tcc::resolve_api_origin(given);
    auto trimmed = tcc::strip_trailing_slashes(torvex_base::trim_white_space(resolved));
    auto origin = tcc::ApiOrigin::check(std::string(trimmed));
    if (!origin) co_return unexpected(SignInFlowError(std::move(origin).error()));

    // The device authorization goes out before the lock is taken.
    auto pending = co_await start_sign_in(std::move(*origin), options_.executor, options_.sign_in);
    if (!pending) co_return unexpected(std::move(pending).error());

    auto slot = co_await sign_in_.lock();
    ++slot->generation;
    SignInPrompt prompt = pending->prompt;
    // Replacing an earlier sign-in aborts its task.
    slot->pending = std::move(*pending);
    co_return prompt;
}

asio::awaitable<std::optional<SignInPrompt>> ComputeSupervisor::sign_in_prompt() {
    auto slot = co_await sign_in_.lock();
    if (slot->pending && !slot->pending->access_token) co_return slot->pending->prompt;
    co_return std::nullopt;
}

asio::awaitable<void> ComputeSupervisor::cancel_sign_in() { co_await clear_pending_sign_in(sign_in_); }

asio::awaitable<Result<SignedInAccount, SignInFlowError>> ComputeSupervisor::complete_sign_in() {
    std::shared_ptr<SignInOutcome> outcome;
    std::uint64_t generation = 0;
    {
        auto slot = co_await sign_in_.lock();
        if (!slot->pending) co_return unexpected(SignInFlowError(SignInFlowError::NoSignIn{}));
        outcome = slot->pending->outcome;
        generation = slot->generation;
    }

    // As long as the person needs to approve, without the lock.
    auto result = co_await outcome->get();

    auto slot = co_await sign_in_.lock();
    if (!result) {
        if (slot->generation == generation) {
            ++slot->generation;
            slot->pending.reset();
        }
        co_return unexpected(std::move(result).error());
    }
    if (slot->generation != generation || !slot->pending)
        co_return unexpected(SignInFlowError(SignInFlowError::NoSignIn{}));
    slot->pending->access_token = result->access_token;
    SignedInAccount account = std::move(*result);
    account.access_token = Secret<std::string>();
    co_return account;
}

asio::awaitable<Result<void, OnboardingError>> ComputeSupervisor::enroll_in_workspace(std::string org_id,
                                                                                      std::string workspace_id,
                                                                                      std::string machine_name) {
    std::optional<CompletedSignIn> signed_in;
    {
        auto slot = co_await sign_in_.lock();
        signed_in = copy_completed_sign_in(*slot);
    }
    if (!signed_in) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::NoSignIn{})));

    auto name = torvex_base::trim_white_space(machine_name);
    if (name.empty()) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::EmptyName{})));

    auto grant = co_await issue_enrollment_grant(signed_in->client, signed_in->access_token, std::move(org_id),
                                                 std::move(workspace_id), std::string(name));
    if (!grant) co_return unexpected(OnboardingError(SignInFlowError(std::move(grant).error())));

    auto enrolled = co_await enroll_machine(signed_in->api_origin, shared_from_this(), std::move(grant->token),
                                            signed_in->access_token);
    if (!enrolled) co_return unexpected(OnboardingError(std::move(enrolled).error()));
    co_return Result<void, OnboardingError>();
}

asio::awaitable<Result<void, OnboardingError>> ComputeSupervisor::enroll_with_grant(Secret<std::string> grant) {
    std::optional<CompletedSignIn> signed_in;
    {
        auto slot = co_await sign_in_.lock();
        signed_in = copy_completed_sign_in(*slot);
    }
    if (!signed_in) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::NoSignIn{})));
    auto enrolled = co_await enroll_machine(signed_in->api_origin, shared_from_this(), std::move(grant),
                                            signed_in->access_token);
    if (!enrolled) co_return unexpected(OnboardingError(std::move(enrolled).error()));
    co_return Result<void, OnboardingError>();
}

asio::awaitable<Result<void, OnboardingError>> ComputeSupervisor::restore_with_grant(Secret<std::string> grant) {
    std::optional<CompletedSignIn> signed_in;
    {
        auto slot = co_await sign_in_.lock();
        signed_in = copy_completed_sign_in(*slot);
    }
    if (!signed_in) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::NoSignIn{})));

    // Only without a state file does the sign-in name the origin; the
    // recovery itself holds a stored one to the stored origin.
    std::optional<std::string> origin;
    auto loaded = co_await load_state();
    if (loaded && !*loaded) origin = signed_in->api_origin;

    auto recovered = co_await recover_machine(shared_from_this(), std::move(origin), std::move(grant),
                                              signed_in->access_token);
    if (!recovered) co_return unexpected(OnboardingError(std::move(recovered).error()));
    co_await clear_pending_sign_in(sign_in_);
    co_return Result<void, OnboardingError>();
}

asio::awaitable<Result<void, IdentityError>> ComputeSupervisor::recover(Secret<std::string> grant) {
    std::optional<std::string> origin;
    auto loaded = co_await load_state();
    if (loaded && !*loaded) origin = tcc::resolve_api_origin(std::nullopt);
    co_return co_await recover_machine(shared_from_this(), std::move(origin), std::move(grant), std::nullopt);
}

}  // namespace torvex_desktop_core
