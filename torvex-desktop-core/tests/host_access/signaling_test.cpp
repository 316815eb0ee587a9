// The signalling link against the fake platform and a nats-server in
// operator mode: the credentials request and its failures, the server's
// refusal of another compute's subjects, and the refresh that replaces the
// link under the served endpoints before the credentials expire.
#include <gtest/gtest.h>

#include <thread>

#include "host_access/signaling_fixture.hpp"
#include "signalling/host_fixture.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_test::host_access {
namespace {

namespace hubns = torvex_server::session_hub;
namespace sess = torvex_server::session;
namespace sig = torvex_server::nats_signaling;
using torvex_test::signalling::RecordingDisplay;

std::string error_of(const torvex_compute_core::ExecResult<ha::SignalingLink>& r) {
    return r ? std::string("(connected)") : r.error().to_string();
}

TEST(HostSignaling, CredentialsAreAskedForWithTheAccessTokenAndTheLinkConnects) {
    SignalingPlatform p;
    auto link = p.connect("token-1");
    ASSERT_TRUE(link) << error_of(link);
    EXPECT_EQ(link->compute_id, kCompute);
    EXPECT_EQ(link->expires_at_unix_ms, p.signaling.last_expiry_unix_ms());
    EXPECT_FALSE(link->ended.is_cancelled());
    EXPECT_TRUE(link->client.is_connected());
    EXPECT_EQ(p.signaling.authorizations(), (std::vector<std::string>{"Bearer token-1"}));
}

TEST(HostSignaling, BeforeAnyTokenTheRequestGoesOutWithAnEmptyOne) {
    // Over HTTP/1.1, HTTP/2 refuses a header value that ends in a space; the
    // server drops the trailing space as HTTP/1.1 says it may.
    SignalingPlatform p(false);
    auto link = p.connect("");
    ASSERT_TRUE(link) << error_of(link);
    EXPECT_EQ(p.signaling.authorizations(), (std::vector<std::string>{"Bearer"}));
}

TEST(HostSignaling, RefusedCredentialsCarryTheRefusalsKind) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const std::string prefix = "instance executor error: cannot obtain signaling credentials: ";
    const std::vector<Case> cases = {
        {404, "gone", prefix + "machine identity denied (HTTP 404): this API does not serve the route: gone"},
        {401, "who are you", prefix + "machine identity denied (HTTP 401): who are you"},
        {503, "busy", prefix + "machine identity transport error: HTTP 503 Service Unavailable: busy"},
        {429, "slow down", prefix + "machine identity rate limited (HTTP 429): slow down"},
    };
    SignalingPlatform p;
    for (const auto& c : cases) {
        p.signaling.refuse(c.status, c.body);
        EXPECT_EQ(error_of(p.connect()), c.error) << c.status;
    }
}

TEST(HostSignaling, UnreadableCredentialsAreProtocolErrors) {
    SignalingPlatform p;
    const std::string url = p.nats_server.url();
    const std::string prefix =
        "instance executor error: cannot obtain signaling credentials: machine identity protocol error: invalid "
        "response body: ";
    auto body = [&](std::string expiry, std::string compute = "\"compute-1\"") {
        return R"({"natsUrl":")" + url + R"(","natsUserJwt":"x","natsExpiresAtUnixMs":)" + expiry +
               R"(,"computeId":)" + compute + "}";
    };
    const std::vector<std::string> unreadable = {
        R"({"natsUrl":"nats://127.0.0.1:1","natsUserJwt":"x","natsExpiresAtUnixMs":1})",  // no computeId
        body("\"1700000000000\""),
        body("1.5"),
        body("1e3"),
        body("9223372036854775808"),
        body("1") + " {}",
        R"({"natsUrl":"a","natsUrl":"b","natsUserJwt":"x","natsExpiresAtUnixMs":1,"computeId":"c"})",
        "[]",
        // A compute id is one token of every subject the host uses.
        body("1", "\"compute-1.other\""),
        body("1", "\"*\""),
        body("1", "\"\""),
    };
    for (const auto& b : unreadable) {
        p.signaling.answer_with(b);
        const auto e = error_of(p.connect());
        EXPECT_EQ(e.rfind(prefix, 0), 0u) << b << " -> " << e;
    }
    // Keys of its own the platform may add are skipped.
    auto jwt = p.signaling.user_jwt(p.machine_key->public_key(), torvex_fakes::FakeSignaling::host_permissions(kCompute));
    p.signaling.answer_with(R"({"natsUrl":")" + url + R"(","natsUserJwt":")" + jwt +
                            R"(","natsExpiresAtUnixMs":-5,"computeId":"compute-1","region":"eu"})");
    auto link = p.connect();
    ASSERT_TRUE(link) << error_of(link);
    EXPECT_EQ(link->expires_at_unix_ms, -5);
}

TEST(HostSignaling, TheServerLetsTheHostUseOnlyTheSubjectsOfItsOwnCompute) {
    LogCapture logs;
    SignalingPlatform p;
    auto link = p.connect();
    ASSERT_TRUE(link) << error_of(link);
    auto platform = p.platform_client();

    // Announcements: the host's own compute arrives, another compute's is refused.
    auto listen = [&](std::string subject) {
        return p.run([&]() -> rt::asio::awaitable<nats::Subscription> {
            auto s = co_await platform.subscribe(subject);
            if (!s) throw std::runtime_error(s.error().to_string());
            (void)co_await platform.flush(2s);
            co_return std::move(*s);
        });
    };
    auto next = [&](nats::Subscription& s, std::chrono::milliseconds wait) {
        return p.run([&]() -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await rt::select(s.next(), rt::sleep(wait));
            if (r.index() == 1 || !std::get<0>(r)) co_return std::nullopt;
            co_return std::move(*std::get<0>(r));
        });
    };
    auto own = listen("session.s1.ended.compute-1.inst-1");
    auto other = listen("session.s1.ended.compute-2.inst-1");
    p.run([&]() -> rt::asio::awaitable<void> {
        (void)co_await link->client.publish("session.s1.ended.compute-2.inst-1", std::string_view("stolen"));
        (void)co_await link->client.publish("session.s1.ended.compute-1.inst-1", std::string_view("mine"));
        (void)co_await link->client.flush(2s);
    });
    auto got = next(own, 3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(), "mine");
    EXPECT_FALSE(next(other, 1s));

    // Requests: the host hears its own compute's, never another's.
    auto own_requests = p.run([&]() -> rt::asio::awaitable<nats::Subscription> {
        auto s = co_await link->client.subscribe("session.create.compute-1.inst-1");
        (void)co_await link->client.flush(2s);
        co_return std::move(*s);
    });
    auto other_requests = p.run([&]() -> rt::asio::awaitable<nats::Subscription> {
        auto s = co_await link->client.subscribe("session.create.compute-2.inst-1");
        (void)co_await link->client.flush(2s);
        co_return std::move(*s);
    });
    p.run([&]() -> rt::asio::awaitable<void> {
        (void)co_await platform.publish("session.create.compute-2.inst-1", std::string_view("for another"));
        (void)co_await platform.publish("session.create.compute-1.inst-1", std::string_view("for me"));
        (void)co_await platform.flush(2s);
    });
    auto heard = next(own_requests, 3s);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->text(), "for me");
    EXPECT_FALSE(next(other_requests, 1s));
    EXPECT_TRUE(eventually([&] { return logs.count("NATS server error") >= 2; }, 3s)) << logs.text();
    EXPECT_TRUE(logs.contains("link=signaling"));
    EXPECT_TRUE(logs.contains("Permissions Violation"));
}

TEST(HostSignaling, CredentialsForAnotherKeyDoNotConnect) {
    SignalingPlatform p;
    p.signaling.set_compute(kCompute, new_user_key()->public_key());
    const auto e = error_of(p.connect());
    EXPECT_EQ(e.rfind("instance executor error: cannot connect to SIGNALING NATS at " + p.nats_server.url() + ": ", 0),
              0u)
        << e;
}

TEST(HostSignaling, TheLinkEndsWhenItsConnectionCloses) {
    SignalingPlatform p;
    auto link = p.connect();
    ASSERT_TRUE(link) << error_of(link);
    p.run([&]() -> rt::asio::awaitable<void> { co_await link->client.close(); });
    EXPECT_TRUE(eventually([&] { return link->ended.is_cancelled(); }, 3s));
}

TEST(HostSignaling, OnlyAKeyWithItsSeedAnswersTheNonce) {
    auto key = new_user_key();
    const std::vector<std::uint8_t> nonce = {'n', 'o', 'n', 'c', 'e'};
    auto signature = ha::sign_server_nonce(*key, nonce);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(key->verify(torvex_base::ByteView(nonce.data(), nonce.size()),
                            torvex_base::ByteView(signature->data(), signature->size())));
    auto public_only = torvex_base::NKeyPair::from_public_key(key->public_key());
    ASSERT_TRUE(public_only);
    EXPECT_FALSE(ha::sign_server_nonce(*public_only, nonce));
}

TEST(HostSignaling, TheRefreshWaitsUntilTwoMinutesBeforeExpiryButAtLeastThirtySeconds) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::int64_t expires;
        std::chrono::milliseconds wait;
    };
    const std::vector<Case> cases = {
        {now + 600'000, 480s}, {now + 100'000, 30s}, {now + 150'001, 30'001ms},
        {now, 30s},            {now - 5'000, 30s},   {std::numeric_limits<std::int64_t>::min(), 30s},
    };
    for (const auto& c : cases) EXPECT_EQ(ha::refresh_wait(c.expires, now), c.wait) << c.expires - now;
    // Waits longer than the monotonic clock can count end at its end.
    for (const std::int64_t far : {std::numeric_limits<std::int64_t>::max(), now + std::int64_t{300} * 365 * 86'400'000}) {
        EXPECT_EQ(ha::refresh_wait(far, now), rt::Clock::duration::max()) << far;
    }
    EXPECT_LT(ha::refresh_wait(now + std::int64_t{200} * 365 * 86'400'000, now), rt::Clock::duration::max());
}

// The serving state as the refresh sees it: the stored link and the served
// endpoints, behind one lock.
class StoredLink final : public ha::LinkKeeper {
public:
    explicit StoredLink(SignalingPlatform& p) : p_(p) {}

    rt::asio::awaitable<std::optional<Seen>> current_link() override {
        auto guard = co_await mu.lock();
        if (!link) co_return std::nullopt;
        co_return Seen{link->ended, link->expires_at_unix_ms};
    }
    rt::asio::awaitable<torvex_compute_core::ExecResult<ha::SignalingLink>> connect() override {
        co_return co_await ha::connect_signaling(*p_.api, torvex_base::Secret<std::string>("api-token"),
                                                 p_.machine_key);
    }
    rt::asio::awaitable<bool> install(ha::SignalingLink fresh, rt::CancellationToken token) override {
        auto locked = co_await rt::select(token.cancelled(), mu.lock());
        if (locked.index() == 0) co_return false;
        co_await ha::move_endpoints(endpoints, fresh);
        link = std::move(fresh);
        co_return true;
    }

    std::optional<std::int64_t> expiry() {
        return p_.run([&]() -> rt::asio::awaitable<std::optional<std::int64_t>> {
            auto guard = co_await mu.lock();
            co_return link ? std::optional<std::int64_t>(link->expires_at_unix_ms) : std::nullopt;
        });
    }
    void close_link() {
        p_.run([&]() -> rt::asio::awaitable<void> {
            auto guard = co_await mu.lock();
            co_await link->client.close();
        });
    }

    rt::AsyncMutex mu;
    std::optional<ha::SignalingLink> link;
    std::vector<ha::ServedEndpoint> endpoints;

private:
    SignalingPlatform& p_;
};

// One served instance on the stored link: a hub with a live session and its
// endpoint started, and a refresh task over the stored link.
struct Served {
    explicit Served(SignalingPlatform& p) : p(p), keeper(std::make_shared<StoredLink>(p)) {
        auto link = p.connect();
        if (!link) throw std::runtime_error(link.error().to_string());
        hubns::HubConfig config{
            .publisher = hubns::SignalingPublisher{link->client, std::string(kCompute) + "." + kInstance},
            .sessions = std::make_shared<hubns::Sessions>(),
            .authenticator = nullptr,
            .consent = nullptr,
            .display = std::make_shared<RecordingDisplay>(),
            .services = quiet.services(),
            .host_channels = {},
            .port_range = {},
            .nat_1to1 = std::nullopt,
            .local_addresses = std::nullopt,
            .request_plane = nullptr,
        };
        hub = std::make_shared<hubns::SessionHub>(std::move(config));
        controller = std::make_shared<sess::SessionController>(hub, p.runtime.executor());
        keeper->link = std::move(*link);
        keeper->endpoints = {{kInstance, controller}};
        p.run([&]() -> rt::asio::awaitable<void> {
            auto guard = co_await hub->sessions->lock.lock();
            hub->sessions->map.emplace("sess-1", hubns::new_session_entry(*hub, "sess-1"));
            sig::run_signaling_endpoint(*controller);
        });
        controller_task = sess::start_session_controller(controller);
        platform.emplace(p.platform_client());
        ended = p.run([&]() -> rt::asio::awaitable<nats::Subscription> {
            auto s = co_await platform->subscribe("session.*.ended.>");
            (void)co_await platform->flush(2s);
            co_return std::move(*s);
        });
    }
    ~Served() {
        stop.cancel();
        if (refresh.valid()) (void)refresh.blocking_join();
        hub->shutdown.cancel();
        (void)controller_task.blocking_join();
    }

    void start_refresh() { refresh = rt::spawn(p.runtime.executor(), ha::refresh_signaling_credentials(stop, keeper)); }

    // Whether the instance's endpoint answers a session creation right now
    // (a request without credentials is refused with a reply).
    bool endpoint_answers() {
        return p.run([&]() -> rt::asio::awaitable<bool> {
            const std::string subject = std::string("session.create.") + kCompute + "." + kInstance;
            torvex_proto::SessionCreateRequest empty;
            const auto payload = torvex_proto::encode(empty);
            auto r = co_await platform->request(subject, payload, 2s);
            co_return r.has_value();
        });
    }
    bool session_lives() {
        return p.run([&]() -> rt::asio::awaitable<bool> {
            auto guard = co_await hub->sessions->lock.lock();
            co_return hub->sessions->map.count("sess-1") == 1;
        });
    }
    bool any_end_announced() {
        return p.run([&]() -> rt::asio::awaitable<bool> {
            auto r = co_await rt::select(ended->next(), rt::sleep(300ms));
            co_return r.index() == 0 && std::get<0>(r).has_value();
        });
    }

    SignalingPlatform& p;
    QuietServices quiet;
    std::shared_ptr<StoredLink> keeper;
    std::shared_ptr<hubns::SessionHub> hub;
    std::shared_ptr<sess::SessionController> controller;
    rt::JoinHandle<void> controller_task;
    rt::CancellationToken stop;
    rt::JoinHandle<void> refresh;
    std::optional<nats::Client> platform;
    std::optional<nats::Subscription> ended;
};

TEST(HostSignaling, AnEndedLinkIsReplacedAtOnceUnderTheLiveSessions) {
    LogCapture logs;
    SignalingPlatform p;
    Served served(p);
    ASSERT_TRUE(eventually([&] { return served.endpoint_answers(); }, 5s));
    const auto first_expiry = served.keeper->expiry();
    served.start_refresh();
    served.keeper->close_link();
    ASSERT_TRUE(eventually([&] { return served.keeper->expiry() != first_expiry; }, 10s)) << logs.text();
    EXPECT_EQ(logs.count("the signaling connection ended; reissuing credentials"), 1u);
    EXPECT_EQ(logs.count("signaling credentials refreshed; endpoints swapped"), 1u);
    EXPECT_EQ(p.signaling.issued(), 2u);
    // The endpoint listens on the new link; the session was never ended.
    EXPECT_TRUE(eventually([&] { return served.endpoint_answers(); }, 5s));
    EXPECT_TRUE(served.session_lives());
    EXPECT_FALSE(served.any_end_announced());
}

TEST(HostSignaling, CredentialsThatExpireFarInTheFutureAreNotFetchedAgain) {
    // Expiries whose wait, in the monotonic clock's nanoseconds, lies beyond
    // its range: the latest the platform can send, and three centuries on.
    const std::int64_t now = ha::unix_now_ms();
    for (const std::int64_t far : {std::numeric_limits<std::int64_t>::max(), now + std::int64_t{300} * 365 * 86'400'000}) {
        SCOPED_TRACE(far);
        LogCapture logs;
        SignalingPlatform p;
        const nlohmann::json body = {
            {"natsUrl", p.nats_server.url()},
            {"natsUserJwt", p.signaling.user_jwt(p.machine_key->public_key(),
                                                 torvex_fakes::FakeSignaling::host_permissions(kCompute))},
            {"natsExpiresAtUnixMs", far},
            {"computeId", kCompute}};
        p.signaling.answer_with(body.dump());
        Served served(p);
        ASSERT_EQ(served.keeper->expiry(), far);
        served.start_refresh();
        std::this_thread::sleep_for(1500ms);
        // The first link's request is the only one.
        EXPECT_EQ(p.signaling.authorizations().size(), 1u);
        EXPECT_FALSE(logs.contains("signaling credentials refreshed")) << logs.text();
        EXPECT_EQ(served.keeper->expiry(), far);
        EXPECT_TRUE(served.endpoint_answers());
    }
}

TEST(HostSignaling, SlowCredentialsAreReplacedBeforeTheyExpire) {
    LogCapture logs;
    SignalingPlatform p;
    // The server closes a connection whose user JWT has expired: the refresh
    // (after its shortest wait, 30 s) must come first.
    p.signaling.set_lifetime(36s);
    Served served(p);
    const auto first_expiry = served.keeper->expiry();
    served.start_refresh();
    std::this_thread::sleep_for(25s);
    EXPECT_EQ(served.keeper->expiry(), first_expiry);
    ASSERT_TRUE(eventually([&] { return served.keeper->expiry() != first_expiry; }, 10s)) << logs.text();
    EXPECT_FALSE(logs.contains("the signaling connection ended"));
    // Past the first credentials' expiry the endpoint still answers, on the
    // new link. (The session entry, which never had a connection, has been
    // ended for want of transport by now; a live viewer's session across a
    // refresh is the serving tests' case.)
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(served.endpoint_answers());
}

TEST(HostSignaling, TheRefreshFollowsALinkReplacedElsewhere) {
    LogCapture logs;
    SignalingPlatform p;
    Served served(p);
    served.start_refresh();
    // Another path installs a newer link, then the old one's connection ends.
    p.signaling.set_lifetime(20min);
    auto newer = p.connect();
    ASSERT_TRUE(newer) << error_of(newer);
    auto old = p.run([&]() -> rt::asio::awaitable<ha::SignalingLink> {
        auto guard = co_await served.keeper->mu.lock();
        co_await ha::move_endpoints(served.keeper->endpoints, *newer);
        auto previous = std::move(*served.keeper->link);
        served.keeper->link = std::move(*newer);
        co_return previous;
    });
    p.run([&]() -> rt::asio::awaitable<void> { co_await old.client.close(); });
    // The task wakes for the old link's end, sees the newer link and waits on it.
    EXPECT_TRUE(eventually([&] { return logs.contains("the signaling connection ended; reissuing credentials"); }, 3s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(p.signaling.issued(), 2u);
    EXPECT_FALSE(logs.contains("signaling credentials refreshed"));
    EXPECT_TRUE(served.endpoint_answers());
}

TEST(HostSignaling, SlowFailedRefreshesAreRetriedTwiceAndLeaveTheLink) {
    LogCapture logs;
    SignalingPlatform p;
    Served served(p);
    const auto first_expiry = served.keeper->expiry();
    p.signaling.refuse(503, "down");
    served.start_refresh();
    const auto since = std::chrono::steady_clock::now();
    served.keeper->close_link();
    ASSERT_TRUE(eventually([&] { return logs.count("signaling credential refresh failed") == 3; }, 15s)) << logs.text();
    EXPECT_GE(std::chrono::steady_clock::now() - since, 6s);
    for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_TRUE(logs.contains("attempt=" + std::to_string(attempt)));
    EXPECT_TRUE(logs.contains(
        "error=\"instance executor error: cannot obtain signaling credentials: machine identity transport error: "
        "HTTP 503 Service Unavailable: down\""))
        << logs.text();
    EXPECT_EQ(served.keeper->expiry(), first_expiry);
    EXPECT_TRUE(served.session_lives());
}

TEST(HostSignaling, ACancelledRefreshEndsAtOnceWithoutALogLine) {
    LogCapture logs;
    SignalingPlatform p;
    Served served(p);
    served.start_refresh();
    std::this_thread::sleep_for(200ms);
    const auto since = std::chrono::steady_clock::now();
    served.stop.cancel();
    (void)served.refresh.blocking_join();
    EXPECT_LT(std::chrono::steady_clock::now() - since, 1s);
    EXPECT_FALSE(logs.contains("signaling credential"));
    // Without a stored link the task ends on its own.
    served.keeper->link.reset();
    rt::CancellationToken never;
    auto task = rt::spawn(p.runtime.executor(), ha::refresh_signaling_credentials(never, served.keeper));
    EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace torvex_test::host_access
