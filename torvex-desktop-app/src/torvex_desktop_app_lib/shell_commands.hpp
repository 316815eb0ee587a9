#pragma once
// The shell's side of the front end's commands: every call of a page goes to
// the supervisor's dispatcher, which reaches the shell (its windows, its quit
// path, its update checker and opener) through DispatcherApp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/dispatcher.hpp"

namespace torvex_desktop_app_lib {

class AppHandle;
class UpdateChecker;

// Hands one call to the dispatcher; a name that is none of its commands is
// rejected with the JSON string "Command {} not found".
void dispatch_call(std::string name, torvex_desktop_core::CommandPayload payload,
                   torvex_desktop_core::Responder responder, std::shared_ptr<torvex_desktop_core::AppHandle> app);
// The shell's update checker behind the dispatcher's update commands.
class ShellUpdateCommands final : public torvex_desktop_core::UpdateCommands {
public:
    ShellUpdateCommands(std::shared_ptr<UpdateChecker> checker, std::weak_ptr<AppHandle> app);
    std::string state_json() const override;
    boost::asio::awaitable<void> check() override;
    boost::asio::awaitable<torvex_base::Result<void, torvex_desktop_core::UiError>> install() override;

private:
    std::shared_ptr<UpdateChecker> checker_;
    std::weak_ptr<AppHandle> app_;
};

// The application as the dispatcher uses it: the runtime, the managed
// supervisor and update checker (none before the set-up step registered
// them), the shell's opener and windows.
class DispatcherApp final : public torvex_desktop_core::AppHandle {
public:
    DispatcherApp(std::weak_ptr<torvex_desktop_app_lib::AppHandle> app, torvex_desktop_core::UrlOpener& opener);
    boost::asio::any_io_executor runtime() override;
    std::shared_ptr<torvex_desktop_core::ComputeSupervisor> supervisor() override;
    std::shared_ptr<torvex_desktop_core::UpdateCommands> checker() override;
    torvex_desktop_core::UrlOpener& opener() override { return opener_; }
    void show_main_window() override;
    // The tray's quit path.
    void quit() override;

private:
    std::shared_ptr<torvex_desktop_app_lib::AppHandle> app() const;
    std::weak_ptr<torvex_desktop_app_lib::AppHandle> app_;
    torvex_desktop_core::UrlOpener& opener_;
};

}  // namespace torvex_desktop_app_lib
