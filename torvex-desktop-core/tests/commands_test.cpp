// The command layer: argument decoding, the managed supervisor, answers.

#include <cstdlib>

#include "onboarding_fixture.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_desktop_core/commands.hpp"

namespace onboarding_test {
namespace {

using UC = tdc::UiErrorCode;
using CE = tdc::CommandError;

// The success answer's JSON, or the UiError's.
std::string json_of(const tdc::CommandAnswer& a) { return a ? *a : tdc::serialize_ui_error(a.error()); }

class CommandLayerTest : public OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
    }

    torvex_base::Result<tdc::CommandAnswer> call(const std::string& command, const std::string& arguments,
                                                 std::shared_ptr<tdc::ComputeSupervisor> state) {
        return run(tdc::invoke_handler(command, arguments, std::move(state), opener));
    }
    torvex_base::Result<tdc::CommandAnswer> call(const std::string& command, const std::string& arguments) {
        return call(command, arguments, supervisor);
    }

    std::shared_ptr<tdc::ComputeSupervisor> supervisor = make_supervisor();
};

TEST_F(CommandLayerTest, RefusedCallsRunNothing) {
    const std::string origin = platform.origin();
    struct Case {
        std::string command;
        std::string arguments;
        bool with_state;
        CE refusal;
    } cases[] = {
        {"no_such_command", "{}", true, CE::unknown_command},
        {"begin_sign_in", R"({"apiOrigin":"x"})", false, CE::no_state},
        {"complete_sign_in", "{}", false, CE::no_state},
        {"begin_sign_in", R"({"apiOrigin":5})", true, CE::invalid_arguments},
        {"begin_sign_in", R"({"apiOrigin":["a"]})", true, CE::invalid_arguments},
        {"begin_sign_in", R"({"apiOrigin":")" + origin + R"(","apiOrigin":"x"})", true, CE::invalid_arguments},
        {"begin_sign_in", "[]", true, CE::invalid_arguments},
        {"begin_sign_in", "{", true, CE::invalid_arguments},
        {"enroll_in_workspace", R"({"orgId":"o","workspaceId":"w"})", true, CE::invalid_arguments},
        {"enroll_in_workspace", R"({"orgId":1,"workspaceId":"w","machineName":"m"})", true, CE::invalid_arguments},
        {"enroll_in_workspace", R"({"orgId":"o","workspaceId":null,"machineName":"m"})", true, CE::invalid_arguments},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments);
        auto r = call(c.command, c.arguments, c.with_state ? supervisor : nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(c.refusal)) << r.error().to_string();
    }
    EXPECT_EQ(platform.server().request_count(), 0u);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(CommandLayerTest, AnswersWithTheBodysJsonOrItsUiError) {
    auto prompt = call("sign_in_prompt", "");
    ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
    EXPECT_EQ(json_of(*prompt), "null");
    EXPECT_EQ(json_of(*call("cancel_sign_in", "{}")), "null");

    auto lost = call("complete_sign_in", "{}");
    ASSERT_TRUE(lost.has_value()) << lost.error().to_string();
    ASSERT_FALSE(lost->has_value());
    EXPECT_EQ(tdc::serialize_ui_error(lost->error()), R"({"code":"signInLost","detail":"no sign-in is in progress"})");
    // Checked before the name, which may be empty here.
    auto enroll = call("enroll_in_workspace", R"({"orgId":"o","workspaceId":"w","machineName":""})");
    ASSERT_TRUE(enroll.has_value()) << enroll.error().to_string();
    EXPECT_EQ(enroll->error().code, UC::signInLost);

    auto bad = call("begin_sign_in", R"({"apiOrigin":"ftp://files.example.com"})");
    ASSERT_TRUE(bad.has_value()) << bad.error().to_string();
    ASSERT_FALSE(bad->has_value());
    EXPECT_EQ(bad->error().code, UC::badServerAddress);

    auto begun = call("begin_sign_in", R"({"apiOrigin":")" + platform.origin() + R"("})");
    ASSERT_TRUE(begun.has_value()) << begun.error().to_string();
    ASSERT_TRUE(begun->has_value()) << begun->error();
    auto answer = json::parse(**begun);
    EXPECT_EQ(answer["user_code"], sf::kUserCode);
    EXPECT_EQ(json_of(*call("sign_in_prompt", "{}")), **begun);
}

// A call cancelled while its body waits (here for the person to approve the
// sign-in) takes its body with it: no task is left holding the supervisor.
TEST_F(CommandLayerTest, CancelledCallLeavesNoBodyRunning) {
    auto begun = call("begin_sign_in", R"({"apiOrigin":")" + platform.origin() + R"("})");
    ASSERT_TRUE(begun && begun->has_value());
    const long holders = supervisor.use_count();

    auto waiting = spawn(tdc::invoke_handler("complete_sign_in", "{}", supervisor, opener));
    ASSERT_TRUE(eventually([&] { return supervisor.use_count() > holders + 1; }))
        << "the body never started waiting";
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waiting.is_finished());

    const auto aborted_at = std::chrono::steady_clock::now();
    waiting.abort();
    auto outcome = waiting.blocking_join();
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 2s);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(rt::TaskError::Aborted)) << outcome.error().to_string();
    // The body's task is gone by the time the call has ended.
    EXPECT_EQ(supervisor.use_count(), holders);
    EXPECT_TRUE(eventually([&] { return supervisor.use_count() == holders; }, 1s)) << "the body is still running";
}

TEST_F(CommandLayerTest, MissingOrNullOriginMeansNone) {
    ::setenv(tcc::kApiOriginVariable, platform.origin().c_str(), 1);
    auto missing = call("begin_sign_in", "{}");
    auto null = call("begin_sign_in", R"({"apiOrigin":null})");
    ::unsetenv(tcc::kApiOriginVariable);
    for (const auto* r : {&missing, &null}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_TRUE((*r)->has_value()) << (*r)->error();
    }
    EXPECT_EQ(idp.requests_to("/api/sign-in-config").size(), 2u);
}

}  // namespace
}  // namespace onboarding_test
