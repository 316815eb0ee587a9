#include "torvex_desktop_core/onboarding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/url.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/text.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/inventory.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
namespace tcc = torvex_client_core;
using torvex_base::overloaded;
using torvex_base::unexpected;
using torvex_compute_core::MachineIdentityError;
using UC = UiErrorCode;

namespace {

constexpr json::Limits kAnswerLimits{.max_bytes = 4 << 20};
constexpr const char* kCommandTarget = "torvex_desktop_app_lib";

// Ends a group of concurrent requests at the first failure: the requests
// still in flight are cancelled and their answers dropped.
struct CancelOnFailure {
    template <class R>
    asio::cancellation_type_t operator()(const std::exception_ptr& e, const R& r) const {
        return (e || !r.has_value()) ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

// The identity provider names the sign-in page; the system's default handler
// is asked to open it only when it is a web address, never a file or another
// application's scheme.
torvex_base::Status check_sign_in_page(std::string_view address) {
    auto parsed = torvex_base::url::parse(address);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
        return unexpected(torvex_base::Error("the sign-in page is not an http or https address"));
    return {};
}

// Whether the running task has been told to stop.
asio::awaitable<bool> stopping() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

UiError from_sign_in_error(const SignInError& e) {
    using S = SignInError;
    UC code = std::visit(overloaded{
                             [](const S::Unsupported&) { return UC::signInUnsupported; },
                             [](const S::Transport&) { return UC::offline; },
                             [](const S::Protocol&) { return UC::unexpectedServerResponse; },
                             [](const S::Expired&) { return UC::signInExpired; },
                             [](const S::Denied&) { return UC::signInDenied; },
                             [](const S::UnusableOrigin&) { return UC::badServerAddress; },
                             [](const S::OriginMismatch&) { return UC::wrongServerAddress; },
                         },
                         e.kind);
    return {code, tcc::sign_in_error_text(e)};
}

UiError from_platform_error(const PlatformError& e) {
    using P = PlatformError;
    UC code = std::visit(overloaded{
                             [](const P::Unauthorized&) { return UC::signInSessionExpired; },
                             [](const P::Forbidden&) { return UC::notAllowed; },
                             [](const P::TermsNotAccepted&) { return UC::notAllowed; },
                             [](const P::Transport&) { return UC::offline; },
                             [](const P::Protocol&) { return UC::unexpectedServerResponse; },
                             [](const P::PlanLimit&) { return UC::planLimit; },
                         },
                         e.kind);
    return {code, tcc::platform_error_text(e)};
}

UC machine_identity_code(const MachineIdentityError& e) {
    using M = MachineIdentityError;
    return std::visit(overloaded{
                          [](const M::Denied&) { return UC::grantRejected; },
                          [](const M::Transport&) { return UC::offline; },
                          [](const M::RateLimited&) { return UC::offline; },
                          [](const M::Protocol& p) {
                              return p.unusable_grant ? UC::grantRejected : UC::unexpectedServerResponse;
                          },
                          [](const M::EpochMismatch&) { return UC::unexpectedServerResponse; },
                      },
                      e.kind);
}

}  // namespace

UiError daemon_error_to_ui_error(const IdentityError& e) {
    using I = IdentityError;
    using S = torvex_compute_core::ComputeStateError;
    UC code = std::visit(
        overloaded{
            [](const I::NotEnrolled&) { return UC::notEnrolled; },
            [](const I::AlreadyEnrolled&) { return UC::alreadyEnrolled; },
            [](const I::OriginMismatch&) { return UC::enrolledElsewhere; },
            [](const I::SeedUnusable&) { return UC::identityUnusable; },
            [](const I::SeedExport&) { return UC::identityUnusable; },
            [](const I::EpochOutOfRange&) { return UC::identityUnusable; },
            [](const I::RefreshDenied& k) {
                return torvex_compute_core::is_organization_suspended(k.error) ? UC::organizationSuspended
                                                                               : UC::identityRejected;
            },
            [](const I::Identity& k) { return machine_identity_code(k.error); },
            [](const I::Control&) { return UC::offline; },
            [](const I::State& k) {
                return std::visit(overloaded{
                                      [](const S::Backend&) { return UC::stateUnreadable; },
                                      [](const S::Corrupt&) { return UC::stateUnreadable; },
                                      [](const S::NotStorable&) { return UC::secretStoreUnavailable; },
                                      [](const S::MachineKeyMissing&) { return UC::machineKeyMissing; },
                                  },
                                  k.error.kind);
            },
        },
        e.kind);
    return {code, torvex_compute_core::identity_error_text(e)};
}

// ---------------------------------------------------------------------------
// Errors

std::string onboarding_error_text(const OnboardingError& e) {
    return std::visit(overloaded{
                          [](const SignInFlowError& k) { return tcc::sign_in_flow_error_text(k); },
                          [](const IdentityError& k) { return torvex_compute_core::identity_error_text(k); },
                      },
                      e.kind);
}

std::ostream& operator<<(std::ostream& os, const OnboardingError& e) { return os << onboarding_error_text(e); }

UiError ui_error_from_sign_in(SignInFlowError e) {
    return std::visit(
        overloaded{
            [](const SignInError& k) { return from_sign_in_error(k); },
            [](const PlatformError& k) { return from_platform_error(k); },
            [&](const SignInFlowError::NotAccepted&) { return UiError{UC::signInRefused, tcc::sign_in_flow_error_text(e)}; },
            [&](const SignInFlowError::NoSignIn&) { return UiError{UC::signInLost, tcc::sign_in_flow_error_text(e)}; },
            [&](const SignInFlowError::EmptyName&) { return UiError{UC::nameRequired, tcc::sign_in_flow_error_text(e)}; },
        },
        e.kind);
}

UiError ui_error_from_onboarding(OnboardingError e) {
    return std::visit(overloaded{
                          [](SignInFlowError& k) { return ui_error_from_sign_in(std::move(k)); },
                          [](IdentityError& k) { return daemon_error_to_ui_error(k); },
                      },
                      e.kind);
}

// ---------------------------------------------------------------------------
// The account after sign-in

Result<SignedInUser> decode_signed_in_user(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("SignedInUser", json::Unknown::skip));
    SignedInUser user;
    user.display_name = TORVEX_TRY(r.get<std::string>("display_name"));
    user.email = TORVEX_TRY(r.optional<std::string>("email"));
    return user;
}

Result<Page> decode_page(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("Page", json::Unknown::skip));
    Page page;
    for (auto& item : TORVEX_TRY(r.get<std::vector<json::FieldReader>>("items"))) {
        ListItem entry;
        entry.id = TORVEX_TRY(item.get<std::string>("id"));
        entry.name = TORVEX_TRY(item.get<std::string>("name"));
        page.items.push_back(std::move(entry));
    }
    page.total = TORVEX_TRY(r.get<std::int64_t>("total"));
    return page;
}

asio::awaitable<Result<SignedInUser, PlatformError>> fetch_signed_in_user(PlatformClient client,
                                                                         Secret<std::string> token) {
    co_return co_await tcc::get_json<SignedInUser>(std::move(client), "/api/users/me", std::move(token),
                                                   decode_signed_in_user);
}

asio::awaitable<Result<Page, PlatformError>> fetch_page(PlatformClient client, Secret<std::string> token,
                                                        std::string organization_id) {
    auto path = fmt::format("/api/organizations/{}/workspaces?limit={}",
                            torvex_base::url::encode_path_segment(organization_id), PAGE_LIMIT);
    co_return co_await tcc::get_json<Page>(std::move(client), std::move(path), std::move(token), decode_page);
}

asio::awaitable<Result<WorkspaceChoices, PlatformError>> list_workspace_choices(PlatformClient client,
                                                                               Secret<std::string> token) {
    auto organizations = co_await tcc::get_json<Page>(client, fmt::format("/api/organizations?limit={}", PAGE_LIMIT),
                                                      token, decode_page);
    if (!organizations) co_return unexpected(std::move(organizations).error());

    std::vector<Result<Page, PlatformError>> pages;
    if (!organizations->items.empty()) {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, fetch_page(client, token, std::string()), asio::deferred));
        std::vector<Op> ops;
        for (const auto& org : organizations->items)
            ops.push_back(asio::co_spawn(ex, fetch_page(client, token, org.id), asio::deferred));
        auto done = co_await asio::experimental::make_parallel_group(std::move(ops))
                        .async_wait(CancelOnFailure{}, asio::use_awaitable);
        auto& order = std::get<0>(done);
        auto& exceptions = std::get<1>(done);
        auto& results = std::get<2>(done);
        // The first page that failed, in the order they ended, decides.
        for (auto i : order) {
            if (exceptions[i]) std::rethrow_exception(exceptions[i]);
            if (!results[i]) co_return unexpected(std::move(results[i]).error());
        }
        pages = std::move(results);
    }

    WorkspaceChoices choices;
    choices.more_workspaces_exist = organizations->total > static_cast<std::int64_t>(organizations->items.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& org = organizations->items[i];
        const auto& page = *pages[i];
        if (page.total > static_cast<std::int64_t>(page.items.size())) choices.more_workspaces_exist = true;
        for (const auto& ws : page.items) choices.workspaces.push_back({org.id, org.name, ws.id, ws.name});
    }
    co_return choices;
}

asio::awaitable<Result<AccountChoices, PlatformError>> load_account_choices(PlatformClient client,
                                                                           Secret<std::string> token) {
    auto ex = co_await asio::this_coro::executor;
    auto done = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, fetch_signed_in_user(client, token), asio::deferred),
                    asio::co_spawn(ex, list_workspace_choices(client, token), asio::deferred))
                    .async_wait(CancelOnFailure{}, asio::use_awaitable);
    auto& [order, user_error, user, list_error, list] = done;
    for (auto i : order) {
        if (i == 0) {
            if (user_error) std::rethrow_exception(user_error);
            if (!user) co_return unexpected(std::move(user).error());
        } else {
            if (list_error) std::rethrow_exception(list_error);
            if (!list) co_return unexpected(std::move(list).error());
        }
    }
    AccountChoices choices;
    choices.user = std::move(*user);
    choices.workspaces = std::move(list->workspaces);
    choices.more_workspaces_exist = list->more_workspaces_exist;
    co_return choices;
}

// ---------------------------------------------------------------------------
// The sign-in slot

std::string sign_in_prompt_json(const SignInPrompt& prompt) {
    json::ObjectWriter w;
    w.set("user_code", prompt.user_code).set("verification_uri", prompt.verification_uri);
    return w.dump().value_or("null");
}

std::string account_json(const SignedInAccount& account) {
    json::ArrayWriter workspaces;
    for (const auto& w : account.workspaces) {
        json::ObjectWriter o;
        o.set("org_id", w.org_id)
            .set("org_name", w.org_name)
            .set("workspace_id", w.workspace_id)
            .set("workspace_name", w.workspace_name);
        workspaces.push(std::move(o));
    }
    json::ObjectWriter w;
    w.set("display_name", account.display_name)
        .set("email", account.email)
        .set("workspaces", std::move(workspaces))
        .set("more_workspaces_exist", account.more_workspaces_exist)
        .set("default_machine_name", account.default_machine_name);
    return w.dump().value_or("null");
}

asio::awaitable<SignInResult> SignInOutcome::get() {
    auto guard = co_await mutex_.lock();
    if (!value_) {
        auto received = co_await receiver_.recv();
        if (received) {
            value_.emplace(std::move(*received));
        } else {
            value_.emplace(unexpected(SignInFlowError(SignInFlowError::NoSignIn{})));
        }
    }
    co_return *value_;
}

PendingSignIn::PendingSignIn(std::string api_origin_, PlatformClient client_, SignInPrompt prompt_,
                             rt::JoinHandle<void> task, std::shared_ptr<SignInOutcome> outcome_)
    : api_origin(std::move(api_origin_)),
      client(std::move(client_)),
      prompt(std::move(prompt_)),
      outcome(std::move(outcome_)),
      task_(std::move(task)) {}

PendingSignIn& PendingSignIn::operator=(PendingSignIn&& other) noexcept {
    if (this != &other) {
        abort_task();
        api_origin = std::move(other.api_origin);
        client = std::move(other.client);
        prompt = std::move(other.prompt);
        access_token = std::move(other.access_token);
        outcome = std::move(other.outcome);
        task_ = std::move(other.task_);
    }
    return *this;
}

PendingSignIn::~PendingSignIn() { abort_task(); }

void PendingSignIn::abort_task() {
    if (task_.valid()) task_.abort();
}

asio::awaitable<SignInSlot::Guard> SignInSlot::lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &state_);
}

std::optional<CompletedSignIn> copy_completed_sign_in(const SignInSlot::State& slot) {
    if (!slot.pending || !slot.pending->access_token) return std::nullopt;
    return CompletedSignIn{slot.pending->api_origin, slot.pending->client, *slot.pending->access_token};
}

asio::awaitable<void> clear_pending_sign_in(SignInSlot& slot) {
    auto state = co_await slot.lock();
    ++state->generation;
    state->pending.reset();
}

namespace {

// The sign-in task: polls for the token, then lists the account; reports
// once through `report`. Told to stop, it reports nothing, so that a waiting
// completion learns that the sign-in is gone.
asio::awaitable<void> run_sign_in(std::shared_ptr<tcc::http::Client> sign_in_http, tcc::DeviceSignIn flow,
                                  PlatformClient platform, tcc::PollTiming timing,
                                  rt::OneshotSender<SignInResult> report) {
    auto token = co_await tcc::poll_device_token(std::move(sign_in_http), std::move(flow), timing);
    if (co_await stopping()) co_return;
    if (!token) {
        (void)std::move(report).send(unexpected(SignInFlowError(std::move(token).error())));
        co_return;
    }

    auto choices = co_await load_account_choices(platform, *token);
    if (co_await stopping()) co_return;
    if (!choices) {
        auto failure = std::move(choices).error();
        // A 401 to the person's first requests: this platform does not take the token.
        SignInFlowError e = failure.is<PlatformError::Unauthorized>() ? SignInFlowError(SignInFlowError::NotAccepted{})
                                                                       : SignInFlowError(std::move(failure));
        (void)std::move(report).send(unexpected(std::move(e)));
        co_return;
    }

    SignedInAccount account;
    account.access_token = std::move(*token);
    account.display_name = std::move(choices->user.display_name);
    account.email = std::move(choices->user.email);
    account.workspaces = std::move(choices->workspaces);
    account.more_workspaces_exist = choices->more_workspaces_exist;
    account.default_machine_name = torvex_compute_core::local_host_name();
    (void)std::move(report).send(std::move(account));
}

}  // namespace

asio::awaitable<Result<PendingSignIn, SignInFlowError>> start_sign_in(tcc::ApiOrigin api_origin,
                                                                     asio::any_io_executor executor,
                                                                     SignInSettings settings) {
    auto sign_in_http = tcc::build_http_client(executor, settings.http);
    if (!sign_in_http)
        co_return unexpected(SignInFlowError(SignInError(SignInError::Transport{sign_in_http.error().to_string()})));

    auto flow = co_await tcc::begin_device_sign_in(api_origin, *sign_in_http);
    if (!flow) co_return unexpected(SignInFlowError(std::move(flow).error()));

    auto platform_http = tcc::build_http_client(executor, settings.http);
    if (!platform_http)
        co_return unexpected(
            SignInFlowError(PlatformError(PlatformError::Transport{platform_http.error().to_string()})));
    PlatformClient platform(api_origin, *platform_http);

    SignInPrompt prompt{flow->user_code, flow->verification_uri_complete.value_or(flow->verification_uri)};
    auto channel = rt::oneshot<SignInResult>();
    auto task = rt::spawn(executor, run_sign_in(*sign_in_http, std::move(*flow), platform, settings.timing,
                                                std::move(channel.first)));
    co_return PendingSignIn(api_origin.text(), std::move(platform), std::move(prompt), std::move(task),
                            std::make_shared<SignInOutcome>(std::move(channel.second)));
}

// ---------------------------------------------------------------------------
// Enrollment

Result<IssuedGrant> decode_issued_grant(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(doc.object("IssuedGrant", json::Unknown::skip));
    return IssuedGrant{Secret<std::string>(TORVEX_TRY(r.get<std::string>("token")))};
}

asio::awaitable<Result<IssuedGrant, PlatformError>> issue_enrollment_grant(PlatformClient client,
                                                                          Secret<std::string> token,
                                                                          std::string organization_id,
                                                                          std::string workspace_id,
                                                                          std::string name) {
    namespace url = torvex_base::url;
    auto path = fmt::format("/api/organizations/{}/workspaces/{}/compute-enrollment-grants",
                            url::encode_path_segment(organization_id), url::encode_path_segment(workspace_id));
    json::ObjectWriter body;
    body.set("name", name);
    auto text = body.dump();
    if (!text) co_return unexpected(PlatformError(PlatformError::Protocol{text.error().to_string()}));
    auto request = tcc::http::Request::post_json(client.url(path), std::move(*text));
    request.headers.push_back(tcc::bearer(token));
    auto answer = co_await client.http()->send(std::move(request));
    if (!answer) co_return unexpected(tcc::transport_error(answer.error()));
    co_return tcc::read_answer<IssuedGrant>(std::move(*answer), decode_issued_grant,
                                            tcc::plans_link_context(client.origin(), organization_id));
}

// ---------------------------------------------------------------------------
// The front-end commands

namespace commands {

asio::awaitable<Result<std::string, UiError>> begin_sign_in(std::shared_ptr<ComputeSupervisor> supervisor,
                                                           UrlOpener& opener, std::optional<std::string> api_origin) {
    auto prompt = co_await supervisor->begin_sign_in(std::move(api_origin));
    if (!prompt) co_return unexpected(ui_error_from_sign_in(std::move(prompt).error()));
    // The prompt is answered whether or not a browser comes up.
    auto warn = [](const torvex_base::Status& opened) {
        if (!opened)
            torvex_base::log::warn(kCommandTarget,
                                   fmt::format("could not open the sign-in page: {}", opened.error().to_string()));
    };
    auto checked = check_sign_in_page(prompt->verification_uri);
    if (checked)
        opener.open_url(prompt->verification_uri, std::nullopt, warn);
    else
        warn(checked);
    co_return sign_in_prompt_json(*prompt);
}

asio::awaitable<std::string> sign_in_prompt(std::shared_ptr<ComputeSupervisor> supervisor) {
    auto prompt = co_await supervisor->sign_in_prompt();
    co_return prompt ? sign_in_prompt_json(*prompt) : std::string("null");
}

asio::awaitable<std::string> cancel_sign_in(std::shared_ptr<ComputeSupervisor> supervisor) {
    co_await supervisor->cancel_sign_in();
    co_return std::string("null");
}

asio::awaitable<Result<std::string, UiError>> complete_sign_in(std::shared_ptr<ComputeSupervisor> supervisor) {
    auto account = co_await supervisor->complete_sign_in();
    if (!account) co_return unexpected(ui_error_from_sign_in(std::move(account).error()));
    co_return account_json(*account);
}

asio::awaitable<Result<std::string, UiError>> enroll_in_workspace(std::shared_ptr<ComputeSupervisor> supervisor,
                                                                 std::string org_id, std::string workspace_id,
                                                                 std::string machine_name) {
    auto enrolled = co_await supervisor->enroll_in_workspace(std::move(org_id), std::move(workspace_id),
                                                             std::move(machine_name));
    if (!enrolled) co_return unexpected(ui_error_from_onboarding(std::move(enrolled).error()));
    co_return std::string("null");
}

asio::awaitable<Result<std::string, UiError>> enroll_with_grant(std::shared_ptr<ComputeSupervisor> supervisor,
                                                               Secret<std::string> grant) {
    auto enrolled = co_await supervisor->enroll_with_grant(std::move(grant));
    if (!enrolled) co_return unexpected(ui_error_from_onboarding(std::move(enrolled).error()));
    co_return std::string("null");
}

asio::awaitable<Result<std::string, UiError>> restore_with_grant(std::shared_ptr<ComputeSupervisor> supervisor,
                                                                Secret<std::string> grant) {
    auto restored = co_await supervisor->restore_with_grant(std::move(grant));
    if (!restored) co_return unexpected(ui_error_from_onboarding(std::move(restored).error()));
    co_return std::string("null");
}

asio::awaitable<Result<std::string, UiError>> recover(std::shared_ptr<ComputeSupervisor> supervisor,
                                                     Secret<std::string> grant) {
    auto recovered = co_await supervisor->recover(std::move(grant));
    if (!recovered) co_return unexpected(daemon_error_to_ui_error(recovered.error()));
    co_return std::string("null");
}

}  // namespace commands

}  // namespace torvex_desktop_core
