#include "torvex_desktop_app_lib/gtk_shell.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <pthread.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/panic.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_desktop_app/app_context.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/launch_at_login.hpp"
#include "torvex_desktop_app_lib/logging.hpp"
#include "torvex_desktop_app_lib/setup.hpp"
#include "torvex_desktop_app_lib/script_message.hpp"
#include "torvex_desktop_app_lib/shell_commands.hpp"
#include "torvex_desktop_app_lib/shell_opener.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib {

namespace log = torvex_base::log;
namespace ctx = torvex_desktop_app;

namespace {

constexpr const char* kScheme = "torvex";
constexpr std::string_view kOrigin = "torvex://localhost";
// The memory of a web process above which WebKit starts to release what it
// can (caches first, then more as it nears the limit): the pages use a few
// tens of megabytes.
constexpr guint kWebMemoryLimitMb = 96;

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
void append_hook_line(const std::string& id, const std::string& json) {
    std::string line = id + "\t" + json + "\n";
    FILE* f = std::fopen(std::getenv("TORVEX_DESKTOP_TEST_HOOK"), "a");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}
#endif

bool is_local_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// ---------------------------------------------------------------------------
// The tray, through libayatana-appindicator3 (or libappindicator3) loaded at
// run time: without either the agent runs without a tray.

struct IndicatorApi {
    void* handle = nullptr;
    void* (*create)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;

    bool load() {
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (!handle) continue;
            create = reinterpret_cast<decltype(create)>(dlsym(handle, "app_indicator_new"));
            set_status = reinterpret_cast<decltype(set_status)>(dlsym(handle, "app_indicator_set_status"));
            set_menu = reinterpret_cast<decltype(set_menu)>(dlsym(handle, "app_indicator_set_menu"));
            set_icon_full = reinterpret_cast<decltype(set_icon_full)>(dlsym(handle, "app_indicator_set_icon_full"));
            set_title = reinterpret_cast<decltype(set_title)>(dlsym(handle, "app_indicator_set_title"));
            if (create && set_status && set_menu && set_icon_full && set_title) return true;
            dlclose(handle);
            handle = nullptr;
        }
        return false;
    }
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
          opener_(log_dir) {}

    // --- AppHandle -----------------------------------------------------------
    void emit(std::string_view event, std::string payload) override {
        if (!valid_event_name(event)) return;
        on_main([self = shared_from_this(), name = std::string(event), payload = std::move(payload)] {
            for (auto& slot : self->windows_) {
                if (!slot->view) continue;
                GVariantDict args;
                g_variant_dict_init(&args, nullptr);
                g_variant_dict_insert(&args, "name", "s", name.c_str());
                g_variant_dict_insert(&args, "json", "s", payload.c_str());
                webkit_web_view_call_async_javascript_function(
                    slot->view, "return window.__nativeEvent ? window.__nativeEvent(name, json) : false;", -1,
                    g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        });
    }

    void show_main_window() override {
        on_main([self = shared_from_this()] {
            if (auto* w = self->window_to_show("main")) {
                gtk_widget_show(w);
                gtk_window_deiconify(GTK_WINDOW(w));
                gtk_window_present(GTK_WINDOW(w));
            }
        });
    }
    bool has_window(std::string_view label) override {
        for (auto& slot : windows_)
            if (slot->label == label) return true;
        return false;
    }
    void show_window(std::string_view label) override {
        on_main([self = shared_from_this(), l = std::string(label)] {
            if (auto* w = self->window_to_show(l)) gtk_widget_show(w);
        });
    }
    void hide_window(std::string_view label) override {
        on_main([self = shared_from_this(), l = std::string(label)] {
            auto* slot = self->slot(l);
            if (!slot || !slot->window) return;
            gtk_widget_hide(slot->window);
            if (page_only_while_shown(*slot)) remove_view(*slot);
        });
    }
    void set_window_size(std::string_view label, double width, double height) override {
        on_main([self = shared_from_this(), l = std::string(label), width, height] {
            if (auto* w = self->window(l)) gtk_window_resize(GTK_WINDOW(w), std::max(1, (int)width), std::max(1, (int)height));
        });
    }
    void set_window_position(std::string_view label, int x, int y) override {
        on_main([self = shared_from_this(), l = std::string(label), x, y] {
            auto* w = self->window(l);
            if (!w) return;
            // GTK 3 places windows in logical pixels.
            int scale = gtk_widget_get_scale_factor(w);
            gtk_window_move(GTK_WINDOW(w), x / std::max(1, scale), y / std::max(1, scale));
        });
    }
    std::optional<MonitorArea> window_monitor(std::string_view label) override {
        return ask_main<std::optional<MonitorArea>>([self = shared_from_this(), l = std::string(label)] {
            auto* w = self->window(l);
            GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
            if (!gw) return std::optional<MonitorArea>();
            GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), gw);
            return area_of(m);
        });
    }
    std::optional<MonitorArea> primary_monitor() override {
        return ask_main<std::optional<MonitorArea>>([] {
            GdkDisplay* d = gdk_display_get_default();
            GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
            if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
            return area_of(m);
        });
    }

    bool has_tray() override { return indicator_ != nullptr; }
    void set_tray_tooltip(std::string text) override {
        on_main([self = shared_from_this(), text = std::move(text)] {
            if (!self->indicator_) return;
            self->tray_api_.set_title(self->indicator_, text.c_str());
            self->tray_tooltip_ = text;
            self->tray_api_.set_icon_full(self->indicator_, self->icon_path(self->tray_image_).c_str(), text.c_str());
        });
    }
    void set_tray_image(TrayImage image) override {
        on_main([self = shared_from_this(), image] {
            if (!self->indicator_) return;
            self->tray_image_ = image;
            self->tray_api_.set_icon_full(self->indicator_, self->icon_path(image).c_str(), self->tray_tooltip_.c_str());
        });
    }
    void set_menu_item(std::string_view id, std::string label, bool enabled) override {
        on_main([self = shared_from_this(), id = std::string(id), label = std::move(label), enabled] {
            auto it = self->menu_items_.find(id);
            if (it == self->menu_items_.end()) return;
            gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
            gtk_widget_set_sensitive(it->second, enabled);
        });
    }
    void set_menu_item_enabled(std::string_view id, bool enabled) override {
        on_main([self = shared_from_this(), id = std::string(id), enabled] {
            auto it = self->menu_items_.find(id);
            if (it != self->menu_items_.end()) gtk_widget_set_sensitive(it->second, enabled);
        });
    }

    void exit(int code) override {
        on_main([self = shared_from_this(), code] {
            self->exit_code_ = code;
            g_application_quit(G_APPLICATION(self->gtk_app_));
        });
    }
    void restart() override {
        on_main([self = shared_from_this()] {
            self->restart_ = true;
            self->exit_code_ = 0;
            g_application_quit(G_APPLICATION(self->gtk_app_));
        });
    }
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

    static std::optional<MonitorArea> area_of(GdkMonitor* m) {
        if (!m) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_workarea(m, &r);
        int s = gdk_monitor_get_scale_factor(m);
        return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
    }

    WindowSlot* slot(std::string_view label) {
        for (auto& slot : windows_)
            if (slot->label == label) return slot.get();
        return nullptr;
    }
    GtkWidget* window(std::string_view label) {
        auto* s = slot(label);
        return s ? s->window : nullptr;
    }
    // The window, made anew when it was destroyed, with its page.
    GtkWidget* window_to_show(std::string_view label) {
        auto* s = slot(label);
        if (!s) return nullptr;
        if (!s->window && s->config) create_window(*s);
        if (s->window && !s->view) add_view(*s);
        return s->window;
    }
    // The indicator is shown only while someone views the desktop: its page
    // (and what WebKit keeps for it) exists only then. Its own list of
    // sessions is read anew when the page starts.
    static bool page_only_while_shown(const WindowSlot& slot) { return slot.label == "indicator"; }

    void first_start(const std::vector<std::string>& args);
    void create_windows();
    void create_window(WindowSlot& slot);
    void add_view(WindowSlot& slot);
    static void remove_view(WindowSlot& slot);
    void install_signal_handlers();
    void build_tray();
    std::string icon_path(TrayImage image) const;
    void on_second_instance(const std::vector<std::string>& args);
    void handle_invoke(WindowSlot& slot, JSCValue* message, WebKitScriptMessageReply* reply);
#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    void install_test_hook();
#endif

    static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer slot);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer slot);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer slot);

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

void GtkApp::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = ctx::resolve_asset(self->context_.assets, path ? path : "/");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
    // With headers of its own the response takes its type from them: style
    // sheets without it are refused under nosniff.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        bool local = uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
        if (!local) {
            log::info(kAppLogTarget, "a page's navigation away from the application was refused",
                      {{"uri", std::string(uri.substr(0, 200))}});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkApp::on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    gtk_widget_hide(w);
    auto* slot = static_cast<WindowSlot*>(data);
    if (page_only_while_shown(*slot)) remove_view(*slot);
    return TRUE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->window = nullptr;
    slot->view = nullptr;
}

gboolean GtkApp::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (slot->label != "main") return FALSE;
    if (auto checker = slot->app->managed().checker) {
        torvex_base::rt::spawn(slot->app->executor(),
                               [](std::shared_ptr<UpdateChecker> c) -> boost::asio::awaitable<void> {
                                   co_await c->check_if_stale();
                               }(checker));
    }
    return FALSE;
}

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->app->handle_invoke(*slot, message, reply);
    return TRUE;
}

void GtkApp::handle_invoke(WindowSlot& slot, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto fail = [reply](const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); };
    auto call = read_script_message(message);
    if (!call) return fail(call.error());
    const std::string& cmd = call->name;

    // The access decision for this window: plug-in operations only where the
    // capability grants them, and only to the application's own pages.
    ctx::Caller caller{slot.label, slot.label,
                       is_local_page(slot.view) ? ctx::ExecutionContext::Local : ctx::ExecutionContext::Remote};
    if (caller.origin != ctx::ExecutionContext::Local) return fail("Command " + cmd + " not allowed by ACL");
    auto route = ctx::decide_call(*context_.access_control, cmd, caller);
    if (!route) return fail(route.error());
    if (*route == ctx::CallRoute::Plugin)
        return fail("Command " + cmd + " is no operation of this shell");

    // The dispatcher answers once, from whichever thread its command ends
    // on; the reply goes back on the main thread.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    if (!dispatcher_app_) dispatcher_app_ = std::make_shared<DispatcherApp>(weak_from_this(), opener_);
    torvex_desktop_core::Responder responder([reply, js](bool success, std::string json) {
        on_main([reply, js, success, json = std::move(json)] {
            if (success) {
                JSCValue* value = jsc_value_new_from_json(js, json.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, json.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    dispatch_call(std::move(call->name), std::move(call->payload), std::move(responder), dispatcher_app_);
}

void GtkApp::create_windows() {
    // The pages are a small local application: no page cache or memory
    // cache kept for going back and forth, and WebKit's own memory pressure
    // handling set for a process of this size rather than for a browser's
    // (its default limit follows the machine's memory).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    auto* icon = gdk_pixbuf_new_from_data(context_.default_window_icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                          (int)context_.default_window_icon.width,
                                          (int)context_.default_window_icon.height,
                                          (int)context_.default_window_icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);

    for (const auto& config : context_.config.windows) {
        if (!config.create) continue;
        auto slot = std::make_unique<WindowSlot>();
        slot->label = config.label;
        slot->app = this;
        slot->config = &config;
        create_window(*slot);
        windows_.push_back(std::move(slot));
    }
}

void GtkApp::create_window(WindowSlot& target) {
    // One window of the configuration, with its page (the indicator's only
    // once it is shown); also when one that was destroyed is made again.
    auto* slot = &target;
    const auto& config = *slot->config;
    GtkWidget* window = gtk_application_window_new(gtk_app_);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), (int)config.size.width, (int)config.size.height);
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_size) {
        hints.min_width = (int)config.min_size->width;
        hints.min_height = (int)config.min_size->height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_size) {
        hints.max_width = (int)config.max_size->width;
        hints.max_height = (int)config.max_size->height;
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, (GdkWindowHints)mask);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    // The window manager's controls the window has no use for (a size
    // limit alone leaves maximize in place): set on the X window once it
    // exists, after GTK's own, which knows only of close.
    int withheld = (config.maximizable ? 0 : GDK_FUNC_MAXIMIZE) | (config.minimizable ? 0 : GDK_FUNC_MINIMIZE) |
                   (config.closable ? 0 : GDK_FUNC_CLOSE) | (config.resizable ? 0 : GDK_FUNC_RESIZE);
    if (withheld)
        g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer functions) {
                                   gdk_window_set_functions(gtk_widget_get_window(w),
                                                            (GdkWMFunction)GPOINTER_TO_INT(functions));
                               }),
                               GINT_TO_POINTER(GDK_FUNC_ALL | withheld));
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    } else {
        // The pages' own background (the front end's --background), so that
        // the window is that colour from its first frame rather than GTK's
        // light one until the page has painted.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: #0e1112; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    if (!config.minimizable && !config.maximizable)
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), slot);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), slot);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), slot);
    slot->window = window;
    if (!page_only_while_shown(*slot)) add_view(*slot);
}

void GtkApp::add_view(WindowSlot& target) {
    auto* slot = &target;
    const auto& config = *slot->config;
    auto* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_script_message), slot);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "invoke", nullptr);
    // The pages are drawn on the CPU, only where they changed. The
    // compositing mode draws every frame whole through OpenGL, which on
    // machines without a GPU (virtual machines, most remote ones) is Mesa's
    // software renderer: several times the CPU per frame and some 80 MB more
    // per web process, for pages that need none of it. Given to the view as
    // it is made: the drawing mode is chosen when its page starts.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, "enable-javascript",
        config.javascript_disabled ? FALSE : TRUE, "enable-page-cache", FALSE, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    // Every page in one web process: a view made beside another shares its
    // process (a second one costs as much memory again as the first).
    WebKitWebView* related = nullptr;
    for (auto& other : windows_)
        if (other.get() != slot && other->view) related = other->view;
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                        settings, "user-content-manager", manager, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                        settings, "user-content-manager", manager, nullptr));
    g_object_unref(settings);
    g_object_unref(manager);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else {
        // The pages' own background, as the window's (create_window).
        GdkRGBA page{14 / 255.0, 17 / 255.0, 18 / 255.0, 1};
        webkit_web_view_set_background_color(view, &page);
    }
    gtk_container_add(GTK_CONTAINER(slot->window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    slot->view = view;
    std::string uri = std::string(kOrigin) + (config.url.starts_with('/') ? config.url : "/" + config.url);
    webkit_web_view_load_uri(view, uri.c_str());
}

// The page goes with its view; the window stays, empty, until it is shown
// again.
void GtkApp::remove_view(WindowSlot& slot) {
    if (!slot.view || !slot.window) return;
    auto* view = GTK_WIDGET(slot.view);
    slot.view = nullptr;
    gtk_container_remove(GTK_CONTAINER(slot.window), view);
}

std::string GtkApp::icon_path(TrayImage image) const {
    const char* name = image == TrayImage::viewed ? "torvex-viewed.png"
                       : image == TrayImage::unreachable ? "torvex-unreachable.png"
                                                         : "torvex.png";
    return (icon_dir_ / name).string();
}

void GtkApp::build_tray() {
    if (!tray_api_.load()) {
        log::warn(kAppLogTarget, "no tray indicator library is installed; running without a tray icon");
        return;
    }
    // The tray host reads the images from files: an owner-only folder of ours.
    const char* runtime_dir = g_get_user_runtime_dir();
    icon_dir_ = std::filesystem::path(runtime_dir) / context_.config.identifier / "tray";
    std::error_code ec;
    std::filesystem::create_directories(icon_dir_, ec);
    std::filesystem::permissions(icon_dir_.parent_path(), std::filesystem::perms::owner_all, ec);
    const auto& i = context_.default_window_icon;
    GdkPixbuf* small = gdk_pixbuf_new_from_data(i.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, (int)i.width, (int)i.height,
                                                (int)i.width * 4, nullptr, nullptr);
    GdkPixbuf* base = gdk_pixbuf_scale_simple(small, 128, 128, GDK_INTERP_BILINEAR);
    gdk_pixbuf_save(small, icon_path(TrayImage::window_icon).c_str(), "png", nullptr, nullptr);
    // The unreachable image: the logo in grey.
    GdkPixbuf* grey = gdk_pixbuf_copy(base);
    gdk_pixbuf_saturate_and_pixelate(base, grey, 0.0f, FALSE);
    gdk_pixbuf_save(grey, icon_path(TrayImage::unreachable).c_str(), "png", nullptr, nullptr);
    // The viewed image: the logo with a red dot in its lower right corner.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, base, 0, 0);
    cairo_paint(cr);
    cairo_arc(cr, 100, 100, 24, 0, 2 * G_PI);
    cairo_set_source_rgb(cr, 0.86, 0.15, 0.15);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, icon_path(TrayImage::viewed).c_str());
    cairo_surface_destroy(surface);
    g_object_unref(grey);
    g_object_unref(base);
    g_object_unref(small);

    menu_ = gtk_menu_new();
    struct Item {
        const char* id;
        const char* label;
        bool enabled;
    };
    const Item items[] = {{"show", "Open Torvex", true}, {"settings", "Settings", false}, {nullptr, nullptr, false},
                          {"update", "Checking for updates", false}, {nullptr, nullptr, false}, {"quit", "Quit", true}};
    for (const auto& item : items) {
        GtkWidget* widget = item.id ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
        if (item.id) {
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), "torvex-id", g_strdup(item.id), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                                 auto* app = static_cast<GtkApp*>(self);
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "torvex-id"));
                                 on_tray_menu_event(app->shared_from_this(), id ? id : "");
                             }),
                             this);
            menu_items_.emplace(item.id, widget);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);
    indicator_ = tray_api_.create("main", icon_path(TrayImage::window_icon).c_str(), 0);
    if (!indicator_) return;
    tray_api_.set_menu(indicator_, GTK_MENU(menu_));
    tray_api_.set_title(indicator_, context_.config.product_name.c_str());
    tray_api_.set_status(indicator_, 1);
}

void GtkApp::on_second_instance(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == kAutostartArgument) return;
    show_main_window();
}

void GtkApp::first_start(const std::vector<std::string>& args) {
    started_ = true;
    create_windows();
    build_tray();
#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    if (std::getenv("TORVEX_DESKTOP_TEST_HOOK")) install_test_hook();
#endif
    SetupOptions options;
    options.identifier = context_.config.identifier;
    options.args = args;
    options.appimage = std::getenv("APPIMAGE") != nullptr;
    options.updater.endpoint = std::string(ctx::kUpdaterEndpoint);
#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
    // The shell's own tests keep the update checks on loopback.
    if (std::getenv("TORVEX_DESKTOP_TEST_HOOK")) {
        const char* endpoint = std::getenv("TORVEX_DESKTOP_TEST_UPDATER");
        options.updater.endpoint = endpoint ? endpoint : "https://127.0.0.1:9/client/updater/{{target}}/latest.json";
    }
#endif
    options.updater.endpoint = configured_update_endpoint(options.updater.endpoint);
    options.updater.public_key = ctx::updater_public_key();
    options.updater.current_version = context_.config.version;
    if (const char* appimage = std::getenv("APPIMAGE")) options.updater.installed_program = appimage;
    auto done = setup(shared_from_this(), std::move(options));
    if (!done) {
        log::error("panic", "Failed to setup app: " + done.error());
        log::flush_all();
        std::abort();
    }
}

#ifdef TORVEX_DESKTOP_TEST_HOOK_BUILD
// Only in the shell's test build (torvex-desktop-test), and there only when
// TORVEX_DESKTOP_TEST_HOOK names a file: an action "test-eval" that evaluates "ID|LABEL|SCRIPT" in a window's page
// and appends "ID<TAB>JSON" (the result, or {"error":…}) to that file.
void GtkApp::install_test_hook() {
    GSimpleAction* action = g_simple_action_new("test-eval", G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
                         std::string text = g_variant_get_string(parameter, nullptr);
                         auto first = text.find('|');
                         auto second = first == std::string::npos ? first : text.find('|', first + 1);
                         if (second == std::string::npos) return;
                         auto* request = new std::string(text.substr(0, first));
                         std::string label = text.substr(first + 1, second - first - 1);
                         std::string script = text.substr(second + 1);
                         auto* app = static_cast<GtkApp*>(self);
                         WebKitWebView* view = nullptr;
                         for (auto& slot : app->windows_)
                             if (slot->label == label) view = slot->view;
                         if (!view) {
                             append_hook_line(*request, R"({"error":"no such window"})");
                             delete request;
                             return;
                         }
                         webkit_web_view_evaluate_javascript(
                             view, script.c_str(), -1, nullptr, nullptr, nullptr,
                             +[](GObject* o, GAsyncResult* r, gpointer data) {
                                 std::unique_ptr<std::string> id(static_cast<std::string*>(data));
                                 GError* error = nullptr;
                                 JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &error);
                                 std::string json;
                                 if (!v) {
                                     json = R"({"error":)";
                                     append_json_string(json, error ? error->message : "failed");
                                     json += "}";
                                     g_clear_error(&error);
                                 } else {
                                     char* j = jsc_value_to_json(v, 0);
                                     json = j ? j : "null";
                                     g_free(j);
                                     g_object_unref(v);
                                 }
                                 append_hook_line(*id, json);
                             },
                             request);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(action));
    g_object_unref(action);

    // "test-feed" puts "NAME|JSON" on one of the supervisor's channels that
    // only a serving daemon drives: "sessions" (the live-session list),
    // "consent" (each entry asks the consent broker, as an incoming viewer
    // would), "reachability".
    action = g_simple_action_new("test-feed", G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
                         std::string text = g_variant_get_string(parameter, nullptr);
                         auto bar = text.find('|');
                         auto feeds = static_cast<GtkApp*>(self)->managed().feeds;
                         if (bar == std::string::npos || !feeds) return;
                         auto name = text.substr(0, bar);
                         auto value = nlohmann::json::parse(text.substr(bar + 1), nullptr, false);
                         if (value.is_discarded()) return;
                         try {
                         if (name == "sessions") {
                             std::vector<LiveSession> sessions;
                             for (auto& s : value)
                                 sessions.push_back(LiveSession{
                                     s.at("session_id").get<std::string>(),
                                     s.at("viewer").is_null() ? std::nullopt
                                                              : std::optional<std::string>(s.at("viewer").get<std::string>()),
                                     s.at("since_unix_ms").get<std::int64_t>()});
                             feeds->sessions->update([&](std::vector<LiveSession>& rows) { rows = std::move(sessions); });
                         } else if (name == "consent") {
                             for (auto& r : value) {
                                 torvex_desktop_core::consent::ConsentViewer viewer;
                                 viewer.user_id = "test-viewer";
                                 viewer.display_name = r.at("viewer_name").get<std::string>();
                                 torvex_base::rt::spawn(
                                     static_cast<GtkApp*>(self)->executor(),
                                     [](std::shared_ptr<torvex_desktop_core::consent::ConsentBroker> broker,
                                        std::string session,
                                        torvex_desktop_core::consent::ConsentViewer viewer) -> boost::asio::awaitable<void> {
                                         co_await broker->resolve(std::move(session), std::move(viewer));
                                     }(feeds->consent, r.at("session_id").get<std::string>(), std::move(viewer)));
                             }
                         } else if (name == "reachability") {
                             auto r = value.get<std::string>();
                             feeds->reachability->send(r == "unreachable" ? Reachability::Unreachable
                                                      : r == "reachable" ? Reachability::Reachable
                                                                         : Reachability::Unknown);
                         }
                         } catch (const std::exception&) {
                             // A malformed value from the test changes nothing.
                         }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(action));
    g_object_unref(action);
}
#endif

// SIGTERM (what a desktop session sends its programs at logout) and SIGINT
// end the application as the tray's Quit does: the daemon's final presence
// and the session events' last flush happen within the quit's bound.
void GtkApp::install_signal_handlers() {
    for (int sig : {SIGTERM, SIGINT}) {
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                auto* app = static_cast<GtkApp*>(data);
                log::info(kAppLogTarget, "asked to stop by a signal; quitting");
                if (app->started_)
                    quit_application(app->shared_from_this());
                else
                    g_application_quit(G_APPLICATION(app->gtk_app_));
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

int GtkApp::run(int argc, char** argv, const std::function<bool()>& before_loop) {
    gtk_app_ = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(gtk_app_, "command-line", G_CALLBACK(+[](GApplication* a, GApplicationCommandLine* line, gpointer self) {
                         auto* app = static_cast<GtkApp*>(self);
                         gchar** argv = g_application_command_line_get_arguments(line, nullptr);
                         std::vector<std::string> args;
                         for (gchar** p = argv; p && *p; ++p) args.emplace_back(*p);
                         g_strfreev(argv);
                         if (!app->started_) {
                             // The windows keep the application alive; so does this.
                             g_application_hold(a);
                             app->first_start(args);
                         } else {
                             app->on_second_instance(args);
                         }
                         return 0;
                     }),
                     this);
    GError* error = nullptr;
    // Without a usable session bus every start runs an application of its own.
    if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) g_clear_error(&error);
    if (g_application_get_is_registered(G_APPLICATION(gtk_app_)) && g_application_get_is_remote(G_APPLICATION(gtk_app_)))
        return g_application_run(G_APPLICATION(gtk_app_), argc, argv);
    if (!before_loop()) return 1;
    install_signal_handlers();
    int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
    if (started_) {
        g_application_release(G_APPLICATION(gtk_app_));
        status = exit_code_;
    }
    return status;
}

}  // namespace

namespace {

// The context is built on a thread of its own with an 8 MiB stack: its
// tables are large values.
ctx::AppContext build_context_on_own_thread() {
    struct Job {
        std::optional<ctx::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int started = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->context.emplace(ctx::build_context(ctx::embedded_assets()));
            } catch (...) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) torvex_base::panic("the thread that builds the application context could not be started");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated application context panicked while it was created\n", stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

int run_desktop(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Taken now: once an update has replaced the program file, the running
    // one's path reads as deleted.
    const auto program = autostart_program_path();
    auto context = build_context_on_own_thread();
    context.assets.setup();

    auto dir = log_directory(context.config.identifier);
    if (!dir) {
        std::fprintf(stderr, "the desktop application could not be run: %s\n", dir.error().c_str());
        return 1;
    }
    LoggingOptions logging;
    logging.directory = *dir;
    logging.product_name = context.config.product_name;
    logging.bwe_debug = std::getenv("TORVEX_BWE_DEBUG") != nullptr;

    torvex_base::rt::Runtime runtime;
    runtime.start();
    auto app = std::make_shared<GtkApp>(std::move(context), args, runtime, *dir);
    int status = app->run(argc, argv, [&] {
        if (auto r = install_logging(logging); !r) {
            std::fprintf(stderr, "the desktop application could not be run: %s\n", r.error().c_str());
            return false;
        }
        return true;
    });
    bool restart = app->restart_requested();
    runtime.stop();
    runtime.join();
    log::flush_all();
    if (restart) {
        // The installed release replaced the program file; start it with the
        // same arguments.
        std::vector<char*> exec_args;
        for (auto& a : args) exec_args.push_back(a.data());
        exec_args.push_back(nullptr);
        ::execv(program.c_str(), exec_args.data());
        std::fprintf(stderr, "the restart after the update failed: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace torvex_desktop_app_lib
