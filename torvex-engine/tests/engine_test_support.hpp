#pragma once
// Helpers of the engine client's tests: running a coroutine to its end on a
// private io_context, unique object names, and the fixture of the tests that
// speak to the real engine the CTest fixture started (its socket in
// TORVEX_ENGINE_SOCKET); they ask the engine whether it is Podman.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "torvex_engine/client.hpp"

namespace torvex_engine::testing {

using namespace std::chrono_literals;

// Runs `task` on `io` until it completes; fails the test (and gives nothing)
// when it takes longer than `limit`. A task that overruns is cancelled and
// given a few seconds to end, so that it cannot run on later, into objects of
// a test that has gone.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 120s) {
    struct State {
        std::optional<T> out;
        std::exception_ptr failure;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    boost::asio::cancellation_signal cancel;
    boost::asio::co_spawn(
        io, [state, task = std::move(task)]() mutable -> boost::asio::awaitable<void> { state->out.emplace(co_await std::move(task)); },
        boost::asio::bind_cancellation_slot(cancel.slot(), [state](std::exception_ptr e) {
            state->failure = e;
            state->done = true;
        }));
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state->done && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    if (!state->done) {
        ADD_FAILURE() << "operation did not complete within " << limit.count() << " ms";
        cancel.emit(boost::asio::cancellation_type::terminal);
        auto grace = std::chrono::steady_clock::now() + 10s;
        while (!state->done && std::chrono::steady_clock::now() < grace) io.run_for(50ms);
        if (!state->done) {
            std::fprintf(stderr, "a cancelled operation did not end; stopping\n");
            std::abort();
        }
        return std::nullopt;
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return std::move(state->out);
}

inline std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 10; ++i) s += hex[rng() % 16];
    return s;
}

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Tests against the real engine. Objects made through the helpers below are
// removed at the end of the test, also after a failure.
class LiveEngine : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = env_or_empty("TORVEX_ENGINE_SOCKET");
        if (socket_.empty()) GTEST_SKIP() << "TORVEX_ENGINE_SOCKET is not set (the CTest fixture starts the engine)";
        auto c = Client::create(io_.get_executor(), ClientOptions{.socket = socket_});
        ASSERT_TRUE(c) << c.error();
        client_ = *c;
        auto version = ok(client_->version());
        ASSERT_TRUE(version) << "no engine at " << socket_;
        for (const auto& component : version->components) podman_ = podman_ || component.name == "Podman Engine";
        suffix_ = random_suffix();
        labels_ = {{"torvex.test", suffix_}};
    }

    void TearDown() override {
        if (!client_) return;
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
    }

    bool podman() const { return podman_; }

    // A name unique to this test run.
    std::string name(const std::string& base) const { return "torvex-test-" + base + "-" + suffix_; }

    template <class T>
    std::optional<T> run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 120s) {
        return testing::run(io_, std::move(task), limit);
    }

    // Runs `task` and expects success; gives the value (empty on failure).
    template <class T>
    std::optional<T> ok(Task<T> task, std::chrono::milliseconds limit = 120s) {
        auto r = run(std::move(task), limit);
        if (!r) return std::nullopt;
        if (!*r) {
            ADD_FAILURE() << r->error();
            return std::nullopt;
        }
        return std::move(**r);
    }
    bool ok(Task<void> task, std::chrono::milliseconds limit = 120s) {
        auto r = run(std::move(task), limit);
        if (!r) return false;
        if (!*r) {
            ADD_FAILURE() << r->error();
            return false;
        }
        return true;
    }
    // Runs `task` and gives its error (fails the test on success).
    template <class T>
    EngineError fails(Task<T> task, std::chrono::milliseconds limit = 120s) {
        auto r = run(std::move(task), limit);
        if (!r) return EngineError{};
        if (*r) {
            ADD_FAILURE() << "expected an engine error";
            return EngineError{};
        }
        return r->error();
    }

    void remove_later_container(const std::string& id) {
        cleanups_.push_back([this, id] {
            run(client_->remove_container(id, {.force = true, .volumes = true}), 60s);
        });
    }
    void remove_later_network(const std::string& id) {
        cleanups_.push_back([this, id] { run(client_->remove_network(id), 60s); });
    }
    void remove_later_volume(const std::string& name) {
        cleanups_.push_back([this, name] { run(client_->remove_volume(name, true), 60s); });
    }
    void remove_later_image(const std::string& ref) {
        cleanups_.push_back([this, ref] { run(client_->remove_image(ref, {.force = true}), 60s); });
    }

    // A container of the local busybox image running `cmd`, labelled for this test.
    std::optional<std::string> make_container(std::vector<std::string> cmd, std::optional<std::string> container_name = {},
                                              HostConfig host = {}) {
        ContainerCreate create;
        create.config.image = "local/busybox:latest";
        create.config.cmd = std::move(cmd);
        create.config.labels = labels_;
        create.host_config = std::move(host);
        auto created = ok(client_->create_container(std::move(create), std::move(container_name)));
        if (!created) return std::nullopt;
        remove_later_container(created->id);
        return created->id;
    }

    boost::asio::io_context io_;
    std::shared_ptr<Client> client_;
    std::string socket_;
    bool podman_ = false;
    std::string suffix_;
    Labels labels_;
    std::vector<std::function<void()>> cleanups_;
};

// A shell loop that ends at once on SIGTERM (PID 1 ignores signals it has no
// handler for, so a plain sleep would wait for the kill). The shell waits on a
// long sleep in the background, as a trapped signal interrupts "wait" at once;
// a loop of short sleeps would start ten processes a second per container.
inline std::vector<std::string> idle_command() {
    return {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 3600 & wait $!; done"};
}

}  // namespace torvex_engine::testing
