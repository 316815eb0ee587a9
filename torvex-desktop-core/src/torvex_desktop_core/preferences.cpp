#include "torvex_desktop_core/preferences.hpp"

#include <fstream>
#include <system_error>

#include "torvex_base/files.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
namespace lp = torvex_compute_core::local_policy;
using torvex_base::unexpected;

namespace {
constexpr std::size_t kPreferencesMaxBytes = 1 << 16;

lp::PolicyValue value_of(bool allowed) { return allowed ? lp::PolicyValue::allowed : lp::PolicyValue::blocked; }

template <class Change>
torvex_base::Result<void, std::string> change_policy(LocalPolicyHandle& handle, Change change) {
    std::lock_guard lock(handle.change);
    lp::LocalPolicy next = handle.current();
    change(next);
    return lp::save_local_policy(*handle.watch, handle.path, next.host_access, next.container_execution);
}
}  // namespace

std::string serialize_app_preferences_file(const AppPreferences& p) {
    return std::string("{\n  \"launch_at_login\": ") + (p.launch_at_login ? "true" : "false") + "\n}";
}

std::string serialize_app_preferences(const AppPreferences& p) {
    return std::string("{\"launch_at_login\":") + (p.launch_at_login ? "true" : "false") + "}";
}

torvex_base::Result<AppPreferences> parse_app_preferences(std::string_view text) {
    auto doc = TORVEX_TRY(json::read(text, json::Limits{.max_bytes = kPreferencesMaxBytes}));
    auto r = TORVEX_TRY(doc.object("AppPreferences", json::Unknown::skip));
    AppPreferences p;
    if (r.kind("launch_at_login") != json::Kind::absent) p.launch_at_login = TORVEX_TRY(r.get<bool>("launch_at_login"));
    return p;
}

AppPreferences load_app_preferences(const std::filesystem::path& app_data_dir) {
    const auto path = app_data_dir / std::string(kPreferencesFileName);
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string text(kPreferencesMaxBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // A file larger than any preferences file is as unreadable as a damaged one.
        if (!in.bad() && text.size() <= kPreferencesMaxBytes) {
            if (auto parsed = parse_app_preferences(text)) return *parsed;
        }
    }
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    if (!ec)
        torvex_base::log::warn(kPreferencesLogTarget, "app preferences are unreadable; falling back to defaults",
                               {{"path", path.string()}});
    return AppPreferences{};
}

torvex_base::Result<void, std::string> save_app_preferences(AppPreferencesHandle& handle, bool launch_at_login) {
    std::lock_guard lock(handle.change);
    const AppPreferences next{launch_at_login};
    handle.watch->send(next);
    auto written = torvex_base::write_file_atomically(handle.path, serialize_app_preferences_file(next), 0600);
    if (!written) return unexpected(written.error().to_string());
    return {};
}

torvex_base::Result<void, std::string> persist_host_access(LocalPolicyHandle& handle, bool allowed) {
    return change_policy(handle, [&](lp::LocalPolicy& p) { p.host_access = value_of(allowed); });
}

torvex_base::Result<void, std::string> persist_container_execution(LocalPolicyHandle& handle, bool allowed) {
    return change_policy(handle, [&](lp::LocalPolicy& p) { p.container_execution = value_of(allowed); });
}

std::string serialize_local_policy_json(const lp::LocalPolicy& policy) {
    json::ObjectWriter w;
    w.set("host_access", lp::policy_value_text(policy.host_access));
    w.set("container_execution", lp::policy_value_text(policy.container_execution));
    return w.dump().value_or(std::string());
}

}  // namespace torvex_desktop_core
