#pragma once
// The local display session, its active monitors and the geometry the
// desktop is captured at.

#include <cstdint>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_display::linux {

enum class DisplaySessionKind : std::int32_t {
    X11 = 0,
    Wayland = 1,
    Quartz = 2,
    Dwm = 3,
    None = 4,
};

// "x11", "wayland", "quartz", "dwm", "none".
std::string_view session_kind_name(DisplaySessionKind kind);

// One active monitor as the X server reports it.
struct MonitorInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t index = 0;  // position in the server's list
    bool primary = false;

    bool operator==(const MonitorInfo&) const = default;
};

// The size the video is produced at and how it relates to the monitor.
struct DisplayGeometry {
    double scale = 1.0;  // native height / output height
    std::int32_t output_width = 0;
    std::int32_t output_height = 0;
    std::int32_t native_width = 0;
    std::int32_t native_height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t monitor_index = 0;

    bool operator==(const DisplayGeometry&) const = default;
};

// Which display session runs, from WAYLAND_DISPLAY, XDG_SESSION_TYPE and DISPLAY.
DisplaySessionKind detect_session_type();

// The active monitors in the server's order. Each thread keeps one X
// connection of its own for this, opened on its first call and closed when the
// thread ends.
torvex_base::Result<std::vector<MonitorInfo>> list_monitors();

// The capture geometry of the first monitor (videos are at most 1080 rows high).
torvex_base::Result<DisplayGeometry> capture_geometry();

// The geometry rule of capture_geometry for one monitor.
DisplayGeometry geometry_for_monitor(const MonitorInfo& monitor);

}  // namespace torvex_display::linux
