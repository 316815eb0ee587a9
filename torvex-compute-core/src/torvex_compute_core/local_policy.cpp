#include "torvex_compute_core/local_policy.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"

namespace torvex_compute_core::local_policy {

namespace tb = torvex_base;
namespace json = torvex_base::json;

namespace {

constexpr std::size_t kMaxBytes = 4096;

tb::Error invalid(std::string text) { return tb::Error(json::JsonError::invalid_value, std::move(text)); }

}  // namespace

std::string_view policy_value_text(PolicyValue v) { return v == PolicyValue::allowed ? "allowed" : "blocked"; }

std::string serialize_local_policy(const LocalPolicy& p) {
    return "{\n  \"host_access\": \"" + std::string(policy_value_text(p.host_access)) +
           "\",\n  \"container_execution\": \"" + std::string(policy_value_text(p.container_execution)) + "\"\n}";
}

tb::Result<PolicyValue> parse_policy_value(const json::Value& value) {
    if (!value.is_string()) {
        return tb::unexpected(
            tb::Error(json::JsonError::wrong_type, "invalid type, expected variant \"allowed\" or \"blocked\""));
    }
    const auto& s = value.get_ref<const std::string&>();
    if (s == "allowed") return PolicyValue::allowed;
    if (s == "blocked") return PolicyValue::blocked;
    return tb::unexpected(invalid("unknown variant \"" + s + "\", expected \"allowed\" or \"blocked\""));
}

tb::Result<LocalPolicy> parse_local_policy(std::string_view text) {
    auto doc = json::parse(text, {.max_bytes = kMaxBytes});
    if (!doc) return tb::unexpected(doc.error());
    const json::Value& v = *doc;
    const json::Value* host = nullptr;
    const json::Value* containers = nullptr;
    if (v.is_object()) {
        // The strict reader has already refused repeated keys.
        auto h = v.find("host_access");
        auto c = v.find("container_execution");
        if (h == v.end()) return tb::unexpected(tb::Error(json::JsonError::missing_key, "missing field \"host_access\" in struct LocalPolicy"));
        if (c == v.end()) return tb::unexpected(tb::Error(json::JsonError::missing_key, "missing field \"container_execution\" in struct LocalPolicy"));
        host = &*h;
        containers = &*c;
    } else if (v.is_array()) {
        if (v.size() != 2) {
            return tb::unexpected(invalid("invalid length " + std::to_string(v.size()) +
                                          ", expected struct LocalPolicy with 2 elements"));
        }
        host = &v[0];
        containers = &v[1];
    } else {
        return tb::unexpected(tb::Error(json::JsonError::wrong_type, "invalid type, expected struct LocalPolicy"));
    }
    LocalPolicy out;
    auto h = parse_policy_value(*host);
    if (!h) return tb::unexpected(h.error().context("host_access"));
    auto c = parse_policy_value(*containers);
    if (!c) return tb::unexpected(c.error().context("container_execution"));
    out.host_access = *h;
    out.container_execution = *c;
    return out;
}

LocalPolicy load_local_policy(const std::filesystem::path& path) {
    // Owner-only and bounded: another user must not be able to decide who may view this desktop.
    auto bytes = tb::read_bounded_record(path, kMaxBytes);
    if (bytes && *bytes) {
        if (auto parsed = parse_local_policy(**bytes)) return *parsed;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        tb::log::warn(kLogTarget, "local policy file is unreadable; falling back to blocked host access",
                      {{"path", path.string()}});
    }
    return kFallbackPolicy;
}

tb::Result<void, std::string> save_local_policy(const LivePolicy& live, const std::filesystem::path& path,
                                                PolicyValue host_access, PolicyValue container_execution) {
    const LocalPolicy next{host_access, container_execution};
    live.send(next);
    auto written = tb::write_file_atomically(path, serialize_local_policy(next), 0600);
    if (!written) return tb::unexpected(written.error().to_string());
    return {};
}

}  // namespace torvex_compute_core::local_policy
