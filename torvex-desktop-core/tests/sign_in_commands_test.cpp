// The pending sign-in and the sign-in commands.

#include <cstdlib>

#include "onboarding_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_compute_core/inventory.hpp"

namespace onboarding_test {
namespace {

namespace cmd = tdc::commands;
using UC = tdc::UiErrorCode;

// The helpers call the command functions directly, not through the dispatcher, and block until
// they finish. begin and complete return a result that can hold a UiError; prompt and cancel
// return plain JSON text, where "null" means there is nothing to show. They act on the one
// supervisor below, whose slot holds the sign-in between calls.
class SignInCommandsTest : public OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        // Polling every 5 ms, for as long as a test needs.
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
    }

    // Passing nullopt leaves the command to find the origin itself, while the overload without
    // arguments names the fake platform.
    torvex_base::Result<std::string, tdc::UiError> begin(std::optional<std::string> origin) {
        return run(cmd::begin_sign_in(supervisor, opener, std::move(origin)));
    }
    torvex_base::Result<std::string, tdc::UiError> begin() { return begin(platform.origin()); }
    torvex_base::Result<std::string, tdc::UiError> complete() { return run(cmd::complete_sign_in(supervisor)); }
    std::string prompt() { return run(cmd::sign_in_prompt(supervisor)); }
    std::string cancel() { return run(cmd::cancel_sign_in(supervisor)); }

    std::optional<tdc::CompletedSignIn> completed() {
        return run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<std::optional<tdc::CompletedSignIn>> {
            // The slot is read under its lock and the sign-in is copied, so the original stays
            // there for later commands. The result is empty unless a sign-in has completed.
            auto slot = co_await s->sign_in_slot().lock();
            co_return tdc::copy_completed_sign_in(*slot);
        }(supervisor));
    }

    // Token polls that carried `device_code`.
    std::size_t polls_for(const std::string& device_code) {
        std::size_t n = 0;
        // The "&" after the code keeps it from matching a longer code that starts the same way. It
        // also means the code must be followed by another form field to be counted.
        for (const auto& r : idp.requests_to("/idp/token"))
            n += r.body.find("device_code=" + device_code + "&") != std::string::npos;
        return n;
    }

    // Polling for `device_code` stopped: no new request over a while. A poll
    // sent just before the stop can still reach the fake a moment later (on
    // a loaded machine its server thread records it after the stop returned),
    // so the count is taken once that has had time to land; polls come every
    // 5 ms, so a loop still running adds dozens in the window after it.
    bool polling_stopped(const std::string& device_code) {
        std::this_thread::sleep_for(200ms);
        auto seen = polls_for(device_code);
        std::this_thread::sleep_for(300ms);
        return polls_for(device_code) == seen;
    }

    // The outcome of the pending sign-in, as a completion waits for it.
    std::shared_ptr<tdc::SignInOutcome> current_outcome() {
        // Returns null when nothing is pending. The shared pointer keeps the outcome alive after
        // the slot lets go of it, so take it before a cancel or a replacement.
        return run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<std::shared_ptr<tdc::SignInOutcome>> {
            auto slot = co_await s->sign_in_slot().lock();
            co_return slot->pending ? slot->pending->outcome : nullptr;
        }(supervisor));
    }

    // The task behind `outcome` has ended without a result: its sending end
    // is gone, so the outcome is NoSignIn at once. (A task still polling would
    // keep the wait open until `run` gives up.)
    void expect_task_gone(const std::shared_ptr<tdc::SignInOutcome>& outcome) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_NE(outcome, nullptr);
        auto r = run(outcome->get(), 20s);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<tcc::SignInFlowError::NoSignIn>()) << r.error();
    }

    // The json type sorts its keys, so the text always has user_code before verification_uri, and
    // tests compare it with the command's answer as an exact string.
    std::string expected_prompt(const std::string& user_code, const std::string& uri) {
        return json{{"user_code", user_code}, {"verification_uri", uri}}.dump();
    }

    // Initialised while the fixture is constructed, before SetUp starts the runtime. That works
    // because making it needs only the executor; the commands run on it later.
    std::shared_ptr<tdc::ComputeSupervisor> supervisor = make_supervisor();
};

// With an empty slot, a completion fails at once and does not wait for a sign-in to appear, and a
// cancel is harmless.
TEST_F(SignInCommandsTest, NothingInProgress) {
    EXPECT_EQ(prompt(), "null");
    auto r = complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tdc::UiError{UC::signInLost, "no sign-in is in progress"}));
    EXPECT_EQ(cancel(), "null");
    EXPECT_EQ(prompt(), "null");
}

TEST_F(SignInCommandsTest, SignsInAndAnswersTheChoices) {
    serve_account(json{{"display_name", "Ada Lovelace"}, {"email", "ada@example.com"}},
                  page({{"org-a", "Analytical"}}), {{"org-a", page({{"ws-1", "Engines"}, {"ws-2", "Looms"}})}});
    // Two pending answers force a third poll before the token arrives, so the flow has to carry on
    // past answers that are not final.
    idp.token_replies({sf::pending(), sf::pending(), sf::access_token()});

    auto started = begin();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The address that already carries the user code is the one expected, both in the prompt and
    // in the browser.
    const std::string complete_uri = platform.origin() + "/activate?user_code=" + sf::kUserCode;
    EXPECT_EQ(*started, expected_prompt(sf::kUserCode, complete_uri));
    ASSERT_EQ(opener.opened(), std::vector<std::string>{complete_uri});
    EXPECT_EQ(opener.applications()[0], std::nullopt);
    EXPECT_EQ(prompt(), *started);

    auto done = complete();
    ASSERT_TRUE(done.has_value()) << done.error();
    // Parsed as ordered_json because the comparison below is on the text. The plain json type
    // would sort the keys and put default_machine_name first.
    auto expected = nlohmann::ordered_json::parse(R"({"display_name":"Ada Lovelace","email":"ada@example.com","workspaces":[)"
                                R"({"org_id":"org-a","org_name":"Analytical","workspace_id":"ws-1","workspace_name":"Engines"},)"
                                R"({"org_id":"org-a","org_name":"Analytical","workspace_id":"ws-2","workspace_name":"Looms"}],)"
                                R"("more_workspaces_exist":false})");
    // Added at run time since it depends on the machine, and last because insertion order is kept
    // and the command writes it last.
    expected["default_machine_name"] = torvex_compute_core::local_host_name();
    EXPECT_EQ(*done, expected.dump()) << "keys in this order, and no token";
    EXPECT_EQ(done->find(sf::kAccessToken), std::string::npos);

    // Completed: no prompt any more, and the enrollment can take the sign-in.
    EXPECT_EQ(prompt(), "null");
    auto copy = completed();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->api_origin, platform.origin());
    EXPECT_EQ(copy->client.origin(), platform.origin());
    EXPECT_EQ(copy->access_token.expose(), sf::kAccessToken);

    // A second completion answers the same without asking the platform again.
    auto requests_before = platform.server().request_count();
    auto again = complete();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *done);
    EXPECT_EQ(platform.server().request_count(), requests_before);
}

// The user answer has no email at all: the command must still write the key, as null. No
// organisations must give an empty array, not a missing key.
TEST_F(SignInCommandsTest, EmptyAccount) {
    serve_account(json{{"display_name", "Ada"}}, page({}), {});
    idp.token_replies({sf::access_token()});
    ASSERT_TRUE(begin().has_value());
    auto done = complete();
    ASSERT_TRUE(done.has_value()) << done.error();
    auto answer = json::parse(*done);
    EXPECT_TRUE(answer["email"].is_null());
    EXPECT_EQ(answer["workspaces"], json::array());
    EXPECT_EQ(answer["more_workspaces_exist"], false);
}

TEST_F(SignInCommandsTest, PromptWithoutACompleteAddress) {
    auto device = idp.device(1, 1000000);
    // Without the complete address, the plain one is both shown and opened, and the person types
    // the code there.
    device.erase("verification_uri_complete");
    idp.serve(idp.config(), idp.discovery(), device);
    auto started = begin();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(*started, expected_prompt(sf::kUserCode, platform.origin() + "/activate"));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{platform.origin() + "/activate"});
}

TEST_F(SignInCommandsTest, NoBrowserOnlyWarns) {
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    opener.fail(true);
    auto started = begin();
    // Flushed before the log is read, so the warning is in the string. The sinks are reset before
    // the first ASSERT, since a failing one would return and leave the capture installed for later
    // tests.
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_NE(log->find("warning torvex_desktop_app_lib: could not open the sign-in page: no default browser is configured"),
              std::string::npos)
        << *log;
    // The sign-in goes on without a browser: the prompt stays available, so the person can open
    // the address by hand.
    EXPECT_EQ(prompt(), *started);
}

TEST_F(SignInCommandsTest, OpensOnlyWebAddresses) {
    // The address comes from the server's answer, so its scheme is checked before it reaches the
    // opener. The last entry is not an address at all.
    for (const char* page : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host.example", "not an address"}) {
        SCOPED_TRACE(page);
        auto device = idp.device(1, 1000000);
        // The complete address is the one replaced because it is preferred over the plain one
        // whenever it is present.
        device["verification_uri_complete"] = page;
        idp.serve(idp.config(), idp.discovery(), device);
        auto log = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(log);
        auto started = begin();
        torvex_base::log::flush_all();
        torvex_base::log::reset_sinks();
        ASSERT_TRUE(started.has_value()) << started.error();
        EXPECT_EQ(*started, expected_prompt(sf::kUserCode, page)) << "shown, not opened";
        EXPECT_NE(log->find("could not open the sign-in page: the sign-in page is not an http or https address"),
                  std::string::npos)
            << *log;
    }
    // The opener's list grows over the whole test, so one check after the loop covers the four
    // addresses.
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(SignInCommandsTest, CancelWhileACompletionWaits) {
    ASSERT_TRUE(begin().has_value());
    auto waiting = spawn(cmd::complete_sign_in(supervisor));
    // Three polls show that the task goes on polling while the completion waits, so the cancel
    // below interrupts a sign-in that is really under way.
    ASSERT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) >= 3; }));
    EXPECT_FALSE(waiting.is_finished());

    // Taken before the cancel, because afterwards nothing is pending and this would return null.
    auto outcome = current_outcome();
    EXPECT_EQ(cancel(), "null");
    // The first check is on the joined task, which must finish within its limit; the second is on
    // the command, which must fail.
    auto r = waiting.blocking_join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, UC::signInLost);
    EXPECT_EQ(prompt(), "null");
    expect_task_gone(outcome);
    EXPECT_TRUE(polling_stopped(sf::kDeviceCode));

    // A completion after the cancel finds nothing.
    auto later = complete();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().code, UC::signInLost);
}

TEST_F(SignInCommandsTest, ASecondBeginReplacesTheFirst) {
    ASSERT_TRUE(begin().has_value());
    auto first_outcome = current_outcome();
    auto waiting = spawn(cmd::complete_sign_in(supervisor));
    ASSERT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) >= 2; }));

    // A device code of its own lets the polls of the two sign-ins be counted apart.
    auto second = idp.device(1, 1000000);
    second["device_code"] = "second-device-code";
    second["user_code"] = "SECO-NDXX";
    // The complete address in this answer still carries the first user code, so it is dropped and
    // the prompt falls back to the plain one.
    second.erase("verification_uri_complete");
    idp.serve(idp.config(), idp.discovery(), second);
    auto started = begin();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(*started, expected_prompt("SECO-NDXX", platform.origin() + "/activate"));

    // The completion that was waiting on the first sign-in must end with an error of its own and
    // not pick up the second sign-in.
    auto r = waiting.blocking_join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, UC::signInLost);
    EXPECT_EQ(prompt(), *started);
    expect_task_gone(first_outcome);
    EXPECT_TRUE(polling_stopped(sf::kDeviceCode)) << "the first code is no longer polled";
    // The new sign-in has to be polled in its turn; otherwise the check above would also pass if
    // polling had stopped altogether.
    EXPECT_TRUE(eventually([&] { return polls_for("second-device-code") >= 2; }));
}

TEST_F(SignInCommandsTest, AFailedBeginLeavesTheFirstSignInAlone) {
    auto first = begin();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) >= 1; }));

    // Nothing listens on this port, so the connection is refused and the begin fails before it has
    // a sign-in to store.
    auto unreachable = begin("http://127.0.0.1:" + std::to_string(closed_port()));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().code, UC::offline);
    // This begin reaches the server but gets a 503 in place of the sign-in configuration, which is
    // reported as unsupported, not as offline.
    platform.server().route("GET", "/api/sign-in-config", tf::Reply::text(503, "later"));
    auto unsupported = begin();
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error(), (tdc::UiError{UC::signInUnsupported, "this deployment does not offer device sign-in"}));

    EXPECT_EQ(prompt(), *first);
    // The count is taken after both failures and has to grow, so polls made before them cannot
    // satisfy the check.
    auto seen = polls_for(sf::kDeviceCode);
    EXPECT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) > seen; })) << "its task still polls";
    // Letting the first sign-in finish proves that it can still be completed, not only that its
    // prompt is still shown.
    idp.token_replies({sf::access_token()});
    EXPECT_TRUE(complete().has_value());
}

// The cases fail at two stages: the first three when the token is polled, the others after a token
// was granted, while the account is read. In both, the slot must end up empty and a retry must
// report signInLost, not the old error again.
TEST_F(SignInCommandsTest, FailedCompletionEmptiesTheSlot) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        tdc::UiError expected;
    } cases[] = {
        {"expired", [&] { idp.token_replies({sf::pending(), sf::token_error("expired_token")}); },
         {UC::signInExpired, "the sign-in request expired before it was approved"}},
        {"denied", [&] { idp.token_replies({sf::token_error("access_denied")}); },
         {UC::signInDenied, "the sign-in request was denied"}},
        {"other token error", [&] { idp.token_replies({sf::token_error("invalid_grant")}); },
         {UC::unexpectedServerResponse, "sign-in protocol error: invalid_grant"}},
        {"401 on the account",
         [&] {
             idp.token_replies({sf::access_token()});
             platform.server().route("GET", "/api/users/me", tf::Reply::text(401, "who?"));
         },
         {UC::signInRefused, "this server did not accept the sign-in"}},
        {"403 on the organisations",
         [&] {
             idp.token_replies({sf::access_token()});
             platform.server().route("GET", "/api/organizations", tf::Reply::text(403, "members only"));
         },
         {UC::notAllowed, "not allowed: members only"}},
        {"broken account answer",
         [&] {
             idp.token_replies({sf::access_token()});
             // The status is 200 and the body is valid JSON, so the failure comes from the fields
             // missing in it.
             platform.server().route("GET", "/api/users/me", tf::Reply::json(200, "{}"));
         },
         {UC::unexpectedServerResponse, "platform protocol error: error decoding response body"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the account routes that an earlier case replaced. It has to come before the
        // case's setup, which would otherwise be overwritten.
        SetUp();
        c.setup();
        ASSERT_TRUE(begin().has_value());
        auto r = complete();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        // These cases include ones where a token had been granted, and the error text must not
        // carry it.
        EXPECT_EQ(r.error().detail.find(sf::kAccessToken), std::string::npos);
        EXPECT_EQ(prompt(), "null");
        // The first completion has used up the failed sign-in, so this one finds nothing and does
        // not wait.
        auto again = complete();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().code, UC::signInLost);
    }
}

TEST_F(SignInCommandsTest, CompletionsShareOneOutcome) {
    ASSERT_TRUE(begin().has_value());
    auto a = spawn(cmd::complete_sign_in(supervisor));
    auto b = spawn(cmd::complete_sign_in(supervisor));
    ASSERT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) >= 2; }));
    // The token is released only after both completions were started and polling is under way, so
    // neither is launched after the sign-in is done.
    idp.token_replies({sf::access_token()});
    auto ra = a.blocking_join();
    auto rb = b.blocking_join();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    ASSERT_TRUE(ra->has_value()) << ra->error();
    ASSERT_TRUE(rb->has_value()) << rb->error();
    // The first dereference opens the joined task's result, the second the command's, so this
    // compares the two JSON answers.
    EXPECT_EQ(**ra, **rb);
    // Equal answers alone could come from two separate reads, so the request count shows that the
    // account was fetched once for both.
    EXPECT_EQ(requests("/api/users/me").size(), 1u);
}

TEST_F(SignInCommandsTest, ResolvesAndNormalisesTheOrigin) {
    // Spaces around and a slash after: the sign-in runs against the bare origin.
    auto spaced = begin("  " + platform.origin() + "/ ");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    idp.token_replies({sf::access_token()});
    ASSERT_TRUE(complete().has_value());
    EXPECT_EQ(completed()->api_origin, platform.origin());
    EXPECT_EQ(completed()->client.origin(), platform.origin());

    // Blank counts as absent: the variable names the platform.
    ::setenv(tcc::kApiOriginVariable, platform.origin().c_str(), 1);
    // Both begins run while the variable is set. Each succeeds only if the origin was taken from
    // it, as neither call names a platform.
    auto blank = begin(" \t");
    auto absent = begin(std::nullopt);
    ::unsetenv(tcc::kApiOriginVariable);
    // Checked only after the variable is removed, so the process environment is already restored
    // whatever the outcome.
    EXPECT_TRUE(blank.has_value()) << blank.error();
    EXPECT_TRUE(absent.has_value()) << absent.error();

    // The messages are compared in full. For "///" the slashes are stripped and nothing is left to
    // quote, so the text starts with a space; the last case is refused because a path follows the
    // port.
    struct Case {
        std::string origin;
        tdc::UiError expected;
    } cases[] = {
        {"///", {UC::badServerAddress, " is not a usable API origin: expected an address like https://api.example.com"}},
        {"ftp://files.example.com",
         {UC::badServerAddress,
          "ftp://files.example.com is not a usable API origin: ftp is not a scheme this speaks \xE2\x80\x94 use http or https"}},
        {"localhost:8080",
         {UC::badServerAddress, "localhost:8080 is not a usable API origin: expected it to start with https:// or http://"}},
        {platform.origin() + "/api",
         {UC::badServerAddress, platform.origin() + "/api is not a usable API origin: an origin ends at the host and port, "
                                                    "but this reads as host localhost with path /api"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        // Successful begins earlier in this test have already fetched the configuration, so the
        // count is compared before and after instead of with zero.
        auto before = requests("/api/sign-in-config").size();
        auto r = begin(c.origin);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(requests("/api/sign-in-config").size(), before) << "nothing is sent";
    }
}

TEST_F(SignInCommandsTest, OriginTheServerDoesNotClaim) {
    auto config = idp.config();
    // The server is reachable and answers normally but names another address as its own, and the
    // begin must refuse to go on with the one it was given.
    config["api_origin"] = "https://api.example.com";
    idp.serve(config, idp.discovery(), idp.device());
    auto r = begin();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tdc::UiError{UC::wrongServerAddress,
                                       "this API identifies itself as https://api.example.com - enroll against that "
                                       "address, not " + platform.origin()}));
    // The refusal comes before the identity provider's discovery document is fetched.
    EXPECT_TRUE(idp.requests_to("/idp/.well-known/openid-configuration").empty());
}

TEST_F(SignInCommandsTest, AnAccountThatArrivesAfterACancelIsDropped) {
    // The account listing takes a while; the person cancels meanwhile.
    tf::Reply slow_user = tf::Reply::json(200, json{{"display_name", "Ada"}}.dump());
    // Holds the account answer long enough for the cancel below to arrive while the completion is
    // still waiting for it.
    slow_user.delay = 500ms;
    platform.server().route("GET", "/api/users/me", slow_user);
    idp.token_replies({sf::access_token()});
    ASSERT_TRUE(begin().has_value());
    auto waiting = spawn(cmd::complete_sign_in(supervisor));
    // Once this request is seen, the token has been granted and only the account is outstanding,
    // which is the moment the cancel has to hit.
    ASSERT_TRUE(eventually([&] { return !requests("/api/users/me").empty(); }));
    EXPECT_EQ(cancel(), "null");
    auto r = waiting.blocking_join();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, UC::signInLost);
    // The token had already been received, so this checks that the cancelled completion did not
    // store it when the account came in.
    EXPECT_FALSE(completed().has_value()) << "no token is kept";
}

TEST_F(SignInCommandsTest, CancelWhileAPollIsInFlight) {
    // The token endpoint holds its answer; the cancel cuts the request short.
    tf::Reply held = sf::access_token();
    // Longer than the 20 s that expect_task_gone waits and the 10 s bound below, so the test
    // cannot pass by sitting out the answer.
    held.delay = 30s;
    idp.token_replies({held});
    ASSERT_TRUE(begin().has_value());
    // Exactly one: the loop waits for an answer before it polls again, so the count stays at 1
    // while the reply is held.
    ASSERT_TRUE(eventually([&] { return polls_for(sf::kDeviceCode) == 1; }));
    auto outcome = current_outcome();
    // Started before the cancel, so the bound covers both the cancel itself and the end of the
    // task.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cancel(), "null");
    expect_task_gone(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not waiting for the held answer";
    EXPECT_TRUE(polling_stopped(sf::kDeviceCode));
    // The cancelled poll is not sent again.
    EXPECT_EQ(polls_for(sf::kDeviceCode), 1u);
    EXPECT_EQ(prompt(), "null");
    EXPECT_FALSE(completed().has_value());
}

// A completion whose sign-in was replaced while its outcome arrived: a success
// is dropped (its token never reaches the newer sign-in), a failure is
// reported without emptying the newer sign-in.
TEST_F(SignInCommandsTest, AnOutcomeForAReplacedSignInLeavesTheNewOneAlone) {
    struct Case {
        const char* name;
        tf::Reply reply;
        tdc::UiError expected;
    } cases[] = {
        {"account", sf::access_token(), {UC::signInLost, "no sign-in is in progress"}},
        {"denied", sf::token_error("access_denied"), {UC::signInDenied, "the sign-in request was denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Each case gets a supervisor with an empty slot. The one it replaces stays in the
        // fixture's list and is still shut down at tear-down.
        supervisor = make_supervisor();
        ASSERT_TRUE(begin().has_value());
        auto first_outcome = current_outcome();
        auto waiting = spawn(cmd::complete_sign_in(supervisor));
        // The slot, this test and the waiting completion hold the outcome.
        ASSERT_TRUE(eventually([&] { return first_outcome.use_count() >= 3; }));

        // The replacement, started as a begin starts it (before the lock).
        auto second = idp.device(1, 1000000);
        second["device_code"] = "second-device-code";
        second["user_code"] = "SECO-NDXX";
        idp.serve(idp.config(), idp.discovery(), second);
        // Begun outside the slot, with the supervisor's own options, so it polls at the same short
        // interval as the first. The slot still holds the first sign-in at this point.
        auto next = run(tdc::start_sign_in(*tcc::ApiOrigin::check(platform.origin()), supervisor->options().executor,
                                           supervisor->options().sign_in));
        ASSERT_TRUE(next.has_value()) << next.error();
        // Rendered now because the sign-in is moved into the coroutine below and its prompt can no
        // longer be read here.
        auto next_prompt = tdc::sign_in_prompt_json(next->prompt);

        // Under the lock: the first task delivers, then the second replaces it.
        std::atomic<bool> locked{false};
        // Everything is passed as a parameter and nothing captured: parameters live in the
        // coroutine's frame, while the lambda object is gone as soon as this statement ends.
        auto replace = spawn([](std::shared_ptr<tdc::ComputeSupervisor> s, tdc::PendingSignIn next,
                                std::atomic<bool>& locked) -> asio::awaitable<bool> {
            auto slot = co_await s->sign_in_slot().lock();
            // Tells the test that the slot is held. Only then is the answer released, so the
            // waiting completion can get its outcome but cannot reach the slot before the
            // replacement is in.
            locked = true;
            while (!slot->pending->task_finished()) co_await rt::sleep(5ms);
            // The number and the pending sign-in change under the same lock, so whoever takes the
            // slot next sees both new values together.
            ++slot->generation;
            slot->pending = std::move(next);
            co_return true;
        }(supervisor, std::move(*next), locked));
        ASSERT_TRUE(eventually([&] { return locked.load(); }));
        // The first code now gets its answer (the second code gets the same).
        idp.token_replies({c.reply});
        ASSERT_TRUE(replace.blocking_join().has_value());

        auto r = waiting.blocking_join();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_FALSE(r->has_value());
        // The success turns into signInLost because its sign-in is no longer the current one,
        // while the denial keeps its own code and text.
        EXPECT_EQ(r->error(), c.expected);
        EXPECT_EQ(prompt(), next_prompt) << "the second sign-in is still pending";
        EXPECT_FALSE(completed().has_value()) << "no token was stored";
        // Ends the second sign-in, which would otherwise go on polling into the next case.
        cancel();
        // Clears the scripted answer. If it stayed, the next case's first sign-in could finish
        // before the slot is locked, and the replacement would come too late.
        idp.token_replies({});
    }
}

}  // namespace
}  // namespace onboarding_test
