#include "torvex_desktop_app_lib/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_base/log.hpp"
#include "torvex_desktop_app_lib/bridges.hpp"
#include "torvex_desktop_app_lib/live_sessions.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib {

using torvex_base::unexpected;
namespace compute = torvex_compute_core;

torvex_base::Result<std::filesystem::path, std::string> app_data_directory(std::string_view identifier) {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data) / std::string(identifier);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
    return unexpected(std::string("no usable home directory for the application data"));
}

torvex_base::Result<void, std::string> make_data_directory_owner_only(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST)
        return unexpected("cannot create the application data directory " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return unexpected("cannot make the application data directory " + dir.string() + " the owner's alone: " +
                          std::strerror(errno));
    return {};
}

bool started_at_login(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--autostart") return true;
    return false;
}

torvex_base::Result<void, std::string> setup(const std::shared_ptr<AppHandle>& app, SetupOptions options) {
    auto dir = app_data_directory(options.identifier);
    if (!dir) return unexpected(dir.error());
    // Not fatal: the files in it are owner-only each.
    if (auto owner_only = make_data_directory_owner_only(*dir); !owner_only)
        torvex_base::log::warn("torvex_desktop_app_lib", owner_only.error());
    auto executor = app->executor();

    auto enrollment = torvex_desktop_core::make_app_enrollment(*dir, executor);
    auto policy_path = *dir / std::string(compute::local_policy::kFileName);
    auto policy = compute::local_policy::load_local_policy(policy_path);
    auto preferences_path = *dir / std::string(kPreferencesFileName);
    auto preferences = torvex_desktop_core::load_app_preferences_on_pool(executor, *dir);

    torvex_desktop_core::SupervisorOptions supervisor_options;
    supervisor_options.executor = executor;
    supervisor_options.enrollment = std::move(enrollment);
    supervisor_options.provenance_key_path = *dir / std::string(kProvenanceKeyFileName);
    supervisor_options.policy = std::make_shared<torvex_desktop_core::LocalPolicyHandle>(policy_path, policy);
    supervisor_options.preferences =
        std::make_shared<torvex_desktop_core::AppPreferencesHandle>(preferences_path, preferences);
    auto supervisor = torvex_desktop_core::ComputeSupervisor::create(std::move(supervisor_options));
    auto feeds = SupervisorFeeds::of(*supervisor);

    auto updater = options.updater_override ? options.updater_override
                                            : make_http_updater(executor, std::move(options.updater));
    auto clock = options.clock ? options.clock : system_update_clock();
    auto checker = UpdateChecker::create(update_target(options.appimage), std::move(updater), std::move(clock));

    app->manage(ManagedState{supervisor, feeds, checker, app->has_tray()});

    if (!started_at_login(options.args)) app->show_main_window();

    // The status receiver comes before the start task, so that no status it
    // publishes is missed; the supervisor publishes the load's outcome.
    auto status_rx = feeds->status->subscribe();
    rt::spawn(executor, [](std::shared_ptr<torvex_desktop_core::ComputeSupervisor> supervisor) -> asio::awaitable<void> {
        (void)co_await supervisor->start();  // published on the status feed
    }(supervisor));
    spawn_status_bridge(app, feeds, std::move(status_rx));
    spawn_consent_bridge(app, *feeds);
    spawn_policy_bridge(app, *feeds);
    spawn_preferences_bridge(app, feeds);
    spawn_machine_bridge(app, *feeds);
    spawn_reachability_bridge(app, feeds);
    rt::spawn(executor, run_live_session_loop(app, feeds));
    spawn_update_bridge(app, *checker);
    rt::spawn(executor, [](std::shared_ptr<UpdateChecker> checker) -> asio::awaitable<void> {
        co_await checker->run();
    }(checker));
    return {};
}

}  // namespace torvex_desktop_app_lib
