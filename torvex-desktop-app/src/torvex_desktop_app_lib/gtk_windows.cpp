// The configured windows, each with a webview on the application's pages:
// made at the start, shown, hidden, moved and made again when the window
// manager destroyed one; the indicator's page lives only while it is shown,
// and its window appears once that page shows who is viewing.
#include <algorithm>

#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

void GtkApp::show_main_window() {
    on_main([self = shared_from_this()] {
        if (auto* w = self->window_to_show("main")) {
            gtk_widget_show(w);
            gtk_window_deiconify(GTK_WINDOW(w));
            gtk_window_present(GTK_WINDOW(w));
        }
    });
}

bool GtkApp::has_window(std::string_view label) {
    for (auto& slot : windows_)
        if (slot->label == label) return true;
    return false;
}

void GtkApp::show_window(std::string_view label) {
    on_main([self = shared_from_this(), l = std::string(label)] {
        auto* slot = self->slot(l);
        if (slot && self->window_to_show(l)) self->show_when_ready(*slot);
    });
}

// A page made on show starts in a window that was never drawn: shown at
// once, the window would be empty until the page has loaded, read the
// sessions and been drawn (a few hundred milliseconds at each session
// start). WebKit draws a page only while its window is mapped, so the window
// is mapped with an empty shape (nothing of it on screen, no input) and
// given its whole shape once the page says it has drawn its content: its
// first frame on screen is that content. A page that fails to load, or says
// nothing within the wait, gets its window all the same: someone is viewing,
// and the owner must see that.
constexpr guint kHeldShowWaitMs = 5000;

namespace {
void set_empty_shape(GtkWidget* window, bool empty) {
    cairo_region_t* none = empty ? cairo_region_create() : nullptr;
    gtk_widget_shape_combine_region(window, none);
    gtk_widget_input_shape_combine_region(window, none);
    if (none) cairo_region_destroy(none);
}
}  // namespace

void GtkApp::show_when_ready(WindowSlot& slot) {
    if (!page_only_while_shown(slot) || slot.page_ready || gtk_widget_get_visible(slot.window)) {
        gtk_widget_show(slot.window);
        return;
    }
    slot.show_held = true;
    gtk_widget_realize(slot.window);
    set_empty_shape(slot.window, true);
    gtk_widget_show(slot.window);
    slot.held_show_timeout = g_timeout_add(kHeldShowWaitMs, +[](gpointer data) -> gboolean {
        auto* s = static_cast<WindowSlot*>(data);
        s->held_show_timeout = 0;
        release_held_show(*s);
        return G_SOURCE_REMOVE;
    }, &slot);
}

void GtkApp::release_held_show(WindowSlot& slot) {
    bool held = slot.show_held;
    drop_held_show(slot);
    if (held && slot.window) gtk_widget_show(slot.window);
}

void GtkApp::drop_held_show(WindowSlot& slot) {
    if (slot.show_held && slot.window) set_empty_shape(slot.window, false);
    slot.show_held = false;
    if (slot.held_show_timeout) g_source_remove(slot.held_show_timeout);
    slot.held_show_timeout = 0;
}

void GtkApp::on_page_ready(WebKitUserContentManager* manager, JSCValue*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    // Only the page now in the window counts (not one of a view removed
    // while its message was on its way).
    if (!slot->view || webkit_web_view_get_user_content_manager(slot->view) != manager) return;
    slot->page_ready = true;
    release_held_show(*slot);
}

gboolean GtkApp::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (slot->view == view) release_held_show(*slot);
    return FALSE;
}

void GtkApp::hide_window(std::string_view label) {
    on_main([self = shared_from_this(), l = std::string(label)] {
        auto* slot = self->slot(l);
        if (!slot || !slot->window) return;
        gtk_widget_hide(slot->window);
        drop_held_show(*slot);
        if (page_only_while_shown(*slot)) remove_view(*slot);
    });
}

void GtkApp::set_window_size(std::string_view label, double width, double height) {
    on_main([self = shared_from_this(), l = std::string(label), width, height] {
        if (auto* w = self->window(l)) gtk_window_resize(GTK_WINDOW(w), std::max(1, (int)width), std::max(1, (int)height));
    });
}

void GtkApp::set_window_position(std::string_view label, int x, int y) {
    on_main([self = shared_from_this(), l = std::string(label), x, y] {
        auto* w = self->window(l);
        if (!w) return;
        // GTK 3 places windows in logical pixels.
        int scale = gtk_widget_get_scale_factor(w);
        gtk_window_move(GTK_WINDOW(w), x / std::max(1, scale), y / std::max(1, scale));
    });
}

std::optional<MonitorArea> GtkApp::window_monitor(std::string_view label) {
    return ask_main<std::optional<MonitorArea>>([self = shared_from_this(), l = std::string(label)] {
        auto* w = self->window(l);
        GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
        if (!gw) return std::optional<MonitorArea>();
        GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), gw);
        return area_of(m);
    });
}

std::optional<MonitorArea> GtkApp::primary_monitor() {
    return ask_main<std::optional<MonitorArea>>([] {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
        if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return area_of(m);
    });
}

std::optional<MonitorArea> GtkApp::area_of(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
}

WindowSlot* GtkApp::slot(std::string_view label) {
    for (auto& slot : windows_)
        if (slot->label == label) return slot.get();
    return nullptr;
}

GtkWidget* GtkApp::window(std::string_view label) {
    auto* s = slot(label);
    return s ? s->window : nullptr;
}

GtkWidget* GtkApp::window_to_show(std::string_view label) {
    auto* s = slot(label);
    if (!s) return nullptr;
    if (!s->window && s->config) create_window(*s);
    if (s->window && !s->view) add_view(*s);
    return s->window;
}

gboolean GtkApp::on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    gtk_widget_hide(w);
    auto* slot = static_cast<WindowSlot*>(data);
    drop_held_show(*slot);
    if (page_only_while_shown(*slot)) remove_view(*slot);
    return TRUE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->show_held = false;  // the window goes with its shape
    drop_held_show(*slot);
    slot->window = nullptr;
    slot->view = nullptr;
    slot->page_ready = false;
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

void GtkApp::create_windows() {
    create_web_context();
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
    g_signal_connect(manager, "script-message-received::ready", G_CALLBACK(on_page_ready), slot);
    webkit_user_content_manager_register_script_message_handler(manager, "ready");
    WebKitSettings* settings = new_page_settings(config);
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
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), slot);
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
    slot->page_ready = false;
    std::string uri = std::string(kOrigin) + (config.url.starts_with('/') ? config.url : "/" + config.url);
    webkit_web_view_load_uri(view, uri.c_str());
}

// The page goes with its view; the window stays, empty, until it is shown
// again.
void GtkApp::remove_view(WindowSlot& slot) {
    if (!slot.view || !slot.window) return;
    auto* view = GTK_WIDGET(slot.view);
    slot.view = nullptr;
    slot.page_ready = false;
    gtk_container_remove(GTK_CONTAINER(slot.window), view);
}

}  // namespace torvex_desktop_app_lib::gtk_shell
