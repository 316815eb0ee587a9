#include "torvex_desktop_app_lib/shell_commands.hpp"

#include <fmt/format.h>

#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/setup.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

using torvex_base::unexpected;
using torvex_desktop_core::UiError;
using torvex_desktop_core::UiErrorCode;

namespace {

template <class T, class Write>
std::string written(const T& value, Write write) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace

void dispatch_call(std::string name, torvex_desktop_core::CommandPayload payload,
                   torvex_desktop_core::Responder responder, std::shared_ptr<torvex_desktop_core::AppHandle> app) {
    if (torvex_desktop_core::invoke_handler(name, std::move(payload), responder, std::move(app))) return;
    std::string rejection;
    append_json_string(rejection, fmt::format("Command {} not found", name));
    responder.reject(std::move(rejection));
}

ShellUpdateCommands::ShellUpdateCommands(std::shared_ptr<UpdateChecker> checker, std::weak_ptr<AppHandle> app)
    : checker_(std::move(checker)), app_(std::move(app)) {}

std::string ShellUpdateCommands::state_json() const { return written(checker_->snapshot(), serialize_update_state); }

asio::awaitable<void> ShellUpdateCommands::check() { co_await checker_->check(); }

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

void DispatcherApp::quit() {
    if (auto a = app()) quit_application(a);
}

}  // namespace torvex_desktop_app_lib
