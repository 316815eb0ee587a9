#pragma once
// A host access state as the daemon builds it, against the fake platform:
// a runtime, the supervisor's brokers, a fresh machine key, and captured log
// lines.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "torvex_base/log.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"

namespace host_access_test {

namespace rt = torvex_base::rt;
namespace ha = torvex_desktop_core::host_access;
namespace lp = torvex_compute_core::local_policy;
using namespace std::chrono_literals;

class LogLines {
public:
    LogLines() {
        torvex_base::log::capture_for_tests(text_);
        torvex_base::log::set_level(torvex_base::log::Level::debug);
    }
    ~LogLines() {
        torvex_base::log::reset_sinks();
        torvex_base::log::set_level(torvex_base::log::Level::info);
    }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (auto at = text_->find(needle); at != std::string::npos; at = text_->find(needle, at + 1)) ++n;
        return n;
    }
    const std::string& text() const { return *text_; }

private:
    std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
};

inline torvex_base::Secret<std::string> fresh_seed() {
    auto key = torvex_base::NKeyPair::generate(torvex_base::NKeyType::User);
    if (!key) throw std::runtime_error("no key");
    auto seed = key->seed();
    if (!seed) throw std::runtime_error("no seed");
    return torvex_base::Secret<std::string>(*seed);
}

// Polls `f` until it holds or `limit` passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class StateTest : public ::testing::Test {
protected:
    StateTest() { runtime.start(); }
    ~StateTest() override {
        runtime.stop();
        runtime.join();
    }

    ha::HostAccessOptions options() {
        ha::HostAccessOptions o;
        o.api_origin = platform.origin();
        o.machine_seed = fresh_seed();
        o.consent = consent;
        o.sessions = sessions;
        o.policy = policy;
        o.machine = machine;
        o.http.ca_file = platform.ca().ca_file();
        return o;
    }
    std::shared_ptr<ha::HostAccessState> make_state() {
        auto s = ha::HostAccessState::create(options(), runtime.executor());
        if (!s) throw std::runtime_error(s.error().to_string());
        return *s;
    }
    template <class T>
    T run(rt::asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }
    void run_void(rt::asio::awaitable<void> task, std::chrono::seconds limit = 60s) {
        auto wrap = [](rt::asio::awaitable<void> t) -> rt::asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        };
        run(wrap(std::move(task)), limit);
    }

    rt::Runtime runtime;
    torvex_fakes::FakePlatform platform{false};
    std::shared_ptr<torvex_desktop_core::consent::ConsentBroker> consent =
        std::make_shared<torvex_desktop_core::consent::ConsentBroker>();
    std::shared_ptr<ha::LiveSessionBroker> sessions = std::make_shared<ha::LiveSessionBroker>();
    std::shared_ptr<lp::LivePolicy> policy_sender =
        std::make_shared<lp::LivePolicy>(rt::watch(lp::LocalPolicy{lp::PolicyValue::allowed, lp::PolicyValue::allowed}).first);
    std::shared_ptr<const lp::LivePolicy> policy = policy_sender;
    std::shared_ptr<torvex_desktop_core::description::MachineDescriptionBroker> machine =
        std::make_shared<torvex_desktop_core::description::MachineDescriptionBroker>();
};

}  // namespace host_access_test
