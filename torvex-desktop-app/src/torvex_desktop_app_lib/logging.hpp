#pragma once
// The program's log outputs: standard output and one file, both with the
// line "[date][time][target][LEVEL] message" in UTC. The file is capped: a
// record that would take it past the cap replaces it with a new file.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "torvex_base/log.hpp"
#include "torvex_base/result.hpp"

namespace torvex_desktop_app_lib {

inline constexpr std::size_t kLogFileCap = 5'000'000;
inline constexpr std::string_view kBweTarget = "torvex_bwe";

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            torvex_base::log::Level level, std::string_view message);

// "<XDG_DATA_HOME or ~/.local/share>/<identifier>/logs".
torvex_base::Result<std::filesystem::path, std::string> log_directory(std::string_view identifier);

struct LoggingOptions {
    std::filesystem::path directory;
    std::string product_name;
    // TORVEX_BWE_DEBUG was present at start: debug records of "torvex_bwe" pass.
    bool bwe_debug = false;
    bool to_stdout = true;
    std::size_t cap = kLogFileCap;
};

// Creates the directory (owner-only) and opens the file (owner-only), then
// makes these the process's only outputs.
torvex_base::Result<void, std::string> install_logging(const LoggingOptions& options);

}  // namespace torvex_desktop_app_lib
