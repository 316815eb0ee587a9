#pragma once
// The application as the tasks see it: events to the pages, requests to the
// windows and the tray, and the state registered at set-up. The GTK shell
// carries every request out on the main thread; callers on the runtime never
// wait for a window. Requests are fire-and-forget: their results are ignored.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvex_base/rt.hpp"

namespace torvex_desktop_core {
class ComputeSupervisor;
}

namespace torvex_desktop_app_lib {

struct SupervisorFeeds;
class UpdateChecker;
class AutostartManager;

// A monitor's work area in physical pixels and its scale factor.
struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1;
};

enum class TrayImage { window_icon, viewed, unreachable };

// What was last drawn on the tray, so that a drawing is made only when the
// values change (several tasks draw).
struct TrayRecords {
    std::mutex status_mu;
    std::optional<std::pair<std::uint64_t, bool>> status;  // (live sessions, unreachable)
    std::mutex update_item_mu;
    std::optional<std::pair<std::string, bool>> update_item;  // (label, enabled)
};

// The state the set-up step registers, in this order; empty before it ran.
struct ManagedState {
    std::shared_ptr<torvex_desktop_core::ComputeSupervisor> supervisor;
    std::shared_ptr<SupervisorFeeds> feeds;
    std::shared_ptr<UpdateChecker> checker;
    bool tray_items = false;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Emits `event` with a JSON payload to every page that listens.
    virtual void emit(std::string_view event, std::string payload) = 0;

    // Shows, un-minimises and focuses the window "main"; nothing without one.
    virtual void show_main_window() = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    // Logical pixels.
    virtual void set_window_size(std::string_view label, double width, double height) = 0;
    // Physical pixels.
    virtual void set_window_position(std::string_view label, int x, int y) = 0;
    virtual std::optional<MonitorArea> window_monitor(std::string_view label) = 0;
    virtual std::optional<MonitorArea> primary_monitor() = 0;

    // The tray: false when there is none (no indicator library, not built).
    virtual bool has_tray() = 0;
    virtual void set_tray_tooltip(std::string text) = 0;
    virtual void set_tray_image(TrayImage image) = 0;
    virtual void set_menu_item(std::string_view id, std::string label, bool enabled) = 0;
    virtual void set_menu_item_enabled(std::string_view id, bool enabled) = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Starts the program again with the same arguments, then exits with 0.
    virtual void restart() = 0;

    virtual AutostartManager& autostart() = 0;
    virtual torvex_base::rt::asio::any_io_executor executor() = 0;

    ManagedState managed() const {
        std::lock_guard lock(managed_mu_);
        return managed_;
    }
    void manage(ManagedState state) {
        std::lock_guard lock(managed_mu_);
        managed_ = std::move(state);
    }
    TrayRecords& tray_records() { return tray_records_; }

private:
    mutable std::mutex managed_mu_;
    ManagedState managed_;
    TrayRecords tray_records_;
};

}  // namespace torvex_desktop_app_lib
