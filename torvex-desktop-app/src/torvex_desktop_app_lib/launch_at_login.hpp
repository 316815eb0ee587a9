#pragma once
// Launch at login: the user's XDG autostart entry that starts the program
// with "--autostart", kept in line with the preference and the enrollment.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_desktop_app_lib {

class AppHandle;
struct SupervisorFeeds;

inline constexpr std::string_view kAutostartArgument = "--autostart";

// The program an entry starts: the AppImage file when the process runs from
// one (APPIMAGE), else the running executable.
std::filesystem::path autostart_program_path();

// "[Desktop Entry]" … "Exec=<program> <args>" …; one line each, in order.
std::string autostart_entry_text(std::string_view product, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// Where XDG autostart looks for the user's entries: "autostart" in
// XDG_CONFIG_HOME when that is an absolute path, else in "<home>/.config".
std::filesystem::path autostart_directory(const std::filesystem::path& home);

class AutostartManager {
public:
    // The entry is "<directory>/<product>.desktop".
    AutostartManager(std::filesystem::path directory, std::string product, std::filesystem::path program,
                     std::vector<std::string> args);

    const std::filesystem::path& entry_path() const { return entry_path_; }
    torvex_base::Result<void, std::string> enable() const;
    torvex_base::Result<void, std::string> disable() const;
    torvex_base::Result<bool, std::string> is_enabled() const;

    // Held for one whole apply_launch_at_login, so that overlapping calls of
    // two bridges end with the entry the latest values ask for.
    std::mutex& apply_lock() { return apply_mu_; }

private:
    std::filesystem::path entry_path_;
    std::string product_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::mutex apply_mu_;
};

// Registers the entry while the preference is on and the machine is
// enrolled (running or failed); removes it otherwise. Failures are logged.
void apply_launch_at_login(AppHandle& app, const SupervisorFeeds& feeds);

}  // namespace torvex_desktop_app_lib
