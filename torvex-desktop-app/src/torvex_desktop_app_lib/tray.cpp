#include "torvex_desktop_app_lib/tray.hpp"

#include "torvex_base/log.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib {

namespace log = torvex_base::log;

std::string tray_tooltip(std::uint64_t live_sessions, bool unreachable) {
    std::string parts;
    if (live_sessions > 0) parts = "being viewed (" + std::to_string(live_sessions) + ")";
    if (unreachable) {
        if (!parts.empty()) parts += ", ";
        parts += "cannot reach the platform";
    }
    return parts.empty() ? "Torvex" : "Torvex: " + parts;
}

TrayImage tray_image(std::uint64_t live_sessions, bool unreachable) {
    if (live_sessions > 0) return TrayImage::viewed;
    if (unreachable) return TrayImage::unreachable;
    return TrayImage::window_icon;
}

UpdateItemView update_item_view(const UpdateState& state, bool session_live) {
    if (!state.version) {
        if (state.phase == UpdatePhase::checking) return {"Checking for updates", false};
        if (state.failure) return {"Could not check for updates", false};
        if (state.last_checked_unix_ms) return {"Up to date", false};
        return {"Checking for updates", false};
    }
    if (state.phase == UpdatePhase::installing) return {"Installing " + *state.version, false};
    if (session_live) return {"Update waits until the session ends", false};
    return {"Update to " + *state.version + " and restart", true};
}

void update_tray_status(AppHandle& app, std::uint64_t live_sessions, torvex_compute_core::Reachability reachability) {
    if (!app.has_tray()) return;
    bool unreachable = reachability == torvex_compute_core::Reachability::Unreachable;
    auto& records = app.tray_records();
    std::lock_guard lock(records.status_mu);
    std::pair<std::uint64_t, bool> drawn{live_sessions, unreachable};
    if (records.status == drawn) return;
    records.status = drawn;
    app.set_tray_tooltip(tray_tooltip(live_sessions, unreachable));
    app.set_tray_image(tray_image(live_sessions, unreachable));
}

void update_tray_update_item(AppHandle& app) {
    auto managed = app.managed();
    if (!managed.tray_items || !managed.checker) return;
    auto state = managed.checker->snapshot();
    bool live = managed.feeds && !managed.feeds->sessions->list().empty();
    auto view = update_item_view(state, live);
    auto& records = app.tray_records();
    std::lock_guard lock(records.update_item_mu);
    std::pair<std::string, bool> drawn{view.label, view.enabled};
    if (records.update_item == drawn) return;
    records.update_item = drawn;
    app.set_menu_item("update", std::move(view.label), view.enabled);
}

void on_tray_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view id) {
    if (id == "show") {
        app->show_main_window();
    } else if (id == "settings") {
        app->show_main_window();
        app->emit(kNavigateEvent, "\"/settings\"");
    } else if (id == "update") {
        auto checker = app->managed().checker;
        if (!checker) return;
        rt::spawn(app->executor(), [](std::shared_ptr<AppHandle> app,
                                      std::shared_ptr<UpdateChecker> checker) -> asio::awaitable<void> {
            auto failure = co_await checker->install(app);
            if (failure) log::warn(kAppLogTarget, "update was not applied: " + failure->detail);
        }(app, checker));
    } else if (id == "quit") {
        quit_application(app);
    }
}

void quit_application(const std::shared_ptr<AppHandle>& app, std::chrono::milliseconds bound) {
    rt::spawn(app->executor(), [](std::shared_ptr<AppHandle> app, std::chrono::milliseconds bound) -> asio::awaitable<void> {
        if (auto supervisor = app->managed().supervisor) {
            // A daemon that does not stop in time (a synchronisation or a
            // download that hangs) must not keep the process alive.
            auto stopped = rt::spawn(co_await asio::this_coro::executor, supervisor->shutdown());
            auto outcome = co_await rt::select(stopped.join(), rt::sleep(bound));
            if (outcome.index() == 1) {
                log::warn(kAppLogTarget, "the compute daemon did not stop in time; exiting all the same");
            }
        }
        app->exit(0);
    }(app, bound));
}

}  // namespace torvex_desktop_app_lib
