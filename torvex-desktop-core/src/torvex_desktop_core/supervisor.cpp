#include "torvex_desktop_core/supervisor.hpp"

#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/text.hpp"

namespace torvex_desktop_core {

namespace tcc = torvex_client_core;
using torvex_base::unexpected;

std::shared_ptr<ComputeSupervisor> ComputeSupervisor::create(SupervisorOptions options) {
    return std::shared_ptr<ComputeSupervisor>(new ComputeSupervisor(std::move(options)));
}

asio::awaitable<Result<void, IdentityError>> enroll_machine(std::string api_origin,
                                                           std::shared_ptr<ComputeSupervisor> supervisor,
                                                           Secret<std::string> grant, Secret<std::string> owner_token) {
    {
        auto daemon = co_await supervisor->daemon_slot().lock();
        auto enrolled = co_await supervisor->enrollment().enroll(std::move(api_origin), std::move(grant),
                                                                 std::move(owner_token));
        if (!enrolled) co_return enrolled;
    }
    co_await clear_pending_sign_in(supervisor->sign_in_slot());
    co_return Result<void, IdentityError>();
}

// ---------------------------------------------------------------------------
// The supervisor's sign-in operations

asio::awaitable<Result<SignInPrompt, SignInFlowError>> ComputeSupervisor::begin_sign_in(
    std::optional<std::string> api_origin) {
    std::optional<std::string_view> given;
    if (api_origin) given = *api_origin;
    auto origin = std::string(tcc::strip_trailing_slashes(tcc::trim_white_space(tcc::resolve_api_origin(given))));

    // The device authorization goes out before the lock is taken.
    auto pending = co_await start_sign_in(std::move(origin), options_.executor, options_.sign_in);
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

    auto name = tcc::trim_white_space(machine_name);
    if (name.empty()) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::EmptyName{})));

    auto grant = co_await issue_enrollment_grant(signed_in->client, signed_in->access_token, std::move(org_id),
                                                 std::move(workspace_id), std::string(name));
    if (!grant) co_return unexpected(OnboardingError(SignInFlowError(std::move(grant).error())));

    auto enrolled = co_await enroll_machine(signed_in->api_origin, shared_from_this(), std::move(grant->token),
                                            signed_in->access_token);
    if (!enrolled) co_return unexpected(OnboardingError(std::move(enrolled).error()));
    co_return Result<void, OnboardingError>();
}

}  // namespace torvex_desktop_core
