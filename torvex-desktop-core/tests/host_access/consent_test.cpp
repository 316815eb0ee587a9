// The consent broker on its own: who is admitted at once, what the front end
// is shown, and how each wait ends (answer, time limit, abandonment), with
// several viewers waiting at once.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_test_support/run_within.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace consent = torvex_desktop_core::consent;
using consent::ConsentDecision;
using namespace std::chrono_literals;

// Mind the order: this helper takes the capabilities before the email, while ConsentViewer is
// built with the email before the capabilities.
consent::ConsentViewer viewer(std::string id, std::string name = "Guest",
                              std::optional<std::vector<std::string>> caps = std::nullopt,
                              std::optional<std::string> email = std::nullopt) {
    return consent::ConsentViewer{std::move(id), std::move(name), std::move(email), std::move(caps)};
}

class ConsentBrokerTest : public ::testing::Test {
protected:
    // Each test starts the runtime itself. Stopping it here also covers a test that left early
    // through a failed ASSERT, as googletest still calls TearDown then.
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }

    // Starts one wait on the runtime.
    rt::JoinHandle<ConsentDecision> ask(std::string session, consent::ConsentViewer v) {
        // The wait runs on the runtime's side, so its request need not be pending yet when this
        // returns. The tests call pending_when before they answer or measure anything.
        return rt::spawn(runtime.executor(), broker->resolve(std::move(session), std::move(v)));
    }
    // The pending list once it holds `n` requests.
    std::vector<consent::ConsentRequest> pending_when(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls every 2 ms for up to 5 s and wants the exact number, so a list that is too long
        // does not pass either. Running out of time is recorded as a failure without ending the
        // test.
        while (std::chrono::steady_clock::now() < deadline) {
            auto list = broker->pending();
            if (list.size() == n) return list;
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "the pending list never held " << n << " requests";
        return broker->pending();
    }
    static ConsentDecision outcome(rt::JoinHandle<ConsentDecision>& h) {
        auto r = h.blocking_join();
        // A task that did not finish properly throws, so it cannot be mistaken for one of the
        // decisions.
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }

    rt::Runtime runtime;
    // Each test gets a new broker with a wait of 2 s. The time bounds below are all worked out
    // from that number.
    std::shared_ptr<consent::ConsentBroker> broker = std::make_shared<consent::ConsentBroker>(2s);
};

TEST_F(ConsentBrokerTest, TheOwnerIsAdmittedAtOnceAndOnlyByAnExactId) {
    runtime.start();
    broker->set_owner("user-ada");
    // Nobody answers here, so Allowed can only come from the match with the owner's id.
    EXPECT_EQ(torvex_test::run_within(runtime, broker->resolve("s1", viewer("user-ada", "Ada"))),
              ConsentDecision::Allowed);
    EXPECT_TRUE(broker->pending().empty()) << "the owner raises no request";

    // Another id, a prefix of it, another case: a prompt each.
    for (const char* other : {"user-ad", "USER-ADA", "user-ada "}) {
        auto h = ask("s", viewer(other));
        auto list = pending_when(1);
        broker->decide_consent(list.front().request_id, false);
        EXPECT_EQ(outcome(h), ConsentDecision::Denied) << other;
        // The list has to be empty before the next round, whose wait for one request could
        // otherwise pick up this one.
        pending_when(0);
    }

    // Without a known owner everybody is asked, the former owner too.
    broker->set_owner(std::nullopt);
    auto h = ask("s2", viewer("user-ada", "Ada"));
    auto list = pending_when(1);
    broker->decide_consent(list.front().request_id, true);
    EXPECT_EQ(outcome(h), ConsentDecision::Allowed);
}

TEST_F(ConsentBrokerTest, ARequestCarriesTheViewerAndItsDeadlineAndIdsCountFromOne) {
    runtime.start();
    // Wall-clock time, because the deadline is given as Unix milliseconds. Readings before and
    // after the two requests bracket their creation, so each deadline must lie between before +
    // 2000 and after + 2000.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto first = ask("sess-a", viewer("u1", "Grace", std::vector<std::string>{"view", "input", "clipboard"},
                                      "grace@example.test"));
    // Waiting for the first request before the second is asked fixes their order. Two waits
    // spawned together could reach the broker either way round, and the ids 1 and 2 with them.
    pending_when(1);
    auto second = ask("sess-b", viewer("u2", "Linus"));
    auto list = pending_when(2);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

    EXPECT_EQ(list[0].request_id, 1u);
    EXPECT_EQ(list[1].request_id, 2u);
    EXPECT_GE(list[0].expires_at_unix_ms, before + 2000);
    EXPECT_LE(list[1].expires_at_unix_ms, after + 2000);

    const auto shown = nlohmann::ordered_json::parse(consent::consent_requests_json(list));
    // The deadline is taken from the list, as the test cannot know it beforehand. ordered_json
    // keeps keys in the order they were written, so comparing the dumps checks the order as well
    // as the values.
    const auto expected_first = nlohmann::ordered_json::parse(
        R"({"request_id":1,"session_id":"sess-a","viewer_name":"Grace","viewer_email":"grace@example.test",)"
        R"("capabilities":["view","input","clipboard"],"expires_at_unix_ms":)" +
        std::to_string(list[0].expires_at_unix_ms) + "}");
    EXPECT_EQ(shown[0].dump(), expected_first.dump()) << "keys in order";
    // What the viewer did not give is still present: a missing email becomes null, while missing
    // capabilities become an empty array and not null.
    EXPECT_TRUE(shown[1]["viewer_email"].is_null());
    EXPECT_EQ(shown[1]["capabilities"], nlohmann::ordered_json::array());

    // Opposite answers to two requests open at once show that each decision reaches only the wait
    // with its id.
    broker->decide_consent(1, true);
    broker->decide_consent(2, false);
    EXPECT_EQ(outcome(first), ConsentDecision::Allowed);
    EXPECT_EQ(outcome(second), ConsentDecision::Denied);
    pending_when(0);
}

TEST_F(ConsentBrokerTest, NoAnswerInTimeIsARefusalAndALaterAnswerChangesNothing) {
    runtime.start();
    const auto started = std::chrono::steady_clock::now();
    auto h = ask("s", viewer("guest"));
    auto list = pending_when(1);
    EXPECT_EQ(outcome(h), ConsentDecision::TimedOut);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 2s);
    // The upper bound is generous for slow machines; its job is to catch a wait that runs on.
    EXPECT_LT(waited, 4s);
    EXPECT_TRUE(broker->pending().empty()) << "the timed-out request is withdrawn";
    broker->decide_consent(list.front().request_id, true);  // too late: nothing to answer
    EXPECT_TRUE(broker->pending().empty());

    // An answer given twice: the second finds nothing.
    auto again = ask("s2", viewer("guest"));
    auto id = pending_when(1).front().request_id;
    broker->decide_consent(id, false);
    broker->decide_consent(id, true);
    // The first answer stands: false and then true for the same id gives Denied.
    EXPECT_EQ(outcome(again), ConsentDecision::Denied);
}

TEST_F(ConsentBrokerTest, ASecondViewerWaitingNeitherExtendsNorShortensTheFirstsWait) {
    runtime.start();
    const auto started = std::chrono::steady_clock::now();
    auto first = ask("first", viewer("guest-1"));
    pending_when(1);
    // Viewers keep arriving while the first waits.
    std::this_thread::sleep_for(800ms);
    auto second = ask("second", viewer("guest-2"));
    pending_when(2);
    std::this_thread::sleep_for(800ms);
    auto third = ask("third", viewer("guest-3"));
    pending_when(3);

    EXPECT_EQ(outcome(first), ConsentDecision::TimedOut);
    const auto first_waited = std::chrono::steady_clock::now() - started;
    // The requests arrive at about 0, 0.8 and 1.6 s and so end at about 2.0, 2.8 and 3.6 s. Had
    // the second arrival restarted the first's wait, it would end at 2.8 s, above this bound of
    // 2.6 s.
    EXPECT_LT(first_waited, 2600ms) << "the later requests extended the first's wait";
    EXPECT_GE(first_waited, 2s);
    // The others are still pending with their own clocks; one is answered.
    auto list = pending_when(2);
    EXPECT_EQ(list[0].session_id, "second");
    // The list is in order of arrival, so index 1 is the third viewer, who has about 1.6 s left at
    // this point. Answering it must leave the second waiting.
    broker->decide_consent(list[1].request_id, true);
    EXPECT_EQ(outcome(third), ConsentDecision::Allowed);
    EXPECT_EQ(outcome(second), ConsentDecision::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2800ms) << "the second kept a wait of its own";
}

TEST_F(ConsentBrokerTest, AnAbandonedWaitWithdrawsItsRequest) {
    runtime.start();
    rt::CancellationToken caller;
    auto waiting = [](std::shared_ptr<consent::ConsentBroker> b, rt::CancellationToken t) -> rt::asio::awaitable<int> {
        auto v = viewer("guest");
        // Whichever finishes first ends the select, and the other branch is dropped. Cancelling
        // the token thus abandons resolve in the middle of its wait, as a caller that goes away
        // would.
        auto r = co_await rt::select(t.cancelled(), b->resolve("s", std::move(v)));
        co_return static_cast<int>(r.index());
    };
    auto h = rt::spawn(runtime.executor(), waiting(broker, caller));
    const auto id = pending_when(1).front().request_id;
    caller.cancel();
    auto r = h.blocking_join();
    ASSERT_TRUE(r);
    // Index 0 is the cancellation. A 1 would mean that resolve had ended by itself, for instance
    // at its 2 s limit.
    EXPECT_EQ(*r, 0);
    // Read once, without polling: the request must already be gone by the time the abandoned
    // caller has finished.
    EXPECT_TRUE(broker->pending().empty());
    broker->decide_consent(id, true);  // its answer slot is gone too
    EXPECT_TRUE(broker->pending().empty());
}

}  // namespace
