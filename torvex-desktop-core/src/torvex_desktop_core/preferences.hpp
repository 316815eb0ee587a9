#pragma once
// The person's settings files and their one shared handle each: the local
// policy ("local-policy.json") and the app preferences
// ("app-preferences.json"). A change is published on the setting's watch
// first and written to its file afterwards; changes of one file run one after
// another, so the file always ends with the value published last.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/local_policy.hpp"

namespace torvex_desktop_core {

inline constexpr std::string_view kPreferencesLogTarget = "torvex_desktop_core::preferences";
inline constexpr std::string_view kPreferencesFileName = "app-preferences.json";

struct AppPreferences {
    bool launch_at_login = true;
    bool operator==(const AppPreferences&) const = default;
};

// The file's text: two-space pretty JSON, no line end after the brace.
std::string serialize_app_preferences_file(const AppPreferences& preferences);
// The front end's form: {"launch_at_login":b}.
std::string serialize_app_preferences(const AppPreferences& preferences);
// An object whose "launch_at_login", when present, is a boolean.
torvex_base::Result<AppPreferences> parse_app_preferences(std::string_view text);
// "app-preferences.json" in `app_data_dir`, or the default (launch at login)
// when it is missing (silently) or unreadable (with a warning): anything but
// a regular file of this user's alone of at most 64 KiB is unreadable.
AppPreferences load_app_preferences(const std::filesystem::path& app_data_dir);
// The set-up step's read: `load_app_preferences` as a job on the blocking
// pool of the runtime behind `executor`, waited for, so that the thread
// that runs the windows does no file work of its own. The default when the
// runtime cannot run the job. Never call it on a runtime thread.
AppPreferences load_app_preferences_on_pool(const torvex_base::rt::asio::any_io_executor& executor,
                                            const std::filesystem::path& app_data_dir);

// The supervisor's handle on one settings file.
template <class T>
struct SettingsHandle {
    SettingsHandle(std::filesystem::path p, T initial)
        : path(std::move(p)), watch(std::make_shared<torvex_base::rt::WatchSender<T>>(torvex_base::rt::watch(std::move(initial)).first)) {}
    const std::filesystem::path path;
    // Shared with the daemon and host access (the policy) and the bridges.
    const std::shared_ptr<torvex_base::rt::WatchSender<T>> watch;
    // Held across one whole change: copy, publish and write.
    std::mutex change;
    T current() const { return *watch->borrow(); }
};

using LocalPolicyHandle = SettingsHandle<torvex_compute_core::local_policy::LocalPolicy>;
using AppPreferencesHandle = SettingsHandle<AppPreferences>;

// Publishes the new value, then writes the file (0600); the writer's error
// text on failure, the new value staying in force. Blocks.
torvex_base::Result<void, std::string> save_app_preferences(AppPreferencesHandle& handle, bool launch_at_login);

// The policy changes: one field from the argument, the other as in force.
torvex_base::Result<void, std::string> persist_host_access(LocalPolicyHandle& handle, bool allowed);
torvex_base::Result<void, std::string> persist_container_execution(LocalPolicyHandle& handle, bool allowed);

// {"host_access":"allowed|blocked","container_execution":"allowed|blocked"}.
std::string serialize_local_policy_json(const torvex_compute_core::local_policy::LocalPolicy& policy);

}  // namespace torvex_desktop_core
