#pragma once
// The real torvex-desktop's pages as its tests drive them: through the
// shell's test hook, a GApplication action on the session bus that evaluates
// a script in a window's page and appends the result to a file (the file
// TORVEX_DESKTOP_TEST_HOOK names); and the X screen they are drawn on, as a
// PNG.

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_windows.hpp"
#include "torvex_testenv/wait.hpp"

namespace desktop_test_support {

// The application's pages, reached through its test hook: the shell on the
// bus at `bus_address`, writing its answers to `hook`.
class Pages {
public:
    using Json = nlohmann::json;

    Pages(const std::string& bus_address, std::filesystem::path hook) : hook_(std::move(hook)) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            std::string why = error ? error->message : "no bus";
            g_clear_error(&error);
            throw std::runtime_error("cannot connect to the session bus " + bus_address + ": " + why);
        }
    }
    ~Pages() { g_object_unref(bus_); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    // Activates one of the shell's test actions ("test-eval", "test-feed")
    // with its string parameter: "" once the shell took it, else why not.
    std::string activate(const std::string& action, const std::string& parameter) {
        GVariantBuilder params;
        g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&params, "v", g_variant_new_string(parameter.c_str()));
        GError* error = nullptr;
        auto reply = g_dbus_connection_call_sync(bus_, "io.torvex.desktop", "/io/torvex/desktop", "org.gtk.Actions",
                                                 "Activate", g_variant_new("(sava{sv})", action.c_str(), &params, nullptr),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            std::string why = error ? error->message : "no reply";
            g_clear_error(&error);
            return why;
        }
        g_variant_unref(reply);
        return {};
    }

    // The names of the actions the application exports on the bus; nullopt
    // while it does not answer.
    std::optional<std::vector<std::string>> actions() {
        GError* error = nullptr;
        auto reply = g_dbus_connection_call_sync(bus_, "io.torvex.desktop", "/io/torvex/desktop", "org.gtk.Actions",
                                                 "List", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return std::nullopt;
        }
        std::vector<std::string> names;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &name)) names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return names;
    }

    // Evaluates `script` in a window's page ("main", "indicator"): its value
    // as JSON, or nullopt when no answer came.
    std::optional<Json> eval(const std::string& label, const std::string& script,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string id = "r" + std::to_string(++requests_);
        if (!activate("test-eval", id + "|" + label + "|" + script).empty()) return std::nullopt;
        std::optional<Json> result;
        torvex_testenv::wait_until(
            [&] {
                std::istringstream lines(read_all(hook_));
                std::string line;
                while (std::getline(lines, line))
                    if (line.starts_with(id + "\t")) {
                        result = Json::parse(line.substr(id.size() + 1), nullptr, false);
                        return true;
                    }
                return false;
            },
            timeout, std::chrono::milliseconds(50));
        return result;
    }
    // Waits until `script` evaluates to true.
    bool eventually(const std::string& label, const std::string& script,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return torvex_testenv::wait_until(
            [&] {
                auto r = eval(label, script, std::chrono::seconds(3));
                return r && *r == true;
            },
            timeout, std::chrono::milliseconds(200));
    }
    // The page has loaded, its bridge is in and it shows something. A loaded
    // machine can take a while to start WebKit's processes.
    bool ready(const std::string& label) {
        return eventually(label,
                          "document.readyState === 'complete' && !!window.__nativeEvent && "
                          "document.body.textContent.trim().length > 0",
                          std::chrono::seconds(90));
    }
    // What the page shows, for failure messages.
    std::string text(const std::string& label) {
        auto r = eval(label, "document.body.innerText");
        return r && r->is_string() ? r->get<std::string>() : std::string("(no answer)");
    }

    // Calls a command through the page's own transport and waits for its
    // answer: {"ok": value} or {"error": text}.
    Json invoke(const std::string& label, const std::string& cmd, const std::string& args_json = "{}") {
        std::string slot = "__t" + std::to_string(++requests_);
        eval(label, "window.webkit.messageHandlers.invoke.postMessage({cmd: " + Json(cmd).dump() + ", args: " +
                        args_json + "}).then(v => window." + slot + " = {ok: v === undefined ? null : v}, e => window." +
                        slot + " = {error: String(e && e.message !== undefined ? e.message : e)}); true");
        Json answer;
        torvex_testenv::wait_until(
            [&] {
                auto r = eval(label, "window." + slot + " === undefined ? null : window." + slot, std::chrono::seconds(3));
                if (!r || r->is_null()) return false;
                answer = *r;
                return true;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        return answer;
    }
    // Sends a command whose answer may not come back (the process ends).
    void fire(const std::string& label, const std::string& cmd) {
        eval(label, "window.webkit.messageHandlers.invoke.postMessage({cmd: " + Json(cmd).dump() +
                        ", args: {}}).catch(() => {}); true");
    }
    // Publishes `json` on one of the shell's feeds: "" once taken, else why not.
    std::string feed(const std::string& name, const std::string& json) { return activate("test-feed", name + "|" + json); }

    // Clicks the enabled button whose text is `name`, as a person does (the
    // page's own handlers run); false when there is none.
    bool click(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const b = [...document.querySelectorAll('button')].find(b => "
                             "b.textContent.trim() === " + Json(name).dump() +
                                 " && !b.disabled); if (!b) return false; b.click(); return true; })()");
        return r && *r == true;
    }
    bool click_when_ready(const std::string& label, const std::string& name,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return torvex_testenv::wait_until([&] { return click(label, name); }, timeout, std::chrono::milliseconds(200));
    }
    // The switch labelled `name`: "true", "false", or "" when there is none.
    std::string switch_state(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const s = " + switch_named(name) + "; return s ? s.getAttribute('aria-checked') : ''; })()");
        return r && r->is_string() ? r->get<std::string>() : "";
    }
    // Clicks the switch labelled `name`; false when there is none or it is disabled.
    bool flip(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const s = " + switch_named(name) + "; if (!s || s.disabled) return false; s.click(); return true; })()");
        return r && *r == true;
    }

private:
    static std::string switch_named(const std::string& name) {
        return "document.querySelector('[role=switch][aria-label=' + " + Json(Json(name).dump()).dump() + " + ']')";
    }

    GDBusConnection* bus_ = nullptr;
    std::filesystem::path hook_;
    int requests_ = 0;
};

// The whole X screen of `display` as a PNG at `png`; false when it could
// not be read or saved.
inline bool screenshot(const std::string& display, const std::filesystem::path& png) {
    GdkDisplay* d = gdk_display_open(display.c_str());
    if (!d) return false;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    bool saved = shot && gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    gdk_display_close(d);
    return saved;
}

}  // namespace desktop_test_support
