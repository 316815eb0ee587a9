#include "torvex_desktop_core/supervisor.hpp"

#include "torvex_client_core/origin.hpp"
#include "torvex_compute_core/daemon.hpp"

namespace torvex_desktop_core {

namespace tcc = torvex_compute_core;
using torvex_base::unexpected;

namespace {

class StoreEnrollment final : public MachineEnrollment {
public:
    StoreEnrollment(std::shared_ptr<tcc::ComputeStateStore> store, tcc::IdentityClientSettings settings)
        : store_(std::move(store)), settings_(std::move(settings)) {}

    asio::awaitable<Result<void, ComputeStateError>> probe() override { return store_->probe(); }
    asio::awaitable<LoadedState> load_state() override { return store_->load(); }

    asio::awaitable<Result<PersistedComputeState, IdentityError>> enroll(
        std::string api_origin, Secret<std::string> grant, std::optional<Secret<std::string>> owner_token) override {
        return tcc::enroll_identity(*store_, settings_, std::move(api_origin), std::move(grant), std::move(owner_token));
    }

    asio::awaitable<Result<PersistedComputeState, IdentityError>> recover(
        std::optional<std::string> api_origin, Secret<std::string> grant,
        std::optional<Secret<std::string>> owner_token) override {
        return tcc::recover_identity(*store_, settings_, std::move(api_origin), std::move(grant),
                                     std::move(owner_token));
    }

private:
    std::shared_ptr<tcc::ComputeStateStore> store_;
    tcc::IdentityClientSettings settings_;
};

IdentityError state_error(ComputeStateError e) { return IdentityError::State{std::move(e)}; }

}  // namespace

std::shared_ptr<MachineEnrollment> make_machine_enrollment(std::shared_ptr<tcc::ComputeStateStore> store,
                                                           tcc::IdentityClientSettings settings) {
    return std::make_shared<StoreEnrollment>(std::move(store), std::move(settings));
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
    auto task = rt::spawn(options_.executor, tcc::run_compute_daemon(state, token));
    return DaemonRun{std::move(token), std::move(task)};
}

asio::awaitable<void> ComputeSupervisor::stop_daemon(std::optional<DaemonRun> run) {
    if (!run) co_return;
    run->token.cancel();
    // Whatever its outcome: the daemon reports its own failures.
    (void)co_await run->task.join();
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
    if (loaded && !*loaded) origin = torvex_client_core::resolve_api_origin(std::nullopt);
    co_return co_await recover_machine(shared_from_this(), std::move(origin), std::move(grant), std::nullopt);
}

}  // namespace torvex_desktop_core
