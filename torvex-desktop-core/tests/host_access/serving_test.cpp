// Host access served as the daemon drives it, against the fake platform, a
// nats-server in operator mode and the capture services under Xvfb: ensure,
// stop, list and the token hooks, the shared services of several instances,
// a failed first start, the reaping of a dead session controller, and the
// UDP port range setting.
#include <gtest/gtest.h>

#include "host_access/display_env.hpp"
#include "host_access/served_host.hpp"
#include "torvex_desktop_core/host_access/serving.hpp"
#include "torvex_server/session/session_controller.hpp"

namespace torvex_test::host_access {
namespace {

using Observation = cc::ContainerObservation;

TEST(HostAccessPorts, TheRangeComesFromTheSettingOrIsTheDefault) {
    struct Case {
        const char* value;
        std::uint16_t low, high;
        const char* warning;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {nullptr, 23900, 23999, nullptr},
        {"23900-23999", 23900, 23999, nullptr},
        {" 30000 - 30010 ", 30000, 30010, nullptr},
        {"+5000-5000", 5000, 5000, nullptr},
        {"\xff\xfe", 23900, 23999, nullptr},
        {"30000", 23900, 23999, "expected a port range like 23900-23999, got `30000`"},
        {"", 23900, 23999, "expected a port range like 23900-23999, got ``"},
        {"0-10", 23900, 23999, "port range 0-10 is empty or starts at 0"},
        {"20-10", 23900, 23999, "port range 20-10 is empty or starts at 0"},
        {"1-2-3", 23900, 23999, "`2-3` is not a valid end port"},
        {"x-10", 23900, 23999, "`x` is not a valid start port"},
        {"1-65536", 23900, 23999, "`65536` is not a valid end port"},
        {"--5", 23900, 23999, "`` is not a valid start port"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        const auto range = ha::udp_port_range_setting(c.value);
        EXPECT_EQ(range.low, c.low) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(range.high, c.high) << (c.value ? c.value : "(unset)");
        EXPECT_TRUE(logs.contains("host access sessions bind UDP in this range range=" + std::to_string(range.low) +
                                  "-" + std::to_string(range.high)))
            << logs.text();
        if (c.warning) {
            EXPECT_TRUE(logs.contains("unreadable compute setting; using the default"));
            EXPECT_TRUE(logs.contains(c.warning)) << logs.text();
            EXPECT_TRUE(logs.contains("variable=TORVEX_HOST_ACCESS_UDP_PORT_RANGE"));
        } else {
            EXPECT_FALSE(logs.contains("unreadable compute setting")) << c.value;
        }
    }
}

TEST(HostAccessServing, ASecondInstanceSharesTheMachineWideServices) {
    ServedHost h;
    LogCapture logs;
    ASSERT_OK(h.ensure("inst-1"));
    ASSERT_OK(h.ensure("inst-1"));  // served already: nothing new
    ASSERT_OK(h.ensure("inst-2"));
    EXPECT_EQ(h.served(), (std::vector<std::string>{"inst-1", "inst-2"}));
    EXPECT_EQ(logs.count("host capture pipelines started"), 1u);
    EXPECT_EQ(logs.count("serving host access sessions"), 2u);
    EXPECT_EQ(h.p.signaling.issued(), 1u);
    EXPECT_TRUE(eventually([&] { return h.endpoint_answers("inst-1") && h.endpoint_answers("inst-2"); }, 5s));

    // Stopping one leaves the other and the shared services running.
    h.stop("inst-1");
    EXPECT_EQ(h.served(), (std::vector<std::string>{"inst-2"}));
    EXPECT_TRUE(logs.contains("stopped serving host access sessions instance=inst-1"));
    EXPECT_FALSE(logs.contains("host capture pipelines stopped"));
    EXPECT_FALSE(h.endpoint_answers("inst-1"));
    EXPECT_TRUE(h.endpoint_answers("inst-2"));

    // An instance that is not served: success, nothing logged of it. (The
    // capture threads of inst-2 may log meanwhile, so only this stop's own
    // lines are looked for.)
    const auto before = logs.text().size();
    h.stop("inst-9");
    const auto added = logs.text().substr(before);
    EXPECT_EQ(added.find("inst-9"), std::string::npos) << added;
    EXPECT_EQ(added.find("stopped serving"), std::string::npos) << added;

    // The last one takes the shared services with it.
    (void)h.p.run([&]() -> rt::asio::awaitable<cc::ExecResult<void>> {
        co_return co_await h.executor->remove_agent_volume("inst-2");
    });
    EXPECT_TRUE(h.served().empty());
    EXPECT_EQ(logs.count("host capture pipelines stopped"), 1u);
    EXPECT_FALSE(h.endpoint_answers("inst-2"));
}

TEST(HostAccessServing, AFailedFirstStartLeavesNothingRunning) {
    ServedHost h;
    LogCapture logs;
    h.p.signaling.refuse(503, "down");
    auto r = h.ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "cannot obtain signaling credentials: machine identity transport error: HTTP 503 Service Unavailable: down");
    EXPECT_TRUE(h.served().empty());
    EXPECT_EQ(logs.count("host capture pipelines started"), 1u);
    EXPECT_EQ(logs.count("host capture pipelines stopped"), 1u);
    // The next start begins afresh.
    h.p.signaling.accept();
    ASSERT_OK(h.ensure());
    EXPECT_EQ(logs.count("host capture pipelines started"), 2u);
}

TEST(HostAccessServing, WithoutADisplayNothingIsServed) {
    ServedHost h;
    host_access_test::DisplayEnv no_display(std::nullopt);
    auto r = h.ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("no servable display: ", 0), 0u) << r.error().message;
    EXPECT_TRUE(h.served().empty());
    const auto capabilities = h.p.run([&]() -> rt::asio::awaitable<std::vector<cc::CapabilityEntry>> {
        co_return co_await h.executor->report_capabilities();
    });
    EXPECT_TRUE(capabilities.empty());
}

TEST(HostAccessServing, TheNewestAccessTokenAsksForTheCredentials) {
    ServedHost h;
    h.set_token("token-2");
    ASSERT_OK(h.ensure());
    EXPECT_EQ(h.p.signaling.authorizations(), (std::vector<std::string>{"Bearer token-2"}));
}

TEST(HostAccessServing, ADeadControllerIsReapedAndItsSessionsAnnounced) {
    ServedHost h;
    ASSERT_OK(h.ensure());
    // The endpoint subscribes on its own once serving has started; until then
    // the server answers a creation with "no responders".
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 5s));
    auto reply = h.create("sess-1");
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "no reply");
    EXPECT_EQ(h.reconcile(), Observation{Observation::Running{}});

    torvex_test::signalling::Listener<PlatformSide> ended(*h.side, "session.*.ended.>");
    LogCapture logs;
    // The controller ends on its own (its channel closed) while the instance is served.
    h.p.run([&]() -> rt::asio::awaitable<void> {
        auto guard = co_await h.state->serving.lock();
        h.state->serving_state.entries.at(kInstance).controller->sender.close();
    });
    ASSERT_TRUE(eventually(
        [&] {
            return h.p.run([&]() -> rt::asio::awaitable<bool> {
                auto guard = co_await h.state->serving.lock();
                co_return h.state->serving_state.entries.at(kInstance).task.is_finished();
            });
        },
        5s));
    EXPECT_EQ(h.reconcile(), Observation{Observation::Absent{}});
    EXPECT_TRUE(logs.contains("reaping a dead session controller instance=inst-1 outcome=\"the controller ended on its own\""))
        << logs.text();
    auto m = ended.next(3s);
    ASSERT_TRUE(m);
    auto e = proto::decode<proto::SessionEnded>(m->data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session_id, "sess-1");
    EXPECT_EQ(e->code, 3);
    EXPECT_EQ(e->reason, "the session controller stopped");
    EXPECT_TRUE(h.served().empty());
    EXPECT_TRUE(logs.contains("host capture pipelines stopped"));
    EXPECT_TRUE(h.sessions->list().empty());
    // The next pass serves it afresh.
    ASSERT_OK(h.ensure());
    EXPECT_EQ(h.reconcile(), Observation{Observation::Running{}});
}

// Ends the instance's session controller on its own (its channel closed)
// and waits until its task has finished.
void end_controller(ServedHost& h, const std::string& instance) {
    h.p.run([&]() -> rt::asio::awaitable<void> {
        auto guard = co_await h.state->serving.lock();
        h.state->serving_state.entries.at(instance).controller->sender.close();
    });
    ASSERT_TRUE(eventually(
        [&] {
            return h.p.run([&]() -> rt::asio::awaitable<bool> {
                auto guard = co_await h.state->serving.lock();
                co_return h.state->serving_state.entries.at(instance).task.is_finished();
            });
        },
        5s));
}

TEST(HostAccessServing, AReapedInstanceServedAgainIsAnsweredByItsNewHubAlone) {
    // Reaped beside another served instance (the link stays), and reaped as
    // the last one (the next start connects a new link).
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside another instance" : "alone");
        ServedHost h;
        ASSERT_OK(h.ensure("inst-1"));
        if (beside) ASSERT_OK(h.ensure("inst-2"));
        ASSERT_TRUE(eventually([&] { return h.endpoint_answers("inst-1"); }, 5s));

        // One pass reaps inst-1's dead controller, the next serves it again.
        end_controller(h, "inst-1");
        EXPECT_EQ(h.reconcile("inst-1"), Observation{Observation::Absent{}});
        EXPECT_EQ(h.served(), beside ? std::vector<std::string>{"inst-2"} : std::vector<std::string>{});
        ASSERT_OK(h.ensure("inst-1"));
        ASSERT_TRUE(eventually([&] { return h.endpoint_answers("inst-1"); }, 5s));
        EXPECT_EQ(h.p.signaling.issued(), beside ? 1u : 2u);

        // A viewer who is not the owner raises one prompt for one session:
        // only the new hub takes the request, the dead one no longer listens.
        const auto payload = h.create_request("sess-9", "inst-1", {"input"}, "viewer-9");
        auto ask = [&]() -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await h.side->viewer->request(ServedHost::create_subject("inst-1"), payload, 10s);
            if (!r) co_return std::nullopt;
            co_return std::move(*r);
        };
        auto asked = rt::spawn(h.p.runtime.executor(), ask());
        ASSERT_TRUE(eventually([&] { return !h.consent->pending().empty(); }, 5s));
        std::this_thread::sleep_for(500ms);
        const auto prompts = h.consent->pending();
        EXPECT_EQ(prompts.size(), 1u);
        for (const auto& prompt : prompts) h.consent->decide_consent(prompt.request_id, false);
        auto answered = asked.blocking_join();
        ASSERT_TRUE(answered && *answered);
        auto reply = proto::decode<proto::SessionCreateReply>((**answered).data);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->error, "the host declined the session");
    }
}

TEST(HostAccessServing, TheHooksStopServingWithTheirReasons) {
    ServedHost h;
    ASSERT_OK(h.ensure());
    LogCapture logs;
    h.p.run([&]() -> rt::asio::awaitable<void> { co_await h.executor->on_organization_suspended(); });
    EXPECT_TRUE(logs.contains("stopping host access serving reason=\"the organization is suspended\"")) << logs.text();
    EXPECT_TRUE(h.served().empty());
    EXPECT_FALSE(h.endpoint_answers());

    ASSERT_OK(h.ensure());
    h.p.run([&]() -> rt::asio::awaitable<void> { co_await h.executor->shutdown(); });
    EXPECT_TRUE(logs.contains("stopping host access serving reason=\"the compute daemon stopped\""));
    EXPECT_TRUE(h.served().empty());
    // A second shutdown finds nothing to stop; nothing stops serving on a
    // policy change any more.
    const auto before = logs.count("stopping host access serving");
    h.p.run([&]() -> rt::asio::awaitable<void> { co_await h.executor->shutdown(); });
    ASSERT_OK(h.ensure());
    h.set_policy(lp::PolicyValue::blocked);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.count("stopping host access serving"), before);
    EXPECT_EQ(h.served(), (std::vector<std::string>{kInstance}));
}

TEST(HostAccessServing, WhatHostAccessAnswersForTheRestOfTheInterface) {
    ServedHost h;
    EXPECT_TRUE(h.executor->serves(true));
    EXPECT_FALSE(h.executor->serves(false));
    const auto reported = h.p.run([&]() -> rt::asio::awaitable<std::vector<cc::CapabilityEntry>> {
        co_return co_await h.executor->report_capabilities();
    });
    EXPECT_EQ(reported, (std::vector<cc::CapabilityEntry>{{"desktop_capture", "x11"}}));
    const auto refreshed = h.p.run([&]() -> rt::asio::awaitable<std::vector<cc::CapabilityEntry>> {
        co_return co_await h.executor->refresh_capabilities();
    });
    EXPECT_TRUE(refreshed.empty());
    EXPECT_EQ(h.reconcile("not-served"), Observation{Observation::Absent{}});
    // The change stream never yields.
    auto events = h.executor->container_events();
    const bool yielded = h.p.run([&]() -> rt::asio::awaitable<bool> {
        auto r = co_await rt::select(events->next(), rt::sleep(200ms));
        co_return r.index() == 0;
    });
    EXPECT_FALSE(yielded);
}

}  // namespace
}  // namespace torvex_test::host_access
