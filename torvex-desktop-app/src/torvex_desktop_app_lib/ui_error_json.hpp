#pragma once
// The UiError's JSON form where it is one member of a larger payload (the
// compute status, the update state). The same object the command layer
// writes when a command rejects.

#include <string>

#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_app_lib {

using torvex_desktop_core::UiError;
using torvex_desktop_core::UiErrorCode;

// Appends {"code":"<name>","detail":"<text>"} to `out`.
void write_ui_error_json(const UiError& error, std::string& out);

// Every code, in value order (one byte each, 0 to 28).
inline constexpr int kUiErrorCodeCount = 29;
UiErrorCode ui_error_code_from_value(int value);

}  // namespace torvex_desktop_app_lib
