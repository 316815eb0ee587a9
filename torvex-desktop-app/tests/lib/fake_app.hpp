/*
 * Window, tray and menu requests become short text lines in calls, and emitted events are kept in
 * order as pairs of name and payload. Questions about windows, monitors and the tray are answered
 * from public fields that a test can set beforehand. Tasks call in from the runtime's threads
 * while the test reads, so both lists are guarded by mu, and a test that reads them directly has
 * to lock it as well. The autostart manager is a real one and works on files below the given home.
 */
#pragma once
// An application handle that records what the tasks ask of the windows, the
// tray and the pages, for tests that run the tasks on a real runtime.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/launch_at_login.hpp"

namespace torvex_desktop_app_lib::testing {

struct Call {
    std::string what;  // "show main", "show indicator", "size indicator 340x56", "move indicator 3136,1976", …
};

class FakeApp final : public AppHandle {
public:
    // A test that lets the autostart entry be written passes a temporary directory. With the
    // default empty home the path is the relative .config/autostart.
    FakeApp(torvex_base::rt::asio::any_io_executor executor, std::filesystem::path home = {})
        : executor_(std::move(executor)), autostart_(home / ".config/autostart", "Torvex", "/opt/torvex/torvex-desktop", {"--autostart"}) {}

    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::string(event), std::move(payload));
    }
    // Leaves the same text as show_window("main"), so a test sees "show main" for either call.
    void show_main_window() override { record("show main"); }
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mu);
        return std::find(windows.begin(), windows.end(), std::string(label)) != windows.end();
    }
    void show_window(std::string_view label) override { record("show " + std::string(label)); }
    void hide_window(std::string_view label) override { record("hide " + std::string(label)); }
    // The casts cut off fractions, so a width of 340.9 is recorded as 340.
    void set_window_size(std::string_view label, double w, double h) override {
        record("size " + std::string(label) + " " + std::to_string((int)w) + "x" + std::to_string((int)h));
    }
    void set_window_position(std::string_view label, int x, int y) override {
        record("move " + std::string(label) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    // The label is ignored: each window gets the same area, and the default nullopt stands for no
    // known monitor.
    std::optional<MonitorArea> window_monitor(std::string_view) override {
        std::lock_guard lock(mu);
        return own_monitor;
    }
    std::optional<MonitorArea> primary_monitor() override {
        std::lock_guard lock(mu);
        return primary;
    }
    bool has_tray() override { return tray; }
    void set_tray_tooltip(std::string text) override { record("tooltip " + text); }
    void set_tray_image(TrayImage image) override {
        record(std::string("image ") + (image == TrayImage::viewed        ? "viewed"
                                        : image == TrayImage::unreachable ? "unreachable"
                                                                          : "window_icon"));
    }
    // The label sits between the id and the state, as in "item settings Open enabled". The method
    // below records "item settings enabled", so the two can be told apart.
    void set_menu_item(std::string_view id, std::string label, bool enabled) override {
        record("item " + std::string(id) + " " + label + (enabled ? " enabled" : " disabled"));
    }
    void set_menu_item_enabled(std::string_view id, bool enabled) override {
        record("item " + std::string(id) + (enabled ? " enabled" : " disabled"));
    }
    // Keeps the code and lets the process go on; a later call overwrites it, and nullopt means no
    // exit was asked for.
    void exit(int code) override {
        std::lock_guard lock(mu);
        exit_code = code;
    }
    void restart() override { record("restart"); }
    AutostartManager& autostart() override { return autostart_; }
    torvex_base::rt::asio::any_io_executor executor() override { return executor_; }

    void record(std::string what) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(what));
    }
    // The list is swapped for an empty one under a single lock, so a call recorded meanwhile lands
    // either in this result or in the next.
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
    std::vector<std::pair<std::string, std::string>> take_events() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
    // Returns copies in the order of emission and leaves events as it is, so the result grows
    // during a test until take_events clears it.
    std::vector<std::string> payloads_of(std::string_view event) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& [e, p] : events)
            if (e == event) out.push_back(p);
        return out;
    }

    // Not recursive: record and the take methods lock it themselves, so calling them with it held
    // would deadlock.
    std::mutex mu;
    std::vector<std::string> windows{"main", "indicator"};
    bool tray = true;
    std::optional<MonitorArea> own_monitor;
    std::optional<MonitorArea> primary;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> events;
    std::optional<int> exit_code;

private:
    torvex_base::rt::asio::any_io_executor executor_;
    AutostartManager autostart_;
};

}  // namespace torvex_desktop_app_lib::testing
