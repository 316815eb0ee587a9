#pragma once
// The front-end commands that need the shell itself (its windows, the quit
// path, the autostart entry), and the shell as the supervisor's dispatcher
// sees it: every other command goes to the dispatcher.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/commands.hpp"
#include "torvex_desktop_core/dispatcher.hpp"

namespace torvex_desktop_app_lib {

class AppHandle;
class UpdateChecker;
using torvex_desktop_core::CommandAnswer;

bool is_shell_command(std::string_view name);

// Answers a shell command (is_shell_command(name) must hold). Arguments are
// the page's JSON object; a malformed one is the command layer's refusal.
boost::asio::awaitable<torvex_base::Result<CommandAnswer>> run_shell_command(std::shared_ptr<AppHandle> app,
                                                                            std::string name, std::string arguments);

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
    void exit(int code) override;

private:
    std::shared_ptr<torvex_desktop_app_lib::AppHandle> app() const;
    std::weak_ptr<torvex_desktop_app_lib::AppHandle> app_;
    torvex_desktop_core::UrlOpener& opener_;
};

}  // namespace torvex_desktop_app_lib
