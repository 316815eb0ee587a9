// The container executor's change stream against the real engine that the
// CTest fixture started, read through a Unix-socket relay of the test's own
// that can break its connections, end a body cleanly, or stop answering, as a
// restarting engine does, without disturbing the engine the other tests share.
//
// Other tests make managed containers on the same engine at the same time, so
// the stream's signals are checked against the events the relay saw pass,
// never against a fixed count.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/events.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace fs = std::filesystem;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;
using namespace std::chrono_literals;

int connect_unix(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Passes connections on to the engine's socket and keeps what went each way.
class EngineRelay {
public:
    EngineRelay(fs::path at, fs::path engine) : at_(std::move(at)), engine_(std::move(engine)) { listen(); }
    ~EngineRelay() {
        stop_listening();
        break_all();
        // No new connection comes once the acceptor has ended; the passing
        // threads take the lock, so they are joined without it.
        for (auto& c : conns_) {
            c.to_engine.join();
            c.to_client.join();
            ::close(c.client);
            ::close(c.engine);
        }
    }

    // New connections fail (no socket at the path) until listen() again.
    void stop_listening() {
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        listener_ = -1;
        ::unlink(at_.c_str());
    }
    void listen() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, at_.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener_, 16), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Cuts every connection in both directions.
    void break_all() {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) cut(c);
    }
    // Ends every event body as the engine ends one (the last chunk), then the
    // connection.
    void end_event_bodies() {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) c.end_body = true;
    }

    // Event requests seen ("GET /vX/events?…" lines).
    std::vector<std::string> event_requests() {
        std::vector<std::string> out;
        for (const auto& text : traffic(true)) {
            for (auto at = text.find("GET /"); at != std::string::npos; at = text.find("GET /", at + 1)) {
                auto line = text.substr(at, text.find("\r\n", at) - at);
                if (line.find("/events") != std::string::npos) out.push_back(line);
            }
        }
        return out;
    }
    // The events of `action` that went to the client, as the ids of their containers.
    std::vector<std::string> delivered(std::string_view action) {
        std::vector<std::string> ids;
        const std::string marker = "\"Action\":\"" + std::string(action) + "\"";
        for (const auto& text : traffic(false)) {
            for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
                auto actor = text.find("\"ID\":\"", at);
                ids.push_back(actor == std::string::npos ? "" : text.substr(actor + 6, 64));
            }
        }
        return ids;
    }
    std::size_t connections() {
        std::lock_guard lock(mu_);
        return conns_.size();
    }
    // Open connections whose last request is for events and has been
    // answered: the stream is open (a request cut before its answer is
    // sent again by the client itself, on a fresh connection).
    std::size_t open_event_streams() {
        auto count = [](const std::string& text, std::string_view what) {
            std::size_t n = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        std::lock_guard lock(mu_);
        return std::count_if(conns_.begin(), conns_.end(), [&](const Conn& c) {
            const auto last = c.sent.rfind("GET /");
            return !c.closed.load() && last != std::string::npos && c.sent.find("/events", last) != std::string::npos &&
                   count(c.received, "HTTP/1.1 ") == count(c.sent, " HTTP/1.1\r\n");
        });
    }
    // Connections that carry or carried an events request and are still open.
    std::size_t open_event_connections() {
        std::lock_guard lock(mu_);
        return std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
            return !c.closed.load() && c.sent.find("/events") != std::string::npos;
        });
    }

private:
    struct Conn {
        int client = -1, engine = -1;
        std::string sent, received;  // towards the engine, towards the client
        std::atomic<bool> end_body{false};
        std::atomic<bool> closed{false};
        std::thread to_engine, to_client;
    };

    void cut(Conn& c) {
        c.closed = true;
        ::shutdown(c.client, SHUT_RDWR);
        ::shutdown(c.engine, SHUT_RDWR);
    }

    std::vector<std::string> traffic(bool sent) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& c : conns_) out.push_back(sent ? c.sent : c.received);
        return out;
    }

    void accept_loop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int engine = connect_unix(engine_);
            if (engine < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard lock(mu_);
            auto& c = conns_.emplace_back();
            c.client = client;
            c.engine = engine;
            c.to_engine = std::thread([this, &c] { pass(c, c.client, c.engine, true); });
            c.to_client = std::thread([this, &c] { pass(c, c.engine, c.client, false); });
        }
    }

    void pass(Conn& c, int from, int to, bool towards_engine) {
        char buf[16384];
        for (;;) {
            pollfd p{from, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (!towards_engine && c.end_body.load()) {
                bool events;
                {
                    std::lock_guard lock(mu_);
                    events = c.sent.find("/events") != std::string::npos;
                }
                if (events) (void)write_all(to, "0\r\n\r\n", 5);
                cut(c);
                return;
            }
            if (ready == 0) continue;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard lock(mu_);
                (towards_engine ? c.sent : c.received).append(buf, static_cast<std::size_t>(n));
            }
            if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
        }
        cut(c);
    }

    fs::path at_, engine_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mu_;
    std::list<Conn> conns_;
};

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Counts the stream's signals on a task of its own.
struct Reader {
    std::atomic<int> signals{0};
    std::atomic<bool> ended{false};
};

Async<void> read_all(ChangeStream& stream, std::shared_ptr<Reader> reader) {
    for (;;) {
        auto signal = co_await stream.next();
        if (!signal) break;
        ++reader->signals;
    }
    reader->ended = true;
}

class LiveContainerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        const char* socket = std::getenv("TORVEX_ENGINE_SOCKET");
        if (!socket) GTEST_SKIP() << "TORVEX_ENGINE_SOCKET is not set (the CTest fixture starts the engine)";
        runtime_.start();
        engine_socket_ = socket;
        auto direct = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = engine_socket_});
        ASSERT_TRUE(direct) << direct.error();
        direct_ = *direct;
        ASSERT_TRUE(run(direct_->ping())) << "no engine at " << engine_socket_;
        relay_.emplace(dir_ / "relay.sock", engine_socket_);
        auto relayed = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = dir_ / "relay.sock"});
        ASSERT_TRUE(relayed) << relayed.error();
        relayed_ = *relayed;
        logs_ = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(logs_);
        suffix_ = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    }
    void TearDown() override {
        if (reading_.valid()) {
            reading_.abort();
            (void)reading_.blocking_join();
        }
        stream_.reset();
        for (const auto& id : made_) (void)run(direct_->remove_container(id, {.force = true}));
        relay_.reset();
        torvex_base::log::reset_sinks();
        torvex_base::log::set_target_level("torvex_compute_core::docker", torvex_base::log::Level::info);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return torvex_test::run_within(runtime_, std::move(task));
    }

    // Opens the stream with short back-offs and starts reading it.
    void start_reading() {
        stream_ = container_events(relayed_, EventReopen{.first_delay = 50ms, .longest_delay = 200ms});
        reading_ = rt::spawn(runtime_.executor(), read_all(*stream_, reader_));
    }
    // Waits until the relay has seen `requests` event requests and the last is answered.
    bool subscribed(std::size_t requests) {
        return torvex_testenv::wait_until(
            [&] { return relay_->event_requests().size() >= requests && relay_->open_event_streams() == 1; }, 10s);
    }

    // A container that runs `true` and so dies at once; managed or not.
    std::string run_to_death(bool managed) {
        te::ContainerCreate create;
        create.config.image = "local/busybox:latest";
        create.config.cmd = std::vector<std::string>{"true"};
        create.config.labels = te::Labels{{"torvex.test", suffix_}};
        if (managed) (*create.config.labels)[std::string(kLabelManaged)] = "true";
        create.host_config.network_mode = "none";
        auto made = run(direct_->create_container(create));
        EXPECT_TRUE(made) << made.error();
        if (!made) return {};
        made_.push_back(made->id);
        EXPECT_TRUE(run(direct_->start_container(made->id)));
        EXPECT_TRUE(run(direct_->wait_container(made->id)));
        return made->id;
    }

    bool delivered_die(const std::string& id) {
        return torvex_testenv::wait_until(
            [&] {
                auto ids = relay_->delivered("die");
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            },
            10s);
    }

    // Every die event that reached the client is one signal, and every
    // re-open one more; foreign deaths may still arrive, so this waits for
    // the counts to meet.
    void expect_signals_match(int reopens) {
        int expected = 0;
        bool met = torvex_testenv::wait_until(
            [&] {
                expected = static_cast<int>(relay_->delivered("die").size()) + reopens;
                return reader_->signals.load() == expected;
            },
            10s);
        EXPECT_TRUE(met) << reader_->signals.load() << " signals for " << expected;
    }

    std::size_t count_in_logs(std::string_view text) {
        std::size_t n = 0;
        for (auto at = logs_->find(text); at != std::string::npos; at = logs_->find(text, at + 1)) ++n;
        return n;
    }

    rt::Runtime runtime_;
    torvex_testenv::TempDir dir_{"events"};
    fs::path engine_socket_;
    std::shared_ptr<te::Client> direct_, relayed_;
    std::optional<EngineRelay> relay_;
    std::shared_ptr<std::string> logs_;
    std::string suffix_;
    std::vector<std::string> made_;
    std::unique_ptr<ChangeStream> stream_;
    std::shared_ptr<Reader> reader_ = std::make_shared<Reader>();
    rt::JoinHandle<void> reading_;
};

// The cases that run containers take a few seconds each on a busy engine: "Slow".
TEST_F(LiveContainerEvents, SlowEachManagedDeathIsOneSignalAndNothingElseIs) {
    stream_ = container_events(relayed_);
    // Made but not read: nothing asked of the engine.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay_->connections(), 0u);
    reading_ = rt::spawn(runtime_.executor(), read_all(*stream_, reader_));
    ASSERT_TRUE(subscribed(1));

    // The subscription: dies of managed containers, from now on.
    const auto request = relay_->event_requests().front();
    EXPECT_EQ(request.find("since="), std::string::npos) << request;
    EXPECT_EQ(request.find("until="), std::string::npos) << request;
    const auto at = request.find("filters=");
    ASSERT_NE(at, std::string::npos) << request;
    const auto query = request.substr(at + 8, request.find_first_of("& ", at) - at - 8);
    auto filters = nlohmann::json::parse(percent_decoded(query));
    EXPECT_EQ(filters["type"], nlohmann::json({"container"}));
    EXPECT_EQ(filters["label"], nlohmann::json({"torvex.managed=true"}));
    // The client adds Podman's name of the same event ("died").
    ASSERT_TRUE(filters["event"].is_array()) << filters;
    EXPECT_EQ(filters["event"][0], "die") << filters;
    EXPECT_EQ(filters.size(), 3u) << filters;

    const auto foreign = run_to_death(false);
    const auto mine = run_to_death(true);
    ASSERT_TRUE(delivered_die(mine));
    expect_signals_match(0);
    auto died = relay_->delivered("die");
    EXPECT_EQ(std::count(died.begin(), died.end(), mine), 1);
    EXPECT_EQ(std::count(died.begin(), died.end(), foreign), 0);
    EXPECT_TRUE(relay_->delivered("start").empty());
    EXPECT_TRUE(relay_->delivered("create").empty());
    EXPECT_EQ(relay_->event_requests().size(), 1u);
    EXPECT_FALSE(reader_->ended.load());
}

TEST_F(LiveContainerEvents, SlowABrokenConnectionIsReopenedWithOneSignalForTheGap) {
    start_reading();
    ASSERT_TRUE(subscribed(1));
    relay_->break_all();
    ASSERT_TRUE(subscribed(2));
    expect_signals_match(1);
    EXPECT_EQ(count_in_logs("container event stream ended"), 1u) << *logs_;
    EXPECT_EQ(count_in_logs("container event stream re-opened"), 1u) << *logs_;
    // The new subscription passes deaths on as the first did.
    const auto mine = run_to_death(true);
    ASSERT_TRUE(delivered_die(mine));
    expect_signals_match(1);
    EXPECT_FALSE(reader_->ended.load());
}

TEST_F(LiveContainerEvents, AnEngineThatStopsAnsweringIsTriedAgainWithGrowingPauses) {
    torvex_base::log::set_target_level("torvex_compute_core::docker", torvex_base::log::Level::debug);
    start_reading();
    ASSERT_TRUE(subscribed(1));
    relay_->stop_listening();
    relay_->break_all();
    std::this_thread::sleep_for(1500ms);
    // Nothing passes while the engine cannot be reached: no signal yet.
    EXPECT_EQ(reader_->signals.load(), static_cast<int>(relay_->delivered("die").size()));
    EXPECT_EQ(count_in_logs("container event stream ended"), 1u) << *logs_;
    // 50, 100, 200, 200 … ms: about eight attempts in 1.5 s, not thirty.
    const auto attempts = count_in_logs("cannot re-open the container event stream");
    EXPECT_GE(attempts, 3u) << *logs_;
    EXPECT_LE(attempts, 12u) << *logs_;
    relay_->listen();
    ASSERT_TRUE(subscribed(2));
    expect_signals_match(1);
    EXPECT_EQ(count_in_logs("container event stream re-opened"), 1u) << *logs_;
}

TEST_F(LiveContainerEvents, AnEngineUnreachableAtTheFirstReadIsWaitedFor) {
    relay_->stop_listening();
    start_reading();
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return count_in_logs("container event stream ended") == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader_->signals.load(), 0);
    EXPECT_FALSE(reader_->ended.load());
    relay_->listen();
    ASSERT_TRUE(subscribed(1));
    // What happened before the subscription was not seen: one signal for it.
    expect_signals_match(1);
}

TEST_F(LiveContainerEvents, ABodyTheEngineEndsCleanlyIsReopenedWithoutAWarning) {
    start_reading();
    ASSERT_TRUE(subscribed(1));
    relay_->end_event_bodies();
    ASSERT_TRUE(subscribed(2));
    expect_signals_match(1);
    EXPECT_EQ(count_in_logs("container event stream ended"), 0u) << *logs_;
    EXPECT_EQ(count_in_logs("container event stream re-opened"), 1u) << *logs_;
}

TEST_F(LiveContainerEvents, SlowDroppingTheStreamDropsItsConnection) {
    start_reading();
    ASSERT_TRUE(subscribed(1));
    reading_.abort();
    (void)reading_.blocking_join();
    stream_.reset();
    // The client hung up, and the relay with it towards the engine.
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return relay_->open_event_connections() == 0; }, 5s));
    const auto mine = run_to_death(true);
    std::this_thread::sleep_for(300ms);
    auto died = relay_->delivered("die");
    EXPECT_EQ(std::count(died.begin(), died.end(), mine), 0) << "a dropped stream still received events";
}

}  // namespace
}  // namespace torvex_compute_core::docker
