// The supervisor's start, its daemon's end and shutdown, as the status the
// front end shows: a real state store (the seed in a real keyring) and a
// daemon runner scripted per case.

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "supervisor_fixture.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_platform.hpp"

namespace supervisor_test {
namespace {

using IE = compute::IdentityError;
using MIE = compute::MachineIdentityError;

MIE denied(std::uint16_t status, std::string body) { return MIE(MIE::Denied{status, std::move(body)}); }

class LifecycleTest : public SupervisorTest {};

TEST_F(LifecycleTest, StartPublishesWhatTheStoredStateAllows) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string state;  // "not_enrolled", "running" or "failed"
        UC code = UC::unexpected;
        std::string detail_prefix{};
        bool needs_recovery = false;
    };
    auto saved = [this](bool keep_seed) {
        auto s = store();
        auto state = enrolled_state();
        auto saved_state = s.save_blocking(state);
        ASSERT_TRUE(saved_state) << compute::compute_state_error_text(saved_state.error());
        if (!keep_seed) {
            ASSERT_TRUE(compute::make_keyring_seed_store()->remove());
        }
    };
    std::vector<Case> cases = {
        {"no file", [] {}, "not_enrolled"},
        {"damaged", [this] { write_text(state_file, "{\"version\": 2,"); }, "failed", UC::stateUnreadable,
         "compute state is corrupt: "},
        {"version 3",
         [&] {
             saved(true);
             auto text = read_text(state_file);
             const auto at = text.find('2', text.find(':', text.find("\"version\"")));
             ASSERT_NE(at, std::string::npos) << text;
             text[at] = '3';
             write_text(state_file, text);
         },
         "failed", UC::stateUnreadable, "compute state is corrupt: unsupported compute state file version 3"},
        {"readable by others",
         [&] {
             saved(true);
             ::chmod(state_file.c_str(), 0644);
         },
         "failed", UC::stateUnreadable, "compute state backend error: "},
        {"seed gone from the keyring", [&] { saved(false); }, "failed", UC::machineKeyMissing,
         "compute state is missing its machine key: compute metadata exists at " + state_file.string(), true},
        {"enrolled", [&] { saved(true); }, "running"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"owned by another user",
                         [&] {
                             saved(true);
                             ASSERT_EQ(::chown(state_file.c_str(), 65534, 65534), 0);
                         },
                         "failed", UC::stateUnreadable, "compute state backend error: "});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(state_file);
        (void)compute::make_keyring_seed_store()->remove();
        c.prepare();
        auto sup = make();
        auto watcher = sup->status()->subscribe();
        LogLines logs;
        (void)run(sup->start());
        // The daemon publishes Running itself once its executors are built.
        if (c.state == "running") {
            EXPECT_TRUE(eventually(
                [&] { return std::holds_alternative<tdc::ComputeStatus::Running>(sup->current_status().value); }));
        }
        EXPECT_TRUE(watcher.has_changed()) << "the start published nothing";
        auto status = json::parse(status_json(sup));
        EXPECT_EQ(status["state"], c.state) << status;
        if (c.state == "failed") {
            EXPECT_EQ(status["failure"]["code"], std::string(tdc::ui_error_code_name(c.code)));
            EXPECT_EQ(status["failure"]["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << status;
            EXPECT_EQ(status["needs_recovery"], c.needs_recovery);
            // The log says it too, with the detail the failure screen shows.
            EXPECT_EQ(logs.count("error torvex_desktop_core::supervisor: the saved compute state cannot be loaded"), 1u)
                << logs.text();
            EXPECT_NE(logs.text().find(status["failure"]["detail"].get<std::string>()), std::string::npos) << logs.text();
        } else {
            EXPECT_EQ(logs.count("cannot be loaded"), 0u) << logs.text();
        }
        EXPECT_EQ(run(sup->daemon_running()), c.state == "running");
        run_void(sup->shutdown());
    }
}

TEST_F(LifecycleTest, RunningCarriesThePersistedIdentity) {
    auto state = enrolled_state();
    ASSERT_TRUE(save_enrolled(state));
    auto sup = make();
    (void)run(sup->start());
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<tdc::ComputeStatus::Running>(sup->current_status().value); }));
    EXPECT_EQ(status_json(sup), R"({"state":"running","identity":{"compute_id":"compute-1","org_id":"org-1",)"
                                R"("workspace_id":"ws-1","public_nkey":")" +
                                    state.public_nkey + R"(","api_origin":"https://api.torvex.test"}})");
    EXPECT_EQ(sup->consent_free_owner(), std::optional<std::string>("user-ada"));

    // A start with a daemon in the slot loads nothing and publishes nothing.
    auto watcher = sup->status()->subscribe();
    std::filesystem::remove(state_file);
    (void)run(sup->start());
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_TRUE(run(sup->daemon_running()));

    // Cancelled by the shutdown: the status stays as it was; a second
    // shutdown finds nothing to stop.
    run_void(sup->shutdown());
    EXPECT_FALSE(run(sup->daemon_running()));
    EXPECT_EQ(json::parse(status_json(sup))["state"], "running");
    EXPECT_FALSE(watcher.has_changed());
    run_void(sup->shutdown(), 1s);
}

// How each end of the daemon shows, and what its end releases.
TEST_F(LifecycleTest, DaemonEndsBecomeStatuses) {
    struct Case {
        std::string name;
        std::function<void()> fail;  // throws, or sets `error`
        std::optional<IE> error;
        UC code;
        std::string detail;  // whole, or its ending after "…"
        bool needs_recovery;
    };
    const std::vector<Case> cases = {
        {"refresh refused", nullptr, IE(IE::RefreshDenied{denied(401, "expired")}), UC::identityRejected,
         "machine session refresh denied: machine identity denied (HTTP 401): expired. Issue a recovery grant and run "
         "recovery to repair this identity",
         true},
        {"organization suspended", nullptr,
         IE(IE::RefreshDenied{denied(403, R"({"code":"organization_suspended"})")}), UC::organizationSuspended,
         "Organization suspended. Wait for it to resume, or contact support. Torvex retries automatically.", false},
        {"refused with another 403", nullptr, IE(IE::RefreshDenied{denied(403, R"({"code":"organization_deleted"})")}),
         UC::identityRejected, "…Issue a recovery grant and run recovery to repair this identity", true},
        {"seed unusable", nullptr, IE(IE::SeedUnusable{"bad checksum"}), UC::identityUnusable,
         "persisted NKey seed is unusable: bad checksum", true},
        {"control transport", nullptr, IE(IE::Control{false, "connection reset"}), UC::offline,
         "CONTROL transport error: connection reset", false},
        {"panic with a text", [] { throw std::runtime_error("boom"); }, std::nullopt, UC::unexpected,
         "the compute daemon panicked: boom", false},
        {"panic with a value", [] { throw 42; }, std::nullopt, UC::unexpected, "…non-string panic payload", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        auto o = options();
        auto pair = std::make_shared<std::atomic<bool>>(false);
        o.daemon_runner = [c, pair](tdc::DaemonInputs in) -> asio::awaitable<torvex_base::Result<void, IE>> {
            std::optional<tdc::HostAccessPair> pair_left{tdc::HostAccessPair{}};
            co_await in.leave_host_access(std::move(pair_left));
            compute::mark_contact(in.reachability);
            in.publish_running();
            *pair = true;
            co_await rt::sleep(20ms);
            if (c.fail) c.fail();
            co_return torvex_base::unexpected(*c.error);
        };
        ASSERT_TRUE(save_enrolled());
        auto sup = make(std::move(o));
        (void)run(sup->start());
        ASSERT_TRUE(eventually([&] { return std::holds_alternative<tdc::ComputeStatus::Failed>(sup->current_status().value); }));
        const auto published = status_json(sup);
        auto status = json::parse(published);
        EXPECT_EQ(status["failure"]["code"], std::string(tdc::ui_error_code_name(c.code)));
        const auto detail = status["failure"]["detail"].get<std::string>();
        if (c.detail.rfind("…", 0) == 0) {
            const auto tail = c.detail.substr(std::string("…").size());
            EXPECT_TRUE(detail.size() >= tail.size() && detail.compare(detail.size() - tail.size(), tail.size(), tail) == 0)
                << detail;
        } else {
            EXPECT_EQ(detail, c.detail);
        }
        EXPECT_EQ(status["needs_recovery"], c.needs_recovery);
        // A runner that throws is logged here; an error is the daemon's own
        // to log, and this runner is none.
        EXPECT_EQ(logs.count("compute daemon panicked"), c.fail ? 1u : 0u) << logs.text();
        // The record names the panic's text in its field `message`.
        if (c.fail) {
            const std::string text = c.detail.rfind("…", 0) == 0 ? "\"non-string panic payload\"" : "boom";
            EXPECT_EQ(logs.count("compute daemon panicked message=" + text), 1u) << logs.text();
        }
        EXPECT_EQ(logs.count("compute daemon stopped"), 0u) << logs.text();
        // Its end released the host-access link and forgot the contact.
        EXPECT_TRUE(*pair);
        EXPECT_FALSE(run(sup->host_access_link()).has_value());
        EXPECT_EQ(*sup->reachability().state->borrow(), compute::Reachability::Unknown);
        EXPECT_EQ(call("host_capabilities").json, "null");
        // Never restarted by itself.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(status_json(sup), published);
        run_void(sup->shutdown());
        std::filesystem::remove(state_file);
    }
}

TEST_F(LifecycleTest, RefreshOutcomesFollowTheSuspension) {
    auto sup = make();
    auto identity = tdc::identity_of(enrolled_state());
    auto hook = sup->status_hook(identity);
    const auto running = tdc::ComputeStatus::running(identity);
    sup->status()->send(running);

    hook(denied(403, R"({"error":{"code":"organization_suspended"}})"));
    auto now = sup->current_status();
    auto failed = std::get_if<tdc::ComputeStatus::Failed>(&now.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure.code, UC::organizationSuspended);
    EXPECT_FALSE(failed->needs_recovery);
    hook(std::nullopt);
    EXPECT_EQ(sup->current_status(), running);

    // A success changes nothing unless the status shows a suspension.
    auto watcher = sup->status()->subscribe();
    hook(std::nullopt);
    EXPECT_FALSE(watcher.has_changed());
    hook(denied(403, R"({"code":"organization_suspended "})"));
    now = sup->current_status();
    failed = std::get_if<tdc::ComputeStatus::Failed>(&now.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure.code, UC::identityRejected);
    EXPECT_TRUE(failed->needs_recovery);
    hook(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<tdc::ComputeStatus::Failed>(sup->current_status().value));
}

// The compute daemon of this build logs its end once, and a start that
// fails before the daemon runs logs nothing.
TEST_F(LifecycleTest, TheDaemonsEndIsLoggedOnceAndAFailedStartNotAtAll) {
    torvex_fakes::FakePlatform platform;
    torvex_fakes::FakeMachineIdentity identity{platform};
    struct Case {
        std::string name;
        std::string seed;
        UC code;
        std::size_t logged;
    };
    const std::vector<Case> cases = {
        // Refused: the platform knows no such machine session.
        {"a refused refresh", fresh_seed(), UC::identityRejected, 1},
        {"an unusable seed", "SUnotaseed", UC::identityUnusable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        auto state = enrolled_state(fresh_seed());
        state.api_public_origin = platform.origin();
        state.nkey_seed = torvex_base::Secret<std::string>(c.seed);
        ASSERT_TRUE(save_enrolled(state));
        auto o = options();
        o.http.ca_file = platform.ca().ca_file();
        auto sup = make(std::move(o));
        (void)run(sup->start());
        ASSERT_TRUE(eventually([&] {
            return std::holds_alternative<tdc::ComputeStatus::Failed>(sup->current_status().value);
        })) << logs.text();
        EXPECT_EQ(json::parse(status_json(sup))["failure"]["code"], std::string(tdc::ui_error_code_name(c.code)));
        ASSERT_TRUE(eventually([&] { return !run(sup->daemon_running()); }));
        EXPECT_EQ(logs.count("compute daemon stopped"), c.logged) << logs.text();
        run_void(sup->shutdown());
        std::filesystem::remove(state_file);
    }
}

// The return to running after a suspension is one read-and-replace: a
// status written at the same moment by another task (a sign-out's not
// enrolled) is never replaced by running.
TEST_F(LifecycleTest, TheReturnToRunningNeverOverwritesAConcurrentStatus) {
    auto sup = make();
    // Long texts make the hook's copy of the identity slow, so that the two
    // writers overlap often.
    auto identity = tdc::identity_of(enrolled_state());
    identity.compute_id.append(4096, 'c');
    identity.api_origin.append(4096, 'o');
    auto hook = sup->status_hook(identity);
    const auto suspended = tdc::ComputeStatus::failed(tdc::UiError{UC::organizationSuspended, "suspended"}, false);
    // Both threads spin until the other arrives, so each round starts them
    // within a few instructions of each other.
    struct SpinBarrier {
        std::atomic<int> arrived{0};
        std::atomic<int> generation{0};
        void wait() {
            const int g = generation.load();
            if (arrived.fetch_add(1) == 1) {
                arrived.store(0);
                generation.fetch_add(1);
            } else {
                // Yielding keeps a busy machine's scheduler from stalling the
                // other side for a whole time slice.
                while (generation.load() == g) std::this_thread::yield();
            }
        }
    } start, done;
    constexpr int kRounds = 10000;
    std::thread refresher([&] {
        for (int i = 0; i < kRounds; ++i) {
            start.wait();
            hook(std::nullopt);
            done.wait();
        }
    });
    int overwritten = 0;
    for (int i = 0; i < kRounds; ++i) {
        sup->status()->send(suspended);
        start.wait();
        sup->status()->send(tdc::ComputeStatus::not_enrolled());
        done.wait();
        // The hook ran before the sign-out's value, or found it and left it.
        overwritten += sup->current_status() != tdc::ComputeStatus::not_enrolled();
    }
    refresher.join();
    EXPECT_EQ(overwritten, 0) << "of " << kRounds << " rounds";
}

// A daemon stuck in a read that its token does not reach (a call to a peer
// that never answers) is aborted where it waits once the stop grace has run
// out: shutdown ends within its bound and publishes nothing.
TEST_F(LifecycleTest, ShutdownEndsWithinItsBoundWhileACallHangs) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    auto o = options();
    o.daemon_stop_grace = 300ms;
    auto reading = std::make_shared<std::atomic<bool>>(false);
    o.daemon_runner = [port, reading](tdc::DaemonInputs in) -> asio::awaitable<torvex_base::Result<void, IE>> {
        std::optional<tdc::HostAccessPair> pair_left{tdc::HostAccessPair{}};
            co_await in.leave_host_access(std::move(pair_left));
        in.publish_running();
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        char byte = 0;
        *reading = true;
        // Ignores the token, as a call in flight does.
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        co_return torvex_base::Result<void, IE>();
    };
    ASSERT_TRUE(save_enrolled());
    auto sup = make(std::move(o));
    (void)run(sup->start());
    ASSERT_TRUE(eventually([&] { return reading->load(); }));
    auto watcher = sup->status()->subscribe();
    const auto began = std::chrono::steady_clock::now();
    run_void(sup->shutdown(), 10s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(run(sup->daemon_running()));
    EXPECT_FALSE(run(sup->host_access_link()).has_value());
    EXPECT_FALSE(watcher.has_changed()) << status_json(sup);
}

// State saves in flight when the daemon is stopped finish on the blocking
// pool: the file afterwards is a whole state, never a torn one.
TEST_F(LifecycleTest, SavesInFlightAtShutdownLeaveAWholeFile) {
    auto o = options();
    o.daemon_stop_grace = 1ms;
    auto saves = std::make_shared<std::atomic<int>>(0);
    o.daemon_runner = [saves](tdc::DaemonInputs in) -> asio::awaitable<torvex_base::Result<void, IE>> {
        in.publish_running();
        auto state = in.state;
        for (std::uint64_t i = 100;; ++i) {
            state.inventory_revision = i;
            state.nats_servers.assign(200, "nats://127.0.0.1:" + std::to_string(i));
            if (!co_await in.store->save(state)) break;
            ++*saves;
        }
        co_return torvex_base::Result<void, IE>();
    };
    ASSERT_TRUE(save_enrolled());
    auto sup = make(std::move(o));
    (void)run(sup->start());
    ASSERT_TRUE(eventually([&] { return saves->load() > 5; }));
    run_void(sup->shutdown(), 10s);
    std::this_thread::sleep_for(200ms);
    auto loaded = store().load_blocking();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no state" : compute::compute_state_error_text(loaded.error()));
    EXPECT_GE((*loaded)->inventory_revision, 100u);
    EXPECT_EQ((*loaded)->nats_servers.size(), 200u);
}

}  // namespace
}  // namespace supervisor_test
