/*
 * Converts the settings to and from JSON, loads the app preferences with defaults as the fallback,
 * and applies changes to both settings handles. Loading runs from a bounded file read through the
 * parser, and no failure on that path reaches the caller. Changes take the handle's mutex first,
 * so a new value is derived, published and written as one step. The policy setters share one
 * helper and differ only in the field they replace.
 */
#include "torvex_desktop_core/preferences.hpp"

#include <system_error>

#include "torvex_base/files.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
namespace lp = torvex_compute_core::local_policy;
using torvex_base::unexpected;

namespace {
// 65536 bytes, used both for the file read and as the parser's limit, so the two bounds agree.
constexpr std::size_t kPreferencesMaxBytes = 1 << 16;

lp::PolicyValue value_of(bool allowed) { return allowed ? lp::PolicyValue::allowed : lp::PolicyValue::blocked; }

// The current policy is copied under the lock because both fields are saved together. If two
// threads blocked one field each from a copy taken earlier, the later save would bring back the
// other field's old value.
template <class Change>
torvex_base::Result<void, std::string> change_policy(LocalPolicyHandle& handle, Change change) {
    std::lock_guard lock(handle.change);
    lp::LocalPolicy next = handle.current();
    change(next);
    return lp::save_local_policy(*handle.watch, handle.path, next.host_access, next.container_execution);
}
}  // namespace

// Plain concatenation is enough here: the only value is a boolean, so nothing needs escaping.
std::string serialize_app_preferences_file(const AppPreferences& p) {
    return std::string("{\n  \"launch_at_login\": ") + (p.launch_at_login ? "true" : "false") + "\n}";
}

std::string serialize_app_preferences(const AppPreferences& p) {
    return std::string("{\"launch_at_login\":") + (p.launch_at_login ? "true" : "false") + "}";
}

torvex_base::Result<AppPreferences> parse_app_preferences(std::string_view text) {
    auto doc = TORVEX_TRY(json::read(text, json::Limits{.max_bytes = kPreferencesMaxBytes}));
    // Only the object form: a bare value or an array is no preferences file.
    if (!doc.value().is_object())
        return unexpected(torvex_base::Error(json::JsonError::wrong_type, "AppPreferences must be an object"));
    auto r = TORVEX_TRY(doc.object("AppPreferences", json::Unknown::skip));
    AppPreferences p;
    // An absent key keeps the member's default, so "{}" yields true; a value that fails to read as
    // a boolean fails the whole parse.
    if (r.kind("launch_at_login") != json::Kind::absent) p.launch_at_login = TORVEX_TRY(r.get<bool>("launch_at_login"));
    return p;
}

AppPreferences load_app_preferences(const std::filesystem::path& app_data_dir) {
    const auto path = app_data_dir / std::string(kPreferencesFileName);
    // As the state and policy files: a regular file of this user's alone,
    // opened without following a link or waiting on a FIFO, and read no
    // further than the bound, so that nothing planted there can stall the
    // start or fill the memory.
    auto text = torvex_base::read_bounded_record(path, kPreferencesMaxBytes);
    // Success with an empty inner optional means there is no file, which is normal and not logged.
    if (text && !*text) return AppPreferences{};
    if (text) {
        if (auto parsed = parse_app_preferences(**text)) return *parsed;
    }
    // Reached after a failed read or a failed parse. The status call does not follow links, so a
    // dangling link still counts as present and is warned about.
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    if (!ec)
        torvex_base::log::warn(kPreferencesLogTarget, "app preferences are unreadable; falling back to defaults",
                               {{"path", path.string()}});
    return AppPreferences{};
}

namespace {
torvex_base::rt::asio::awaitable<AppPreferences> load_on_pool(std::filesystem::path app_data_dir) {
    auto loaded = co_await torvex_base::rt::spawn_blocking(&load_app_preferences, std::move(app_data_dir));
    co_return loaded ? *loaded : AppPreferences{};
}
}  // namespace

AppPreferences load_app_preferences_on_pool(const torvex_base::rt::asio::any_io_executor& executor,
                                            const std::filesystem::path& app_data_dir) {
    // Two failures end in the defaults: the pool job's inside the coroutine, and the coroutine's
    // own at this join.
    auto loaded = torvex_base::rt::spawn(executor, load_on_pool(app_data_dir)).blocking_join();
    return loaded ? *loaded : AppPreferences{};
}

torvex_base::Result<void, std::string> save_app_preferences(AppPreferencesHandle& handle, bool launch_at_login) {
    // Covers both the send and the write. Otherwise calls with true and then false could publish
    // in that order but write in reverse, leaving true in the file.
    std::lock_guard lock(handle.change);
    const AppPreferences next{launch_at_login};
    handle.watch->send(next);
    auto written = torvex_base::write_file_atomically(handle.path, serialize_app_preferences_file(next), 0600);
    if (!written) return unexpected(written.error().to_string());
    return {};
}

torvex_base::Result<void, std::string> persist_host_access(LocalPolicyHandle& handle, bool allowed) {
    // Capturing by reference suffices, as the change runs before change_policy returns.
    return change_policy(handle, [&](lp::LocalPolicy& p) { p.host_access = value_of(allowed); });
}

torvex_base::Result<void, std::string> persist_container_execution(LocalPolicyHandle& handle, bool allowed) {
    return change_policy(handle, [&](lp::LocalPolicy& p) { p.container_execution = value_of(allowed); });
}

std::string serialize_local_policy_json(const lp::LocalPolicy& policy) {
    json::ObjectWriter w;
    w.set("host_access", lp::policy_value_text(policy.host_access));
    w.set("container_execution", lp::policy_value_text(policy.container_execution));
    // The signature carries no error, so a failed dump becomes an empty string.
    return w.dump().value_or(std::string());
}

}  // namespace torvex_desktop_core
