#include "torvex_desktop_app_lib/feeds.hpp"

#include <nlohmann/json.hpp>

#include "torvex_desktop_app_lib/ui_error_json.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_app_lib {

namespace {

void append_string(std::string& out, std::string_view text) { append_json_string(out, text); }

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_string(out, *text);
    else
        out += "null";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void serialize_compute_status(const ComputeStatus& status, std::string& out) {
    out += torvex_desktop_core::serialize_compute_status(status);
}

// The events carry the very forms the commands answer with.
void serialize_consent_requests(const std::vector<ConsentRequest>& requests, std::string& out) {
    out += torvex_desktop_core::consent::consent_requests_json(requests);
}

void serialize_local_policy(const LocalPolicy& policy, std::string& out) {
    out += torvex_desktop_core::serialize_local_policy_json(policy);
}

void serialize_app_preferences(const AppPreferences& preferences, std::string& out) {
    out += torvex_desktop_core::serialize_app_preferences(preferences);
}

void serialize_machine_description(const std::optional<MachineDescription>& description, std::string& out) {
    if (!description) {
        out += "null";
        return;
    }
    auto named = [&](std::string_view key, const torvex_desktop_core::description::NamedRef& ref) {
        out += '"';
        out += key;
        out += R"(":{"id":)";
        append_string(out, ref.id);
        out += R"(,"name":)";
        append_string(out, ref.name);
        out += '}';
    };
    out += '{';
    named("compute", description->compute);
    out += ',';
    named("organization", description->organization);
    out += ',';
    named("workspace", description->workspace);
    out += R"(,"owner":)";
    if (!description->owner) {
        out += "null}";
        return;
    }
    out += R"({"userId":)";
    append_string(out, description->owner->user_id);
    out += R"(,"displayName":)";
    append_string(out, description->owner->display_name);
    out += R"(,"email":)";
    append_string(out, description->owner->email);
    out += "}}";
}

void serialize_reachability(Reachability reachability, std::string& out) {
    out += '"';
    out += torvex_compute_core::reachability_text(reachability);
    out += '"';
}

void serialize_live_sessions(const std::vector<LiveSession>& sessions, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& s : sessions) {
        if (!first) out += ',';
        first = false;
        out += R"({"session_id":)";
        append_string(out, s.session_id);
        out += R"(,"viewer":)";
        append_optional(out, s.viewer);
        out += R"(,"since_unix_ms":)";
        out += std::to_string(s.since_unix_ms);
        out += '}';
    }
    out += ']';
}

std::shared_ptr<SupervisorFeeds> SupervisorFeeds::of(const torvex_desktop_core::ComputeSupervisor& supervisor) {
    return std::make_shared<SupervisorFeeds>(SupervisorFeeds{
        supervisor.status(), supervisor.consent(), supervisor.policy(), supervisor.preferences(), supervisor.machine(),
        supervisor.reachability().state, supervisor.sessions()});
}

std::shared_ptr<SupervisorFeeds> SupervisorFeeds::create(LocalPolicy policy, std::filesystem::path policy_path,
                                                         AppPreferences preferences,
                                                         std::filesystem::path preferences_path) {
    namespace core = torvex_desktop_core;
    return std::make_shared<SupervisorFeeds>(SupervisorFeeds{
        std::make_shared<core::StatusWatch>(rt::watch(ComputeStatus::not_enrolled()).first),
        std::make_shared<core::consent::ConsentBroker>(),
        std::make_shared<core::LocalPolicyHandle>(std::move(policy_path), policy),
        std::make_shared<core::AppPreferencesHandle>(std::move(preferences_path), preferences),
        std::make_shared<core::description::MachineDescriptionBroker>(),
        torvex_compute_core::make_reachability_channels().handles.state,
        std::make_shared<core::host_access::LiveSessionBroker>()});
}

}  // namespace torvex_desktop_app_lib
