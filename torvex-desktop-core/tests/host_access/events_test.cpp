// Session event reporting against the fake platform: the owner's live-session
// list, batches of at most 100, what each kind of answer does to the queue,
// and the final flush when the reporter stops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "state_fixture.hpp"
#include "torvex_desktop_core/host_access/events.hpp"

namespace host_access_test {
namespace {

namespace hub = torvex_server::session_hub;
using torvex_fakes::Reply;
using Json = nlohmann::json;

hub::SessionLifecycleEvent started(std::string id, std::string viewer, std::uint64_t at) {
    return hub::SessionLifecycleEvent{std::move(id), hub::LifecycleKind::Started, std::nullopt, std::move(viewer), at};
}
hub::SessionLifecycleEvent ended(std::string id, std::string reason, std::uint64_t at) {
    return hub::SessionLifecycleEvent{std::move(id), hub::LifecycleKind::Ended, std::move(reason), std::nullopt, at};
}

std::string applied(const Json& body) {
    Json results = Json::array();
    for (const auto& e : body["events"]) results.push_back({{"sessionId", e["sessionId"]}, {"outcome", "applied"}});
    return Json{{"results", results}}.dump();
}

class EventsTest : public StateTest {
protected:
    EventsTest() {
        state->access_token.send(torvex_base::Secret<std::string>("token-1"));
        answer_with([](const Json& body) { return Reply::json(200, applied(body)); });
    }
    ~EventsTest() override { stop(); }

    void answer_with(std::function<Reply(const Json&)> f) {
        platform.server().clear_routes();
        platform.server().route("POST", std::string(ha::kSessionEventsRoute),
                                [f](const torvex_fakes::RecordedRequest& r) { return f(Json::parse(r.body)); });
    }
    void start() {
        reporter = rt::spawn(runtime.executor(), ha::run_session_event_reporter(token, sink.receiver(), state));
    }
    void stop() {
        token.cancel();
        if (reporter.valid()) (void)reporter.blocking_join();
        reporter = {};
    }
    void emit(hub::SessionLifecycleEvent e) { ASSERT_TRUE(sink.try_send(std::move(e))); }
    // The bodies posted so far.
    std::vector<Json> posted() {
        std::vector<Json> out;
        for (const auto& r : platform.server().requests())
            if (r.path() == ha::kSessionEventsRoute) out.push_back(Json::parse(r.body));
        return out;
    }
    // The last body posted, byte for byte (key order included).
    std::string last_raw_body() { return platform.server().requests().back().body; }
    bool posts_reach(std::size_t n) {
        return eventually([&] { return posted().size() >= n; });
    }

    std::shared_ptr<ha::HostAccessState> state = make_state();
    hub::LifecycleSink sink = hub::make_lifecycle_sink();
    rt::CancellationToken token;
    rt::JoinHandle<void> reporter;
};

TEST_F(EventsTest, AStartAndItsEndFollowTheLiveListAndGoOutInOrder) {
    auto rows = sessions->subscribe();
    emit(started("s-1", "Grace", 1000));
    emit(ended("s-1", "viewer left", 2000));
    start();
    ASSERT_TRUE(posts_reach(1));
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(last_raw_body(),
              R"({"events":[{"sessionId":"s-1","event":"started","atUnixMs":1000},)"
              R"({"sessionId":"s-1","event":"ended","reason":"viewer left","atUnixMs":2000}]})");
    auto request = platform.server().requests().back();
    EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer token-1"));
    EXPECT_EQ(request.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_TRUE(sessions->list().empty());

    // A start shows a row; a repeated start keeps its time and takes the new
    // viewer; an end of an unknown session changes nothing but still wakes.
    emit(started("s-2", "Linus", 5000));
    ASSERT_TRUE(eventually([&] { return sessions->list().size() == 1; }));
    // The row shows before the post goes out; the repeated start waits for
    // that post so that it goes out on its own rather than in the same batch.
    ASSERT_TRUE(posts_reach(2));
    emit(started("s-2", "Linus T.", 6000));
    ASSERT_TRUE(posts_reach(3));
    EXPECT_EQ(sessions->list(), (std::vector<ha::LiveSession>{{"s-2", std::string("Linus T."), 5000}}));
    (void)rows.borrow_and_update();
    emit(ended("nobody", "gone", 7000));
    ASSERT_TRUE(posts_reach(4));
    EXPECT_TRUE(rows.has_changed());
    EXPECT_EQ(sessions->list().size(), 1u);
}

// A session whose connection has ended is viewed by nobody: its row goes at
// once, while the platform hears of the session only when it ends. Should
// the viewer's connection come back, the row does too, from then.
TEST_F(EventsTest, AConnectionsEndTakesTheRowOutAndIsNotReported) {
    start();
    emit(started("s-1", "Grace", 1000));
    ASSERT_TRUE(eventually([&] { return sessions->list().size() == 1; }));
    ASSERT_TRUE(posts_reach(1));
    emit(hub::SessionLifecycleEvent{"s-1", hub::LifecycleKind::Disconnected, std::nullopt, std::nullopt, 2000});
    ASSERT_TRUE(eventually([&] { return sessions->list().empty(); }));
    emit(started("s-1", "Grace", 3000));
    ASSERT_TRUE(eventually([&] { return sessions->list().size() == 1; }));
    EXPECT_EQ(sessions->list(), (std::vector<ha::LiveSession>{{"s-1", std::string("Grace"), 3000}}));
    emit(ended("s-1", "viewer delete", 4000));
    ASSERT_TRUE(eventually([&] { return sessions->list().empty(); }));
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const auto& body : posted())
            for (const auto& e : body["events"]) out.push_back(e["event"].get<std::string>() + "@" + e["atUnixMs"].dump());
        return out;
    };
    EXPECT_TRUE(eventually([&] { return kinds().size() >= 3; }));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"started@1000", "started@3000", "ended@4000"}));
}

TEST_F(EventsTest, WaitingEventsGoOutInBatchesOfAtMostAHundred) {
    LogLines lines;
    for (int i = 0; i < 250; ++i) emit(ended("s-" + std::to_string(i), "r", 100 + i));
    start();
    ASSERT_TRUE(posts_reach(3));
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["events"].size(), 100u);
    EXPECT_EQ(bodies[1]["events"].size(), 100u);
    EXPECT_EQ(bodies[2]["events"].size(), 50u);
    EXPECT_EQ(bodies[0]["events"][0]["sessionId"], "s-0");
    EXPECT_EQ(bodies[2]["events"][49]["sessionId"], "s-249");
    ASSERT_TRUE(eventually([&] { return lines.count("session events reported reported=50") == 1; }));
    EXPECT_EQ(lines.count("session events reported reported=100"), 2u);

    // The request itself refuses a longer batch.
    std::vector<ha::PendingEvent> many(101);
    auto refused = ha::encode_session_events(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(torvex_compute_core::machine_identity_error_text(refused.error()),
              "machine identity protocol error: session event batches carry at most 100 entries");
}

TEST_F(EventsTest, AnAckThatWasNotAppliedIsLoggedAndTheBatchStillCounts) {
    LogLines lines;
    answer_with([](const Json& body) {
        Json results = Json::array({{{"sessionId", body["events"][0]["sessionId"]}, {"outcome", "ignored_stale"}}});
        return Reply::json(200, Json{{"results", results}, {"future", 1}}.dump());
    });
    start();
    emit(ended("s-1", "r", 1));
    ASSERT_TRUE(eventually([&] { return lines.count("session event was not applied") == 1; }));
    EXPECT_EQ(lines.count("outcome=ignored_stale"), 1u);
    emit(ended("s-2", "r", 2));
    ASSERT_TRUE(posts_reach(2));
    EXPECT_EQ(posted()[1]["events"].size(), 1u) << "the first batch was not sent again";
}

TEST_F(EventsTest, ADenialDropsEverythingUntilReportingIsOnAgain) {
    LogLines lines;
    answer_with([](const Json&) { return Reply::text(403, "no"); });
    emit(ended("s-1", "r", 1));
    emit(ended("s-2", "r", 2));
    start();
    ASSERT_TRUE(eventually([&] { return state->events_refused.load(); }));
    ASSERT_TRUE(eventually([&] {
        return lines.count("session event report denied; reporting is off until the token refreshes status=403 "
                           "dropped=2") == 1;
    })) << lines.text();

    // Refused: later events follow the live list but are never sent.
    answer_with([](const Json& body) { return Reply::json(200, applied(body)); });
    emit(started("s-3", "Ada", 3));
    ASSERT_TRUE(eventually([&] { return sessions->list().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(posted().size(), 1u);

    // A new token turns reporting on again: the next event goes out alone.
    state->events_refused.store(false);
    emit(ended("s-3", "done", 4));
    ASSERT_TRUE(posts_reach(2));
    EXPECT_EQ(last_raw_body(), R"({"events":[{"sessionId":"s-3","event":"ended","reason":"done","atUnixMs":4}]})");
}

TEST_F(EventsTest, AFailedReportKeepsTheNewestHundredEndedEventsForTheNextOne) {
    LogLines lines;
    // Shared with the route, not borrowed from this body: a post is recorded
    // before its route runs, so the last route call can still be under way
    // when the checks below are done and this body has returned.
    auto calls = std::make_shared<std::atomic<int>>(0);
    answer_with([calls](const Json& body) {
        if (calls->fetch_add(1) == 0) return Reply::text(500, "down");
        return Reply::json(200, applied(body));
    });
    // 150 ended and a start wait; the first request fails.
    for (int i = 0; i < 150; ++i) emit(ended("e-" + std::to_string(i), "r", i));
    emit(started("s-new", "Ada", 999));
    start();
    ASSERT_TRUE(eventually([&] {
        return lines.count("session event report failed; ended events kept for the next flush") == 1;
    }));
    EXPECT_EQ(lines.count("retained=100"), 1u) << lines.text();
    EXPECT_EQ(lines.count("HTTP 500 Internal Server Error: down"), 1u);
    EXPECT_EQ(posted().size(), 1u) << "no later batch in the failed report";

    // The next event sends the retained ones first.
    emit(ended("last", "r", 2000));
    ASSERT_TRUE(posts_reach(3));
    auto bodies = posted();
    EXPECT_EQ(bodies[1]["events"].size(), 100u);
    EXPECT_EQ(bodies[1]["events"][0]["sessionId"], "e-50") << "the oldest fifty were dropped";
    EXPECT_EQ(bodies[1]["events"][99]["sessionId"], "e-149");
    EXPECT_EQ(bodies[2]["events"].size(), 1u);
    EXPECT_EQ(bodies[2]["events"][0]["sessionId"], "last");
}

TEST_F(EventsTest, StoppingFlushesWhatIsLeftWithinThreeSeconds) {
    LogLines lines;
    auto slow = std::make_shared<std::atomic<bool>>(true);  // shared with the route, as above
    answer_with([slow](const Json& body) {
        auto r = Reply::json(200, applied(body));
        if (slow->load()) r.delay = 20s;
        return r;
    });
    start();
    emit(ended("s-1", "r", 1));
    ASSERT_TRUE(posts_reach(1));  // the report waits on the slow platform
    // While it waits, more events arrive; then the platform answers again and
    // the reporter is stopped: its final flush sends them all.
    emit(ended("s-2", "r", 2));
    slow->store(false);
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["events"].size(), 2u) << "the abandoned report's event and the waiting one";
    EXPECT_EQ(lines.count("did not finish in time"), 0u);
}

// The owner's list does not wait for the platform: an end that comes while
// a report is still unanswered takes the row off at once.
TEST_F(EventsTest, TheLiveListFollowsAnEndWhileAReportWaitsForThePlatform) {
    auto slow = std::make_shared<std::atomic<bool>>(true);  // shared with the route, as above
    answer_with([slow](const Json& body) {
        auto r = Reply::json(200, applied(body));
        if (slow->load()) r.delay = 20s;
        return r;
    });
    start();
    emit(started("s-1", "Grace", 1000));
    ASSERT_TRUE(eventually([&] { return sessions->list().size() == 1; }));
    ASSERT_TRUE(posts_reach(1));  // the start's report waits on the slow platform
    auto rows = sessions->subscribe();
    (void)rows.borrow_and_update();
    emit(ended("s-1", "no transport", 2000));
    EXPECT_TRUE(eventually([&] { return sessions->list().empty(); }, 2s)) << "the ended session still shows";
    EXPECT_TRUE(rows.has_changed());
    // Neither event is lost: stopped, the reporter sends both in its final flush.
    slow->store(false);
    stop();
    auto bodies = posted();
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_EQ(bodies[1]["events"].size(), 2u);
    EXPECT_EQ(bodies[1]["events"][0]["event"], "started");
    EXPECT_EQ(bodies[1]["events"][1]["event"], "ended");
}

TEST_F(EventsTest, AFinalFlushThatTakesTooLongIsAbandoned) {
    LogLines lines;
    answer_with([](const Json& body) {
        auto r = Reply::json(200, applied(body));
        r.delay = 20s;
        return r;
    });
    state->access_token.send(torvex_base::Secret<std::string>(""));
    emit(ended("s-1", "r", 1));
    start();
    ASSERT_TRUE(posts_reach(1));
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(lines.count("the final session event flush did not finish in time; quitting anyway"), 1u);
    // An empty token still goes out as a bearer credential.
    auto auth = platform.server().requests().front().header("authorization");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->rfind("Bearer", 0), 0u) << *auth;
}

}  // namespace
}  // namespace host_access_test
