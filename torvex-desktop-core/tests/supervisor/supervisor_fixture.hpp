/*
 * Lets a plain test thread drive supervisors through the real command dispatcher. A test builds
 * options, makes a supervisor and sends commands by name; FakeApp leads the dispatcher to the
 * supervisor made last. Coroutines run on the fixture's runtime while the test thread blocks for
 * their result. Supervisors made in one test share the runtime, keyring and data directory, so a
 * later one finds what an earlier one left behind. Teardown shuts them down while the runtime
 * still turns.
 */
#pragma once
// A supervisor over a real state store (the seed in a gnome-keyring on a
// private session bus) in a fresh application data directory, on a runtime
// of its own, with a front-end side (AppHandle) that records what the
// commands ask of the shell.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_desktop_core/dispatcher.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace supervisor_test {

namespace tdc = torvex_desktop_core;
namespace compute = torvex_compute_core;
namespace rt = torvex_base::rt;
namespace asio = boost::asio;
namespace tt = torvex_testenv;
using namespace std::chrono_literals;
using nlohmann::json;
using UC = tdc::UiErrorCode;

// Collects log text from construction to destruction, so create it after the setup whose lines
// should not count. The destructor resets the log sinks, so two of these should not overlap.
class LogLines {
public:
    LogLines() { torvex_base::log::capture_for_tests(text_); }
    ~LogLines() { torvex_base::log::reset_sinks(); }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        // Resumes one character after each hit, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (auto at = text_->find(needle); at != std::string::npos; at = text_->find(needle, at + 1)) ++n;
        return n;
    }
    const std::string& text() const { return *text_; }

private:
    std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
};

// Polls every 5 ms, so `f` may run many times and should have no side effects. The limit is
// checked only between calls: an `f` that blocks can overrun it.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a zero limit still checks once.
    return f();
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file;
// check existence separately where that matters.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode is narrowed to the owner.
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Gives a new identity on each call. Throws instead of returning an empty seed, so a failure
// cannot pass for a key.
inline std::string fresh_seed() {
    auto key = torvex_base::NKeyPair::generate(torvex_base::NKeyType::User);
    if (!key) throw std::runtime_error("no key");
    auto seed = key->seed();
    if (!seed) throw std::runtime_error("no seed");
    return *seed;
}

// The default argument is evaluated on each call, so two plain calls share their ids but carry
// different keys. Pass the seed when two states must be the same machine.
inline compute::PersistedComputeState enrolled_state(const std::string& seed = fresh_seed()) {
    compute::PersistedComputeState s;
    s.version = 2;
    s.api_public_origin = "https://api.torvex.test";
    s.nkey_seed = torvex_base::Secret<std::string>(seed);
    s.owner_user_id = "user-ada";
    s.compute_id = "compute-1";
    s.org_id = "org-1";
    s.workspace_id = "ws-1";
    // Derived from the same seed, so the public key and the stored seed agree; `seed` must
    // therefore be a valid one.
    s.public_nkey = torvex_base::NKeyPair::from_seed(seed)->public_key();
    s.session_id = "session-1";
    s.nats_servers = {"nats://127.0.0.1:4222"};
    s.connection_epoch = 3;
    s.inventory_revision = 7;
    s.control_protocol_version = 1;
    return s;
}

// What the commands asked of the shell.
class FakeApp : public tdc::AppHandle, public tdc::UrlOpener {
public:
    explicit FakeApp(asio::any_io_executor ex) : executor_(std::move(ex)) {}

    asio::any_io_executor runtime() override { return executor_; }
    std::shared_ptr<tdc::ComputeSupervisor> supervisor() override { return supervisor_; }
    std::shared_ptr<tdc::UpdateCommands> checker() override { return checker_; }
    tdc::UrlOpener& opener() override { return *this; }
    void show_main_window() override { ++shown; }
    void quit() override { ++quits; }

    // Reports at once, unless launches are held: then each waits for
    // finish_launches().
    void open_url(std::string_view url, std::optional<std::string_view>, Opened opened) override {
        torvex_base::Status outcome;
        {
            // The lock covers only the bookkeeping. The callback runs after it is released,
            // because one that came back into opened() or open_url() would block on this
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            opened_.emplace_back(url);
            // A held launch is recorded but ignores `open_failure`; its outcome comes from
            // finish_launches() alone.
            if (hold_launches) {
                held_.push_back(std::move(opened));
                return;
            }
            if (open_failure) outcome = torvex_base::unexpected(torvex_base::Error(*open_failure));
        }
        opened(std::move(outcome));
    }
    // Ends the held launches: with `failure`, or started.
    void finish_launches(std::optional<std::string> failure) {
        std::vector<Opened> held;
        {
            std::lock_guard lock(mutex_);
            // Takes the whole list under the lock and reports outside it. A launch held while
            // these callbacks run lands in the emptied list and waits for the next
            // finish_launches().
            held.swap(held_);
        }
        for (auto& h : held) {
            if (failure)
                h(torvex_base::unexpected(torvex_base::Error(*failure)));
            else
                h({});
        }
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    // Null until make() has run. It is an owning reference, so teardown has to release it as well
    // as the fixture's list.
    std::shared_ptr<tdc::ComputeSupervisor> supervisor_;
    std::shared_ptr<tdc::UpdateCommands> checker_;
    std::optional<std::string> open_failure;
    bool hold_launches = false;
    std::atomic<int> shown{0};
    std::atomic<int> quits{0};

private:
    asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<Opened> held_;
};

// One call's outcome as the shell sees it.
struct Answer {
    // `handled` is what the dispatcher returned for the name. Handled but not answered means the
    // wait ran out; `ok` and `json` mean something only once `answered` is true.
    bool handled = false;
    bool answered = false;
    bool ok = false;
    std::string json;
};

class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest() { runtime.start(); }
    ~SupervisorTest() override {
        // The shutdowns are coroutines and need a live runtime, so they come before stop(). Both
        // sets of references go next: the one in `app` would otherwise keep the last supervisor
        // beyond the runtime's end.
        for (auto& s : supervisors_) run_void(s->shutdown());
        app->supervisor_.reset();
        supervisors_.clear();
        runtime.stop();
        runtime.join();
    }

    // Loads the policy and preferences at the moment of the call, so a file that must be part of
    // this first load has to be written before it. A test can change single fields before passing
    // the result to make().
    tdc::SupervisorOptions options() {
        tdc::SupervisorOptions o;
        o.executor = runtime.executor();
        o.enrollment = tdc::make_app_enrollment(dir.path(), runtime.executor());
        o.keyring_wait = {.attempts = 1};
        o.provenance_key_path = dir.path() / std::string(tdc::kProvenanceKeyFileName);
        o.policy = std::make_shared<tdc::LocalPolicyHandle>(
            dir.path() / std::string(compute::local_policy::kFileName),
            compute::local_policy::load_local_policy(dir.path() / std::string(compute::local_policy::kFileName)));
        o.preferences = std::make_shared<tdc::AppPreferencesHandle>(dir.path() / std::string(tdc::kPreferencesFileName),
                                                                     tdc::load_app_preferences(dir.path()));
        return o;
    }

    std::shared_ptr<tdc::ComputeSupervisor> make(tdc::SupervisorOptions o) {
        supervisors_.push_back(tdc::ComputeSupervisor::create(std::move(o)));
        // Commands now go to this supervisor. Earlier ones stay alive in the list until teardown
        // and can still be asked directly through their own pointers.
        app->supervisor_ = supervisors_.back();
        return supervisors_.back();
    }
    std::shared_ptr<tdc::ComputeSupervisor> make() { return make(options()); }

    // A store of its own over the same file and keyring.
    compute::ComputeStateStore store() {
        return compute::ComputeStateStore(state_file, compute::make_keyring_seed_store());
    }

    // An enrolled machine's state in the file and its seed in the keyring.
    bool save_enrolled(const compute::PersistedComputeState& state = enrolled_state()) {
        auto saved = store().save_blocking(state);
        // A non-void function cannot use ASSERT macros, so the failure is recorded here and the
        // result lets the caller decide whether to go on.
        if (!saved) ADD_FAILURE() << "cannot save the state: " << compute::compute_state_error_text(saved.error());
        return bool(saved);
    }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }
    void run_void(asio::awaitable<void> task, std::chrono::seconds limit = 60s) {
        // run() hands back a value, so a void task is wrapped in one that returns a dummy int. The
        // task is a parameter, not a capture, which moves it into the coroutine's own frame.
        auto wrap = [](asio::awaitable<void> t) -> asio::awaitable<int> {
            co_await std::move(t);
            co_return 0;
        };
        run(wrap(std::move(task)), limit);
    }

    // Calls a command as the shell does and waits for its one answer.
    Answer call(const std::string& name, tdc::CommandPayload payload = std::string("{}"),
                std::chrono::milliseconds limit = 20s) {
        // Shared with the responder, which may still answer after this call has timed out and
        // returned.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        Answer a;
        a.handled = tdc::invoke_handler(name, std::move(payload), tdc::Responder([promise, count](bool ok, std::string j) {
                                            // Only the first answer is kept; a second set_value()
                                            // on the same promise would throw.
                                            if (count->fetch_add(1) == 0) promise->set_value({ok, std::move(j)});
                                        }),
                                        app);
        // An unhandled name should bring no answer, so it gets only 100 ms, long enough to notice
        // one that comes anyway.
        if (future.wait_for(a.handled ? limit : 100ms) != std::future_status::ready) return a;
        auto [ok, j] = future.get();
        a.answered = true;
        a.ok = ok;
        a.json = std::move(j);
        return a;
    }
    Answer call(const std::string& name, const json& args) { return call(name, tdc::CommandPayload(args.dump())); }

    // The success body, failing the test otherwise.
    std::string ok(const std::string& name, const json& args = json::object()) {
        // The checks do not end the test, so the body is returned even after a failure; it is
        // empty if no answer came.
        auto a = call(name, args);
        EXPECT_TRUE(a.handled && a.answered && a.ok) << name << ": " << a.json;
        return a.json;
    }

    // Reads the status from the given supervisor, not through the dispatcher, so it also works for
    // one that is no longer the newest.
    static std::string status_json(const std::shared_ptr<tdc::ComputeSupervisor>& s) {
        return tdc::serialize_compute_status(s->current_status());
    }

    // Declaration order matters: `keyring_env` is built from `keyring`, `state_file` from `dir`,
    // and `app` from this runtime's executor.
    rt::Runtime runtime;
    tt::SecretService keyring;
    tt::ScopedEnv keyring_env{keyring.env()};
    tt::TempDir dir{"supervisor"};
    std::filesystem::path state_file = dir.path() / "compute-state.json";
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(runtime.executor());

private:
    std::vector<std::shared_ptr<tdc::ComputeSupervisor>> supervisors_;
};

}  // namespace supervisor_test
