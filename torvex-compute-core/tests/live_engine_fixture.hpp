#pragma once
// The base of the compute tests on the real engine that the CTest fixture
// started (its socket in TORVEX_ENGINE_SOCKET; skipped without one): a
// runtime, an engine client on it, whether that engine is Podman, a suffix
// unique to the test for its ids and its "torvex.test" label, and at the end
// the removal of everything the test made under that label or listed here.
// A fixture's own SetUp calls this one's first and stops when it skipped or
// failed; its own TearDown, when it has one, ends with this one's.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_engine/client.hpp"
#include "torvex_test_support/run_within.hpp"

namespace compute_live {

class LiveEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace te = torvex_engine;
        socket_ = te::testing::env_or_empty("TORVEX_ENGINE_SOCKET");
        if (socket_.empty()) GTEST_SKIP() << "TORVEX_ENGINE_SOCKET is not set (the CTest fixture starts the engine)";
        before_start();
        runtime_.start();
        auto c = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = socket_});
        ASSERT_TRUE(c) << c.error();
        client_ = *c;
        auto version = engine(client_->version());
        ASSERT_TRUE(version) << "no engine at " << socket_;
        for (const auto& component : version->components) podman_ = podman_ || component.name == "Podman Engine";
        suffix_ = te::testing::random_suffix();
    }

    // Containers first (with their anonymous volumes), so that the volumes,
    // networks and images they held can go.
    void TearDown() override {
        namespace te = torvex_engine;
        if (log_) torvex_base::log::reset_sinks();
        if (!client_) return;
        te::ContainerListOptions all;
        all.all = true;
        all.filters["label"] = {label_filter()};
        if (auto listed = run(client_->list_containers(all))) {
            for (const auto& c : *listed) (void)run(client_->remove_container(c.id, {.force = true, .volumes = true}));
        }
        for (const auto& name : containers_) (void)run(client_->remove_container(name, {.force = true}));
        te::Filters mine;
        mine["label"] = {label_filter()};
        if (auto listed = run(client_->list_volumes(mine))) {
            for (const auto& v : listed->volumes) volumes_.push_back(v.name);
        }
        for (const auto& name : volumes_) (void)run(client_->remove_volume(name, true));
        for (const auto& name : networks_) (void)run(client_->remove_network(name));
        for (const auto& ref : images_) (void)run(client_->remove_image(ref, {.force = true}));
    }

    // What must be done before any thread of the runtime runs (the process's
    // environment); socket_ is known by then.
    virtual void before_start() {}

    // The log from here to the end of the test, in log_.
    void capture_log() {
        log_ = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(log_);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run(std::move(task), run_limit_);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit) {
        return torvex_test::run_within(runtime_, std::move(task), limit);
    }

    // An engine call that is expected to succeed: its value, or a failure of
    // the test and nothing.
    template <class T>
    std::optional<T> engine(torvex_engine::Task<T> task) {
        auto r = run(std::move(task));
        if (!r) {
            ADD_FAILURE() << r.error();
            return std::nullopt;
        }
        return std::move(*r);
    }
    bool engine(torvex_engine::Task<void> task) {
        auto r = run(std::move(task));
        if (!r) ADD_FAILURE() << r.error();
        return r.has_value();
    }

    std::string label_filter() const { return "torvex.test=" + suffix_; }

    torvex_base::rt::Runtime runtime_;
    std::shared_ptr<torvex_engine::Client> client_;
    std::string socket_;
    std::string suffix_;
    bool podman_ = false;
    std::shared_ptr<std::string> log_;
    // What run() waits for a task at the most.
    std::chrono::seconds run_limit_{120};
    // Removed at the end besides what carries the label: containers (names or
    // IDs), volumes, networks and images (references).
    std::vector<std::string> containers_, volumes_, networks_, images_;
};

}  // namespace compute_live
