/*
 * Runs the four commands the shell answers itself and gives the command dispatcher its access to
 * the running application. A command's JSON arguments are parsed first, then its name picks a
 * branch, and the answer is JSON text, "null" where there is no value to return. The two adapter
 * classes hold the application only weakly and lock it on each use, so neither keeps it alive;
 * once it is gone they give a null, an empty executor or an error, or do nothing.
 */
#include "torvex_desktop_app_lib/shell_commands.hpp"

#include <array>

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/launch_at_login.hpp"
#include "torvex_desktop_app_lib/setup.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;
using torvex_desktop_core::CommandError;
using torvex_desktop_core::UiError;
using torvex_desktop_core::UiErrorCode;

namespace {

// The value reads, the update commands and everything else are the
// dispatcher's.
constexpr std::array<std::string_view, 4> kShellCommands = {"quit_app", "show_main", "app_version",
                                                             "set_launch_at_login"};

// Turns a writer that appends to a caller's string into one that returns the text; the writer
// takes the value first, the output second.
template <class T, class Write>
std::string written(const T& value, Write write) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace

// Callers need this check before run_shell_command, which has no branch for an unknown name and
// would treat one as set_launch_at_login.
bool is_shell_command(std::string_view name) {
    for (auto c : kShellCommands)
        if (c == name) return true;
    return false;
}

// The parameters are taken by value so that the coroutine frame owns them across suspension.
asio::awaitable<torvex_base::Result<CommandAnswer>> run_shell_command(std::shared_ptr<AppHandle> app, std::string name,
                                                                     std::string arguments) {
    // Empty text counts as an object without members; the reader's limit is 1 << 16 = 65536 bytes.
    auto doc = json::read(arguments.empty() ? std::string_view("{}") : std::string_view(arguments), {.max_bytes = 1 << 16});
    if (!doc)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, doc.error().to_string())));
    auto args = doc->object("arguments", json::Unknown::skip);
    if (!args)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, args.error().to_string())));
    // The supervisor and feeds are tested only after the first three commands, so those work
    // before either is set.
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
    if (!managed.supervisor || !managed.feeds)
        co_return unexpected(Error(CommandError::no_state, fmt::format("state not managed for command {}", name)));
    // set_launch_at_login: the supervisor publishes and saves the preference;
    // the entry is brought in line before the answer (the preferences bridge
    // does so again for the change it sees).
    auto enabled = args->get<bool>("enabled");
    // Checked before the supervisor is called, so a bad value changes nothing.
    if (!enabled)
        co_return unexpected(Error(CommandError::invalid_arguments,
                                   fmt::format("invalid arguments for command {}: {}", name, enabled.error().to_string())));
    auto saved = co_await managed.supervisor->set_launch_at_login(*enabled);
    apply_launch_at_login(*app, *managed.feeds);
    // Unlike the argument errors above, a failed save travels inside the answer; the entry has
    // been applied by then either way.
    if (!saved) co_return CommandAnswer(unexpected(saved.error()));
    co_return CommandAnswer("null");
}

ShellUpdateCommands::ShellUpdateCommands(std::shared_ptr<UpdateChecker> checker, std::weak_ptr<AppHandle> app)
    : checker_(std::move(checker)), app_(std::move(app)) {}

std::string ShellUpdateCommands::state_json() const { return written(checker_->snapshot(), serialize_update_state); }

asio::awaitable<void> ShellUpdateCommands::check() { co_await checker_->check(); }

// The locked pointer stays in the coroutine frame, keeping the application alive until the install
// ends. An empty failure from the checker means success.
asio::awaitable<torvex_base::Result<void, UiError>> ShellUpdateCommands::install() {
    auto app = app_.lock();
    if (!app) co_return unexpected(UiError{UiErrorCode::unexpected, "the application is shutting down"});
    auto failure = co_await checker_->install(app);
    if (failure) co_return unexpected(*failure);
    co_return torvex_base::Result<void, UiError>();
}

DispatcherApp::DispatcherApp(std::weak_ptr<torvex_desktop_app_lib::AppHandle> app, torvex_desktop_core::UrlOpener& opener)
    : app_(std::move(app)), opener_(opener) {}

std::shared_ptr<torvex_desktop_app_lib::AppHandle> DispatcherApp::app() const { return app_.lock(); }

boost::asio::any_io_executor DispatcherApp::runtime() {
    auto a = app();
    return a ? a->executor() : boost::asio::any_io_executor();
}

std::shared_ptr<torvex_desktop_core::ComputeSupervisor> DispatcherApp::supervisor() {
    auto a = app();
    return a ? a->managed().supervisor : nullptr;
}

// Each call wraps the same shared checker anew; null means the application is gone or has no
// checker.
std::shared_ptr<torvex_desktop_core::UpdateCommands> DispatcherApp::checker() {
    auto a = app();
    if (!a) return nullptr;
    auto checker = a->managed().checker;
    if (!checker) return nullptr;
    return std::make_shared<ShellUpdateCommands>(std::move(checker), app_);
}

void DispatcherApp::show_main_window() {
    if (auto a = app()) a->show_main_window();
}

void DispatcherApp::exit(int code) {
    if (auto a = app()) a->exit(code);
}

}  // namespace torvex_desktop_app_lib
