#pragma once
// The log target every part of the desktop capture logs under.

#include <string_view>

namespace torvex_server::desktop_capture {

inline constexpr std::string_view kLogTarget = "torvex_server::desktop_capture";

}  // namespace torvex_server::desktop_capture
