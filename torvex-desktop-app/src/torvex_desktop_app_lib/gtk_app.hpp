#pragma once
// Inside the GTK shell (gtk_shell.hpp is its public face): the application
// object that the shell's files share. Each concern has its file:
// gtk_shell.cpp       start-up, the single instance, signals, exit and restart
// gtk_windows.cpp     the configured windows and their pages
// gtk_web_context.cpp the web process's settings, the asset scheme, navigation
// gtk_bridge.cpp      commands from the pages and events to them
// gtk_tray.cpp        the tray icon and its menu
// gtk_test_hook.cpp   the tests' session-bus hook (test build only)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_app/app_context.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/launch_at_login.hpp"
#include "torvex_desktop_app_lib/shell_commands.hpp"
#include "torvex_desktop_app_lib/shell_opener.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

namespace ctx = torvex_desktop_app;

inline constexpr const char* kScheme = "torvex";
inline constexpr std::string_view kOrigin = "torvex://localhost";

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn);

// Whether the view shows one of the application's own pages.
bool is_local_page(WebKitWebView* view);

// The tray, through libayatana-appindicator3 (or libappindicator3) loaded at
// run time: without either the agent runs without a tray.
struct IndicatorApi {
    void* handle = nullptr;
    void* (*create)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;

    bool load();
};

class GtkApp;

struct WindowSlot {
    std::string label;
    // Both null once the window was destroyed (by the window manager, say);
    // it is made anew from `config` when it is next shown.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkApp* app = nullptr;
    const ctx::WindowConfig* config = nullptr;
    // A window whose page is made as it is to be shown (the indicator's) is
    // mapped without a shape until its page said it has drawn its content
    // ("ready"), or failed, or took too long: until then the show is held.
    bool page_ready = false;
    bool show_held = false;
    guint held_show_timeout = 0;
};

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(ctx::AppContext context, std::vector<std::string> args, torvex_base::rt::Runtime& runtime,
           std::filesystem::path log_dir)
        : context_(std::move(context)),
          args_(std::move(args)),
          runtime_(runtime),
          autostart_(autostart_directory(g_get_home_dir()), context_.config.product_name, autostart_program_path(),
                     {std::string(kAutostartArgument)}),
          opener_(log_dir, handler_folders_from_environment()) {}

    // --- AppHandle -----------------------------------------------------------
    // gtk_bridge.cpp
    void emit(std::string_view event, std::string payload) override;

    // gtk_windows.cpp
    void show_main_window() override;
    bool has_window(std::string_view label) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void set_window_size(std::string_view label, double width, double height) override;
    void set_window_position(std::string_view label, int x, int y) override;
    std::optional<MonitorArea> window_monitor(std::string_view label) override;
    std::optional<MonitorArea> primary_monitor() override;

    // gtk_tray.cpp
    bool has_tray() override { return indicator_ != nullptr; }
    void set_tray_tooltip(std::string text) override;
    void set_tray_image(TrayImage image) override;
    void set_menu_item(std::string_view id, std::string label, bool enabled) override;
    void set_menu_item_enabled(std::string_view id, bool enabled) override;

    // gtk_shell.cpp
    void exit(int code) override;
    void restart() override;
    AutostartManager& autostart() override { return autostart_; }
    torvex_base::rt::asio::any_io_executor executor() override { return runtime_.executor(); }

    // --- the application -------------------------------------------------------
    // Registers on the session bus first: a later start hands its arguments
    // over and ends before `before_loop` (the logging) runs.
    int run(int argc, char** argv, const std::function<bool()>& before_loop);
    bool restart_requested() const { return restart_; }
    const std::vector<std::string>& args() const { return args_; }

private:
    template <class T>
    T ask_main(std::function<T()> fn) {
        if (g_main_context_is_owner(g_main_context_default())) return fn();
        auto promise = std::make_shared<std::promise<T>>();
        auto answer = promise->get_future();
        on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        // The loop may be gone (the process is ending): then nothing is known.
        if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return T{};
        return answer.get();
    }

    // gtk_windows.cpp
    static std::optional<MonitorArea> area_of(GdkMonitor* m);
    WindowSlot* slot(std::string_view label);
    GtkWidget* window(std::string_view label);
    // The window, made anew when it was destroyed, with its page.
    GtkWidget* window_to_show(std::string_view label);
    // The indicator is shown only while someone views the desktop: its page
    // (and what WebKit keeps for it) exists only then. Its own list of
    // sessions is read anew when the page starts.
    static bool page_only_while_shown(const WindowSlot& slot) { return slot.label == "indicator"; }
    void create_windows();
    void create_window(WindowSlot& slot);
    void add_view(WindowSlot& slot);
    static void remove_view(WindowSlot& slot);
    // Shows the window now or, for a page made on show that is not ready
    // yet, once it is.
    void show_when_ready(WindowSlot& slot);
    static void release_held_show(WindowSlot& slot);
    static void drop_held_show(WindowSlot& slot);
    static void on_page_ready(WebKitUserContentManager* manager, JSCValue*, gpointer slot);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer slot);
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer slot);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer slot);

    // gtk_web_context.cpp
    void create_web_context();
    static WebKitSettings* new_page_settings(const ctx::WindowConfig& config);
    static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    // gtk_bridge.cpp
    void handle_invoke(WindowSlot& slot, JSCValue* message, WebKitScriptMessageReply* reply);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer slot);

    // gtk_tray.cpp
    void build_tray();
    std::string icon_path(TrayImage image) const;

    // gtk_shell.cpp
    void first_start(const std::vector<std::string>& args);
    void install_signal_handlers();
    void on_second_instance(const std::vector<std::string>& args);

#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    // gtk_test_hook.cpp
    void install_test_hook();
#endif

    ctx::AppContext context_;
    std::vector<std::string> args_;
    torvex_base::rt::Runtime& runtime_;
    AutostartManager autostart_;
    ShellOpener opener_;
    std::shared_ptr<DispatcherApp> dispatcher_app_;
    GtkApplication* gtk_app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<WindowSlot>> windows_;
    bool started_ = false;
    int exit_code_ = 0;
    bool restart_ = false;

    IndicatorApi tray_api_;
    void* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> menu_items_;
    std::filesystem::path icon_dir_;
    TrayImage tray_image_ = TrayImage::window_icon;
    std::string tray_tooltip_;
};

}  // namespace torvex_desktop_app_lib::gtk_shell
