#include "torvex_desktop_app_lib/shell_opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace torvex_desktop_app_lib {

namespace {

struct Launch {
    std::string uri;
    torvex_desktop_core::UrlOpener::Opened opened;
};

void launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        launch->opened({});
        return;
    }
    std::string why = error && error->message ? error->message : "no application could open it";
    g_clear_error(&error);
    launch->opened(torvex_base::unexpected(torvex_base::Error(why)));
}

}  // namespace

ShellOpener::ShellOpener(const std::filesystem::path& log_dir)
    : log_dir_(log_dir.string()), log_dir_uri_(std::string("file://") + log_dir_) {}

void ShellOpener::open_url(std::string_view url, std::optional<std::string_view>, Opened opened) {
    // Web pages go to the browser; the only folder ever opened is the log
    // folder. Each caller has checked its page first: the sign-in page is the
    // configured platform's, which may be plain http (a local stand-in), and
    // the plans pages are the console's.
    if (!url.starts_with("https://") && !url.starts_with("http://") && url != log_dir_uri_ && url != log_dir_) {
        opened(torvex_base::unexpected(torvex_base::Error("the shell opens only http and https pages and the log folder")));
        return;
    }
    auto* launch = new Launch{url == log_dir_ ? log_dir_uri_ : std::string(url), std::move(opened)};
    // GIO's launch belongs to the main loop; its callback runs there too.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Launch*>(data);
            g_app_info_launch_default_for_uri_async(l->uri.c_str(), nullptr, nullptr, launched, l);
            return G_SOURCE_REMOVE;
        },
        launch, nullptr);
}

}  // namespace torvex_desktop_app_lib
