// The host access state: its construction, the teardown of served instances
// and of the machine-wide services, and the watcher that stops serving when
// the owner turns remote access off. Served instances are real hubs with
// their controllers over a private nats-server.
#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "state_fixture.hpp"
#include "torvex_desktop_core/host_access/events.hpp"

namespace host_access_test {
namespace {

class HostAccessStateTest : public StateTest {
protected:
    ~HostAccessStateTest() override {
        if (state) {
            auto w = [](std::shared_ptr<ha::HostAccessState> s) -> rt::asio::awaitable<void> {
                auto guard = co_await s->watcher.lock();
                if (auto t = std::exchange(s->watcher_task, std::nullopt)) co_await ha::cancel_and_join(std::move(*t));
            };
            run_void(w(state));
        }
    }

    // Serves `instance` with a hub of its own and a live session row.
    ServedHub serve(const std::string& instance) {
        if (!host) host.emplace(connect_nats(runtime, nats_server.url()));
        auto s = serve_hub(runtime, *host, "compute-1." + instance, instance, platform, consent, nullptr, &bare);
        auto insert = [](std::shared_ptr<ha::HostAccessState> st, std::string id,
                         ServedHub h) -> rt::asio::awaitable<void> {
            auto guard = co_await st->serving.lock();
            st->serving_state.entries.emplace(std::move(id), ha::ServingEntry{h.controller, std::move(h.task)});
        };
        ServedHub copy{s.hub, s.controller, {}};
        run_void(insert(state, instance, std::move(s)));
        sessions->update([&](std::vector<ha::LiveSession>& rows) { rows.push_back({"sess-" + instance, "V", 1}); });
        return copy;
    }
    std::size_t served_count() {
        auto count = [](std::shared_ptr<ha::HostAccessState> st) -> rt::asio::awaitable<std::size_t> {
            auto guard = co_await st->serving.lock();
            co_return st->serving_state.entries.size();
        };
        return run(count(state));
    }
    void set_host_access(lp::PolicyValue v) { policy_sender->send(lp::LocalPolicy{v, lp::PolicyValue::allowed}); }

    std::shared_ptr<ha::HostAccessState> state = make_state();
    torvex_testenv::NatsServer nats_server;
    std::optional<nats::Client> host;
    BareServices bare;
};

TEST_F(HostAccessStateTest, ConstructionNeedsAUsableSeedAndOrigin) {
    EXPECT_EQ(state->jwks_url, platform.origin() + "/api/signaling/platform-jwks");
    EXPECT_TRUE(state->current_access_token().empty());
    EXPECT_FALSE(state->events_refused.load());
    EXPECT_EQ(state->platform.origin(), platform.origin());

    auto bad_seed = options();
    bad_seed.machine_seed = torvex_base::Secret<std::string>("not a seed");
    EXPECT_FALSE(ha::HostAccessState::create(std::move(bad_seed), runtime.executor()));
    auto bad_origin = options();
    bad_origin.api_origin = platform.origin() + "/";
    auto refused = ha::HostAccessState::create(std::move(bad_origin), runtime.executor());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("is not a usable API origin"), std::string::npos)
        << refused.error().to_string();
}

TEST_F(HostAccessStateTest, TurningRemoteAccessOffStopsEveryServedInstanceOnce) {
    LogLines lines;
    auto a = serve("inst-a");
    auto b = serve("inst-b");
    auto rows = sessions->subscribe();
    (void)rows.borrow_and_update();

    set_host_access(lp::PolicyValue::blocked);
    ASSERT_TRUE(eventually([&] { return lines.count("stopped serving host access sessions") == 2; })) << lines.text();
    EXPECT_EQ(lines.count("stopping host access serving reason=\"remote access to this desktop was turned off\""), 1u)
        << lines.text();
    // The owner's own choice is no warning.
    EXPECT_EQ(lines.count("info torvex_desktop_core::host_access: stopping host access serving"), 1u) << lines.text();
    EXPECT_EQ(lines.count("instance=inst-a"), 1u);
    EXPECT_EQ(lines.count("instance=inst-b"), 1u);
    EXPECT_EQ(served_count(), 0u);
    EXPECT_TRUE(a.hub->shutdown.is_cancelled());
    EXPECT_TRUE(b.hub->shutdown.is_cancelled());
    ASSERT_TRUE(eventually([&] { return sessions->list().empty(); }));
    EXPECT_TRUE(rows.has_changed());
    EXPECT_EQ(lines.count("host capture pipelines stopped"), 0u) << "no capture ran";

    // Allowed again: nothing starts; blocked with nothing served: nothing logged.
    set_host_access(lp::PolicyValue::allowed);
    set_host_access(lp::PolicyValue::blocked);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lines.count("stopping host access serving"), 1u);
    EXPECT_EQ(served_count(), 0u);
}

// Each stop logs once, a stop forced on the person as a warning and an
// ordinary one (the application closing) at info level.
TEST_F(HostAccessStateTest, StoppingAllServingTwiceLogsOnceAtItsLevel) {
    const struct {
        ha::StopKind kind;
        std::string reason;
        std::string level;
        std::string instance;
    } cases[] = {
        {ha::StopKind::forced, "the organization is suspended", "warning", "inst-a"},
        {ha::StopKind::ordinary, "the compute daemon stopped", "info", "inst-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        LogLines lines;
        serve(c.instance);
        run_void(ha::stop_host_access(state, c.reason, c.kind));
        run_void(ha::stop_host_access(state, c.reason, c.kind));
        EXPECT_EQ(lines.count("stopping host access serving reason=\"" + c.reason + "\""), 1u) << lines.text();
        EXPECT_EQ(lines.count(c.level + " torvex_desktop_core::host_access: stopping host access serving"), 1u)
            << lines.text();
        EXPECT_EQ(lines.count("stopped serving host access sessions instance=" + c.instance), 1u);
    }
}

TEST_F(HostAccessStateTest, StoppingTheSharedServicesFlushesTheReporterAndEmptiesTheList) {
    platform.server().route("POST", std::string(ha::kSessionEventsRoute),
                            torvex_fakes::Reply::json(200, R"({"results":[]})"));
    auto sink = hubns::make_lifecycle_sink();
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), ha::run_session_event_reporter(token.child(), sink.receiver(), state));
    sessions->update([](std::vector<ha::LiveSession>& rows) { rows.push_back({"left-over", std::nullopt, 1}); });
    auto rows = sessions->subscribe();
    (void)rows.borrow_and_update();

    auto stop = [](std::shared_ptr<ha::HostAccessState> st, ha::EventReporter reporter) -> rt::asio::awaitable<void> {
        auto guard = co_await st->serving.lock();
        st->serving_state.event_reporter.emplace(std::move(reporter));
        co_await ha::stop_shared_services(st->serving_state, *st->sessions);
        EXPECT_FALSE(st->serving_state.event_reporter);
        EXPECT_FALSE(st->serving_state.link);
    };
    // An end still in the sink goes out in the reporter's final flush.
    ASSERT_TRUE(sink.try_send(hubns::SessionLifecycleEvent{"s-9", hubns::LifecycleKind::Ended, "bye", {}, 5}));
    run_void(stop(state, ha::EventReporter{sink, ha::BackgroundTask{token, std::move(task)}}));
    bool posted = false;
    for (const auto& r : platform.server().requests())
        posted = posted || (r.path() == ha::kSessionEventsRoute && r.body.find("s-9") != std::string::npos);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(sessions->list().empty());
    EXPECT_TRUE(rows.has_changed());
    // A hub that still holds the sink drops its events from now on.
    EXPECT_FALSE(sink.try_send(hubns::SessionLifecycleEvent{"s-10", hubns::LifecycleKind::Started, {}, {}, 6}));
}

}  // namespace
}  // namespace host_access_test
