#pragma once
// The set-up step: the agent's files in the application data directory, the
// local policy and the preferences, the supervisor and the update checker
// registered with the application, the main window shown unless started at
// login, and the long-lived tasks.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

class AppHandle;

inline constexpr std::string_view kAppVersion = "1.1.0";
inline constexpr std::string_view kPreferencesFileName = "app-preferences.json";
inline constexpr std::string_view kProvenanceKeyFileName = "compute-state.provenance.key";

// XDG_DATA_HOME when absolute, else ~/.local/share; joined with the identifier.
torvex_base::Result<std::filesystem::path, std::string> app_data_directory(std::string_view identifier);

// Makes the application data directory the owner's alone: created with
// mode 0700 (its parents as the umask makes them), or, when it is already
// a directory of this user's open to others (as earlier versions made it),
// its mode set to 0700. Anything else at the path (a link, another user's
// directory) is left as it is. Its files are owner-only; so is the list.
torvex_base::Result<void, std::string> make_data_directory_owner_only(const std::filesystem::path& dir);

// Any argument, the program path included, exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

struct SetupOptions {
    std::string identifier;
    std::vector<std::string> args;
    bool appimage = false;
    // The updater's endpoint and key (from the application context).
    HttpUpdaterSettings updater;
    // Tests give their own updater and clock.
    std::shared_ptr<Updater> updater_override;
    std::shared_ptr<UpdateClock> clock;
};

torvex_base::Result<void, std::string> setup(const std::shared_ptr<AppHandle>& app, SetupOptions options);

}  // namespace torvex_desktop_app_lib
