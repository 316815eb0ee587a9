#include "torvex_desktop_app_lib/ui_error_json.hpp"

namespace torvex_desktop_app_lib {

void write_ui_error_json(const UiError& error, std::string& out) { out += torvex_desktop_core::serialize_ui_error(error); }

UiErrorCode ui_error_code_from_value(int value) {
    if (value < 0 || value >= kUiErrorCodeCount) return UiErrorCode::unexpected;
    return static_cast<UiErrorCode>(value);
}

}  // namespace torvex_desktop_app_lib
