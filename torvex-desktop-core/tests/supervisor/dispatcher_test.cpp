// The front end's commands through the dispatcher, as the shell calls them:
// the routing, every call-level refusal in its fixed form, and the commands
// that answer from the supervisor's channels, the consent broker and the
// desktop around the agent.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>

#include "supervisor_fixture.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"

namespace supervisor_test {
namespace {

class ScriptedChecker : public tdc::UpdateCommands {
public:
    std::string state_json() const override { return state; }
    asio::awaitable<void> check() override {
        ++checks;
        co_return;
    }
    asio::awaitable<torvex_base::Result<void, tdc::UiError>> install() override {
        ++installs;
        if (refusal) co_return torvex_base::unexpected(*refusal);
        co_return torvex_base::Result<void, tdc::UiError>();
    }
    std::string state = R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,"failure":null})";
    std::optional<tdc::UiError> refusal;
    std::atomic<int> checks{0};
    std::atomic<int> installs{0};
};

class DispatcherTest : public SupervisorTest {
protected:
    DispatcherTest() { app->checker_ = checker; }
    std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
};

std::string quoted(const std::string& text) { return json(text).dump(); }

TEST_F(DispatcherTest, TheTableHasEveryCommandOnceAndNothingElseIsHandled) {
    const auto& names = tdc::command_names();
    EXPECT_EQ(names.size(), 35u);
    std::set<std::string_view> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    for (auto n : names) {
        EXPECT_GE(n.size(), 7u) << n;
        EXPECT_LE(n.size(), 27u) << n;
    }
    make();
    // Only the exact name counts; the shell rejects the rest unanswered.
    for (const std::string name : {"Compute_status", "compute_status ", " compute_status", "", "plugin:app|version",
                                   "computeStatus", "app_version\n"}) {
        SCOPED_TRACE(quoted(name));
        auto a = call(name);
        EXPECT_FALSE(a.handled);
        EXPECT_FALSE(a.answered);
    }
}

// Every refusal of a call, in its fixed form: a JSON string for the call
// itself (nothing of the command ran), the command's UiError otherwise.
TEST_F(DispatcherTest, EveryRefusalHasItsFixedForm) {
    auto sup = make();
    const auto bytes = tdc::CommandPayload(tdc::RawBytes{"\x01\x02"});
    struct Case {
        std::string name;
        tdc::CommandPayload payload;
        std::string rejection;  // exact JSON, or its prefix with a trailing "…"
        bool without_supervisor = false;
        bool without_checker = false;
    };
    auto text = [](const std::string& t) { return quoted(t); };
    const std::vector<Case> cases = {
        {"open_plans", std::string("{}"),
         text("invalid args `url` for command `open_plans`: command open_plans missing required key url")},
        {"open_plans", std::string("[\"https://x\"]"),
         text("invalid args `url` for command `open_plans`: command open_plans missing required key url")},
        {"open_plans", bytes,
         text("invalid args `url` for command `open_plans`: command open_plans expected a value for key url but the IPC "
              "call used a bytes payload")},
        {"open_plans", std::string(R"({"url":"https://console.example.com/pricing"})"),
         R"({"code":"unexpected","detail":"not a Console billing page"})"},
        {"begin_sign_in", std::string(R"({"apiOrigin":5})"),
         "\"invalid args `apiOrigin` for command `begin_sign_in`: …"},
        {"decide_consent", std::string(R"({"requestId":"7","approved":true})"),
         "\"invalid args `requestId` for command `decide_consent`: …"},
        {"decide_consent", std::string(R"({"requestId":-1,"approved":true})"),
         "\"invalid args `requestId` for command `decide_consent`: …"},
        {"decide_consent", std::string(R"({"requestId":1.5,"approved":true})"),
         "\"invalid args `requestId` for command `decide_consent`: …"},
        {"decide_consent", std::string(R"({"requestId":1e3,"approved":true})"),
         "\"invalid args `requestId` for command `decide_consent`: …"},
        {"decide_consent", std::string(R"({"approved":true})"),
         text("invalid args `requestId` for command `decide_consent`: command decide_consent missing required key "
              "requestId")},
        {"decide_consent", std::string(R"({"requestId":1,"approved":"true"})"),
         "\"invalid args `approved` for command `decide_consent`: …"},
        {"decide_consent", std::string(R"({"requestId":1,"approved":1})"),
         "\"invalid args `approved` for command `decide_consent`: …"},
        {"set_host_access", std::string(R"({"allowed":"true"})"),
         "\"invalid args `allowed` for command `set_host_access`: …"},
        {"set_container_execution", std::string("{}"),
         text("invalid args `allowed` for command `set_container_execution`: command set_container_execution missing "
              "required key allowed")},
        {"set_launch_at_login", std::string(R"({"enabled":null})"),
         "\"invalid args `enabled` for command `set_launch_at_login`: …"},
        {"set_launch_at_login", bytes,
         text("invalid args `enabled` for command `set_launch_at_login`: command set_launch_at_login expected a value "
              "for key enabled but the IPC call used a bytes payload")},
        {"end_session", std::string(R"({"sessionId":12})"), "\"invalid args `sessionId` for command `end_session`: …"},
        {"enroll_in_workspace", std::string(R"({"orgId":"o","workspaceId":"w"})"),
         text("invalid args `machineName` for command `enroll_in_workspace`: command enroll_in_workspace missing "
              "required key machineName")},
        {"restore_with_grant", std::string("{}"),
         text("invalid args `grant` for command `restore_with_grant`: command restore_with_grant missing required key "
              "grant")},
        {"restore_with_grant", std::string(R"({"grant":"recovery-grant"})"),
         R"({"code":"signInLost","detail":"no sign-in is in progress"})"},
        {"enroll_with_grant", std::string(R"({"grant":"enrollment-grant"})"),
         R"({"code":"signInLost","detail":"no sign-in is in progress"})"},
        {"complete_sign_in", std::string("{}"), R"({"code":"signInLost","detail":"no sign-in is in progress"})"},
        {"open_permission_settings", std::string(R"({"pane":"camera"})"),
         "\"invalid args `pane` for command `open_permission_settings`: …"},
        {"open_permission_settings", std::string(R"({"pane":"accessibility"})"),
         R"({"code":"unexpected","detail":"no OS permission pane Accessibility exists on this platform"})"},
        {"open_permission_settings", std::string(R"({"pane":"screen_recording"})"),
         R"({"code":"unexpected","detail":"no OS permission pane ScreenRecording exists on this platform"})"},
        {"compute_status", std::string("{}"),
         text("the managed value `supervisor` of command `compute_status` is not registered"), true},
        {"sign_out", std::string("{}"), text("the managed value `supervisor` of command `sign_out` is not registered"),
         true},
        {"update_state", std::string("{}"),
         text("the managed value `checker` of command `update_state` is not registered"), false, true},
        {"install_update", std::string("{}"),
         text("the managed value `checker` of command `install_update` is not registered"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + (std::holds_alternative<std::string>(c.payload) ? std::get<std::string>(c.payload) : "bytes"));
        app->supervisor_ = c.without_supervisor ? nullptr : sup;
        app->checker_ = c.without_checker ? nullptr : checker;
        auto a = call(c.name, c.payload);
        ASSERT_TRUE(a.handled);
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.ok);
        if (c.rejection.size() > 3 && c.rejection.compare(c.rejection.size() - 3, 3, "…") == 0) {
            const auto prefix = c.rejection.substr(0, c.rejection.size() - 3);
            EXPECT_EQ(a.json.rfind(prefix, 0), 0u) << a.json;
            EXPECT_GT(a.json.size(), prefix.size() + 1) << "no reason given";
            EXPECT_EQ(a.json.back(), '"') << a.json;
        } else {
            EXPECT_EQ(a.json, c.rejection);
        }
    }
    // Nothing of a refused command ran.
    app->supervisor_ = sup;
    EXPECT_TRUE(app->opened().empty());
    EXPECT_EQ(checker->installs, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "local-policy.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-preferences.json"));
    EXPECT_EQ(ok("compute_status"), R"({"state":"not_enrolled"})");
}

TEST_F(DispatcherTest, QueriesAnswerTheCurrentValues) {
    auto sup = make();
    ::setenv("DOCKER_HOST", ("unix://" + (dir.path() / "no-engine.sock").string()).c_str(), 1);
    const std::vector<std::pair<std::string, std::string>> initial = {
        {"app_version", R"("1.1.0")"},
        {"compute_status", R"({"state":"not_enrolled"})"},
        {"capture_permissions", R"({"screen_recording":true,"accessibility":true})"},
        {"local_policy", R"({"host_access":"blocked","container_execution":"allowed"})"},
        {"app_preferences", R"({"launch_at_login":true})"},
        {"reachability", R"("unknown")"},
        {"machine_description", "null"},
        {"pending_consent", "[]"},
        {"live_sessions", "[]"},
        {"host_capabilities", "null"},
        {"host_container_capabilities", "null"},
        {"update_state", checker->state},
        {"container_engine", R"({"name":"Docker Engine","or_another":false,"denied":false})"},
        {"sign_in_prompt", "null"},
        {"end_session", "false"},
    };
    for (const auto& [name, expected] : initial) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ok(name, json{{"sessionId", "s-1"}}), expected);
    }

    // Each follows its channel.
    compute::mark_contact(sup->reachability());
    EXPECT_EQ(ok("reachability"), R"("reachable")");
    sup->machine()->publish(tdc::description::MachineDescription{
        {"c-1", "desk"}, {"o-1", "Analytical"}, {"w-1", "Engines"},
        tdc::description::MachineOwner{"u-1", "Ada \"A\" L.", "ada@example.com"}});
    EXPECT_EQ(ok("machine_description"),
              R"({"compute":{"id":"c-1","name":"desk"},"organization":{"id":"o-1","name":"Analytical"},)"
              R"("workspace":{"id":"w-1","name":"Engines"},"owner":{"userId":"u-1","displayName":"Ada \"A\" L.",)"
              R"("email":"ada@example.com"}})");
    sup->machine()->publish(tdc::description::MachineDescription{
        {"c-1", "desk"}, {"o-1", "Analytical"}, {"w-1", "Engines"}, std::nullopt});
    EXPECT_EQ(ok("machine_description"),
              R"({"compute":{"id":"c-1","name":"desk"},"organization":{"id":"o-1","name":"Analytical"},)"
              R"("workspace":{"id":"w-1","name":"Engines"},"owner":null})");
    sup->sessions()->update([](std::vector<tdc::host_access::LiveSession>& rows) {
        rows.push_back({"s-1", std::nullopt, 1700000000000});
        rows.push_back({"s-2", "Grace", 1700000000500});
    });
    EXPECT_EQ(ok("live_sessions"), R"([{"session_id":"s-1","viewer":null,"since_unix_ms":1700000000000},)"
                                   R"({"session_id":"s-2","viewer":"Grace","since_unix_ms":1700000000500}])");
    sup->status()->send(tdc::ComputeStatus::failed({UC::stateUnreadable, "line\n\"quoted\" \\"}, false));
    EXPECT_EQ(ok("compute_status"),
              R"({"state":"failed","failure":{"code":"stateUnreadable","detail":"line\n\"quoted\" \\"},)"
              R"("needs_recovery":false})");

    // An engine socket that answers: not denied.
    const auto sock_path = dir.path() / "engine.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::setenv("DOCKER_HOST", ("unix://" + sock_path.string()).c_str(), 1);
    EXPECT_EQ(ok("container_engine"), R"({"name":"Docker Engine","or_another":false,"denied":false})");
    ::close(fd);
    ::unsetenv("DOCKER_HOST");
}

TEST_F(DispatcherTest, DesktopCommandsAskTheShell) {
    auto sup = make();
    // Only the console's billing page is opened.
    const std::string billing = "https://console.torvex.io/billing";
    // An undeclared key is as if absent.
    EXPECT_EQ(ok("open_plans", json{{"url", billing}, {"extra", 1}}), "null");
    EXPECT_EQ(app->opened(), std::vector<std::string>{billing});
    app->open_failure = "no browser";
    EXPECT_EQ(call("open_plans", json{{"url", billing}}).json, R"({"code":"unexpected","detail":"no browser"})");
    app->open_failure.reset();
    const auto before = app->opened().size();

    tt::ScopedEnv data_home({{"XDG_DATA_HOME", (dir.path() / "data").string()}});
    EXPECT_EQ(ok("open_log_dir"), "null");
    EXPECT_EQ(ok("open_engine_install"), "null");
    auto opened = app->opened();
    ASSERT_EQ(opened.size(), before + 2);
    EXPECT_EQ(opened[before], (dir.path() / "data" / "io.torvex.desktop" / "logs").string());
    EXPECT_EQ(opened[before + 1], std::string(tdc::kEngineInstallUrl));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << "the log directory is neither made nor checked";

    app->open_failure = "no handler for inode/directory";
    EXPECT_EQ(call("open_log_dir").json, R"({"code":"unexpected","detail":"no handler for inode/directory"})");
    EXPECT_EQ(call("open_engine_install").json, R"({"code":"unexpected","detail":"no handler for inode/directory"})");

    EXPECT_EQ(ok("show_main"), "null");
    EXPECT_EQ(ok("show_main"), "null");
    EXPECT_EQ(app->shown, 2);

    // Updates go to the checker.
    EXPECT_EQ(ok("check_for_update"), "null");
    EXPECT_EQ(checker->checks, 1);
    EXPECT_EQ(ok("install_update"), "null");
    checker->refusal = tdc::UiError{UC::updateWaitsForSession, "a Session is live, so the restart was refused"};
    EXPECT_EQ(call("install_update").json,
              R"({"code":"updateWaitsForSession","detail":"a Session is live, so the restart was refused"})");

    // quit_app answers, then takes the shell's quit path (which shuts the
    // supervisor down and exits).
    EXPECT_EQ(ok("quit_app", json{{"extra", std::string(100 * 1024, 'x')}}), "null");
    EXPECT_EQ(app->quits, 1);
}

// The opening commands answer once the opener knows whether a handler
// started, and its failure is their UiError.
TEST_F(DispatcherTest, OpeningCommandsWaitForTheLaunch) {
    make();
    tt::ScopedEnv data_home({{"XDG_DATA_HOME", (dir.path() / "data").string()}});
    app->hold_launches = true;
    struct Pending {
        std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise =
            std::make_shared<std::promise<std::pair<bool, std::string>>>();
        std::future<std::pair<bool, std::string>> future = promise->get_future();
    };
    const std::vector<std::pair<std::string, json>> calls = {
        {"open_plans", json{{"url", "https://console.torvex.io/billing"}}},
        {"open_log_dir", json::object()},
        {"open_engine_install", json::object()},
    };
    for (const auto& failure : {std::optional<std::string>("no handler for x-scheme-handler/https"),
                                std::optional<std::string>()}) {
        std::vector<Pending> pending(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto promise = pending[i].promise;
            EXPECT_TRUE(tdc::invoke_handler(calls[i].first, tdc::CommandPayload(calls[i].second.dump()),
                                            tdc::Responder([promise](bool ok, std::string j) {
                                                promise->set_value({ok, std::move(j)});
                                            }),
                                            app));
        }
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(pending[i].future.wait_for(100ms), std::future_status::timeout) << calls[i].first;
        app->finish_launches(failure);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(calls[i].first);
            ASSERT_EQ(pending[i].future.wait_for(5s), std::future_status::ready);
            auto [ok, answer] = pending[i].future.get();
            if (failure) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(answer, tdc::serialize_ui_error({UC::unexpected, *failure}));
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(answer, "null");
            }
        }
    }
}

// A null is a value of the wrong type for a required argument, and a payload
// the reader refuses as a whole is refused with the reader's text, never read
// as one without keys.
TEST_F(DispatcherTest, NullsAndUnreadablePayloadsAreRefusedAsSuch) {
    make();
    const std::string large = std::string(R"({"orgId":"o","workspaceId":"w","machineName":")") +
                              std::string(tdc::kMaxPayloadBytes, 'm') + "\"}";
    struct Case {
        std::string name;
        std::string payload;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"enroll_in_workspace", R"({"orgId":null,"workspaceId":"w","machineName":"m"})", "orgId"},
        {"enroll_in_workspace", R"({"orgId":"o","workspaceId":"w","machineName":null})", "machineName"},
        {"restore_with_grant", R"({"grant":null})", "grant"},
        {"decide_consent", R"({"requestId":null,"approved":true})", "requestId"},
        {"set_host_access", R"({"allowed":null})", "allowed"},
        {"open_plans", R"({"url":null})", "url"},
        {"open_permission_settings", R"({"pane":null})", "pane"},
        {"enroll_in_workspace", large, "machineName"},
        {"restore_with_grant", R"({"grant":"a","grant":"b"})", "grant"},
        {"set_host_access", R"({"allowed":true,"allowed":false})", "allowed"},
        {"open_plans", R"({"url":"https://console.torvex.io/billing"} x)", "url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.payload.substr(0, 80));
        auto a = call(c.name, tdc::CommandPayload(c.payload));
        ASSERT_TRUE(a.handled && a.answered);
        EXPECT_FALSE(a.ok);
        const std::string prefix = "\"invalid args `" + c.key + "` for command `" + c.name + "`: ";
        EXPECT_EQ(a.json.rfind(prefix, 0), 0u) << a.json;
        EXPECT_GT(a.json.size(), prefix.size() + 1) << "no reason given";
        EXPECT_EQ(a.json.find("missing required key"), std::string::npos) << a.json;
    }
    EXPECT_TRUE(app->opened().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "local-policy.json"));
    // Nulls stay "none" for an optional argument; other non-objects are no keys.
    EXPECT_EQ(call("open_plans", tdc::CommandPayload(std::string("null"))).json,
              quoted("invalid args `url` for command `open_plans`: command open_plans missing required key url"));
}

// The owner's answer reaches the waiting admission once; an answer after
// the wait has run out, or a second one, changes nothing.
TEST_F(DispatcherTest, ConsentDecisionsReachTheWaitingAdmission) {
    auto o = options();
    o.consent = std::make_shared<tdc::consent::ConsentBroker>(2s);
    auto sup = make(std::move(o));
    auto broker = sup->consent();
    using Decision = tdc::consent::ConsentDecision;
    auto ask = [&](std::string session) {
        return rt::spawn(runtime.executor(),
                         broker->resolve(std::move(session), tdc::consent::ConsentViewer{"u-2", "Grace", std::nullopt, {}}));
    };
    const auto asked_at = std::chrono::system_clock::now();
    auto first = ask("sess-a");
    ASSERT_TRUE(eventually([&] { return ok("pending_consent") != "[]"; }));
    auto pending = json::parse(ok("pending_consent"));
    ASSERT_EQ(pending.size(), 1u);
    const auto expires = pending[0]["expires_at_unix_ms"].get<std::int64_t>();
    EXPECT_EQ(ok("pending_consent"), R"([{"request_id":1,"session_id":"sess-a","viewer_name":"Grace",)"
                                     R"("viewer_email":null,"capabilities":[],"expires_at_unix_ms":)" +
                                         std::to_string(expires) + "}]");
    const auto asked_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(asked_at.time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(expires - asked_ms), 2000.0, 500.0);

    EXPECT_EQ(ok("decide_consent", json{{"requestId", 1}, {"approved", true}}), "null");
    EXPECT_EQ(ok("decide_consent", json{{"requestId", 1}, {"approved", false}}), "null");
    auto decided = first.blocking_join();
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, Decision::Allowed);
    ASSERT_TRUE(eventually([&] { return ok("pending_consent") == "[]"; }));

    // The second request times out; deciding it afterwards has no effect.
    auto second = ask("sess-b");
    ASSERT_TRUE(eventually([&] { return ok("pending_consent") != "[]"; }));
    EXPECT_EQ(json::parse(ok("pending_consent"))[0]["request_id"], 2);
    auto timed_out = second.blocking_join();
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(*timed_out, Decision::TimedOut);
    EXPECT_EQ(ok("decide_consent", json{{"requestId", 2}, {"approved", true}}), "null");
    EXPECT_EQ(ok("pending_consent"), "[]");

    // An unknown id is ignored; a denial refuses.
    EXPECT_EQ(ok("decide_consent", json{{"requestId", 999}, {"approved", true}}), "null");
    auto third = ask("sess-c");
    ASSERT_TRUE(eventually([&] { return ok("pending_consent") != "[]"; }));
    EXPECT_EQ(ok("decide_consent", json{{"requestId", 3}, {"approved", false}}), "null");
    EXPECT_EQ(*third.blocking_join(), Decision::Denied);
}

TEST_F(DispatcherTest, TheDefaultConsentWaitIsThirtySeconds) {
    auto sup = make();
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto waiting = rt::spawn(runtime.executor(),
                             sup->consent()->resolve("sess", tdc::consent::ConsentViewer{"u-2", "Grace", "g@x.io", {}}));
    ASSERT_TRUE(eventually([&] { return ok("pending_consent") != "[]"; }));
    auto pending = json::parse(ok("pending_consent"));
    EXPECT_EQ(pending[0]["viewer_email"], "g@x.io");
    EXPECT_NEAR(static_cast<double>(pending[0]["expires_at_unix_ms"].get<std::int64_t>() - before), 30000.0, 1000.0);
    EXPECT_EQ(ok("decide_consent", json{{"requestId", pending[0]["request_id"]}, {"approved", false}}), "null");
    EXPECT_TRUE(waiting.blocking_join());
}

}  // namespace
}  // namespace supervisor_test
