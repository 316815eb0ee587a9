#pragma once
// Onboarding: the sign-in commands of the front end, the account listing
// after sign-in and the enrollment in a chosen workspace.
//
// The supervisor's sign-in slot holds at most one sign-in in progress, the
// PendingSignIn: its prompt, its platform client, the task that polls for the
// token and then lists the account, and the task's outcome. The task reports
// only through a one-shot channel; every completion that waits gets a copy of
// that one outcome. A generation counter, advanced by every begin, cancel,
// clear and failing completion, settles the races between the commands:
// a completion acts on the slot only when nothing else happened since it read
// the outcome.
//
// The access token and the enrollment grant are secrets: never logged, never
// part of an error text or a command's answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvex_base/error_kind.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/platform_error.hpp"
#include "torvex_client_core/sign_in.hpp"
#include "torvex_client_core/sign_in_error.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_desktop_core/opener.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_core {

using torvex_base::Result;
using torvex_base::Secret;
using torvex_client_core::PlatformClient;
using torvex_client_core::PlatformError;
using torvex_client_core::SignInError;
using torvex_client_core::SignInFlowError;
using torvex_compute_core::IdentityError;
namespace asio = boost::asio;
namespace rt = torvex_base::rt;

class ComputeSupervisor;

// ---------------------------------------------------------------------------
// Errors

// The failure of the enrollment commands.
struct OnboardingErrorKinds {
    using Kind = std::variant<SignInFlowError, IdentityError>;
};
using OnboardingError = torvex_base::KindedError<OnboardingErrorKinds>;

std::string onboarding_error_text(const OnboardingError& e);
std::ostream& operator<<(std::ostream& os, const OnboardingError& e);

// The front end's error for a failed sign-in command, and for a failed
// enrollment command: the code by kind, the error's display text as detail.
UiError ui_error_from_sign_in(SignInFlowError e);
UiError ui_error_from_onboarding(OnboardingError e);
// The front end's error for a failed identity operation (recovery without a
// sign-in, the daemon's failures).
UiError daemon_error_to_ui_error(const IdentityError& e);

// ---------------------------------------------------------------------------
// The account after sign-in

inline constexpr int PAGE_LIMIT = 100;

struct SignedInUser {
    std::string display_name;
    std::optional<std::string> email;
    bool operator==(const SignedInUser&) const = default;
};

// An organisation or a workspace of a listing.
struct ListItem {
    std::string id;
    std::string name;
    bool operator==(const ListItem&) const = default;
};
using OrganizationItem = ListItem;
using WorkspaceItem = ListItem;

// The first page of a listing; `total` counts every item there is.
struct Page {
    std::vector<ListItem> items;
    std::int64_t total = 0;
};

struct WorkspaceChoice {
    std::string org_id;
    std::string org_name;
    std::string workspace_id;
    std::string workspace_name;
    bool operator==(const WorkspaceChoice&) const = default;
};

struct WorkspaceChoices {
    std::vector<WorkspaceChoice> workspaces;
    // Some organisation or workspace was left out: a listing was cut at PAGE_LIMIT.
    bool more_workspaces_exist = false;
};

struct AccountChoices {
    SignedInUser user;
    std::vector<WorkspaceChoice> workspaces;
    bool more_workspaces_exist = false;
};

Result<SignedInUser> decode_signed_in_user(std::string_view body);
Result<Page> decode_page(std::string_view body);

// "/api/users/me".
asio::awaitable<Result<SignedInUser, PlatformError>> fetch_signed_in_user(PlatformClient client, Secret<std::string> token);
// The first page of one organisation's workspaces.
asio::awaitable<Result<Page, PlatformError>> fetch_page(PlatformClient client, Secret<std::string> token,
                                                        std::string organization_id);
// The first page of organisations, then the first page of workspaces of each
// (all at once), flattened in organisation order.
asio::awaitable<Result<WorkspaceChoices, PlatformError>> list_workspace_choices(PlatformClient client,
                                                                               Secret<std::string> token);
// The user and the workspace choices, fetched at once; the first failure
// ends it and abandons the rest.
asio::awaitable<Result<AccountChoices, PlatformError>> load_account_choices(PlatformClient client,
                                                                           Secret<std::string> token);

// ---------------------------------------------------------------------------
// The sign-in slot

// What the person is asked to do; the page is the complete verification
// address when the provider gives one.
struct SignInPrompt {
    std::string user_code;
    std::string verification_uri;
    bool operator==(const SignInPrompt&) const = default;
};

// {"user_code", "verification_uri"}.
std::string sign_in_prompt_json(const SignInPrompt& prompt);

// What the sign-in task delivers.
struct SignedInAccount {
    Secret<std::string> access_token;
    std::string display_name;
    std::optional<std::string> email;
    std::vector<WorkspaceChoice> workspaces;
    bool more_workspaces_exist = false;
    std::string default_machine_name;
};

// {"display_name", "email" (or null), "workspaces" [{"org_id", "org_name",
// "workspace_id", "workspace_name"}], "more_workspaces_exist",
// "default_machine_name"}: never the token.
std::string account_json(const SignedInAccount& account);

using SignInResult = Result<SignedInAccount, SignInFlowError>;

// The result of one sign-in task, shared by every completion that waits for
// it: the first waiter receives it from the channel and keeps it, later ones
// get a copy at once. A task that ends without a result (aborted) gives NoSignIn.
class SignInOutcome {
public:
    explicit SignInOutcome(rt::OneshotReceiver<SignInResult> receiver) : receiver_(std::move(receiver)) {}
    asio::awaitable<SignInResult> get();

private:
    rt::AsyncMutex mutex_;
    rt::OneshotReceiver<SignInResult> receiver_;
    std::optional<SignInResult> value_;
};

// The one sign-in in progress (or completed and not yet used up). Owning it
// means owning its task: dropping it aborts the task.
class PendingSignIn {
public:
    PendingSignIn(std::string api_origin, PlatformClient client, SignInPrompt prompt, rt::JoinHandle<void> task,
                  std::shared_ptr<SignInOutcome> outcome);
    PendingSignIn(PendingSignIn&&) noexcept = default;
    PendingSignIn& operator=(PendingSignIn&&) noexcept;
    ~PendingSignIn();

    std::string api_origin;
    PlatformClient client;
    SignInPrompt prompt;
    // Set by a successful completion.
    std::optional<Secret<std::string>> access_token;
    std::shared_ptr<SignInOutcome> outcome;

    // Stops the sign-in task at its next wait; nothing more is sent.
    void abort_task();
    bool task_finished() const { return !task_.valid() || task_.is_finished(); }

private:
    rt::JoinHandle<void> task_;
};

// The supervisor's sign-in slot: one asynchronous lock over the pending
// sign-in and the generation counter. The lock is held only for short steps
// that never wait on the network.
class SignInSlot {
public:
    struct State {
        std::optional<PendingSignIn> pending;
        std::uint64_t generation = 0;
    };

    class Guard {
    public:
        State& operator*() const { return *state_; }
        State* operator->() const { return state_; }

    private:
        friend class SignInSlot;
        Guard(rt::MutexGuard guard, State* state) : guard_(std::move(guard)), state_(state) {}
        rt::MutexGuard guard_;
        State* state_;
    };

    asio::awaitable<Guard> lock();

private:
    rt::AsyncMutex mutex_;
    State state_;
};

// What the enrollment commands take from a completed sign-in.
struct CompletedSignIn {
    std::string api_origin;
    PlatformClient client;
    Secret<std::string> access_token;
};

// Copies of the completed sign-in; nothing without a pending sign-in or
// before a completion stored its token. The caller holds the sign-in lock.
std::optional<CompletedSignIn> copy_completed_sign_in(const SignInSlot::State& slot);

// Advances the generation and removes the pending sign-in, aborting its task.
asio::awaitable<void> clear_pending_sign_in(SignInSlot& slot);

// How sign-ins build their HTTP clients and pace their polling.
struct SignInSettings {
    torvex_client_core::HttpClientSettings http;
    torvex_client_core::PollTiming timing;
};

// Starts the device flow against the checked origin and spawns the sign-in
// task on `executor`. The slot is not touched.
asio::awaitable<Result<PendingSignIn, SignInFlowError>> start_sign_in(torvex_client_core::ApiOrigin api_origin,
                                                                     asio::any_io_executor executor,
                                                                     SignInSettings settings);

// ---------------------------------------------------------------------------
// Enrollment

struct IssuedGrant {
    Secret<std::string> token;
};

Result<IssuedGrant> decode_issued_grant(std::string_view body);

// POST {"name"} to the workspace's compute-enrollment grants on behalf of
// the signed-in person. A plan-limit refusal links to the console's plans
// page only on the production API.
asio::awaitable<Result<IssuedGrant, PlatformError>> issue_enrollment_grant(PlatformClient client,
                                                                          Secret<std::string> token,
                                                                          std::string organization_id,
                                                                          std::string workspace_id,
                                                                          std::string name);

// ---------------------------------------------------------------------------
// The front-end commands: the answers are JSON texts. The supervisor and
// the opener are the shell's, alive for the whole call.

namespace commands {

// The prompt; opens its page with the system's default handler (a failure
// to open is only logged).
asio::awaitable<Result<std::string, UiError>> begin_sign_in(std::shared_ptr<ComputeSupervisor> supervisor,
                                                           UrlOpener& opener, std::optional<std::string> api_origin);
// The prompt of a sign-in still waiting, or null.
asio::awaitable<std::string> sign_in_prompt(std::shared_ptr<ComputeSupervisor> supervisor);
// null.
asio::awaitable<std::string> cancel_sign_in(std::shared_ptr<ComputeSupervisor> supervisor);
// The account and its workspace choices, once the person approved.
asio::awaitable<Result<std::string, UiError>> complete_sign_in(std::shared_ptr<ComputeSupervisor> supervisor);
// null once enrolled.
asio::awaitable<Result<std::string, UiError>> enroll_in_workspace(std::shared_ptr<ComputeSupervisor> supervisor,
                                                                 std::string org_id, std::string workspace_id,
                                                                 std::string machine_name);
// null once enrolled with the person's own grant.
asio::awaitable<Result<std::string, UiError>> enroll_with_grant(std::shared_ptr<ComputeSupervisor> supervisor,
                                                               Secret<std::string> grant);
// null once recovered with a recovery grant, as the signed-in person.
asio::awaitable<Result<std::string, UiError>> restore_with_grant(std::shared_ptr<ComputeSupervisor> supervisor,
                                                                Secret<std::string> grant);
// null once recovered with a recovery grant, without a sign-in.
asio::awaitable<Result<std::string, UiError>> recover(std::shared_ptr<ComputeSupervisor> supervisor,
                                                     Secret<std::string> grant);

}  // namespace commands

}  // namespace torvex_desktop_core
