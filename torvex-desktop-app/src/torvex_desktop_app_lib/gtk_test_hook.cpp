// The tests' hook, built into torvex-desktop-test alone (the shipped
// torvex-desktop has none of it), and there only when
// TORVEX_DESKTOP_TEST_HOOK names a file: session-bus actions that run
// scripts in the pages and feed the supervisor's channels.
#ifndef TORVEX_DESKTOP_TEST_HOOK_BUILD
#error "the test hook belongs to the test build (torvex_desktop_shell_test_hook) alone"
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/gtk_app.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib::gtk_shell {

namespace {
void append_hook_line(const std::string& id, const std::string& json) {
    std::string line = id + "\t" + json + "\n";
    FILE* f = std::fopen(std::getenv("TORVEX_DESKTOP_TEST_HOOK"), "a");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}
}  // namespace

// An action "test-eval" that evaluates "ID|LABEL|SCRIPT" in a window's page
// and appends "ID<TAB>JSON" (the result, or {"error":…}) to the hook's file.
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

}  // namespace torvex_desktop_app_lib::gtk_shell
