#include "torvex_desktop_app_lib/shell_commands.hpp"

#include <array>

#include <fmt/format.h>

#include "torvex_base/files.hpp"
#include "torvex_base/json.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/setup.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;
using torvex_desktop_core::CommandError;
using torvex_desktop_core::UiError;
using torvex_desktop_core::UiErrorCode;

namespace {

constexpr std::array<std::string_view, 14> kShellCommands = {
    "quit_app",     "show_main",         "update_state", "check_for_update",   "install_update",
    "app_version",  "compute_status",    "pending_consent", "local_policy",    "app_preferences",
    "machine_description", "reachability", "live_sessions", "set_launch_at_login"};

template <class T, class Write>
std::string written(const T& value, Write write) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace

bool is_shell_command(std::string_view name) {
    for (auto c : kShellCommands)
        if (c == name) return true;
    return false;
}

asio::awaitable<torvex_base::Result<CommandAnswer>> run_shell_command(std::shared_ptr<AppHandle> app, std::string name,
                                                                     std::string arguments) {
    auto doc = json::read(arguments.empty() ? std::string_view("{}") : std::string_view(arguments), {.max_bytes = 1 << 16});
    if (!doc)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, doc.error().to_string())));
    auto args = doc->object("arguments", json::Unknown::skip);
    if (!args)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, args.error().to_string())));
    auto managed = app->managed();
    if (name == "quit_app") {
        quit_application(app);
        co_return CommandAnswer("null");
    }
    if (name == "show_main") {
        app->show_main_window();
        co_return CommandAnswer("null");
    }
    if (name == "app_version") co_return CommandAnswer(written(kAppVersion, [](std::string_view v, std::string& out) { append_json_string(out, v); }));
    auto no_state = [&] {
        return unexpected(Error(CommandError::no_state, fmt::format("state not managed for command {}", name)));
    };
    if (name == "update_state" || name == "check_for_update" || name == "install_update") {
        if (!managed.checker) co_return no_state();
        if (name == "update_state") co_return CommandAnswer(written(managed.checker->snapshot(), serialize_update_state));
        if (name == "check_for_update") {
            co_await managed.checker->check();
            co_return CommandAnswer("null");
        }
        auto failure = co_await managed.checker->install(app);
        if (failure) co_return CommandAnswer(unexpected(*failure));
        co_return CommandAnswer("null");
    }
    if (!managed.feeds) co_return no_state();
    const auto& feeds = *managed.feeds;
    if (name == "compute_status") co_return CommandAnswer(written(*feeds.status.borrow(), serialize_compute_status));
    if (name == "pending_consent")
        co_return CommandAnswer(written(*feeds.consent.borrow(), serialize_consent_requests));
    if (name == "local_policy") co_return CommandAnswer(written(*feeds.policy.borrow(), serialize_local_policy));
    if (name == "app_preferences")
        co_return CommandAnswer(written(*feeds.preferences.borrow(), serialize_app_preferences));
    if (name == "machine_description")
        co_return CommandAnswer(written(*feeds.machine.borrow(), serialize_machine_description));
    if (name == "reachability") co_return CommandAnswer(written(*feeds.reachability.borrow(), serialize_reachability));
    if (name == "live_sessions") co_return CommandAnswer(written(*feeds.sessions.borrow(), serialize_live_sessions));
    // set_launch_at_login: publish, then save; the preferences bridge
    // brings the autostart entry in line.
    auto enabled = args->get<bool>("enabled");
    if (!enabled)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, enabled.error().to_string())));
    AppPreferences prefs{*enabled};
    feeds.preferences.send(prefs);
    auto text = fmt::format("{{\n  \"launch_at_login\": {}\n}}", prefs.launch_at_login ? "true" : "false");
    // A named job: GCC 12 destroys the captures of a lambda temporary in a
    // co_await expression twice.
    auto job = [path = feeds.preferences_path, text] { return torvex_base::write_file_atomically(path, text, 0600); };
    auto saved = co_await rt::spawn_blocking(std::move(job));
    if (!saved || !*saved) {
        auto why = !saved ? saved.error().to_string() : saved->error().to_string();
        co_return CommandAnswer(unexpected(UiError{UiErrorCode::notSaved, why}));
    }
    co_return CommandAnswer("null");
}

}  // namespace torvex_desktop_app_lib
