#pragma once
// A private Secret Service for the identity tests, reached through this
// process's session bus address, and helpers that reach the same keyring
// from other processes (secret-tool, the state tool).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_test_support/run_within.hpp"

namespace identity_test {

namespace tb = torvex_base;
namespace tcc = torvex_compute_core;
namespace tt = torvex_testenv;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

inline constexpr const char* kSchema = "io.torvex.desktop.MachineSeed";

// secret-tool's arguments for one of our entries.
inline std::vector<std::string> entry_args(std::string verb, std::string_view user) {
    return {"secret-tool",  std::move(verb), "xdg:schema", kSchema, "service", std::string(tcc::kApplicationIdentifier),
            "username", std::string(user)};
}

// The entry's secret as another process sees it; none when it is not there.
inline std::optional<std::string> lookup(const tt::Environment& env, std::string_view user) {
    auto r = tt::run_command(entry_args("lookup", user), env, 30s);
    if (!r.ok()) return std::nullopt;
    return r.out;
}

inline tt::CommandResult store_from_outside(const tt::Environment& env, std::string_view user, const std::string& secret) {
    tt::ProcessOptions o;
    o.argv = entry_args("store", user);
    o.argv.insert(o.argv.begin() + 2, "--label=torvex test");
    tt::add_env(o, env);
    o.stdin_data = secret;
    return tt::run_command(o, 30s);
}

inline tt::CommandResult clear_from_outside(const tt::Environment& env, std::string_view user) {
    return tt::run_command(entry_args("clear", user), env, 30s);
}

inline std::string fresh_seed() { return *tb::NKeyPair::generate(tb::NKeyType::User)->seed(); }

// Counts the keyring writes of a store it wraps.
class CountingSeedStore : public tcc::MachineSeedStore {
public:
    explicit CountingSeedStore(std::shared_ptr<tcc::MachineSeedStore> inner) : inner_(std::move(inner)) {}
    tb::Result<std::optional<tb::Secret<std::string>>, tcc::ComputeStateError> load() override { return inner_->load(); }
    tb::Result<void, tcc::ComputeStateError> store(const tb::Secret<std::string>& seed) override {
        ++stores;
        return inner_->store(seed);
    }
    tb::Result<void, tcc::ComputeStateError> remove() override { return inner_->remove(); }
    tb::Result<void, tcc::ComputeStateError> probe() override { return inner_->probe(); }
    std::atomic<int> stores{0};

private:
    std::shared_ptr<tcc::MachineSeedStore> inner_;
};

// A keyring (unlocked unless asked), this process pointed at it, a state
// directory and a runtime.
class KeyringTest : public ::testing::Test {
protected:
    explicit KeyringTest(bool unlocked = true) : keyring({.unlocked = unlocked}), env(keyring.env()) { runtime.start(); }

    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }

    std::filesystem::path state_file() const { return dir.path() / std::string(tcc::kStateFileName); }

    tt::SecretService keyring;
    tt::ScopedEnv env;
    tt::TempDir dir{"identity"};
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<tcc::MachineSeedStore> seeds = tcc::make_keyring_seed_store();
};

}  // namespace identity_test
