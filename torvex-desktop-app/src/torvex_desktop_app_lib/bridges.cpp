#include "torvex_desktop_app_lib/bridges.hpp"

#include "torvex_desktop_app_lib/launch_at_login.hpp"
#include "torvex_desktop_app_lib/tray.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib {

namespace {

struct NoHook {
    template <class T>
    void operator()(AppHandle&, const T&) const {}
};

template <class T, class Write, class Hook>
void spawn_bridge(const std::shared_ptr<AppHandle>& app, rt::WatchReceiver<T> rx, std::string_view event, Write write,
                  Hook hook) {
    rt::spawn(app->executor(), bridge_event<T>(app, std::move(rx), std::string(event), write, hook));
}

}  // namespace

void spawn_status_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds,
                         torvex_base::rt::WatchReceiver<ComputeStatus> receiver) {
    spawn_bridge(app, std::move(receiver), kStatusEvent,
                 [](const ComputeStatus& s, std::string& out) { serialize_compute_status(s, out); },
                 [feeds](AppHandle& app, const ComputeStatus& status) {
                     apply_launch_at_login(app, *feeds);
                     if (app.managed().tray_items)
                         app.set_menu_item_enabled("settings", std::holds_alternative<Running>(status.value));
                 });
}

void spawn_consent_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds) {
    spawn_bridge(app, feeds.consent->subscribe(), kConsentEvent,
                 [](const std::vector<ConsentRequest>& r, std::string& out) { serialize_consent_requests(r, out); },
                 [](AppHandle& app, const std::vector<ConsentRequest>& pending) {
                     if (!pending.empty()) app.show_main_window();
                 });
}

void spawn_policy_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds) {
    spawn_bridge(app, feeds.policy->watch->subscribe(), kPolicyEvent,
                 [](const LocalPolicy& p, std::string& out) { serialize_local_policy(p, out); }, NoHook{});
}

void spawn_preferences_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds) {
    spawn_bridge(app, feeds->preferences->watch->subscribe(), kPreferencesEvent,
                 [](const AppPreferences& p, std::string& out) { serialize_app_preferences(p, out); },
                 [feeds](AppHandle& app, const AppPreferences&) { apply_launch_at_login(app, *feeds); });
}

void spawn_machine_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds) {
    spawn_bridge(app, feeds.machine->subscribe(), kMachineEvent,
                 [](const std::optional<MachineDescription>& d, std::string& out) {
                     serialize_machine_description(d, out);
                 },
                 NoHook{});
}

void spawn_reachability_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds) {
    spawn_bridge(app, feeds->reachability->subscribe(), kReachabilityEvent,
                 [](Reachability r, std::string& out) { serialize_reachability(r, out); },
                 [feeds](AppHandle& app, Reachability r) {
                     update_tray_status(app, feeds->sessions->list().size(), r);
                 });
}

void spawn_update_bridge(const std::shared_ptr<AppHandle>& app, const UpdateChecker& checker) {
    spawn_bridge(app, checker.subscribe(), kUpdateEvent,
                 [](const UpdateState& s, std::string& out) { serialize_update_state(s, out); },
                 [](AppHandle& app, const UpdateState&) { update_tray_update_item(app); });
}

}  // namespace torvex_desktop_app_lib
