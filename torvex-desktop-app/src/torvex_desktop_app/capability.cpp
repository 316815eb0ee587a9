#include "torvex_desktop_app/capability.hpp"

#include <initializer_list>

namespace torvex_desktop_app {

namespace {

struct PluginOperations {
    std::string_view plugin;
    std::initializer_list<std::string_view> operations;
};

// The default sets of the core plug-ins, which the capability grants whole.
const PluginOperations kCoreDefaults[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "shell_version", "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
      "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

AccessControl resolve_capability() {
    AccessControl acl;
    const Grant both_windows{ExecutionContext::Local, {"indicator", "main"}, {}};
    for (const auto& plugin : kCoreDefaults) {
        for (auto operation : plugin.operations) {
            std::string name = "plugin:";
            name += plugin.plugin;
            name += '|';
            name += operation;
            acl.allowed.emplace(std::move(name), std::vector<Grant>{both_windows});
        }
    }
    return acl;
}

bool matches(const Grant& grant, const Caller& caller) {
    if (grant.context != caller.origin) return false;
    for (const auto& p : grant.windows) {
        if (glob_match(p, caller.window_label)) return true;
    }
    for (const auto& p : grant.webviews) {
        if (glob_match(p, caller.webview_label)) return true;
    }
    return false;
}

bool any_grant_matches(const GrantTable& table, std::string_view name, const Caller& caller) {
    auto it = table.find(name);
    if (it == table.end()) return false;
    for (const auto& grant : it->second) {
        if (matches(grant, caller)) return true;
    }
    return false;
}

}  // namespace

const AccessControl& access_control() {
    static const AccessControl acl = resolve_capability();
    return acl;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

torvex_base::Result<CallRoute, std::string> decide_call(const AccessControl& acl, std::string_view name,
                                                        const Caller& caller) {
    auto refuse = [&] { return torvex_base::unexpected("Command " + std::string(name) + " not allowed by ACL"); };
    if (any_grant_matches(acl.denied, name, caller)) return refuse();
    if (name.starts_with("plugin:")) {
        if (any_grant_matches(acl.allowed, name, caller)) return CallRoute::Plugin;
        return refuse();
    }
    return CallRoute::Command;
}

}  // namespace torvex_desktop_app
