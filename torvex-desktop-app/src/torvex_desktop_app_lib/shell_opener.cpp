#include "torvex_desktop_app_lib/shell_opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace torvex_desktop_app_lib {

namespace {

struct Launch {
    std::string uri;
    torvex_desktop_core::UrlOpener::Opened opened;
    std::optional<HandlerFolders> handlers;
};

void finish(std::unique_ptr<Launch> launch, gboolean ok, GError* error) {
    if (ok) {
        launch->opened({});
        return;
    }
    std::string why = error && error->message ? error->message : "no application could open it";
    g_clear_error(&error);
    launch->opened(torvex_base::unexpected(torvex_base::Error(why)));
}

void launched_default(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri_finish(result, &error);
    finish(std::unique_ptr<Launch>(static_cast<Launch*>(data)), ok, error);
}

void launched_app(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error);
    g_object_unref(source);
    finish(std::unique_ptr<Launch>(static_cast<Launch*>(data)), ok, error);
}

// What the address is, as the handler tables name it.
std::string content_type_of(const std::string& uri) {
    if (uri.starts_with("file://")) return "inode/directory";
    return "x-scheme-handler/" + uri.substr(0, uri.find(':'));
}

// The desktop's own table before the common one, as the lookup's rules
// order them ("gnome-mimeapps.list", then "mimeapps.list").
std::vector<std::string> table_names() {
    std::vector<std::string> names;
    if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::string all(desktops);
        for (std::size_t at = 0; at <= all.size();) {
            auto end = all.find(':', at);
            if (end == std::string::npos) end = all.size();
            std::string name = all.substr(at, end - at);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!name.empty() && name.find('/') == std::string::npos) names.push_back(name + "-mimeapps.list");
            at = end + 1;
        }
    }
    names.push_back("mimeapps.list");
    return names;
}

// The application of a desktop id: the person's own entry first, then the
// one the process's data folders hold (the system's).
GAppInfo* application_of(const HandlerFolders& folders, const char* id) {
    std::string own = folders.data_home + "/applications/" + id;
    if (GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(own.c_str())) return G_APP_INFO(app);
    if (GDesktopAppInfo* app = g_desktop_app_info_new(id)) return G_APP_INFO(app);
    return nullptr;
}

// The person's default for the content type, or none.
GAppInfo* persons_default(const HandlerFolders& folders, const std::string& content_type) {
    const std::string dirs[] = {folders.config_home, folders.data_home + "/applications"};
    for (const auto& dir : dirs) {
        for (const auto& name : table_names()) {
            GKeyFile* table = g_key_file_new();
            const std::string path = dir + "/" + name;
            GAppInfo* found = nullptr;
            if (g_key_file_load_from_file(table, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
                gsize count = 0;
                char** ids =
                    g_key_file_get_string_list(table, "Default Applications", content_type.c_str(), &count, nullptr);
                for (gsize i = 0; ids && i < count && !found; ++i) {
                    if (ids[i][0] != '\0') found = application_of(folders, ids[i]);
                }
                g_strfreev(ids);
            }
            g_key_file_free(table);
            if (found) return found;
        }
    }
    return nullptr;
}

void start(Launch* launch) {
    if (launch->handlers) {
        if (GAppInfo* app = persons_default(*launch->handlers, content_type_of(launch->uri))) {
            GList* uris = g_list_append(nullptr, launch->uri.data());
            g_app_info_launch_uris_async(app, uris, nullptr, nullptr, launched_app, launch);
            g_list_free(uris);
            return;
        }
    }
    g_app_info_launch_default_for_uri_async(launch->uri.c_str(), nullptr, nullptr, launched_default, launch);
}

}  // namespace

std::optional<HandlerFolders> handler_folders_from_environment() {
    const char* config = std::getenv("TORVEX_OPENER_XDG_CONFIG_HOME");
    const char* data = std::getenv("TORVEX_OPENER_XDG_DATA_HOME");
    if (!config || !data || config[0] != '/' || data[0] != '/') return std::nullopt;
    return HandlerFolders{config, data};
}

ShellOpener::ShellOpener(const std::filesystem::path& log_dir, std::optional<HandlerFolders> handlers)
    : log_dir_(log_dir.string()), log_dir_uri_(std::string("file://") + log_dir_), handlers_(std::move(handlers)) {}

void ShellOpener::open_url(std::string_view url, std::optional<std::string_view>, Opened opened) {
    // Web pages go to the browser; the only folder ever opened is the log
    // folder. Each caller has checked its page first: the sign-in page is the
    // configured platform's, which may be plain http (a local stand-in), and
    // the plans pages are the console's.
    if (!url.starts_with("https://") && !url.starts_with("http://") && url != log_dir_uri_ && url != log_dir_) {
        opened(torvex_base::unexpected(torvex_base::Error("the shell opens only http and https pages and the log folder")));
        return;
    }
    auto* launch = new Launch{url == log_dir_ ? log_dir_uri_ : std::string(url), std::move(opened), handlers_};
    // GIO's launch belongs to the main loop; its callback runs there too.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            start(static_cast<Launch*>(data));
            return G_SOURCE_REMOVE;
        },
        launch, nullptr);
}

}  // namespace torvex_desktop_app_lib
