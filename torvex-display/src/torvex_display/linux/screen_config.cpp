/*
 * Holds the process-wide table of screen sizes and their standard rates, and builds the error
 * texts of display-mode handling. An enumeration records each size and then its rates; readers
 * take a filtered copy and search that, so they need no lock afterwards. list_displays returns the
 * same shape from the monitor list without touching the table.
 */
#include "torvex_display/linux/screen_config.hpp"

#include <cstdlib>
#include <mutex>

#include "torvex_display/linux/virtual_display.hpp"

namespace torvex_display::linux {

namespace {

struct Table {
    std::mutex mu;
    ScreenConfigurations entries;
};

Table& table() {
    static Table* t = new Table;  // lives to the end of the process
    return *t;
}

}  // namespace

bool is_standard_rate(std::int32_t rate) {
    // Accepts 23 to 32 and 58 to 62: 24 and 59 pass, 33 and 75 do not.
    const int r = static_cast<std::int16_t>(rate);
    return std::abs(r - 25) <= 2 || std::abs(r - 30) <= 2 || std::abs(r - 60) <= 2;
}

void record_screen_size(std::int32_t size_index, std::int32_t width, std::int32_t height, std::int32_t,
                        std::int32_t) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // Assigning rather than inserting discards rates left from an earlier enumeration. The
    // millimetre sizes are not kept.
    t.entries.insert_or_assign(size_index, ScreenConfiguration{{}, width, height});
}

void record_screen_rate(std::int32_t size_index, std::int32_t rate_index, std::int32_t rate) {
    if (!is_standard_rate(rate)) return;
    auto& t = table();
    std::lock_guard lock(t.mu);
    // Uses find because operator[] would create a 0x0 entry for an unknown size.
    auto it = t.entries.find(size_index);
    if (it == t.entries.end()) return;
    // The key stays RandR's own rate index, so gaps are normal: rates 75, 60, 50 leave only {1:
    // 60}.
    it->second.rates[rate_index] = rate;
}

ScreenConfigurations screen_configurations() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    ScreenConfigurations out;
    for (const auto& [index, conf] : t.entries) {
        // Sizes without a rate stay in the table itself and are left out of the copy only.
        if (!conf.rates.empty()) out.emplace(index, conf);
    }
    return out;
}

void clear_screen_configurations() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.entries.clear();
}

std::optional<ScreenConfiguration> find_screen_configuration(const ScreenConfigurations& configurations,
                                                             std::int32_t size_index) {
    auto it = configurations.find(size_index);
    if (it == configurations.end()) return std::nullopt;
    return it->second;
}

ScreenConfigurations list_displays() {
    ScreenConfigurations out;
    auto monitors = list_monitors();
    if (!monitors) return out;
    std::int32_t i = 0;
    for (const auto& m : *monitors) {
        // Here the key is the monitor's position in the list, not a RandR size index.
        out.emplace(i++, ScreenConfiguration{{{0, 30}, {1, 60}}, m.width, m.height});
    }
    return out;
}

torvex_base::Error monitor_index_error(std::int32_t index) {
    return display_error_fmt("monitor index {} out of range", index);
}

torvex_base::Error created_mode_missing_error(std::int32_t width, std::int32_t height) {
    return display_error_fmt("created mode {}x{} but it was not found in display config", width, height);
}

torvex_base::Error no_standard_rate_error(std::int32_t size_index, const ScreenConfiguration& c) {
    return display_error_fmt("screen size {} ({}x{}) offers no standard rate", size_index, c.width, c.height);
}

// The text is not run through the formatter, so braces in it stay as they are.
torvex_base::Error display_error(std::string text) { return torvex_base::Error(std::move(text)); }

}  // namespace torvex_display::linux
