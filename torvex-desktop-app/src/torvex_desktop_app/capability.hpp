#pragma once
// Which of the shell's built-in operations ("plugin:NAME|OPERATION") a page may
// call, and from which window. The application's own commands are not listed:
// they go to the command dispatcher from either window.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_desktop_app {

enum class ExecutionContext {
    Local,   // pages of the application's own front end
    Remote,  // any other site
};

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;   // window-label glob patterns
    std::vector<std::string> webviews;  // webview-label glob patterns
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct AccessControl {
    GrantTable allowed;
    GrantTable denied;
};

// The tables resolved from the application's one capability: the default
// operations of the shell's core plug-ins, for the windows "main" and "indicator".
const AccessControl& access_control();

struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    ExecutionContext origin = ExecutionContext::Local;
};

enum class CallRoute {
    Plugin,   // a built-in operation the tables allow
    Command,  // an application command: the dispatcher decides
};

// Refused calls fail with "Command NAME not allowed by ACL".
torvex_base::Result<CallRoute, std::string> decide_call(const AccessControl& acl, std::string_view name,
                                                        const Caller& caller);

// Glob match with "*" (any run) and "?" (any one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace torvex_desktop_app
