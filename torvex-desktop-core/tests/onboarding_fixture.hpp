/*
 * Runs onboarding code against local fakes, so a test can script what the HTTP routes answer and
 * then look at what was requested, opened or enrolled. The base SetUp starts the runtime and
 * installs a default account; after that, run blocks the test thread on a coroutine, while spawn
 * leaves one going so the test can act in the meantime. Supervisors from make_supervisor share one
 * scripted enrollment, which can still be reconfigured after they exist. Supervisors made here or
 * passed to adopt are remembered, and TearDown shuts them down and aborts their pending sign-ins
 * before the runtime is destroyed. The recorders guard their lists with a mutex, since worker
 * threads write them while the test thread reads.
 */
#pragma once
// A supervisor wired to a fake platform (sign-in endpoints, identity
// provider, account listings, enrollment grants) on a runtime of its own,
// with a recording URL opener and a scripted machine enrollment.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/dispatcher.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/sign_in_fakes.hpp"

namespace onboarding_test {

namespace tdc = torvex_desktop_core;
namespace tcc = torvex_client_core;
namespace rt = torvex_base::rt;
namespace asio = boost::asio;
namespace tf = torvex_fakes;
namespace sf = sign_in_fakes;
using namespace std::chrono_literals;
using nlohmann::json;

// Binding to port 0 lets the system pick a free port, and the acceptor closes on return, so a
// connection to that number is refused. Nothing holds the port afterwards, so use it straight
// away.
inline std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The total is independent of the items, so a listing can claim more entries than it carries: one
// item with total 5 gives an "items" array of length 1 and "total":5.
inline json page(const std::vector<std::pair<std::string, std::string>>& items, std::int64_t total) {
    // Starting from an explicit array makes an empty listing serialise as [] where a default json
    // value would give null.
    json list = json::array();
    for (const auto& [id, name] : items) list.push_back({{"id", id}, {"name", name}});
    return {{"items", list}, {"total", total}};
}

// A complete listing: the total is the number of items given, 0 for none.
inline json page(const std::vector<std::pair<std::string, std::string>>& items) {
    return page(items, static_cast<std::int64_t>(items.size()));
}

// The callback runs inside open_url, on the caller's thread, so the outcome is known before the
// call returns.
class RecordingOpener : public tdc::UrlOpener {
public:
    void open_url(std::string_view url, std::optional<std::string_view> application, Opened opened) override {
        {
            // The lock ends with this block, before the callback runs. A callback that reads
            // opened() would otherwise block on a mutex its own thread holds.
            std::lock_guard lock(mutex_);
            opened_.emplace_back(url);
            // The views are copied into owned strings because they may not outlive the call. An
            // absent application stays nullopt, distinct from an empty name.
            applications_.push_back(application ? std::optional<std::string>(*application) : std::nullopt);
        }
        // The address is already recorded here, so opened() lists attempts, including those that
        // then fail.
        if (fail_)
            opened(torvex_base::unexpected(torvex_base::Error("no default browser is configured")));
        else
            opened({});
    }
    void fail(bool f) { fail_ = f; }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::optional<std::string>> applications() const {
        std::lock_guard lock(mutex_);
        return applications_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::optional<std::string>> applications_;
    std::atomic<bool> fail_{false};
};

// Holds the secrets in the clear so that tests can compare them. An absent owner token is stored
// as an empty string, so the two look the same here.
struct EnrollCall {
    std::string api_origin;
    std::string grant;
    std::string owner_token;
};

// Only enroll can be scripted: probe succeeds, load_state reports nothing persisted, and recover
// refuses with NotEnrolled.
class ScriptedEnrollment : public tdc::MachineEnrollment {
public:
    asio::awaitable<torvex_base::Result<void, tdc::ComputeStateError>> probe() override {
        co_return torvex_base::Result<void, tdc::ComputeStateError>();
    }
    asio::awaitable<tdc::LoadedState> load_state() override { co_return std::optional<tdc::PersistedComputeState>(); }

    asio::awaitable<torvex_base::Result<tdc::PersistedComputeState, tdc::IdentityError>> enroll(
        std::string api_origin, torvex_base::Secret<std::string> grant,
        std::optional<torvex_base::Secret<std::string>> owner) override {
        // The increment returns the new count, so if a second enroll starts while the first is
        // still in its delay, the first got 1 and the second gets 2.
        int now = ++running_;
        max_running_ = std::max(max_running_.load(), now);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({api_origin, grant.expose(), owner ? owner->expose() : std::string()});
        }
        // The mutex is not held across this suspension: the coroutine may resume on another
        // worker, and calls() has to stay usable meanwhile.
        co_await rt::sleep(delay_);
        --running_;
        // The failure is read after the delay, so a fail_with made while an enroll is sleeping
        // still decides its result.
        std::lock_guard lock(mutex_);
        // The failure is copied and stays set, so later enrolls fail too until fail_with(nullopt)
        // clears it.
        if (failure_) co_return torvex_base::unexpected(*failure_);
        tdc::PersistedComputeState state;
        state.api_public_origin = api_origin;
        state.compute_id = "compute-scripted";
        co_return state;
    }

    asio::awaitable<torvex_base::Result<tdc::PersistedComputeState, tdc::IdentityError>> recover(
        std::optional<std::string>, torvex_base::Secret<std::string>,
        std::optional<torvex_base::Secret<std::string>>) override {
        co_return torvex_base::unexpected(tdc::IdentityError(tdc::IdentityError::NotEnrolled{}));
    }

    void fail_with(std::optional<tdc::IdentityError> e) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(e);
    }
    // Set this before an enroll starts, since delay_ is read without the mutex.
    void take(std::chrono::milliseconds d) { delay_ = d; }
    std::vector<EnrollCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int max_running() const { return max_running_; }

private:
    mutable std::mutex mutex_;
    std::vector<EnrollCall> calls_;
    std::optional<tdc::IdentityError> failure_;
    std::chrono::milliseconds delay_{0};
    std::atomic<int> running_{0};
    std::atomic<int> max_running_{0};
};

// A command's answer: its success JSON, or its UiError.
using CommandAnswer = torvex_base::Result<std::string, tdc::UiError>;

// The shell as the dispatcher sees it, around the test's runtime, supervisor
// and opener.
class DispatcherShell : public tdc::AppHandle {
public:
    // The opener is kept by reference and must outlive the shell, while the supervisor is shared
    // and may be null.
    DispatcherShell(asio::any_io_executor executor, std::shared_ptr<tdc::ComputeSupervisor> supervisor,
                    tdc::UrlOpener& opener)
        : executor_(std::move(executor)), supervisor_(std::move(supervisor)), opener_(opener) {}
    asio::any_io_executor runtime() override { return executor_; }
    std::shared_ptr<tdc::ComputeSupervisor> supervisor() override { return supervisor_; }
    std::shared_ptr<tdc::UpdateCommands> checker() override { return nullptr; }
    tdc::UrlOpener& opener() override { return opener_; }
    void show_main_window() override {}
    void quit() override {}

private:
    asio::any_io_executor executor_;
    std::shared_ptr<tdc::ComputeSupervisor> supervisor_;
    tdc::UrlOpener& opener_;
};

// One call through the dispatcher, as the shell makes it.
struct Dispatched {
    // Read the flags in order: with handled false the name was not taken, with handled true and
    // answered false the wait ran out, and ok and json mean something only once answered is true.
    bool handled = false;
    bool answered = false;
    bool ok = false;
    std::string json;
};

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        serve_account(json{{"display_name", "Ada Lovelace"}, {"email", "ada@example.com"}},
                      page({{"org-a", "Analytical"}}), {{"org-a", page({{"ws-1", "Engines"}})}});
    }

    // Ends the sign-in tasks still running, so that the runtime stops with
    // no request in flight. A cancelled request is let go by the HTTP client
    // a moment after its awaiting side has returned; stopping the runtime
    // before that leaves the transfer behind (a leak under LeakSanitizer),
    // hence the pause at the end.
    void TearDown() override {
        // The supervisors are shut down first; only then are their sign-in slots emptied in the
        // second loop.
        for (auto& s : supervisors_)
            run([](std::shared_ptr<tdc::ComputeSupervisor> sup) -> asio::awaitable<bool> {
                co_await sup->shutdown();
                co_return true;
            }(s));
        for (auto& s : supervisors_) {
            auto pending = run([](std::shared_ptr<tdc::ComputeSupervisor> sup)
                                   -> asio::awaitable<std::optional<tdc::PendingSignIn>> {
                auto slot = co_await sup->sign_in_slot().lock();
                std::optional<tdc::PendingSignIn> taken = std::move(slot->pending);
                // Moving out of an optional leaves it engaged, so this reset is what really
                // empties the slot. The abort then happens outside the slot's lock.
                slot->pending.reset();
                co_return taken;
            }(s));
            if (!pending) continue;
            pending->abort_task();
            // The wait is needed because the aborted task ends on a worker thread, some time after
            // abort_task returns.
            EXPECT_TRUE(eventually([&] { return pending->task_finished(); }));
        }
        std::this_thread::sleep_for(200ms);
    }

    tcc::HttpClientSettings http_settings(std::chrono::milliseconds timeout = 30s) const {
        tcc::HttpClientSettings s;
        // The fake platform has its own certificate authority, unknown to the system trust store,
        // so a client needs this file to verify it.
        s.ca_file = platform.ca().ca_file();
        s.timeout = timeout;
        return s;
    }

    std::shared_ptr<tdc::ComputeSupervisor> make_supervisor() {
        tdc::SupervisorOptions options;
        options.executor = runtime.executor();
        options.sign_in.http = http_settings();
        // Shrinks the sign-in flow's second to 5 ms, so a device answer that asks for a poll
        // interval of 1 is polled every 5 ms.
        options.sign_in.timing.second = 5ms;
        // The supervisors made here share this object, so its recorded calls and its failure
        // setting span them.
        options.enrollment = enrollment;
        supervisors_.push_back(tdc::ComputeSupervisor::create(std::move(options)));
        return supervisors_.back();
    }

    // A supervisor made by the test, stopped and emptied at tear-down.
    std::shared_ptr<tdc::ComputeSupervisor> adopt(std::shared_ptr<tdc::ComputeSupervisor> supervisor) {
        supervisors_.push_back(std::move(supervisor));
        return supervisors_.back();
    }

    // Throws on a setup error, so the test fails here with the reason and callers need no result
    // check.
    tcc::PlatformClient platform_client(const std::string& origin) {
        auto http = tcc::build_http_client(runtime.executor(), http_settings());
        if (!http) throw std::runtime_error(http.error().to_string());
        auto checked = tcc::ApiOrigin::check(origin);
        if (!checked) throw std::runtime_error(tcc::sign_in_error_text(checked.error()));
        return tcc::PlatformClient(std::move(*checked), *http);
    }
    tcc::PlatformClient platform_client() { return platform_client(platform.origin()); }

    // Answers of "/api/users/me", "/api/organizations" and each organisation's workspaces.
    void serve_account(const json& user, const json& organizations, const std::map<std::string, json>& workspaces) {
        // The map is keyed by organisation id, and each listing becomes a 200 answer.
        std::map<std::string, tf::Reply> replies;
        for (const auto& [org, p] : workspaces) replies[org] = tf::Reply::json(200, p.dump());
        serve_account(tf::Reply::json(200, user.dump()), tf::Reply::json(200, organizations.dump()), replies);
    }
    void serve_account(tf::Reply user, tf::Reply organizations, std::map<std::string, tf::Reply> workspaces) {
        auto& s = platform.server();
        s.route("GET", "/api/users/me", std::move(user));
        s.route("GET", "/api/organizations", std::move(organizations));
        // The trailing slash and prefix match catch paths below an organisation, while the plain
        // listing keeps its own route above. What follows the id is not checked.
        s.route(
            "GET", "/api/organizations/",
            [workspaces = std::move(workspaces)](const tf::RecordedRequest& r) {
                auto path = r.path();
                const std::string prefix = "/api/organizations/";
                auto end = path.find('/', prefix.size());
                // For "/api/organizations/org-a/workspaces" the prefix is 19 characters and the
                // next slash is at 24, so 5 characters are taken: "org-a". With no further slash,
                // the rest of the path is the id.
                auto org = path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
                auto it = workspaces.find(org);
                // An organisation that is listed but has no entry in the map gets this 404.
                if (it == workspaces.end()) return tf::Reply::text(404, "no such organisation");
                return it->second;
            },
            tf::Match::prefix);
    }

    // One reply serves a POST below any organisation. The method keeps it apart from the GET route
    // on the same prefix.
    void serve_grant(tf::Reply reply) {
        platform.server().route("POST", "/api/organizations/", std::move(reply), tf::Match::prefix);
    }

    std::vector<tf::RecordedRequest> requests(const std::string& prefix) {
        std::vector<tf::RecordedRequest> out;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. The prefix "/api/organizations" therefore also picks up the workspace
        // requests.
        for (auto& r : platform.server().requests())
            if (r.path().rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }

    // Returns at once with a handle, and the limit applies to the task itself. Joining yields a
    // result around the task's own, so a test checks the outer one for the task and the inner one
    // for the command.
    template <class T>
    rt::JoinHandle<T> spawn(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return rt::spawn(runtime.executor(), torvex_test::within(std::move(task), limit));
    }

    // Calls `name` through the dispatcher with `supervisor` registered (or
    // none) and waits for its one answer.
    Dispatched dispatch(const std::string& name, const std::string& payload,
                        std::shared_ptr<tdc::ComputeSupervisor> supervisor, std::chrono::seconds limit = 60s) {
        // Shared, because the responder can outlive this call when the wait times out, and a late
        // answer must still find a live promise.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        Dispatched d;
        d.handled = tdc::invoke_handler(name, tdc::CommandPayload(payload), tdc::Responder([promise](bool ok, std::string j) {
                                            // A second answer would make set_value throw, so a
                                            // command that answers twice does not go unnoticed.
                                            promise->set_value({ok, std::move(j)});
                                        }),
                                        std::make_shared<DispatcherShell>(runtime.executor(), std::move(supervisor), opener));
        if (!d.handled || future.wait_for(limit) != std::future_status::ready) return d;
        auto [ok, j] = future.get();
        d.answered = true;
        d.ok = ok;
        d.json = std::move(j);
        return d;
    }

    // The dispatcher's answer as the command's: its JSON or its UiError; a
    // refusal of the call itself (unknown name, bad argument, no supervisor)
    // is an error with the refusal's text.
    torvex_base::Result<CommandAnswer> command(const std::string& name, const std::string& payload,
                                               std::shared_ptr<tdc::ComputeSupervisor> supervisor) {
        auto d = dispatch(name, payload, std::move(supervisor));
        if (!d.handled) return torvex_base::unexpected(torvex_base::Error("Command " + name + " not found"));
        if (!d.answered) return torvex_base::unexpected(torvex_base::Error("no answer"));
        if (d.ok) return CommandAnswer(d.json);
        auto value = json::parse(d.json);
        // A refusal is a bare JSON string, while a command's own error is an object with a code
        // and a detail.
        if (value.is_string()) return torvex_base::unexpected(torvex_base::Error(value.get<std::string>()));
        const auto code = value.at("code").get<std::string>();
        // Finds the enum value by comparing names from 0 up to unexpected. This relies on the
        // values being contiguous with unexpected last; a code added after it would end in the "no
        // such code" error.
        for (int c = 0; c <= static_cast<int>(tdc::UiErrorCode::unexpected); ++c)
            if (tdc::ui_error_code_name(static_cast<tdc::UiErrorCode>(c)) == code)
                return CommandAnswer(torvex_base::unexpected(
                    tdc::UiError{static_cast<tdc::UiErrorCode>(c), value.at("detail").get<std::string>()}));
        return torvex_base::unexpected(torvex_base::Error("no such code: " + code));
    }

    // Waits (on this thread) until `done` holds.
    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            // The condition is tested before the clock, so it is evaluated at least once, even
            // with a zero limit.
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The order matters: idp is built from platform's server, and destruction runs in reverse, so
    // the runtime is gone before the fakes its tasks talk to.
    tf::FakePlatform platform;
    sf::IdentityProvider idp{platform.server()};
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
    std::shared_ptr<ScriptedEnrollment> enrollment = std::make_shared<ScriptedEnrollment>();
    RecordingOpener opener;

private:
    std::vector<std::shared_ptr<tdc::ComputeSupervisor>> supervisors_;
};

}  // namespace onboarding_test
