#pragma once
// What the desktop acceptance tests drive: the real torvex-desktop's pages
// through the shell's test hook and its windows on the X display (both
// shared with the shell's own tests), its tray item as a tray host reads it
// over D-Bus, the fake platform process, and a headless browser at the
// fake's pages.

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

#include "desktop_pages.hpp"
#include "desktop_windows.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/wait.hpp"

namespace desktop_e2e {

using desktop_test_support::MainLoopThread;
using desktop_test_support::Pages;
using desktop_test_support::screenshot;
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

// The person at a browser: headless Chromium at one of the fake's pages
// (browse.js), its reports read from its log.
class Browser {
public:
    Browser(const std::string& url, const std::filesystem::path& dir) : dir_(dir) {
        // A browser that has gone must not take the test with it on the next command.
        std::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(dir);
        torvex_testenv::ProcessOptions o;
        o.argv = {"sh", "-c", "exec node \"$0\" \"$1\" < \"$2\"",
                  std::string(torvex_test::paths::source_dir()) + "/tests/e2e/desktop/browse.js", url,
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
    // The text of the page it shows now ("" before it has loaded one).
    std::string page_text() {
        std::string text;
        for (const auto& j : json_lines(process_->log_path()))
            if (j.value("type", "") == "page") text = j.value("text", "");
        return text;
    }
    bool shows(const std::string& text, std::chrono::milliseconds timeout) {
        return torvex_testenv::wait_until([&] { return page_text().find(text) != std::string::npos; }, timeout, 200ms);
    }
    // Presses the button named `name` (the page's own form or handler runs).
    void click(const std::string& name) { send("click " + name); }
    // Saves the page as a PNG at `png`: true once the browser says it has.
    bool save(const std::filesystem::path& png, std::chrono::milliseconds timeout = 20s) {
        send("screenshot " + png.string());
        return torvex_testenv::wait_until(
            [&] {
                for (const auto& j : json_lines(process_->log_path()))
                    if (j.value("type", "") == "saved" && j.value("path", "") == png.string()) return true;
                return false;
            },
            timeout, 200ms);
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
