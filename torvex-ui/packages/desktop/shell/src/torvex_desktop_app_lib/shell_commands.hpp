#pragma once
// The front-end commands that need the shell itself (its windows, the
// update checker, the quit path) or read the values the shell's feeds hold;
// every other command goes to the supervisor's dispatcher.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/commands.hpp"

namespace torvex_desktop_app_lib {

class AppHandle;
using torvex_desktop_core::CommandAnswer;

bool is_shell_command(std::string_view name);

// Answers a shell command (is_shell_command(name) must hold). Arguments are
// the page's JSON object; a malformed one is the command layer's refusal.
boost::asio::awaitable<torvex_base::Result<CommandAnswer>> run_shell_command(std::shared_ptr<AppHandle> app,
                                                                            std::string name, std::string arguments);

}  // namespace torvex_desktop_app_lib
