// The consent broker as the gate of a real session hub: viewers come with the
// fake platform's grants over a private nats-server. A viewer who is not the
// owner has no session (so no connection, no frame, no input, no clipboard)
// until the owner allows it; a refusal or no answer in time refuses it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub_fixture.hpp"
#include "state_fixture.hpp"
#include "torvex_desktop_core/consent.hpp"

namespace host_access_test {
namespace {

namespace consent = torvex_desktop_core::consent;

constexpr const char* kInstance = "inst-1";
// Ends the subjects these tests publish and listen on, and is also what the hub is served under.
// kInstance goes into the grant's claims instead, so both must match what serve_hub is given.
constexpr const char* kToken = "compute-1.inst-1";

class ConsentHubTest : public ::testing::Test {
protected:
    // The body runs after the in-class initialisers, so the NATS server, the platform and the
    // broker exist by now. The runtime starts first because both connections and the hub work on
    // it, and the hub comes last because it needs the host's connection.
    ConsentHubTest() {
        runtime.start();
        host.emplace(connect_nats(runtime, nats_server.url()));
        viewer.emplace(connect_nats(runtime, nats_server.url()));
        served = serve_hub(runtime, *host, kToken, kInstance, platform, broker, nullptr, &bare);
    }
    // The hub is cancelled and its task joined while the runtime still runs, because a task can
    // only reach its end on a running runtime. Stopping the runtime first could leave the join
    // waiting.
    ~ConsentHubTest() override {
        served.hub->shutdown.cancel();
        (void)served.task.blocking_join();
        runtime.stop();
        runtime.join();
    }

    // A session create from viewer `user` with a grant for `session`; the
    // reply (or nothing) once it comes.
    rt::JoinHandle<std::optional<proto::SessionCreateReply>> create(const std::string& session,
                                                                    const std::string& user = "viewer-1") {
        auto claims = platform.grant_claims(kInstance, session);
        // Claims are changed before they are signed, as the signature covers them. The subject is
        // the id the broker compares with the owner's: "owner-1" here passes without a prompt, the
        // default "viewer-1" does not.
        claims["sub"] = user;
        claims["ice"] = nlohmann::json::array();
        proto::SessionCreateRequest r;
        r.username = "viewer";
        r.credentials.emplace<proto::SessionCreateRequest::Credentials::SessionGrant>(platform.sign_grant(claims));
        auto ask = [](nats::Client c, std::vector<std::uint8_t> payload)
            -> rt::asio::awaitable<std::optional<proto::SessionCreateReply>> {
            // The 15 s limit is well above the broker's wait of 2 s, so a viewer nobody answers
            // still gets a refusal as a reply. An empty result therefore means that no readable
            // reply came at all.
            auto m = co_await c.request(std::string("session.create.") + kToken, payload, std::chrono::seconds(15));
            if (!m) co_return std::nullopt;
            auto d = proto::decode<proto::SessionCreateReply>(m->data);
            if (!d) co_return std::nullopt;
            co_return std::move(*d);
        };
        // Spawned and not awaited, because the reply is held back until the owner decides and the
        // test has to play the owner in the meantime.
        return rt::spawn(runtime.executor(), ask(*viewer, proto::encode(r)));
    }
    static proto::SessionCreateReply reply_of(rt::JoinHandle<std::optional<proto::SessionCreateReply>>& h) {
        auto r = h.blocking_join();
        // A failed task and an empty reply both throw, which fails the test. A refusal is neither
        // of these: it is a reply with ok false and an error text.
        if (!r || !*r) throw std::runtime_error("no create reply");
        return **r;
    }
    bool has_session(const std::string& id) {
        auto look = [](std::shared_ptr<hubns::SessionHub> hub, std::string id) -> rt::asio::awaitable<bool> {
            // The map belongs to the running hub, so it is read on the runtime and under the hub's
            // own lock.
            auto guard = co_await hub->sessions->lock.lock();
            co_return hub->sessions->map.count(id) == 1;
        };
        auto r = runtime.block_on(look(served.hub, id));
        return r && *r;
    }
    std::vector<consent::ConsentRequest> pending_when(std::size_t n) {
        // Waits for exactly `n` requests, since a create takes a while to travel through NATS to
        // the broker. A miss is recorded as a failure and the list is returned as it then stands.
        EXPECT_TRUE(eventually([&] { return broker->pending().size() == n; })) << "pending " << broker->pending().size();
        return broker->pending();
    }

    rt::Runtime runtime;
    torvex_testenv::NatsServer nats_server;
    torvex_fakes::FakePlatform platform;
    std::optional<nats::Client> host;
    std::optional<nats::Client> viewer;
    // The limits in the tests below are chosen around this wait of 2 s, so changing it means
    // changing 1500 ms, 2800 ms and the pauses too.
    std::shared_ptr<consent::ConsentBroker> broker = std::make_shared<consent::ConsentBroker>(2s);
    BareServices bare;
    ServedHub served;
};

TEST_F(ConsentHubTest, AViewerWhoIsNotTheOwnerHasNoSessionUntilAllowed) {
    broker->set_owner("owner-1");
    auto reply = create("s-guest");
    auto list = pending_when(1);
    EXPECT_EQ(list[0].session_id, "s-guest");
    // The name shown to the owner is not the "viewer" that the create request states about itself.
    EXPECT_EQ(list[0].viewer_name, "Test Viewer");
    EXPECT_EQ(list[0].capabilities, (std::vector<std::string>{"input", "clipboard"}));

    // While the owner decides, the viewer's offer starts nothing: there is no
    // session to connect, so no answer and nothing of the desktop reaches it.
    auto subscribe = [](nats::Client c, std::string subject) -> rt::asio::awaitable<nats::Subscription> {
        // The flush after subscribing makes sure the server knows the subscription before the test
        // goes on. Without it an early answer could slip past, and the check that nothing was
        // published would pass wrongly.
        auto s = co_await c.subscribe(subject);
        if (!s) throw std::runtime_error("subscribe");
        (void)co_await c.flush(std::chrono::seconds(2));
        co_return std::move(*s);
    };
    auto answers = runtime.block_on(subscribe(*viewer, std::string("session.s-guest.answer.") + kToken));
    auto candidates = runtime.block_on(subscribe(*viewer, std::string("session.s-guest.ice.") + kToken));
    ASSERT_TRUE(candidates);
    ASSERT_TRUE(answers);
    proto::SessionStartRequest start;
    start.session_id = "s-guest";
    start.offer = R"({"type":"offer","sdp":"v=0\r\n"})";
    auto ack = runtime.block_on([](nats::Client c, std::vector<std::uint8_t> p) -> rt::asio::awaitable<bool> {
        auto m = co_await c.request(std::string("session.s-guest.start.") + kToken, p, std::chrono::seconds(5));
        co_return m.has_value();
    }(*viewer, proto::encode(start)));
    EXPECT_TRUE(ack && *ack) << "the start is acknowledged without a session";
    EXPECT_FALSE(has_session("s-guest"));
    auto published = runtime.block_on([](nats::Subscription& a, nats::Subscription& i) -> rt::asio::awaitable<bool> {
        // Index 2 means the pause won and neither subject carried anything. The consent wait has
        // been running since the create, so 800 ms has to stay well inside its 2 s, or the
        // approval further down would come too late.
        auto r = co_await rt::select(a.next(), i.next(), rt::sleep(std::chrono::milliseconds(800)));
        co_return r.index() != 2;
    }(*answers, *candidates));
    ASSERT_TRUE(published);
    EXPECT_FALSE(*published) << "nothing was published to the waiting viewer";
    // Still open: the viewer has been neither admitted nor refused by anything it sent so far.
    EXPECT_FALSE(reply.is_finished());

    broker->decide_consent(list[0].request_id, true);
    auto r = reply_of(reply);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(has_session("s-guest"));
    pending_when(0);
}

TEST_F(ConsentHubTest, TheOwnerIsAdmittedAtOnceAndEveryOtherEndRefuses) {
    broker->set_owner("owner-1");
    const auto t0 = std::chrono::steady_clock::now();
    auto owner = create("s-owner", "owner-1");
    auto r = reply_of(owner);
    EXPECT_TRUE(r.ok) << r.error;
    // The bound lies below the broker's 2 s, so an owner who had to sit out a wait would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_TRUE(broker->pending().empty());

    auto denied = create("s-denied");
    broker->decide_consent(pending_when(1)[0].request_id, false);
    auto d = reply_of(denied);
    EXPECT_FALSE(d.ok);
    // A refusal and a missing answer give the viewer different texts, which is how the tests tell
    // the two ends apart.
    EXPECT_EQ(d.error, "the host declined the session");
    EXPECT_FALSE(has_session("s-denied"));

    const auto t1 = std::chrono::steady_clock::now();
    auto silent = create("s-silent");
    auto s = reply_of(silent);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 2s);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "the host did not respond");
    EXPECT_FALSE(has_session("s-silent"));
    EXPECT_TRUE(broker->pending().empty());
}

TEST_F(ConsentHubTest, ASecondViewerWaitingDoesNotExtendTheFirstsWait) {
    const auto t0 = std::chrono::steady_clock::now();
    auto first = create("s-first", "guest-1");
    // The pause below may only begin once the first request is pending, so that its clock is known
    // to be running by then.
    pending_when(1);
    std::this_thread::sleep_for(1s);
    auto second = create("s-second", "guest-2");

    auto a = reply_of(first);
    EXPECT_EQ(a.error, "the host did not respond");
    const auto first_waited = std::chrono::steady_clock::now() - t0;
    // The first wait ends about 2 s after the start. If the second viewer, arriving at 1 s, had
    // restarted it, it would end at about 3 s; 2800 ms lies between the two and leaves room for a
    // slow machine.
    EXPECT_LT(first_waited, 2800ms) << "the second viewer extended the first's wait";

    // The second is asked with a wait of its own, and may be allowed.
    auto list = pending_when(1);
    EXPECT_EQ(list[0].session_id, "s-second");
    // The second request came about 1 s after the first, so roughly 1 s of its own wait is left
    // when it is answered here.
    broker->decide_consent(list[0].request_id, true);
    auto b = reply_of(second);
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_TRUE(has_session("s-second"));
    EXPECT_FALSE(has_session("s-first"));
}

}  // namespace
}  // namespace host_access_test

namespace host_access_test {
namespace {

TEST_F(ConsentHubTest, ALiveSessionIsTakenOverWithoutAPromptOnlyByItsOwnViewer) {
    broker->set_owner("owner-1");
    auto first = create("s-shared", "guest-1");
    broker->decide_consent(pending_when(1)[0].request_id, true);
    // The session must be live before the next create, because both cases below are about a
    // session id that already exists.
    ASSERT_TRUE(reply_of(first).ok);

    // The same viewer again (a reconnect): no prompt.
    auto again = create("s-shared", "guest-1");
    auto r = reply_of(again);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(broker->pending().empty());

    // Another viewer with a grant for that session is asked first; refused,
    // the live session stays.
    auto other = create("s-shared", "guest-2");
    auto list = pending_when(1);
    // While the other viewer waits, the session under the same id has to stay in place. It may not
    // be removed ahead of the decision.
    EXPECT_TRUE(has_session("s-shared"));
    broker->decide_consent(list[0].request_id, false);
    auto refused = reply_of(other);
    EXPECT_EQ(refused.error, "the host declined the session");
    EXPECT_TRUE(has_session("s-shared"));
}

}  // namespace
}  // namespace host_access_test

namespace host_access_test {
namespace {

TEST_F(ConsentHubTest, TheTimeTheOwnerTookDoesNotCountAgainstTheViewersTransportLimit) {
    auto reply = create("s-slow-owner", "guest-1");
    const auto id = pending_when(1)[0].request_id;
    // Long enough to show up in a limit counted from the create, yet within the broker's 2 s, so
    // the approval still finds its request.
    std::this_thread::sleep_for(1500ms);
    broker->decide_consent(id, true);
    ASSERT_TRUE(reply_of(reply).ok);
    // 14 s after the owner allowed it the viewer still has time to connect.
    auto sweep = [](std::shared_ptr<hubns::SessionHub> hub) -> rt::asio::awaitable<int> {
        // The sweep is handed a later time, so nothing has to wait. Counted from the approval the
        // viewer is at about 14 s; counted from the create it would be at about 15.5 s.
        co_await sess::sweep_sessions(*hub, rt::Clock::now() + std::chrono::seconds(14));
        co_return 0;
    };
    ASSERT_TRUE(runtime.block_on(sweep(served.hub)));
    EXPECT_TRUE(has_session("s-slow-owner"));
}

}  // namespace
}  // namespace host_access_test
