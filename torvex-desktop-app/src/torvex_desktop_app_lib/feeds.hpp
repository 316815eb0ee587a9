#pragma once
// The values the front end follows, their JSON forms, and the watch channels
// that carry them (the supervisor's feeds). The shell builds the feeds at
// set-up; the compute daemon, host access and the commands publish on them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_compute_core/reachability.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_desktop_core/status.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_core {
class ComputeSupervisor;
}

namespace torvex_desktop_app_lib {

namespace rt = torvex_base::rt;
using torvex_compute_core::Reachability;
using torvex_compute_core::local_policy::LocalPolicy;
using torvex_compute_core::local_policy::PolicyValue;
using torvex_desktop_core::UiError;
using torvex_desktop_core::consent::ConsentRequest;
using torvex_desktop_core::description::MachineDescription;

// One status type for the shell and the supervisor: the supervisor's.
using torvex_desktop_core::ComputeIdentity;
using torvex_desktop_core::ComputeStatus;
using NotEnrolled = torvex_desktop_core::ComputeStatus::NotEnrolled;
using Running = torvex_desktop_core::ComputeStatus::Running;
using Failed = torvex_desktop_core::ComputeStatus::Failed;
using torvex_desktop_core::AppPreferences;
using torvex_desktop_core::host_access::LiveSession;

// A JSON string; bytes that are not UTF-8 show as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// JSON writers: compact, members in declaration order, absent values null.
void serialize_compute_status(const ComputeStatus& status, std::string& out);
void serialize_consent_requests(const std::vector<ConsentRequest>& requests, std::string& out);
void serialize_local_policy(const LocalPolicy& policy, std::string& out);
void serialize_app_preferences(const AppPreferences& preferences, std::string& out);
void serialize_machine_description(const std::optional<MachineDescription>& description, std::string& out);
void serialize_reachability(Reachability reachability, std::string& out);
void serialize_live_sessions(const std::vector<LiveSession>& sessions, std::string& out);

// The supervisor's channels as the shell follows them: the very watches and
// brokers the supervisor, the daemon and host access publish on. Each
// consumer subscribes its own receiver.
struct SupervisorFeeds {
    std::shared_ptr<torvex_desktop_core::StatusWatch> status;
    std::shared_ptr<torvex_desktop_core::consent::ConsentBroker> consent;
    std::shared_ptr<torvex_desktop_core::LocalPolicyHandle> policy;
    std::shared_ptr<torvex_desktop_core::AppPreferencesHandle> preferences;
    std::shared_ptr<torvex_desktop_core::description::MachineDescriptionBroker> machine;
    std::shared_ptr<rt::WatchSender<Reachability>> reachability;
    std::shared_ptr<torvex_desktop_core::host_access::LiveSessionBroker> sessions;

    // The supervisor's own channels.
    static std::shared_ptr<SupervisorFeeds> of(const torvex_desktop_core::ComputeSupervisor& supervisor);
    // Channels of their own, with the given settings (for the shell's parts
    // that run without a supervisor).
    static std::shared_ptr<SupervisorFeeds> create(LocalPolicy policy, std::filesystem::path policy_path,
                                                   AppPreferences preferences,
                                                   std::filesystem::path preferences_path);
};

}  // namespace torvex_desktop_app_lib
