#pragma once
// A page's command as the webview hands it over, {cmd, args}, turned into the
// dispatcher's call: the name with every byte the page sent (a NUL inside
// included, so that only the whole name can match a command) and the
// arguments as JSON text. No bound is put on the arguments here: the
// dispatcher reads them under its own.

#include <string>

#include "torvex_base/result.hpp"
#include "torvex_desktop_app/capability.hpp"
#include "torvex_desktop_core/dispatcher.hpp"

typedef struct _JSCValue JSCValue;

namespace torvex_desktop_app_lib {

struct ScriptCall {
    std::string name;
    // JSON text; empty when the page sent no arguments.
    torvex_desktop_core::CommandPayload payload;
};

// The call, or the text the page's promise is rejected with.
torvex_base::Result<ScriptCall, std::string> read_script_message(JSCValue* message);

// A message posted to "invoke" by the page of window `label`, read and put
// through the access decision: the call for the dispatcher, or the text the
// page's promise is rejected with. Only the application's own pages
// (`local_page`) may call at all, and none may call a shell operation.
torvex_base::Result<ScriptCall, std::string> read_invoke(const torvex_desktop_app::AccessControl& acl,
                                                         std::string_view label, bool local_page, JSCValue* message);

}  // namespace torvex_desktop_app_lib
