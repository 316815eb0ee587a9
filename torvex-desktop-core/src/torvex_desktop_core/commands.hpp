#pragma once
// The front-end command layer: a call names a command and carries its
// arguments as one JSON object with camelCase keys. The layer decodes the
// arguments, hands the body the managed supervisor, runs the body as a task
// of its own and answers with the body's value as JSON or with its UiError.
// A call it cannot decode never reaches the body. A cancelled call aborts its
// body and ends once the body has.
//
//   auto reply = co_await invoke_handler("begin_sign_in", R"({"apiOrigin":null})", supervisor, opener);
//   // reply: the layer's own refusal, or *reply: the JSON answer or the UiError

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_desktop_core/opener.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_core {

class ComputeSupervisor;

enum class CommandError {
    unknown_command,    // no command of that name
    invalid_arguments,  // not an object, a required argument missing, or one of the wrong type
    no_state,           // no supervisor is managed
    failed,             // the body's task ended without an answer
};
std::string_view error_text(CommandError e);

// The body's answer: its success value as JSON text ("null" when it has
// none), or its UiError.
using CommandAnswer = torvex_base::Result<std::string, UiError>;

// `supervisor` is the managed state (null when none is registered); the
// opener is the shell's and outlives the call.
boost::asio::awaitable<torvex_base::Result<CommandAnswer>> invoke_handler(std::string command, std::string arguments,
                                                                         std::shared_ptr<ComputeSupervisor> supervisor,
                                                                         UrlOpener& opener);

}  // namespace torvex_desktop_core
