#pragma once
// The tray's tooltip, image and update item as they follow the sessions, the
// reachability and the update state; the menu's handler and the quit path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "torvex_compute_core/reachability.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

inline constexpr std::string_view kAppLogTarget = "torvex_desktop_app_lib";
inline constexpr std::string_view kNavigateEvent = "compute://navigate";

std::string tray_tooltip(std::uint64_t live_sessions, bool unreachable);
TrayImage tray_image(std::uint64_t live_sessions, bool unreachable);

struct UpdateItemView {
    std::string label;
    bool enabled = false;
    bool operator==(const UpdateItemView&) const = default;
};
UpdateItemView update_item_view(const UpdateState& state, bool session_live);

// Draws the tooltip and image when (sessions, unreachable) differs from the last drawing.
void update_tray_status(AppHandle& app, std::uint64_t live_sessions, torvex_compute_core::Reachability reachability);
// Sets the "update" item from the update state and whether a session is live.
void update_tray_update_item(AppHandle& app);

// The menu: "show", "settings", "update", "quit".
void on_tray_menu_event(const std::shared_ptr<AppHandle>& app, std::string_view id);

// How long quitting waits for the compute daemon before it exits anyway.
inline constexpr std::chrono::seconds kQuitBound{10};

// Starts the quit task (supervisor shutdown, then exit code 0) and returns.
void quit_application(const std::shared_ptr<AppHandle>& app,
                      std::chrono::milliseconds bound = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitBound));

}  // namespace torvex_desktop_app_lib
