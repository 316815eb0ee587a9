// Enrollment in a chosen workspace.

#include "onboarding_fixture.hpp"
#include "torvex_client_core/origin.hpp"

namespace onboarding_test {
namespace {

namespace cmd = tdc::commands;
using UC = tdc::UiErrorCode;
using I = tdc::IdentityError;
using M = torvex_compute_core::MachineIdentityError;

constexpr const char* kGrant = "enrollment-grant-secret-55aa";

class EnrollmentTest : public OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
        idp.token_replies({sf::access_token()});
        serve_grant(tf::Reply::json(201, json{{"token", kGrant}, {"expires_at", "soon"}}.dump()));
    }

    void sign_in() {
        ASSERT_TRUE(run(cmd::begin_sign_in(supervisor, opener, platform.origin())).has_value());
        auto done = run(cmd::complete_sign_in(supervisor));
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    torvex_base::Result<std::string, tdc::UiError> enroll(const std::string& org, const std::string& ws,
                                                          const std::string& name) {
        return run(cmd::enroll_in_workspace(supervisor, org, ws, name));
    }

    std::vector<tf::RecordedRequest> grant_requests() {
        std::vector<tf::RecordedRequest> out;
        for (auto& r : requests("/api/organizations/"))
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    std::shared_ptr<tdc::ComputeSupervisor> supervisor = make_supervisor();
};

TEST_F(EnrollmentTest, NeedsACompletedSignIn) {
    auto r = enroll("org-a", "ws-1", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tdc::UiError{UC::signInLost, "no sign-in is in progress"}));

    // Begun but not completed: still nothing to enroll with.
    ASSERT_TRUE(run(cmd::begin_sign_in(supervisor, opener, platform.origin())).has_value());
    auto waiting = enroll("org-a", "ws-1", "desk");
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().code, UC::signInLost);
    EXPECT_TRUE(grant_requests().empty());
}

TEST_F(EnrollmentTest, NameMustNotBeBlank) {
    sign_in();
    auto r = enroll("org-a", "ws-1", " \t \xE3\x80\x80");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tdc::UiError{UC::nameRequired, "the machine name must not be empty"}));
    EXPECT_TRUE(grant_requests().empty());
    EXPECT_TRUE(enrollment->calls().empty());
}

TEST_F(EnrollmentTest, IssuesAGrantAndEnrollsOnce) {
    sign_in();
    auto r = enroll("org a/1", "ws-1", "  My  Desk\t");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "null");

    auto sent = grant_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/organizations/org%20a%2F1/workspaces/ws-1/compute-enrollment-grants");
    EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + sf::kAccessToken);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].body, R"({"name":"My  Desk"})");

    auto calls = enrollment->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].api_origin, platform.origin());
    EXPECT_EQ(calls[0].grant, kGrant);
    EXPECT_EQ(calls[0].owner_token, sf::kAccessToken);

    // The token served its one enrollment.
    auto again = enroll("org-a", "ws-1", "desk");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, UC::signInLost);
    EXPECT_EQ(run(cmd::sign_in_prompt(supervisor)), "null");
    EXPECT_EQ(grant_requests().size(), 1u);
}

TEST_F(EnrollmentTest, AFailedEnrollmentKeepsTheSignIn) {
    sign_in();
    enrollment->fail_with(I(I::Identity{M::Denied{403, "grant already used"}}));
    auto r = enroll("org-a", "ws-1", "desk");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tdc::UiError{UC::grantRejected, "machine identity denied (HTTP 403): grant already used"}));

    enrollment->fail_with(std::nullopt);
    auto retry = enroll("org-a", "ws-2", "desk");
    ASSERT_TRUE(retry.has_value()) << retry.error();
    auto sent = grant_requests();
    ASSERT_EQ(sent.size(), 2u) << "a new grant for the second attempt";
    EXPECT_EQ(sent[1].target, "/api/organizations/org-a/workspaces/ws-2/compute-enrollment-grants");
}

TEST_F(EnrollmentTest, GrantRefusals) {
    const auto plan_limit = R"({"error":{"code":"plan_limit","message":"Your plan holds 3 computes.","raised_by":"team"}})";
    struct Case {
        const char* name;
        tf::Reply reply;
        tdc::UiError expected;
    } cases[] = {
        {"401: the token expired", tf::Reply::text(401, "expired"),
         {UC::signInSessionExpired, "the sign-in expired or was rejected"}},
        {"403", tf::Reply::text(403, "not an admin"), {UC::notAllowed, "not allowed: not an admin"}},
        {"403 terms", tf::Reply::json(403, R"({"error":{"code":"terms_not_accepted","message":"Accept the terms.","accept_url":"https://t"}})"),
         {UC::notAllowed, "Accept the terms."}},
        // Not the production API: no plans link.
        {"409 plan limit", tf::Reply::json(409, plan_limit), {UC::planLimit, "Your plan holds 3 computes."}},
        {"500", tf::Reply::text(500, "down"), {UC::unexpectedServerResponse, "platform protocol error: HTTP 500: down"}},
        {"answer without a token", tf::Reply::json(200, R"({"grant":"x"})"),
         {UC::unexpectedServerResponse, "platform protocol error: error decoding response body"}},
    };
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_grant(c.reply);
        auto r = enroll("org-a", "ws-1", "desk");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_TRUE(enrollment->calls().empty());
}

TEST_F(EnrollmentTest, PlansLinkOnlyForTheProductionApi) {
    auto production = tcc::plans_link_context(tcc::DEFAULT_API_ORIGIN, "org-a");
    ASSERT_TRUE(production.has_value());
    auto e = tcc::classify_api_error(
        tcc::api_error_response(409, R"({"error":{"code":"plan_limit","message":"Limit.","raised_by":"team"}})"),
        production);
    auto ui = tdc::ui_error_from_onboarding(tdc::OnboardingError(tcc::SignInFlowError(e)));
    EXPECT_EQ(ui, (tdc::UiError{UC::planLimit, "Limit. See plans: " + std::string(tcc::CONSOLE_ORIGIN) +
                                                   "/billing/org-a/plans?plan=team"}));
    EXPECT_FALSE(tcc::plans_link_context(platform.origin(), "org-a").has_value());
}

TEST_F(EnrollmentTest, EnrollmentsTakeTheDaemonSlotOneAtATime) {
    sign_in();
    enrollment->take(300ms);
    auto a = spawn(cmd::enroll_in_workspace(supervisor, "org-a", "ws-1", "desk"));
    auto b = spawn(cmd::enroll_in_workspace(supervisor, "org-a", "ws-1", "desk"));
    auto ra = a.blocking_join();
    auto rb = b.blocking_join();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    EXPECT_TRUE(ra->has_value());
    EXPECT_TRUE(rb->has_value());
    EXPECT_EQ(enrollment->max_running(), 1);
    EXPECT_EQ(enrollment->calls().size(), 2u) << "each call had its own grant";
}

// A daemon still in the slot (it may hold the instance lock) has ended
// before the enrollment's new daemon starts.
TEST_F(EnrollmentTest, TheNewDaemonStartsOnlyOnceTheOldOneHasEnded) {
    auto journal = std::make_shared<std::vector<std::string>>();
    auto journal_mutex = std::make_shared<std::mutex>();
    auto note = [journal, journal_mutex](std::string line) {
        std::lock_guard lock(*journal_mutex);
        journal->push_back(std::move(line));
    };
    auto runs = std::make_shared<std::atomic<int>>(0);
    tdc::SupervisorOptions options;
    options.executor = runtime.executor();
    options.enrollment = enrollment;
    options.daemon_runner = [note, runs](tdc::DaemonInputs in) -> asio::awaitable<torvex_base::Result<void, I>> {
        const auto n = std::to_string(runs->fetch_add(1) + 1);
        note("start " + n);
        co_await in.token.cancelled();
        // Its end takes a while (the lock and the executors let go).
        co_await rt::sleep(300ms);
        note("end " + n);
        co_return torvex_base::Result<void, I>();
    };
    auto sup = adopt(tdc::ComputeSupervisor::create(std::move(options)));
    auto lines = [journal, journal_mutex] {
        std::lock_guard lock(*journal_mutex);
        return *journal;
    };
    for (int i = 0; i < 2; ++i) {
        auto enrolled = run(tdc::enroll_machine(platform.origin(), sup, torvex_base::Secret<std::string>("g"), std::nullopt));
        ASSERT_TRUE(enrolled.has_value());
        ASSERT_TRUE(eventually([&] { return lines().size() == static_cast<std::size_t>(2 * i + 1); }));
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"start 1", "end 1", "start 2"}));
}

TEST_F(EnrollmentTest, EnrollMachineClearsTheSignInOnlyAfterSuccess) {
    sign_in();
    enrollment->fail_with(I(I::AlreadyEnrolled{}));
    auto failed = run(tdc::enroll_machine(platform.origin(), supervisor, torvex_base::Secret<std::string>("g"),
                                          torvex_base::Secret<std::string>("o")));
    ASSERT_FALSE(failed.has_value());
    auto kept = run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<bool> {
        auto slot = co_await s->sign_in_slot().lock();
        co_return tdc::copy_completed_sign_in(*slot).has_value();
    }(supervisor));
    EXPECT_TRUE(kept);

    enrollment->fail_with(std::nullopt);
    auto ok = run(tdc::enroll_machine(platform.origin(), supervisor, torvex_base::Secret<std::string>("g"),
                                      torvex_base::Secret<std::string>("o")));
    ASSERT_TRUE(ok.has_value());
    auto slot_state = run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<std::pair<bool, std::uint64_t>> {
        auto slot = co_await s->sign_in_slot().lock();
        co_return std::pair{slot->pending.has_value(), slot->generation};
    }(supervisor));
    EXPECT_FALSE(slot_state.first);
    EXPECT_EQ(slot_state.second, 2u) << "one begin, one clear";
}

}  // namespace
}  // namespace onboarding_test
