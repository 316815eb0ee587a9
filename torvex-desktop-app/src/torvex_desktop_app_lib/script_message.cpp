#include "torvex_desktop_app_lib/script_message.hpp"

#include <jsc/jsc.h>

#include <fmt/format.h>

namespace torvex_desktop_app_lib {

namespace {

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Value = std::unique_ptr<JSCValue, Unref>;

// The JavaScript string's UTF-8 bytes, all of them.
std::string string_bytes(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return out;
}

}  // namespace

torvex_base::Result<ScriptCall, std::string> read_script_message(JSCValue* message) {
    using torvex_base::unexpected;
    if (!jsc_value_is_object(message)) return unexpected(std::string("a command is an object {cmd, args}"));
    ScriptCall call;
    Value cmd(jsc_value_object_get_property(message, "cmd"));
    if (cmd && jsc_value_is_string(cmd.get())) call.name = string_bytes(cmd.get());
    if (call.name.empty()) return unexpected(std::string("a command needs a name"));

    Value args(jsc_value_object_get_property(message, "args"));
    call.payload = std::string();
    if (!args || jsc_value_is_undefined(args.get())) return call;
    JSCContext* context = jsc_value_get_context(args.get());
    char* text = jsc_value_to_json(args.get(), 0);
    if (!text) {
        // A value JSON cannot write (a cycle, a BigInt, a function): refused,
        // rather than run as if it had no arguments.
        std::string why = "it has no JSON form";
        if (JSCException* e = jsc_context_get_exception(context)) {
            if (const char* m = jsc_exception_get_message(e)) why = m;
            jsc_context_clear_exception(context);
        }
        return unexpected(fmt::format("the arguments of command {} cannot be read: {}", call.name, why));
    }
    call.payload = std::string(text);
    g_free(text);
    return call;
}

torvex_base::Result<ScriptCall, std::string> read_invoke(const torvex_desktop_app::AccessControl& acl,
                                                         std::string_view label, bool local_page, JSCValue* message) {
    namespace ctx = torvex_desktop_app;
    using torvex_base::unexpected;
    auto call = read_script_message(message);
    if (!call) return call;
    // The access decision for this window: plug-in operations only where the
    // capability grants them, and only to the application's own pages.
    ctx::Caller caller{label, label, local_page ? ctx::ExecutionContext::Local : ctx::ExecutionContext::Remote};
    if (caller.origin != ctx::ExecutionContext::Local)
        return unexpected("Command " + call->name + " not allowed by ACL");
    auto route = ctx::decide_call(acl, call->name, caller);
    if (!route) return unexpected(std::move(route).error());
    if (*route == ctx::CallRoute::Plugin) return unexpected("Command " + call->name + " is no operation of this shell");
    return call;
}

}  // namespace torvex_desktop_app_lib
