#pragma once
// What the host knows of the X screen's RandR sizes: one process-wide table,
// filled by the RandR enumeration (display.hpp) through the two recording
// operations, keeping only the standard refresh rates (25, 30, 60 Hz ± 2).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "torvex_base/error.hpp"

namespace torvex_display::linux {

// One RandR screen size with the standard rates it offers.
struct ScreenConfiguration {
    std::unordered_map<std::int32_t, std::int32_t> rates;  // rate index -> Hz
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const ScreenConfiguration&) const = default;
};

// Size index -> configuration.
using ScreenConfigurations = std::unordered_map<std::int32_t, ScreenConfiguration>;

// Whether a RandR rate (read as the 16-bit value RandR reports) lies within
// 2 Hz of 25, 30 or 60.
bool is_standard_rate(std::int32_t rate);

// Replaces the table's entry for size_index by an empty-rated size.
void record_screen_size(std::int32_t size_index, std::int32_t width, std::int32_t height, std::int32_t width_mm,
                        std::int32_t height_mm);
// Adds a standard rate to a recorded size; any other rate, or a rate of a size
// never recorded, is dropped.
void record_screen_rate(std::int32_t size_index, std::int32_t rate_index, std::int32_t rate);

// A copy of the table without the sizes that have no standard rate.
ScreenConfigurations screen_configurations();
// Empties the table (before a fresh enumeration).
void clear_screen_configurations();

std::optional<ScreenConfiguration> find_screen_configuration(const ScreenConfigurations& table,
                                                             std::int32_t size_index);

// A stand-in table from the monitors: one entry per monitor at {0: 30, 1: 60};
// empty when the monitors cannot be listed.
ScreenConfigurations list_displays();

// Error texts of the display-mode handling.
torvex_base::Error monitor_index_error(std::int32_t index);
torvex_base::Error created_mode_missing_error(std::int32_t width, std::int32_t height);
torvex_base::Error no_standard_rate_error(std::int32_t size_index, const ScreenConfiguration& configuration);
torvex_base::Error display_error(std::string text);

// A formatted message error; a format given no arguments is the text itself.
template <class... Args>
torvex_base::Error display_error_fmt(std::string_view format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return torvex_base::Error(std::string(format));
    } else {
        return torvex_base::Error(fmt::vformat(format, fmt::make_format_args(args...)));
    }
}

}  // namespace torvex_display::linux
