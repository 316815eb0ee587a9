#include "torvex_desktop_app_lib/launch_at_login.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"

namespace torvex_desktop_app_lib {

namespace log = torvex_base::log;
using torvex_base::unexpected;

namespace {

constexpr std::string_view kLogTarget = "torvex_desktop_app_lib";

// The Desktop Entry rules for an Exec argument: plain when it holds nothing
// the parser treats specially, else double-quoted with `"`, `` ` ``, `$` and
// `\` escaped (a path with a space would otherwise split into two).
std::string exec_argument(std::string_view arg) {
    bool plain = !arg.empty();
    for (char c : arg) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '\\' || c == '>' || c == '<' ||
            c == '~' || c == '|' || c == '&' || c == ';' || c == '$' || c == '*' || c == '?' || c == '#' ||
            c == '(' || c == ')' || c == '`' || c == '%')
            plain = false;
    }
    std::string out;
    if (plain) {
        out = arg;
    } else {
        out += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // A literal percent sign is written twice, quoted or not.
    std::string escaped;
    for (char c : out) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

}  // namespace

std::filesystem::path autostart_program_path() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

std::string autostart_entry_text(std::string_view product, const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
    std::string exec = exec_argument(program.string());
    for (const auto& a : args) {
        exec += ' ';
        exec += exec_argument(a);
    }
    std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
    out += product;
    out += "\nComment=";
    out += product;
    out += " startup script\nExec=";
    out += exec;
    out += "\nStartupNotify=false\nTerminal=false\n";
    return out;
}

std::filesystem::path autostart_directory(const std::filesystem::path& home) {
    // An empty or relative value is ignored, as the base directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "autostart";
    return home / ".config" / "autostart";
}

AutostartManager::AutostartManager(std::filesystem::path directory, std::string product, std::filesystem::path program,
                                   std::vector<std::string> args)
    : entry_path_(directory / (product + ".desktop")),
      product_(std::move(product)),
      program_(std::move(program)),
      args_(std::move(args)) {}

torvex_base::Result<void, std::string> AutostartManager::enable() const {
    if (program_.empty()) return unexpected(std::string("the program's path is unknown"));
    auto written = torvex_base::write_file_atomically(entry_path_, autostart_entry_text(product_, program_, args_), 0644);
    if (!written) return unexpected(written.error().to_string());
    return {};
}

torvex_base::Result<void, std::string> AutostartManager::disable() const {
    std::error_code ec;
    std::filesystem::remove(entry_path_, ec);
    if (ec) return unexpected(ec.message());
    return {};
}

torvex_base::Result<bool, std::string> AutostartManager::is_enabled() const {
    std::error_code ec;
    bool exists = std::filesystem::exists(entry_path_, ec);
    if (ec) return unexpected(ec.message());
    return exists;
}

void apply_launch_at_login(AppHandle& app, const SupervisorFeeds& feeds) {
    auto& manager = app.autostart();
    std::lock_guard lock(manager.apply_lock());
    bool wanted = feeds.preferences->current().launch_at_login;
    if (wanted) {
        auto status = feeds.status->borrow();
        if (!std::holds_alternative<NotEnrolled>(status->value)) {
            if (auto r = manager.enable(); !r)
                log::warn(kLogTarget, "could not register this machine to launch at login: " + r.error());
            return;
        }
    }
    auto registered = manager.is_enabled();
    if (!registered || !*registered) return;
    if (auto r = manager.disable(); !r) log::warn(kLogTarget, "could not clear the autostart entry: " + r.error());
}

}  // namespace torvex_desktop_app_lib
