// The supervisor's sign-in operations: the device sign-in held in its slot,
// and the enrollment and recovery that the signed-in person asks for.
#include "torvex_desktop_core/supervisor.hpp"

#include "torvex_base/text.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/text.hpp"

namespace torvex_desktop_core {

namespace tcc = torvex_client_core;
using torvex_base::unexpected;

asio::awaitable<Result<SignInPrompt, SignInFlowError>> ComputeSupervisor::begin_sign_in(
    std::optional<std::string> api_origin) {
    std::optional<std::string_view> given;
    // The view borrows from the by-value parameter, which lives in the coroutine frame, so it
    // stays valid for the resolution below.
    if (api_origin) given = *api_origin;
    // The one place the origin is trimmed and stripped; it travels checked from here.
    auto resolved = tcc::resolve_api_origin(given);
    auto trimmed = tcc::strip_trailing_slashes(torvex_base::trim_white_space(resolved));
    // An address that fails this check ends the call before any request is sent and before the
    // slot is touched.
    auto origin = tcc::ApiOrigin::check(std::string(trimmed));
    if (!origin) co_return unexpected(SignInFlowError(std::move(origin).error()));

    // The device authorization goes out before the lock is taken.
    auto pending = co_await start_sign_in(std::move(*origin), options_.executor, options_.sign_in);
    if (!pending) co_return unexpected(std::move(pending).error());

    auto slot = co_await sign_in_.lock();
    // The generation tells a waiter in complete_sign_in whether its sign-in is still the current
    // one. If that waiter noted 4 and this makes it 5, its late result can neither store a token
    // in the new sign-in nor clear it.
    ++slot->generation;
    // Copied out first, because the next statement moves the whole pending sign-in, prompt
    // included, into the slot.
    SignInPrompt prompt = pending->prompt;
    // Replacing an earlier sign-in aborts its task.
    slot->pending = std::move(*pending);
    co_return prompt;
}

asio::awaitable<std::optional<SignInPrompt>> ComputeSupervisor::sign_in_prompt() {
    auto slot = co_await sign_in_.lock();
    // A completed sign-in stays pending with its token until an enrollment or recovery uses it,
    // but it has no prompt left to show, so it answers none here.
    if (slot->pending && !slot->pending->access_token) co_return slot->pending->prompt;
    co_return std::nullopt;
}

asio::awaitable<void> ComputeSupervisor::cancel_sign_in() { co_await clear_pending_sign_in(sign_in_); }

// Works in two locked steps with an unlocked wait between them, so a new sign-in or a cancel can
// get in meanwhile. The second step therefore checks again that the slot still holds the sign-in
// it waited for.
asio::awaitable<Result<SignedInAccount, SignInFlowError>> ComputeSupervisor::complete_sign_in() {
    std::shared_ptr<SignInOutcome> outcome;
    std::uint64_t generation = 0;
    {
        auto slot = co_await sign_in_.lock();
        if (!slot->pending) co_return unexpected(SignInFlowError(SignInFlowError::NoSignIn{}));
        // The shared pointer keeps the outcome alive for the wait even if the slot's pending
        // sign-in is replaced or dropped.
        outcome = slot->pending->outcome;
        generation = slot->generation;
    }

    // As long as the person needs to approve, without the lock.
    auto result = co_await outcome->get();

    auto slot = co_await sign_in_.lock();
    if (!result) {
        // A failure clears the slot only for its own sign-in. With generation 3 noted and 4 now in
        // the slot, the newer sign-in is kept and this caller still gets the error.
        if (slot->generation == generation) {
            ++slot->generation;
            slot->pending.reset();
        }
        co_return unexpected(std::move(result).error());
    }
    // A success that arrives after a replacement or a clear is dropped: its token is not stored
    // and the caller is told there is no sign-in.
    if (slot->generation != generation || !slot->pending)
        co_return unexpected(SignInFlowError(SignInFlowError::NoSignIn{}));
    // The token is copied into the slot before the result is moved from, then blanked in the
    // account that is handed back.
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
        // The guard ends with this block, so the slot is free during the requests below and when
        // enroll_machine clears it after a success.
        auto slot = co_await sign_in_.lock();
        signed_in = copy_completed_sign_in(*slot);
    }
    if (!signed_in) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::NoSignIn{})));

    // A name such as "  lab-pc " is sent as "lab-pc", and one of white space only is refused
    // before a grant is requested.
    auto name = torvex_base::trim_white_space(machine_name);
    if (name.empty()) co_return unexpected(OnboardingError(SignInFlowError(SignInFlowError::EmptyName{})));

    auto grant = co_await issue_enrollment_grant(signed_in->client, signed_in->access_token, std::move(org_id),
                                                 std::move(workspace_id), std::string(name));
    if (!grant) co_return unexpected(OnboardingError(SignInFlowError(std::move(grant).error())));

    // The token is copied, not moved, because it served the grant request and now serves as the
    // owner token. If this step fails the sign-in remains, and another attempt requests a new
    // grant.
    auto enrolled = co_await enroll_machine(signed_in->api_origin, shared_from_this(), std::move(grant->token),
                                            signed_in->access_token);
    if (!enrolled) co_return unexpected(OnboardingError(std::move(enrolled).error()));
    co_return Result<void, OnboardingError>();
}

// Skips the grant request, but still needs a completed sign-in, which supplies both the origin and
// the owner token.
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
    // The outer test is whether the load succeeded, the inner one whether a state exists. A failed
    // load and a stored state both leave the origin unset, and recover_machine then runs without
    // one.
    if (loaded && !*loaded) origin = signed_in->api_origin;

    auto recovered = co_await recover_machine(shared_from_this(), std::move(origin), std::move(grant),
                                              signed_in->access_token);
    if (!recovered) co_return unexpected(OnboardingError(std::move(recovered).error()));
    // Reached only after a successful recovery, so a failed one keeps the sign-in for another
    // attempt.
    co_await clear_pending_sign_in(sign_in_);
    co_return Result<void, OnboardingError>();
}

asio::awaitable<Result<void, IdentityError>> ComputeSupervisor::recover(Secret<std::string> grant) {
    std::optional<std::string> origin;
    auto loaded = co_await load_state();
    // With no sign-in to name an origin, a machine without stored state falls back to what the
    // resolver gives for no input. The sign-in slot is neither read nor cleared on this path.
    if (loaded && !*loaded) origin = tcc::resolve_api_origin(std::nullopt);
    co_return co_await recover_machine(shared_from_this(), std::move(origin), std::move(grant), std::nullopt);
}

}  // namespace torvex_desktop_core
