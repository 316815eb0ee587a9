// The pages' bridge to the back end: a command a page posts to "invoke" goes
// through the access decision to the dispatcher, and its answer back to the
// page; the back end's events go to every page through window.__nativeEvent.
#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_app_lib/script_message.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

namespace {
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}
}  // namespace

void GtkApp::emit(std::string_view event, std::string payload) {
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

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->app->handle_invoke(*slot, message, reply);
    return TRUE;
}

void GtkApp::handle_invoke(WindowSlot& slot, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto fail = [reply](const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); };
    auto call = read_invoke(*context_.access_control, slot.label, is_local_page(slot.view), message);
    if (!call) return fail(call.error());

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

}  // namespace torvex_desktop_app_lib::gtk_shell
