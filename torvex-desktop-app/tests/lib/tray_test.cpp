#include "torvex_desktop_app_lib/tray.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_desktop_app_lib {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using torvex_compute_core::Reachability;

TEST(TrayStatus, TooltipAndImageBySessionsAndReachability) {
    struct Case {
        std::uint64_t sessions;
        bool unreachable;
        const char* tooltip;
        TrayImage image;
    };
    const Case cases[] = {
        {0, false, "Torvex", TrayImage::window_icon},
        {0, true, "Torvex: cannot reach the platform", TrayImage::unreachable},
        {1, false, "Torvex: being viewed (1)", TrayImage::viewed},
        {2, true, "Torvex: being viewed (2), cannot reach the platform", TrayImage::viewed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_tooltip(c.sessions, c.unreachable), c.tooltip);
        EXPECT_EQ(tray_image(c.sessions, c.unreachable), c.image);
    }
}

TEST(TrayUpdateItem, LabelAndEnabledState) {
    UiError failure{UiErrorCode::offline, "x"};
    struct Case {
        UpdateState state;
        bool live;
        UpdateItemView view;
    };
    const Case cases[] = {
        {{UpdatePhase::checking, {}, {}, {}, {}}, false, {"Checking for updates", false}},
        {{UpdatePhase::idle, {}, {}, {}, failure}, false, {"Could not check for updates", false}},
        {{UpdatePhase::checking, {}, {}, 5, failure}, false, {"Checking for updates", false}},
        {{UpdatePhase::idle, {}, {}, 5, {}}, false, {"Up to date", false}},
        {{UpdatePhase::idle, {}, {}, {}, {}}, false, {"Checking for updates", false}},
        {{UpdatePhase::installing, "1.2.0", {}, 5, {}}, false, {"Installing 1.2.0", false}},
        {{UpdatePhase::idle, "1.2.0", {}, 5, {}}, true, {"Update waits until the session ends", false}},
        {{UpdatePhase::idle, "1.2.0", {}, 5, {}}, false, {"Update to 1.2.0 and restart", true}},
        // A re-check while a release is on offer leaves the item as it was.
        {{UpdatePhase::checking, "1.2.0", {}, 5, failure}, false, {"Update to 1.2.0 and restart", true}},
    };
    for (const auto& c : cases) EXPECT_EQ(update_item_view(c.state, c.live), c.view) << c.view.label;
}

class Tray : public ::testing::Test {
protected:
    Tray() {
        runtime.start();
        app = std::make_shared<FakeApp>(runtime.executor());
    }
    ~Tray() override {
        runtime.stop();
        runtime.join();
    }
    torvex_base::rt::Runtime runtime;
    std::shared_ptr<FakeApp> app;
};

TEST_F(Tray, DrawsOnlyWhenThePairChanges) {
    update_tray_status(*app, 0, Reachability::Unknown);
    EXPECT_EQ(app->take_calls(), (std::vector<std::string>{"tooltip Torvex", "image window_icon"}));
    update_tray_status(*app, 0, Reachability::Unknown);
    update_tray_status(*app, 0, Reachability::Reachable);
    EXPECT_TRUE(app->take_calls().empty()) << "unknown and reachable draw the same";
    update_tray_status(*app, 0, Reachability::Unreachable);
    EXPECT_EQ(app->take_calls(),
              (std::vector<std::string>{"tooltip Torvex: cannot reach the platform", "image unreachable"}));

    app->tray = false;
    update_tray_status(*app, 3, Reachability::Unreachable);
    EXPECT_TRUE(app->take_calls().empty());
}

TEST_F(Tray, UpdateItemFollowsTheCheckerAndTheSessions) {
    struct NoUpdater final : Updater {
        asio::awaitable<torvex_base::Result<std::optional<ReleaseOffer>, UpdaterFailure>> check(std::string) override {
            co_return std::optional<ReleaseOffer>(ReleaseOffer{"1.2.0", std::nullopt, "https://x", "s"});
        }
        asio::awaitable<torvex_base::Result<void, UpdaterFailure>> download_and_install(ReleaseOffer) override {
            co_return torvex_base::Result<void, UpdaterFailure>();
        }
    };
    auto feeds = SupervisorFeeds::create({}, "", {}, "");
    auto checker = UpdateChecker::create("linux-x86_64-deb", std::make_shared<NoUpdater>(), system_update_clock());
    update_tray_update_item(*app);
    EXPECT_TRUE(app->take_calls().empty()) << "no items registered: nothing";
    app->manage(ManagedState{nullptr, feeds, checker, true});
    update_tray_update_item(*app);
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"item update Checking for updates disabled"});
    update_tray_update_item(*app);
    EXPECT_TRUE(app->take_calls().empty());
    ASSERT_TRUE(runtime.block_on(checker->check()));
    update_tray_update_item(*app);
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"item update Update to 1.2.0 and restart enabled"});
    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s", std::nullopt, 1}}; });
    update_tray_update_item(*app);
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"item update Update waits until the session ends disabled"});
}

TEST_F(Tray, MenuEvents) {
    on_tray_menu_event(app, "settings");
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"show main"});
    EXPECT_EQ(app->take_events(), (std::vector<std::pair<std::string, std::string>>{{"compute://navigate", "\"/settings\""}}));
    on_tray_menu_event(app, "show");
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"show main"});
    on_tray_menu_event(app, "Show");
    on_tray_menu_event(app, "nothing");
    EXPECT_TRUE(app->take_calls().empty());
    EXPECT_TRUE(app->take_events().empty());
    on_tray_menu_event(app, "quit");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { std::lock_guard l(app->mu); return app->exit_code.has_value(); }, 5s));
    EXPECT_EQ(app->exit_code, 0);
}

TEST_F(Tray, QuitExitsWithinItsBoundWhenTheDaemonDoesNotStop) {
    torvex_desktop_core::SupervisorOptions options;
    options.executor = runtime.executor();
    auto supervisor = torvex_desktop_core::ComputeSupervisor::create(options);
    app->manage(ManagedState{supervisor, nullptr, nullptr, false});
    // Something holds the daemon slot and never lets go (a stop that hangs).
    std::atomic<bool> held{false};
    torvex_base::rt::spawn(runtime.executor(), [](std::shared_ptr<torvex_desktop_core::ComputeSupervisor> s,
                                                  std::atomic<bool>& held) -> asio::awaitable<void> {
        auto guard = co_await s->daemon_slot().lock();
        held = true;
        co_await torvex_base::rt::sleep(std::chrono::hours(1));
    }(supervisor, held));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return held.load(); }, 5s));
    auto start = std::chrono::steady_clock::now();
    quit_application(app, 300ms);
    ASSERT_TRUE(torvex_testenv::wait_until([&] { std::lock_guard l(app->mu); return app->exit_code.has_value(); }, 5s));
    EXPECT_EQ(app->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
}  // namespace torvex_desktop_app_lib
