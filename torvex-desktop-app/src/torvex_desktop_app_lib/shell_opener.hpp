#pragma once
// The shell's opener: web pages go to the desktop's default browser; the
// only folder ever opened is the log folder, by its file address (the
// commands name it by its path). The launch runs on the main loop; its
// outcome is reported once GIO knows whether a handler started.

#include <filesystem>
#include <string>

#include "torvex_desktop_core/opener.hpp"

namespace torvex_desktop_app_lib {

class ShellOpener final : public torvex_desktop_core::UrlOpener {
public:
    explicit ShellOpener(const std::filesystem::path& log_dir);
    void open_url(std::string_view url, std::optional<std::string_view> application, Opened opened) override;
    const std::string& log_dir_uri() const { return log_dir_uri_; }

private:
    std::string log_dir_;
    std::string log_dir_uri_;
};

}  // namespace torvex_desktop_app_lib
