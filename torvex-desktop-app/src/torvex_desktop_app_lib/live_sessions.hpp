#pragma once
// The live-session loop: the sessions event, the tray, and the "indicator"
// window that floats in the bottom-right corner while someone is viewing.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"

namespace torvex_desktop_app_lib {

struct SupervisorFeeds;

inline constexpr std::string_view kSessionsEvent = "compute://sessions";
inline constexpr double kIndicatorExpanded[2] = {340, 56};
inline constexpr double kIndicatorCollapsed[2] = {44, 44};
inline constexpr std::chrono::seconds kIndicatorCollapseDelay{6};

// Where the window goes: the size in logical pixels and, with a monitor,
// the position in physical pixels, 12 logical pixels in from the work
// area's right and bottom edges.
struct IndicatorPlacement {
    double width = 0;
    double height = 0;
    std::optional<std::pair<int, int>> position;
};
IndicatorPlacement indicator_placement(const std::optional<MonitorArea>& monitor, double width, double height);

// Rounds half away from zero into an int, saturating; NaN gives 0.
int round_to_int(double value);

void place_indicator_window(AppHandle& app, double width, double height);

// Runs until the sessions watch closes.
torvex_base::rt::asio::awaitable<void> run_live_session_loop(
    std::shared_ptr<AppHandle> app, std::shared_ptr<SupervisorFeeds> feeds,
    std::chrono::milliseconds collapse_delay = kIndicatorCollapseDelay);

}  // namespace torvex_desktop_app_lib
