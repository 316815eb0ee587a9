#pragma once
// ComputeSupervisor: the process-wide handle every front-end command reaches.
// As far as onboarding goes it holds the sign-in slot and the daemon slot,
// whose lock serialises enrollments, and the enrollment of the machine.

#include <memory>
#include <optional>
#include <string>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity.hpp"
#include "torvex_desktop_core/onboarding.hpp"

namespace torvex_desktop_core {

// The identity side of an enrollment: creating the machine's identity with
// the grant, storing it and starting the compute daemon. The supervisor is
// given one; enroll_machine calls it under the daemon slot's lock.
class MachineEnrollment {
public:
    virtual ~MachineEnrollment() = default;
    virtual asio::awaitable<Result<void, IdentityError>> enroll(std::string api_origin, Secret<std::string> grant,
                                                                Secret<std::string> owner_token) = 0;
};

struct SupervisorOptions {
    // The runtime that sign-in tasks are spawned on.
    asio::any_io_executor executor;
    SignInSettings sign_in;
    std::shared_ptr<MachineEnrollment> enrollment;
};

class ComputeSupervisor : public std::enable_shared_from_this<ComputeSupervisor> {
public:
    static std::shared_ptr<ComputeSupervisor> create(SupervisorOptions options);

    SignInSlot& sign_in_slot() { return sign_in_; }
    rt::AsyncMutex& daemon_slot() { return daemon_slot_; }
    MachineEnrollment& enrollment() { return *options_.enrollment; }
    const SupervisorOptions& options() const { return options_; }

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

private:
    explicit ComputeSupervisor(SupervisorOptions options) : options_(std::move(options)) {}

    SupervisorOptions options_;
    SignInSlot sign_in_;
    rt::AsyncMutex daemon_slot_;
};

// Enrolls the machine with the grant, the signed-in person's token as owner
// token, under the daemon slot's lock; after a success the pending sign-in
// is cleared, so that the token serves one enrollment only. A failure leaves
// the sign-in slot alone.
asio::awaitable<Result<void, IdentityError>> enroll_machine(std::string api_origin,
                                                           std::shared_ptr<ComputeSupervisor> supervisor,
                                                           Secret<std::string> grant, Secret<std::string> owner_token);

}  // namespace torvex_desktop_core
