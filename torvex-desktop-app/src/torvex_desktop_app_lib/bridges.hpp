#pragma once
// Event bridges: one detached task per followed value. Each emits the watch's
// current value at once and again after every change it observes; changes
// that pile up while it is busy collapse into one event with the newest value.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "torvex_base/rt.hpp"
#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"

namespace torvex_desktop_app_lib {

class UpdateChecker;

inline constexpr std::string_view kStatusEvent = "compute://status";
inline constexpr std::string_view kConsentEvent = "compute://consent";
inline constexpr std::string_view kPolicyEvent = "compute://policy";
inline constexpr std::string_view kPreferencesEvent = "compute://preferences";
inline constexpr std::string_view kMachineEvent = "compute://machine";
inline constexpr std::string_view kReachabilityEvent = "compute://reachability";
inline constexpr std::string_view kUpdateEvent = "compute://update";

// Read under the watch's lock, mark seen, copy; hook; write; emit; wait.
template <class T, class Write, class Hook>
boost::asio::awaitable<void> bridge_event(std::shared_ptr<AppHandle> app, torvex_base::rt::WatchReceiver<T> rx,
                                          std::string event, Write write, Hook hook) {
    for (;;) {
        T copy = *rx.borrow_and_update();
        hook(*app, copy);
        std::string payload;
        write(copy, payload);
        app->emit(event, std::move(payload));
        if (!co_await rx.changed()) co_return;
    }
}

// The set-up step's spawns, each with a receiver subscribed just before.
// The status receiver is taken before the supervisor's start task exists.
void spawn_status_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds,
                         torvex_base::rt::WatchReceiver<ComputeStatus> receiver);
void spawn_consent_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds);
void spawn_policy_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds);
void spawn_preferences_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds);
void spawn_machine_bridge(const std::shared_ptr<AppHandle>& app, const SupervisorFeeds& feeds);
void spawn_reachability_bridge(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<SupervisorFeeds>& feeds);
void spawn_update_bridge(const std::shared_ptr<AppHandle>& app, const UpdateChecker& checker);

}  // namespace torvex_desktop_app_lib
