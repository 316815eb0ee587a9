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
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_app_lib {

namespace rt = torvex_base::rt;
using torvex_compute_core::Reachability;
using torvex_compute_core::local_policy::LocalPolicy;
using torvex_compute_core::local_policy::PolicyValue;
using torvex_desktop_core::UiError;
using torvex_desktop_core::consent::ConsentRequest;
using torvex_desktop_core::description::MachineDescription;

struct ComputeIdentity {
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string api_origin;
    bool operator==(const ComputeIdentity&) const = default;
};

struct NotEnrolled {
    bool operator==(const NotEnrolled&) const = default;
};
struct Running {
    ComputeIdentity identity;
    bool operator==(const Running&) const = default;
};
struct Failed {
    UiError failure;
    bool needs_recovery = false;
    bool operator==(const Failed&) const = default;
};
using ComputeStatus = std::variant<NotEnrolled, Running, Failed>;

struct AppPreferences {
    bool launch_at_login = true;
    bool operator==(const AppPreferences&) const = default;
};

struct LiveSession {
    std::string session_id;
    std::optional<std::string> viewer;
    std::int64_t since_unix_ms = 0;
    bool operator==(const LiveSession&) const = default;
};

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

// "app-preferences.json": an object whose "launch_at_login" is a boolean
// (absent: true), or an array of at most one boolean.
torvex_base::Result<AppPreferences> parse_app_preferences(std::string_view text);

// The supervisor's watch channels, each created with its first value and no
// receiver kept; every consumer subscribes its own.
struct SupervisorFeeds {
    rt::WatchSender<ComputeStatus> status;
    rt::WatchSender<std::vector<ConsentRequest>> consent;
    rt::WatchSender<LocalPolicy> policy;
    std::filesystem::path policy_path;
    rt::WatchSender<AppPreferences> preferences;
    std::filesystem::path preferences_path;
    rt::WatchSender<std::optional<MachineDescription>> machine;
    rt::WatchSender<Reachability> reachability;
    rt::WatchSender<std::vector<LiveSession>> sessions;

    static std::shared_ptr<SupervisorFeeds> create(LocalPolicy policy, std::filesystem::path policy_path,
                                                   AppPreferences preferences,
                                                   std::filesystem::path preferences_path);
};

}  // namespace torvex_desktop_app_lib
