#pragma once
// The owner's local choices: whether this machine may be viewed remotely and
// whether it may run workspace containers. Kept in a watch value, persisted
// in "local-policy.json" through the base atomic writer.

#include <filesystem>
#include <string>
#include <string_view>

#include "torvex_base/json.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt_watch.hpp"

namespace torvex_compute_core::local_policy {

inline constexpr std::string_view kLogTarget = "torvex_compute_core::local_policy";
inline constexpr std::string_view kFileName = "local-policy.json";

enum class PolicyValue { allowed, blocked };
std::string_view policy_value_text(PolicyValue v);

struct LocalPolicy {
    PolicyValue host_access = PolicyValue::blocked;
    PolicyValue container_execution = PolicyValue::allowed;
    friend bool operator==(const LocalPolicy&, const LocalPolicy&) = default;
};

// What a missing or damaged file gives: host access blocked, containers allowed.
inline constexpr LocalPolicy kFallbackPolicy{};

using LivePolicy = torvex_base::rt::WatchSender<LocalPolicy>;

// The file's four-line text, no line feed after the closing brace.
std::string serialize_local_policy(const LocalPolicy& policy);
// One field's value: exactly "allowed" or "blocked".
torvex_base::Result<PolicyValue> parse_policy_value(const torvex_base::json::Value& value);
// The whole file: an object with both keys (unknown keys skipped) or a
// two-element array in field order.
torvex_base::Result<LocalPolicy> parse_local_policy(std::string_view text);

// Start-up read: the parsed file, or the fallback pair. A file that exists
// but cannot be read or parsed is logged and left as it is on disk.
LocalPolicy load_local_policy(const std::filesystem::path& path);

// Publishes the new pair at once, then writes the file (mode 0600). A write
// failure is returned as its text; the live policy keeps the new pair.
torvex_base::Result<void, std::string> save_local_policy(const LivePolicy& live, const std::filesystem::path& path,
                                                         PolicyValue host_access, PolicyValue container_execution);

}  // namespace torvex_compute_core::local_policy
