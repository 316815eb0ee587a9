// The CONTROL connection against a real nats-server that logs the machine in
// as the platform's brokers do: an operator, an account, and the machine's
// user token (a user JWT for the machine NKey) whose server nonce must be
// signed with that NKey, allowed only the Compute's own subjects.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/control/health_checks.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_proto/compute_control.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/process.hpp"
#include "control_broker.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace tb = torvex_base;
namespace nats = torvex_base::nats;
namespace rt = torvex_base::rt;
using namespace torvex_compute_core;
using namespace std::chrono_literals;
using control::ConnectOutcome;
using control::ControlConnection;
using control::PresenceStatus;
using test::Broker;

class ControlLive : public ::testing::Test {
protected:
    void SetUp() override { tb::log::capture_for_tests(log_); }
    void TearDown() override {
        runtime_.stop();
        runtime_.join();
        tb::log::reset_sinks();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime_, std::move(task), limit);
    }
    std::size_t log_count(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = log_->find(text); at != std::string::npos; at = log_->find(text, at + 1)) ++n;
        return n;
    }

    rt::Runtime runtime_;
    std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

TEST_F(ControlLive, ConnectsAndPublishesPresenceAndHealthThatThePlatformDecodes) {
    Broker broker;
    torvex_testenv::NatsServer server(broker.config);
    // Built outside the coroutine: GCC 12 cannot put an aggregate holding a
    // string literal into a coroutine frame.
    const std::vector<torvex_proto::HealthCheck> checks{control::daemon_check(std::nullopt)};
    const std::vector<torvex_proto::HealthCheck> want_checks{{1, 1, "ok", ""}};
    const auto bundle = broker.bundle({server.url()});
    auto body = [&]() -> boost::asio::awaitable<int> {
        auto platform = co_await broker.platform(server.url());
        EXPECT_TRUE(platform) << platform.error().to_string();
        if (!platform) co_return 0;
        auto presences = co_await platform->subscribe("org.org-7.compute.cmp-9.presence.>");
        auto others = co_await platform->subscribe("org.org-7.compute.cmp-other.>");
        auto healths = co_await platform->subscribe("org.org-7.compute.cmp-9.health.>");
        EXPECT_TRUE(presences && healths);
        EXPECT_TRUE(co_await platform->flush(5s));

        int contacts = 0;
        control::ContactRecorder contact = [&] { ++contacts; };
        auto connecting = control::connect_control(rt::Clock::now() + 30s, bundle, broker.machine_key, contact);
        auto outcome = co_await std::move(connecting);
        if (!outcome) ADD_FAILURE() << identity_error_text(outcome.error());
        if (!outcome) co_return 0;
        auto* connection = std::get_if<ControlConnection>(&*outcome);
        EXPECT_TRUE(connection);
        if (!connection) co_return 0;
        EXPECT_EQ(contacts, 1);

        EXPECT_TRUE(co_await control::publish_presence(*connection, PresenceStatus::Regular));
        EXPECT_TRUE(co_await control::publish_health(*connection, checks));
        EXPECT_TRUE(co_await control::publish_presence(*connection, PresenceStatus::Regular));

        for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
            auto msg = co_await presences->next();
            EXPECT_TRUE(msg);
            if (!msg) co_return 0;
            EXPECT_EQ(msg->subject, std::string("org.org-7.compute.cmp-9.presence.4"));
            auto p = torvex_proto::decode<torvex_proto::PresenceMessage>(msg->data);
            EXPECT_TRUE(p);
            if (!p) co_return 0;
            EXPECT_EQ(p->sequence, sequence);
            EXPECT_EQ(p->status, 1);
            EXPECT_EQ(p->connection_epoch, 4u);
            EXPECT_EQ(p->session_id, std::string("ses-5"));
            EXPECT_EQ(p->public_nkey, broker.machine_key->public_key());
        }
        auto msg = co_await healths->next();
        EXPECT_TRUE(msg);
        if (!msg) co_return 0;
        EXPECT_EQ(msg->subject, std::string("org.org-7.compute.cmp-9.health.4"));
        auto h = torvex_proto::decode<torvex_proto::HealthMessage>(msg->data);
        EXPECT_TRUE(h);
        EXPECT_EQ(h->sequence, 1u);
        EXPECT_EQ(h->checks, want_checks);

        // Commands reach the subscription of the connection.
        auto sent = co_await platform->publish(std::string("org.org-7.compute.cmp-9.command"), std::string("sync"));
        EXPECT_TRUE(sent);
        auto command = co_await connection->commands.next();
        EXPECT_TRUE(command);

        // The token allows the Compute's own subjects only: another
        // Compute's presence never reaches the platform.
        auto foreign = connection->client.publish(std::string("org.org-7.compute.cmp-other.presence.4"), std::string("x"));
        auto handed = co_await std::move(foreign);
        EXPECT_TRUE(handed);
        auto leaked = co_await rt::select(others->next(), rt::sleep(1s));
        EXPECT_EQ(leaked.index(), 1u);
        co_await connection->client.close();
        co_return 0;
    };
    run(body());
    EXPECT_EQ(log_count("NATS server error link=control error=\"Permissions Violation for Publish"), 1u) << *log_;
}

TEST_F(ControlLive, ABundleThatCannotBeUsedEndsTheConnectAtOnce) {
    Broker broker;
    struct Case {
        std::vector<std::string> servers;
        std::string text;
    };
    const Case cases[] = {
        {{}, "CONTROL protocol error: credential bundle listed no NATS servers"},
        {{"nats://127.0.0.1:4222", "nats://127.0.0.1:99999"},
         "CONTROL protocol error: invalid NATS server URL: invalid port `99999`"},
    };
    for (const auto& c : cases) {
        auto outcome = run(control::connect_control(rt::Clock::now() + 30s, broker.bundle(c.servers), broker.machine_key,
                                                    nullptr));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(identity_error_text(outcome.error()), c.text);
    }
    EXPECT_EQ(log_count("CONTROL connection failed"), 0u);
}

TEST_F(ControlLive, ARefusedLoginIsRetriedWithBackOffUntilTheDeadline) {
    Broker broker;
    torvex_testenv::NatsServer server(broker.config);
    // Signed with a key the token was not issued for.
    auto stranger = std::make_shared<tb::NKeyPair>(tb::NKeyPair::generate(tb::NKeyType::User).value());
    int contacts = 0;
    auto start = rt::Clock::now();
    auto outcome = run(control::connect_control(start + 2500ms, broker.bundle({server.url()}), stranger,
                                                [&] { ++contacts; }));
    auto took = rt::Clock::now() - start;
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<control::DeadlineReached>(*outcome));
    // Attempts at 0 and 1 s; the next wait (2 s) would pass the deadline.
    EXPECT_EQ(log_count("CONTROL connection failed; retrying"), 2u) << *log_;
    EXPECT_NE(log_->find("authentication"), std::string::npos) << *log_;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(contacts, 0);

    // A deadline half a second away still gets its one attempt, without a sleep.
    log_->clear();
    start = rt::Clock::now();
    outcome = run(control::connect_control(start + 500ms, broker.bundle({server.url()}), stranger, nullptr));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<control::DeadlineReached>(*outcome));
    EXPECT_EQ(log_count("CONTROL connection failed; retrying"), 1u);
    EXPECT_LT(rt::Clock::now() - start, 900ms);
}

// Accepts connections on a loopback port and closes them at once, counting
// them: a reconnection attempt that finds no NATS server there.
class CountingListener {
public:
    explicit CountingListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("cannot listen on the port");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ::close(c);
                accepted_.fetch_add(1);
            }
        });
    }
    ~CountingListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    void reset() { accepted_.store(0); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The reconnect budget is for all servers of the bundle together: with two
// servers the client gives up after at most 15 attempts, not 15 on each.
TEST_F(ControlLive, TheReconnectBudgetCountsEveryServerTogether) {
    Broker broker;
    auto server = std::make_unique<torvex_testenv::NatsServer>(broker.config);
    const auto nats_port = server->port();
    CountingListener second(0);
    const auto bundle = broker.bundle({server->url(), "nats://127.0.0.1:" + std::to_string(second.port())});
    auto outcome = run(control::connect_control(rt::Clock::now() + 30s, bundle, broker.machine_key, nullptr));
    ASSERT_TRUE(outcome) << identity_error_text(outcome.error());
    auto* connection = std::get_if<ControlConnection>(&*outcome);
    ASSERT_TRUE(connection);
    // The broker goes away and its port answers as the second server does.
    server.reset();
    CountingListener first(nats_port);
    second.reset();
    const auto given_up = [&] { return log_count("NATS reconnect budget exhausted") > 0; };
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!given_up() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(given_up()) << *log_;
    // Both servers were tried, and at most the budget in all (the first
    // attempts may go by before the broker's port is listened on again).
    const int attempts = first.accepted() + second.accepted();
    EXPECT_LE(attempts, control::kControlReconnectBudget);
    EXPECT_GT(first.accepted(), 0);
    EXPECT_GT(second.accepted(), 0);
    run([](ControlConnection c) -> boost::asio::awaitable<int> {
        co_await c.client.close();
        co_return 0;
    }(std::move(*connection)));
}

TEST(ControlConnect, TheReconnectBudgetIsSharedByTheServers) {
    EXPECT_EQ(control::control_reconnects_per_server(1), 15);
    EXPECT_EQ(control::control_reconnects_per_server(2), 7);
    EXPECT_EQ(control::control_reconnects_per_server(3), 5);
    EXPECT_EQ(control::control_reconnects_per_server(15), 1);
    EXPECT_EQ(control::control_reconnects_per_server(40), 1);
}

}  // namespace
