#pragma once
// The shell's opener: web pages go to the desktop's default browser; the
// only folder ever opened is the log folder, by its file address (the
// commands name it by its path). The launch runs on the main loop; its
// outcome is reported once GIO knows whether a handler started.
//
// A run with configuration and data folders of its own (scripts/run-local.sh
// keeps everything of a trial in a temporary directory) has no browser
// registered there. It names the person's own folders in
// TORVEX_OPENER_XDG_CONFIG_HOME and TORVEX_OPENER_XDG_DATA_HOME: the default
// handler is looked up first in the person's "mimeapps.list" files (their
// desktop's own, then the common one; in the configuration folder, then in
// the data folder's "applications") and found among the person's
// applications or the system's; without one there the process's own lookup
// serves. All else the application keeps (its files, the launch-at-login
// entry) stays in the run's folders.

#include <filesystem>
#include <optional>
#include <string>

#include "torvex_desktop_core/opener.hpp"

namespace torvex_desktop_app_lib {

// The person's configuration and data folders for finding a handler.
struct HandlerFolders {
    std::string config_home;
    std::string data_home;
};

// From TORVEX_OPENER_XDG_CONFIG_HOME and TORVEX_OPENER_XDG_DATA_HOME, when
// both are absolute paths; none otherwise (the process's own folders serve).
std::optional<HandlerFolders> handler_folders_from_environment();

class ShellOpener final : public torvex_desktop_core::UrlOpener {
public:
    explicit ShellOpener(const std::filesystem::path& log_dir, std::optional<HandlerFolders> handlers = std::nullopt);
    void open_url(std::string_view url, std::optional<std::string_view> application, Opened opened) override;
    const std::string& log_dir_uri() const { return log_dir_uri_; }

private:
    std::string log_dir_;
    std::string log_dir_uri_;
    std::optional<HandlerFolders> handlers_;
};

}  // namespace torvex_desktop_app_lib
