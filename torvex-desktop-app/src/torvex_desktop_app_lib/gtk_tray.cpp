// The tray icon and its menu: the indicator library loaded at run time, the
// three images written to an owner-only folder for the tray host, and the
// menu items the tray's logic (tray.cpp) labels and enables.
#include <dlfcn.h>

#include <system_error>

#include "torvex_base/log.hpp"
#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_app_lib/tray.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

bool IndicatorApi::load() {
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

void GtkApp::set_tray_tooltip(std::string text) {
    on_main([self = shared_from_this(), text = std::move(text)] {
        if (!self->indicator_) return;
        self->tray_api_.set_title(self->indicator_, text.c_str());
        self->tray_tooltip_ = text;
        self->tray_api_.set_icon_full(self->indicator_, self->icon_path(self->tray_image_).c_str(), text.c_str());
    });
}

void GtkApp::set_tray_image(TrayImage image) {
    on_main([self = shared_from_this(), image] {
        if (!self->indicator_) return;
        self->tray_image_ = image;
        self->tray_api_.set_icon_full(self->indicator_, self->icon_path(image).c_str(), self->tray_tooltip_.c_str());
    });
}

void GtkApp::set_menu_item(std::string_view id, std::string label, bool enabled) {
    on_main([self = shared_from_this(), id = std::string(id), label = std::move(label), enabled] {
        auto it = self->menu_items_.find(id);
        if (it == self->menu_items_.end()) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
        gtk_widget_set_sensitive(it->second, enabled);
    });
}

void GtkApp::set_menu_item_enabled(std::string_view id, bool enabled) {
    on_main([self = shared_from_this(), id = std::string(id), enabled] {
        auto it = self->menu_items_.find(id);
        if (it != self->menu_items_.end()) gtk_widget_set_sensitive(it->second, enabled);
    });
}

std::string GtkApp::icon_path(TrayImage image) const {
    const char* name = image == TrayImage::viewed ? "torvex-viewed.png"
                       : image == TrayImage::unreachable ? "torvex-unreachable.png"
                                                         : "torvex.png";
    return (icon_dir_ / name).string();
}

void GtkApp::build_tray() {
    if (!tray_api_.load()) {
        torvex_base::log::warn(kAppLogTarget, "no tray indicator library is installed; running without a tray icon");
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

}  // namespace torvex_desktop_app_lib::gtk_shell
