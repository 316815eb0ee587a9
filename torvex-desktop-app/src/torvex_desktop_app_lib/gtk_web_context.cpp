// The web process the pages run in: its memory and cache settings, each
// page's settings, the "torvex" scheme that serves the embedded front end,
// and the navigation policy that keeps the pages on it.
#include <libsoup/soup.h>

#include <cstdint>

#include "torvex_base/log.hpp"
#include "torvex_desktop_app/assets.hpp"
#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_app_lib/tray.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

namespace {
// The memory of a web process above which WebKit starts to release what it
// can (caches first, then more as it nears the limit): the pages use a few
// tens of megabytes.
constexpr guint kWebMemoryLimitMb = 96;

bool is_local_uri(std::string_view uri) {
    return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}
}  // namespace

bool is_local_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return false;
    return is_local_uri(uri);
}

void GtkApp::create_web_context() {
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
}

WebKitSettings* GtkApp::new_page_settings(const ctx::WindowConfig& config) {
    // The pages are drawn on the CPU, only where they changed. The
    // compositing mode draws every frame whole through OpenGL, which on
    // machines without a GPU (virtual machines, most remote ones) is Mesa's
    // software renderer: several times the CPU per frame and some 80 MB more
    // per web process, for pages that need none of it. Given to the view as
    // it is made: the drawing mode is chosen when its page starts.
    return webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, "enable-javascript",
        config.javascript_disabled ? FALSE : TRUE, "enable-page-cache", FALSE, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
}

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
        if (!is_local_uri(uri)) {
            torvex_base::log::info(kAppLogTarget, "a page's navigation away from the application was refused",
                                   {{"uri", std::string(uri.substr(0, 200))}});
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* GtkApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace torvex_desktop_app_lib::gtk_shell
