#pragma once
// What the desktop acceptance tests drive: the real torvex-desktop's pages
// through the shell's test hook (a GApplication action on the session bus
// that evaluates a script in a window's page and appends the result to a
// file), its windows on the X display, its tray item as a tray host reads it
// over D-Bus, the fake platform process, and a headless browser at the fake's
// viewer page.

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_windows.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/wait.hpp"

namespace desktop_e2e {

using desktop_test_support::MainLoopThread;
using desktop_test_support::read_all;
using desktop_test_support::XWindows;
// Plays the tray host on the test's bus; reads the item's title.
using TrayHost = desktop_test_support::StatusNotifierWatcher;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The JSON objects among a log's lines, in order.
inline std::vector<Json> json_lines(const std::filesystem::path& log) {
    std::vector<Json> out;
    std::istringstream lines(read_all(log));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("{")) continue;
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

inline GDBusConnection* connect_bus(const std::string& address) {
    GError* error = nullptr;
    auto* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) throw std::runtime_error(error ? error->message : "no bus");
    return c;
}

// The application's pages, reached through its test hook on `bus_address`.
class Pages {
public:
    Pages(std::string bus_address, std::filesystem::path hook) : bus_(connect_bus(bus_address)), hook_(std::move(hook)) {}
    ~Pages() { g_object_unref(bus_); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    // Evaluates `script` in a window's page: its value as JSON, or nullopt.
    std::optional<Json> eval(const std::string& label, const std::string& script, std::chrono::milliseconds timeout = 10s) {
        std::string id = "e" + std::to_string(++requests_);
        std::string parameter = id + "|" + label + "|" + script;
        GVariantBuilder params;
        g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&params, "v", g_variant_new_string(parameter.c_str()));
        GError* error = nullptr;
        auto reply = g_dbus_connection_call_sync(bus_, "io.torvex.desktop", "/io/torvex/desktop", "org.gtk.Actions",
                                                 "Activate", g_variant_new("(sava{sv})", "test-eval", &params, nullptr),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return std::nullopt;
        }
        g_variant_unref(reply);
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
            timeout, 50ms);
        return result;
    }
    // Waits until `script` evaluates to true.
    bool eventually(const std::string& label, const std::string& script, std::chrono::milliseconds timeout = 30s) {
        return torvex_testenv::wait_until(
            [&] {
                auto r = eval(label, script, 3s);
                return r && *r == true;
            },
            timeout, 200ms);
    }
    std::string text(const std::string& label) {
        auto r = eval(label, "document.body.innerText");
        return r && r->is_string() ? r->get<std::string>() : std::string("(no answer)");
    }
    // A loaded machine can take a while to start WebKit's processes.
    bool ready(const std::string& label) {
        return eventually(label,
                          "document.readyState === 'complete' && !!window.__nativeEvent && "
                          "document.body.textContent.trim().length > 0",
                          90s);
    }
    // Clicks the enabled button whose text is `name`, as a person does (the
    // page's own handlers run); false when there is none.
    bool click(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const b = [...document.querySelectorAll('button')].find(b => "
                             "b.textContent.trim() === " + Json(name).dump() +
                                 " && !b.disabled); if (!b) return false; b.click(); return true; })()");
        return r && *r == true;
    }
    bool click_when_ready(const std::string& label, const std::string& name, std::chrono::milliseconds timeout = 30s) {
        return torvex_testenv::wait_until([&] { return click(label, name); }, timeout, 200ms);
    }
    // The switch labelled `name`: "true", "false", or "" when absent.
    std::string switch_state(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const s = document.querySelector('[role=switch][aria-label=' + " +
                                 Json(Json(name).dump()).dump() +
                                 " + ']'); return s ? s.getAttribute('aria-checked') : ''; })()");
        return r && r->is_string() ? r->get<std::string>() : "";
    }
    bool flip(const std::string& label, const std::string& name) {
        auto r = eval(label, "(() => { const s = document.querySelector('[role=switch][aria-label=' + " +
                                 Json(Json(name).dump()).dump() +
                                 " + ']'); if (!s || s.disabled) return false; s.click(); return true; })()");
        return r && *r == true;
    }
    // Calls a command through the page's own transport, without waiting.
    void fire(const std::string& label, const std::string& cmd) {
        eval(label, "window.webkit.messageHandlers.invoke.postMessage({cmd: " + Json(cmd).dump() +
                        ", args: {}}).catch(() => {}); true");
    }
    // Calls a command and waits for {"ok": value} or {"error": text}.
    Json invoke(const std::string& label, const std::string& cmd) {
        std::string slot = "__e" + std::to_string(++requests_);
        eval(label, "window.webkit.messageHandlers.invoke.postMessage({cmd: " + Json(cmd).dump() +
                        ", args: {}}).then(v => window." + slot + " = {ok: v === undefined ? null : v}, e => window." +
                        slot + " = {error: String(e && e.message !== undefined ? e.message : e)}); true");
        Json answer;
        torvex_testenv::wait_until(
            [&] {
                auto r = eval(label, "window." + slot + " === undefined ? null : window." + slot, 3s);
                if (!r || r->is_null()) return false;
                answer = *r;
                return true;
            },
            20s, 100ms);
        return answer;
    }

private:
    GDBusConnection* bus_;
    std::filesystem::path hook_;
    int requests_ = 0;
};

// The whole X screen as a PNG.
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

// The person at a browser: headless Chromium at the fake's viewer page
// (browse.js), its reports read from its log.
class Browser {
public:
    Browser(const std::string& url, const std::filesystem::path& dir) : dir_(dir) {
        // A browser that has gone must not take the test with it on the next command.
        std::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(dir);
        torvex_testenv::ProcessOptions o;
        o.argv = {"sh", "-c", "exec node \"$0\" \"$1\" < \"$2\"", TORVEX_E2E_DESKTOP_DIR "/browse.js", url,
                  fifo().string()};
        o.log = dir / "browser.log";
        ::mkfifo(fifo().c_str(), 0600);
        process_.emplace(std::move(o));
        commands_.open(fifo());
    }
    ~Browser() {
        send("quit");
        commands_.close();
        (void)process_->wait_exit(10s);
    }
    void send(const std::string& line) {
        commands_ << line << std::endl;
    }
    // The newest state the page reported.
    std::string state() {
        std::string s;
        for (const auto& j : json_lines(process_->log_path()))
            if (j.value("type", "") == "state") s = j.value("state", "");
        return s;
    }
    bool reaches(const std::string& state, std::chrono::milliseconds timeout) {
        return torvex_testenv::wait_until([&] { return this->state() == state; }, timeout, 200ms);
    }
    std::string log() { return process_->log_tail(); }

private:
    std::filesystem::path fifo() const { return dir_ / "browser.in"; }
    std::filesystem::path dir_;
    std::optional<torvex_testenv::ChildProcess> process_;
    std::ofstream commands_;
};

// Asks the fake platform over HTTP (curl): the body, or "" on failure.
inline std::string platform_call(const std::string& method, const std::string& url) {
    auto r = torvex_testenv::run_command({"curl", "-fsS", "-X", method, url}, {}, 15s);
    return r.ok() ? r.out : std::string();
}
inline Json platform_state(const std::string& origin) {
    auto body = platform_call("GET", origin + "/fake/state");
    auto j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
}

inline int exit_code(std::optional<int> status) {
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

}  // namespace desktop_e2e
