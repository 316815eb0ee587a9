// The engine's event stream: order, filters, a long idle period and
// cancellation.

#include <gtest/gtest.h>

#include <ctime>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_test_support.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LiveEvents : public testing::LiveEngine {
protected:
    // From a second before the request: Podman starts reading its event log
    // only after it has answered, and would miss what happens in between
    // (dockerd replays nothing of this test's from before: the label is new).
    static std::string just_before() { return std::to_string(std::time(nullptr) - 1); }

    EventOptions container_events() const {
        return {.filters = {{"type", {"container"}}, {"label", {"torvex.test=" + suffix_}}}, .since = just_before()};
    }

    // Reads events until one with `action` arrives (or the stream ends).
    Task<std::vector<Event>> read_until(EventStream& stream, std::string action) {
        std::vector<Event> seen;
        while (true) {
            auto e = co_await stream.next();
            if (!e) co_return torvex_base::unexpected(std::move(e).error());
            if (!*e) co_return seen;
            seen.push_back(**e);
            if (seen.back().action == action) co_return seen;
        }
    }

    // The container's lifecycle, each step awaited.
    void run_one_container() {
        auto id = make_container({"true"});
        ASSERT_TRUE(id);
        ASSERT_TRUE(ok(client_->start_container(*id)));
        ASSERT_TRUE(ok(client_->wait_container(*id)));
        ASSERT_TRUE(ok(client_->remove_container(*id)));
        id_ = *id;
    }

    // The engine's word for a removed container: dockerd's "destroy", Podman's "remove".
    std::string removed_action() const { return podman() ? "remove" : "destroy"; }

    void expect_lifecycle(const std::vector<Event>& events) {
        std::vector<std::string> actions;
        for (const auto& e : events) {
            EXPECT_EQ(e.type, "container");
            EXPECT_EQ(e.actor.id, id_);
            EXPECT_EQ(e.actor.attributes.at("torvex.test"), suffix_);
            actions.push_back(e.action);
        }
        // create, start, die, destroy in this order; engines add others between
        // (Podman's "init" and "cleanup").
        std::vector<std::string> wanted = {"create", "start", "die", removed_action()};
        auto at = actions.begin();
        for (const auto& w : wanted) {
            at = std::find(at, actions.end(), w);
            ASSERT_NE(at, actions.end()) << w << " missing or out of order in " << ::testing::PrintToString(actions);
        }
    }

    std::string id_;
};

class LiveSlowEvents : public LiveEvents {};

TEST_F(LiveEvents, ContainerLifecycleInOrder) {
    auto stream = ok(client_->events(container_events()));
    ASSERT_TRUE(stream);
    run_one_container();
    auto events = ok(read_until(*stream, removed_action()));
    ASSERT_TRUE(events);
    expect_lifecycle(*events);
}

TEST_F(LiveEvents, FiltersKeepOtherContainersOut) {
    auto stream = ok(client_->events({.filters = {{"type", {"container"}},
                                                  {"event", {"die"}},
                                                  {"label", {"torvex.test=" + suffix_}}},
                                      .since = just_before()}));
    ASSERT_TRUE(stream);
    // Not labelled for this test: must not show up.
    ContainerCreate other;
    other.config.image = "local/busybox:latest";
    other.config.cmd = std::vector<std::string>{"true"};
    other.config.labels = Labels{{"torvex.test", suffix_ + "-other"}};
    auto foreign = ok(client_->create_container(other));
    ASSERT_TRUE(foreign);
    remove_later_container(foreign->id);
    ASSERT_TRUE(ok(client_->start_container(foreign->id)));
    ASSERT_TRUE(ok(client_->wait_container(foreign->id)));
    run_one_container();
    auto next = ok(stream->next());
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->action, "die");
    EXPECT_EQ((*next)->actor.id, id_);
}

TEST_F(LiveEvents, CancellingAWaitEndsTheStreamAtOnce) {
    auto stream = ok(client_->events(container_events()));
    ASSERT_TRUE(stream);
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr thrown;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    asio::co_spawn(io_, stream->next(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, EngineResult<std::optional<Event>>) {
                       took = std::chrono::steady_clock::now() - started;
                       thrown = e;
                       done = true;
                   }));
    io_.restart();
    io_.run_for(300ms);
    ASSERT_FALSE(done) << "no event was due";
    started = std::chrono::steady_clock::now();
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 100 && !done; ++i) io_.run_for(10ms);
    ASSERT_TRUE(done);
    // Ends as every cancelled wait does: the co_await throws.
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // At once: from the client itself, not after an event or the engine's word.
    EXPECT_LT(took, 1s);
    // The stream stays ended.
    auto after = run(stream->next(), 5s);
    ASSERT_TRUE(after);
    ASSERT_FALSE(*after);
    EXPECT_EQ(after->error().code, EngineErrc::cancelled);
}

TEST_F(LiveEvents, DroppingAStreamReleasesTheConnection) {
    {
        auto stream = ok(client_->events(container_events()));
        ASSERT_TRUE(stream);
    }
    // The client stays usable, and a new stream sees new events.
    auto stream = ok(client_->events(container_events()));
    ASSERT_TRUE(stream);
    run_one_container();
    auto events = ok(read_until(*stream, removed_action()));
    ASSERT_TRUE(events);
    expect_lifecycle(*events);
}

TEST_F(LiveSlowEvents, StreamSurvivesALongIdlePeriod) {
    auto stream = ok(client_->events(container_events()));
    ASSERT_TRUE(stream);
    // 20 s without a single event on the stream; the client's answer time
    // limit (shortened here) must not apply to it.
    auto patient = Client::create(io_.get_executor(), ClientOptions{.socket = socket_, .request_timeout = 5s});
    ASSERT_TRUE(patient);
    auto idle = ok((*patient)->events(container_events()));
    ASSERT_TRUE(idle);
    auto wait = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 0;
    };
    ASSERT_TRUE(run(wait()));
    run_one_container();
    for (auto* s : {&*stream, &*idle}) {
        auto events = ok(read_until(*s, removed_action()));
        ASSERT_TRUE(events);
        expect_lifecycle(*events);
    }
}

}  // namespace
}  // namespace torvex_engine
