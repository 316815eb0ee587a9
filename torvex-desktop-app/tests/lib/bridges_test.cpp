/*
 * Runs the bridge tasks on a real runtime and watches what reaches a FakeApp. A test publishes a
 * value on a feed, and the bridge turns it into an event with a JSON payload and, for some feeds,
 * into window, menu, tray or autostart changes. The bridges work on the runtime's threads, so a
 * test first waits for the expected number of payloads and then looks at the effects. The checks
 * that follow such a wait directly rely on the bridge having made those changes before it emits.
 */
#include "torvex_desktop_app_lib/bridges.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_desktop_app_lib {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

class Bridges : public ::testing::Test {
protected:
    // The policy is the default one and launch at login is on; the tests below expect these as the
    // first values the bridges emit.
    Bridges() {
        runtime.start();
        app = std::make_shared<FakeApp>(runtime.executor(), home.path());
        feeds = SupervisorFeeds::create(LocalPolicy{}, home.path() / "local-policy.json", AppPreferences{true},
                                        home.path() / "app-preferences.json");
        app->manage(ManagedState{nullptr, feeds, nullptr, true});
    }
    // This body runs before any member is destroyed, so the runtime is stopped and joined while
    // app, feeds and the temporary directory still exist for its tasks.
    ~Bridges() override {
        runtime.stop();
        runtime.join();
    }
    // The count runs from the start of the test, because reading payloads does not remove them. A
    // second event is therefore awaited with n = 2, not 1.
    bool wait_for_payloads(std::string_view event, std::size_t n) {
        return torvex_testenv::wait_until([&] { return app->payloads_of(event).size() >= n; }, 5s);
    }
    // Must agree with the directory and the name that FakeApp gives its AutostartManager.
    std::filesystem::path entry() const { return home.path() / ".config/autostart/Torvex.desktop"; }

    torvex_testenv::TempDir home;
    torvex_base::rt::Runtime runtime;
    std::shared_ptr<FakeApp> app;
    std::shared_ptr<SupervisorFeeds> feeds;
};

TEST_F(Bridges, StatusEventsFollowEveryPublicationAndDriveTheSettingsItemAndTheAutostartEntry) {
    spawn_status_bridge(app, feeds, feeds->status->subscribe());
    ASSERT_TRUE(wait_for_payloads(kStatusEvent, 1));
    EXPECT_EQ(app->payloads_of(kStatusEvent)[0], R"({"state":"not_enrolled"})");
    // The preference is on, but a machine that is not enrolled gets no autostart entry.
    EXPECT_FALSE(std::filesystem::exists(entry()));

    feeds->status->send(ComputeStatus{Running{{"c", "o", "w", "N", "https://a"}}});
    ASSERT_TRUE(wait_for_payloads(kStatusEvent, 2));
    EXPECT_TRUE(std::filesystem::exists(entry())) << "enrolled with the preference on: the entry is registered";
    // Taking the calls also clears them, so the next search sees only what the following status
    // causes.
    auto calls = app->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "item settings enabled"), calls.end());

    // A failed daemon keeps the entry; the settings item goes off.
    feeds->status->send(ComputeStatus{Failed{{UiErrorCode::unexpected, "x"}, false}});
    ASSERT_TRUE(wait_for_payloads(kStatusEvent, 3));
    EXPECT_TRUE(std::filesystem::exists(entry()));
    calls = app->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "item settings disabled"), calls.end());

    // An equal value published again is another event.
    feeds->status->send(ComputeStatus{Failed{{UiErrorCode::unexpected, "x"}, false}});
    ASSERT_TRUE(wait_for_payloads(kStatusEvent, 4));
    auto payloads = app->payloads_of(kStatusEvent);
    EXPECT_EQ(payloads[2], payloads[3]);

    // Signed out: the entry goes.
    feeds->status->send(ComputeStatus{NotEnrolled{}});
    ASSERT_TRUE(wait_for_payloads(kStatusEvent, 5));
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(Bridges, ConsentBringsTheMainWindowForwardOnlyWhileRequestsArePending) {
    spawn_consent_bridge(app, *feeds);
    ASSERT_TRUE(wait_for_payloads(kConsentEvent, 1));
    EXPECT_EQ(app->payloads_of(kConsentEvent)[0], "[]");
    auto calls = app->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 0);

    // An incoming viewer's request, as host access asks the broker.
    torvex_desktop_core::consent::ConsentViewer viewer{"u1", "Ann", std::nullopt, std::nullopt};
    // Broker and viewer are parameters and not captures: a coroutine keeps its parameters in its
    // own frame, while the lambda object with its captures is gone at the end of this statement.
    // It runs as a task of its own because the request stays pending until it is decided below.
    torvex_base::rt::spawn(runtime.executor(), [](auto broker, auto viewer) -> boost::asio::awaitable<void> {
        co_await broker->resolve("s", std::move(viewer));
    }(feeds->consent, viewer));
    ASSERT_TRUE(wait_for_payloads(kConsentEvent, 2));
    calls = app->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 1);

    ASSERT_EQ(feeds->consent->pending().size(), 1u);
    // Deciding the only request empties the list, so the third payload is [] again and the window
    // is not raised.
    feeds->consent->decide_consent(feeds->consent->pending()[0].request_id, false);
    ASSERT_TRUE(wait_for_payloads(kConsentEvent, 3));
    EXPECT_EQ(app->payloads_of(kConsentEvent)[2], "[]");
    calls = app->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 0);
}

TEST_F(Bridges, EachBridgeEmitsItsStartingValue) {
    spawn_policy_bridge(app, *feeds);
    spawn_preferences_bridge(app, feeds);
    spawn_machine_bridge(app, *feeds);
    spawn_reachability_bridge(app, feeds);
    ASSERT_TRUE(wait_for_payloads(kPolicyEvent, 1));
    ASSERT_TRUE(wait_for_payloads(kPreferencesEvent, 1));
    ASSERT_TRUE(wait_for_payloads(kMachineEvent, 1));
    ASSERT_TRUE(wait_for_payloads(kReachabilityEvent, 1));
    EXPECT_EQ(app->payloads_of(kPolicyEvent)[0], R"({"host_access":"blocked","container_execution":"allowed"})");
    EXPECT_EQ(app->payloads_of(kPreferencesEvent)[0], R"({"launch_at_login":true})");
    EXPECT_EQ(app->payloads_of(kMachineEvent)[0], "null");
    EXPECT_EQ(app->payloads_of(kReachabilityEvent)[0], R"("unknown")");
    // The reachability bridge draws the tray for the state it starts with.
    ASSERT_TRUE(torvex_testenv::wait_until(
        [&] {
            std::lock_guard lock(app->mu);
            return std::find(app->calls.begin(), app->calls.end(), "tooltip Torvex") != app->calls.end();
        },
        5s));

    feeds->reachability->send(Reachability::Unreachable);
    ASSERT_TRUE(wait_for_payloads(kReachabilityEvent, 2));
    EXPECT_EQ(app->payloads_of(kReachabilityEvent)[1], R"("unreachable")");
}

TEST_F(Bridges, PilingChangesCollapseIntoTheNewestAndAClosedWatchEndsTheBridge) {
    auto [tx, rx] = torvex_base::rt::watch(0);
    std::atomic<bool> hold{true};
    auto task = torvex_base::rt::spawn(
        runtime.executor(),
        bridge_event<int>(app, std::move(rx), "test://n", [](int v, std::string& out) { out += std::to_string(v); },
                          [&](AppHandle&, int v) {
                              // The first pass is slow: publications meanwhile pile up.
                              if (v == 0)
                                  while (hold) std::this_thread::sleep_for(1ms);
                          }));
    // Gives the bridge time to pick up the starting 0. If the sends came first, it would begin
    // with a newer value and the expected "0" would be missing.
    std::this_thread::sleep_for(50ms);
    tx.send(1);
    tx.send(2);
    tx.send(3);
    hold = false;
    ASSERT_TRUE(wait_for_payloads("test://n", 2));
    // Two payloads have arrived by now; the pause lets an unwanted event for 1 or 2 show itself
    // before the exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app->payloads_of("test://n"), (std::vector<std::string>{"0", "3"}));
    { auto gone = std::move(tx); }
    auto ended = runtime.block_on([](decltype(task)& t) -> boost::asio::awaitable<bool> {
        // Index 0 means the join finished before the sleep, so a bridge that never ends fails the
        // test after 5 seconds and does not hang it.
        auto r = co_await torvex_base::rt::select(t.join(), torvex_base::rt::sleep(5s));
        co_return r.index() == 0;
    }(task));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace torvex_desktop_app_lib
