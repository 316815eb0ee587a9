// The sign-in and enrollment commands through the dispatcher, as the shell
// calls them: argument decoding, the managed supervisor, answers.

#include <cstdlib>

#include "onboarding_fixture.hpp"
#include "torvex_client_core/origin.hpp"

namespace onboarding_test {
namespace {

using UC = tdc::UiErrorCode;

// The success answer's JSON, or the UiError's.
std::string json_of(const CommandAnswer& a) { return a ? *a : tdc::serialize_ui_error(a.error()); }

class CommandLayerTest : public OnboardingTest {
protected:
    void SetUp() override {
        OnboardingTest::SetUp();
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
    }

    torvex_base::Result<CommandAnswer> call(const std::string& command, const std::string& arguments,
                                            std::shared_ptr<tdc::ComputeSupervisor> state) {
        return command_of(command, arguments, std::move(state));
    }
    torvex_base::Result<CommandAnswer> call(const std::string& command, const std::string& arguments) {
        return call(command, arguments, supervisor);
    }
    torvex_base::Result<CommandAnswer> command_of(const std::string& name, const std::string& arguments,
                                                  std::shared_ptr<tdc::ComputeSupervisor> state) {
        return OnboardingTest::command(name, arguments, std::move(state));
    }

    std::shared_ptr<tdc::ComputeSupervisor> supervisor = make_supervisor();
};

// A refused call runs nothing; its refusal names the argument, or the
// unregistered supervisor, and the command. A payload the reader refuses as
// a whole (a repeated key, broken JSON) is refused, not read as one without
// keys (which would sign in at the configured origin).
TEST_F(CommandLayerTest, RefusedCallsRunNothing) {
    ::setenv(tcc::kApiOriginVariable, platform.origin().c_str(), 1);
    const std::string origin = platform.origin();
    struct Case {
        std::string command;
        std::string arguments;
        bool with_state;
        std::string refusal;  // the refusal's start
    } cases[] = {
        {"no_such_command", "{}", true, "Command no_such_command not found"},
        {"begin_sign_in", R"({"apiOrigin":"x"})", false, "the managed value `supervisor` of command `begin_sign_in`"},
        {"complete_sign_in", "{}", false, "the managed value `supervisor` of command `complete_sign_in`"},
        {"begin_sign_in", R"({"apiOrigin":5})", true, "invalid args `apiOrigin` for command `begin_sign_in`: "},
        {"begin_sign_in", R"({"apiOrigin":["a"]})", true, "invalid args `apiOrigin` for command `begin_sign_in`: "},
        {"begin_sign_in", R"({"apiOrigin":")" + origin + R"(","apiOrigin":"x"})", true,
         "invalid args `apiOrigin` for command `begin_sign_in`: "},
        {"begin_sign_in", "{", true, "invalid args `apiOrigin` for command `begin_sign_in`: "},
        {"begin_sign_in", R"({"apiOrigin":")" + std::string(tdc::kMaxPayloadBytes, 'a') + R"("})", true,
         "invalid args `apiOrigin` for command `begin_sign_in`: "},
        {"enroll_in_workspace", R"({"orgId":"o","workspaceId":"w"})", true,
         "invalid args `machineName` for command `enroll_in_workspace`: command enroll_in_workspace missing required "
         "key machineName"},
        {"enroll_in_workspace", R"({"orgId":1,"workspaceId":"w","machineName":"m"})", true,
         "invalid args `orgId` for command `enroll_in_workspace`: "},
        {"enroll_in_workspace", R"({"orgId":"o","workspaceId":null,"machineName":"m"})", true,
         "invalid args `workspaceId` for command `enroll_in_workspace`: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.substr(0, 80));
        auto r = call(c.command, c.arguments, c.with_state ? supervisor : nullptr);
        ASSERT_FALSE(r.has_value());
        const auto text = r.error().to_string();
        EXPECT_EQ(text.rfind(c.refusal, 0), 0u) << text.substr(0, 200);
        // A refusal given up to its reason: the reader's text, not a missing key.
        if (c.refusal.ends_with(": ")) {
            EXPECT_GT(text.size(), c.refusal.size()) << "no reason given";
            EXPECT_EQ(text.find("missing required key"), std::string::npos) << text.substr(0, 200);
        }
    }
    ::unsetenv(tcc::kApiOriginVariable);
    EXPECT_EQ(platform.server().request_count(), 0u);
    EXPECT_TRUE(opener.opened().empty());
}

// A payload refused as a whole for one argument names that argument, not
// the first one the command decodes: an oversized value (10 MiB), a value
// repeated, a value broken inside. Nothing runs.
TEST_F(CommandLayerTest, ARefusedPayloadNamesTheArgumentAtFault) {
    const std::string huge(10u << 20, 'x');
    const std::string keys[] = {"orgId", "workspaceId", "machineName"};
    for (const auto& wrong : keys) {
        // The other two arguments stay small and well formed.
        auto payload_with = [&](const std::string& value, const std::string& extra) {
            nlohmann::ordered_json o;
            for (const auto& k : keys) o[k] = k == wrong ? value : std::string("fine");
            std::string text = o.dump();
            text.insert(text.size() - 1, extra);
            return text;
        };
        const struct {
            std::string label;
            std::string payload;
            std::string reason;  // the reason's start
        } cases[] = {
            {"oversized", payload_with(huge, ""), "JSON document of "},
            {"repeated", payload_with("a", ",\"" + wrong + "\":\"b\""), "repeated key"},
            {"nested too deep", std::string(R"({")") + wrong + R"(":)" + std::string(100, '[') + std::string(100, ']') +
                                    "}",
             "JSON nested deeper"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(wrong + " " + c.label);
            auto r = call("enroll_in_workspace", c.payload);
            ASSERT_FALSE(r.has_value());
            const auto text = r.error().to_string();
            const std::string expected = "invalid args `" + wrong + "` for command `enroll_in_workspace`: " + c.reason;
            EXPECT_EQ(text.rfind(expected, 0), 0u) << text.substr(0, 200);
        }
    }
    // An oversized key the command does not take is named as it is.
    auto extra = call("enroll_in_workspace", R"({"orgId":"o","workspaceId":"w","machineName":"m","note":")" + huge + R"("})");
    ASSERT_FALSE(extra.has_value());
    EXPECT_EQ(extra.error().to_string().rfind("invalid args `note` for command `enroll_in_workspace`: ", 0), 0u)
        << extra.error().to_string().substr(0, 200);
    EXPECT_EQ(platform.server().request_count(), 0u);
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

// A completion that waits for the person holds up neither the dispatcher nor
// other commands; cancelling the sign-in ends it, and no task is left
// holding the supervisor.
//
// A command's task answers before it lets go of its captures, so the count
// of the supervisor's holders is taken before any call, and each later step
// waits for the task it started to have let go (or taken hold) rather than
// reading the count at one moment.
TEST_F(CommandLayerTest, AWaitingCompletionEndsWithTheCancel) {
    const long holders = supervisor.use_count();
    auto begun = call("begin_sign_in", R"({"apiOrigin":")" + platform.origin() + R"("})");
    ASSERT_TRUE(begun && begun->has_value());
    ASSERT_TRUE(eventually([&] { return supervisor.use_count() == holders; }))
        << "the begin call's task still holds the supervisor: " << supervisor.use_count() << " holders, " << holders
        << " before";
    auto outcome = run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<std::shared_ptr<tdc::SignInOutcome>> {
        auto slot = co_await s->sign_in_slot().lock();
        co_return slot->pending ? slot->pending->outcome : nullptr;
    }(supervisor));
    ASSERT_TRUE(outcome);

    auto waiting = std::async(std::launch::async, [&] { return dispatch("complete_sign_in", "{}", supervisor); });
    // Waiting means the body holds the supervisor and has taken the outcome
    // from the slot (the slot, this test and the body hold it then).
    ASSERT_TRUE(eventually([&] { return supervisor.use_count() > holders + 1 && outcome.use_count() > 2; }))
        << "the body never started waiting: " << supervisor.use_count() << " holders of the supervisor (" << holders
        << " before), " << outcome.use_count() << " of the outcome; answered: "
        << (waiting.wait_for(0s) == std::future_status::ready) << "; token requests: " << idp.token_requests();
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(json_of(*call("sign_in_prompt", "{}")), **begun) << "other commands answer meanwhile";

    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(json_of(*call("cancel_sign_in", "{}")), "null");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto ended = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    ASSERT_TRUE(ended.handled && ended.answered);
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.json, R"({"code":"signInLost","detail":"no sign-in is in progress"})");
    EXPECT_TRUE(eventually([&] { return supervisor.use_count() == holders; }, 1s)) << "the body is still running";
}

// An absent key, a null and a payload that is no object all mean "none".
TEST_F(CommandLayerTest, MissingOrNullOriginMeansNone) {
    ::setenv(tcc::kApiOriginVariable, platform.origin().c_str(), 1);
    auto missing = call("begin_sign_in", "{}");
    auto null = call("begin_sign_in", R"({"apiOrigin":null})");
    auto array = call("begin_sign_in", "[]");
    ::unsetenv(tcc::kApiOriginVariable);
    for (const auto* r : {&missing, &null, &array}) {
        ASSERT_TRUE(r->has_value()) << r->error().to_string();
        EXPECT_TRUE((*r)->has_value()) << (*r)->error();
    }
    EXPECT_EQ(idp.requests_to("/api/sign-in-config").size(), 3u);
}

}  // namespace
}  // namespace onboarding_test
