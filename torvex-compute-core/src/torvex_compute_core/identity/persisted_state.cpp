/*
 * Converts the persisted compute state to and from JSON text. Writing produces an indented object;
 * reading accepts that object or a bare array of the values, which is first rebuilt as an object
 * so that a single field reader does the work. The key list, the reader and the writer must agree,
 * so a new field has to be added to all three. The machine key's seed is not copied from the state
 * into the written text.
 */
#include "torvex_compute_core/identity/persisted_state.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

// 1 << 20 is 1,048,576 bytes, the size limit handed to the JSON reader for a state text.
constexpr json::Limits kStateLimits{.max_bytes = 1 << 20};
constexpr std::string_view kRecord = "PersistedComputeState";

// The file's keys in the file's order; the array form gives the values in it.
constexpr std::array<std::string_view, 13> kKeys = {
    "version",      "api_public_origin", "nkey_seed",        "owner_user_id",      "compute_id",
    "org_id",       "workspace_id",      "public_nkey",      "session_id",         "nats_servers",
    "connection_epoch", "inventory_revision", "control_protocol_version",
};

// The array form as the object it stands for, so that one reader serves both.
Result<json::Value> object_of_values(const json::Value& values) {
    // The count must match exactly, since values are matched to keys by position alone. An array
    // of 12 fails with "PersistedComputeState must have 13 elements, not 12".
    if (values.size() != kKeys.size())
        return unexpected(Error(json::JsonError::invalid_value,
                                fmt::format("{} must have {} elements, not {}", kRecord, kKeys.size(), values.size())));
    json::Value object = json::Value::object();
    // Position i takes the name kKeys[i], so the first value becomes "version" and the fifth
    // "compute_id". Reordering kKeys would silently change the meaning of existing arrays.
    for (std::size_t i = 0; i < kKeys.size(); ++i) object[std::string(kKeys[i])] = values[i];
    return object;
}

Result<PersistedComputeState> read_state(const json::Value& object) {
    // Asks for unknown keys to be skipped, unlike the strict reading of the platform's answers, so
    // extra keys in a state file are not an error.
    auto r = TORVEX_TRY(json::FieldReader::of(object, kRecord, json::Unknown::skip));
    PersistedComputeState s;
    s.version = TORVEX_TRY(r.get<std::uint32_t>("version"));
    s.api_public_origin = TORVEX_TRY(r.get<std::string>("api_public_origin"));
    s.nkey_seed = Secret<std::string>(TORVEX_TRY(r.get<std::string>("nkey_seed")));
    // The one field read as optional, because an identity may have no owner; the others go through
    // get.
    s.owner_user_id = TORVEX_TRY(r.optional<std::string>("owner_user_id"));
    s.compute_id = TORVEX_TRY(r.get<std::string>("compute_id"));
    s.org_id = TORVEX_TRY(r.get<std::string>("org_id"));
    s.workspace_id = TORVEX_TRY(r.get<std::string>("workspace_id"));
    s.public_nkey = TORVEX_TRY(r.get<std::string>("public_nkey"));
    s.session_id = TORVEX_TRY(r.get<std::string>("session_id"));
    s.nats_servers = TORVEX_TRY(r.get<std::vector<std::string>>("nats_servers"));
    s.connection_epoch = TORVEX_TRY(r.get<std::uint64_t>("connection_epoch"));
    s.inventory_revision = TORVEX_TRY(r.get<std::uint64_t>("inventory_revision"));
    s.control_protocol_version = TORVEX_TRY(r.get<std::uint32_t>("control_protocol_version"));
    return s;
}

}  // namespace

// Writes the keys in the order of kKeys, so the values of the object form line up with the array
// form.
Result<std::string> encode_persisted_state(const PersistedComputeState& s) {
    json::ArrayWriter servers;
    for (const auto& server : s.nats_servers) servers.push(server);
    json::ObjectWriter w;
    w.set("version", s.version);
    w.set("api_public_origin", s.api_public_origin);
    // The key is written although the state's seed is not, because read_state asks for "nkey_seed"
    // as a required field. Whoever loads the text has to supply the seed separately.
    w.set("nkey_seed", "");
    w.set("owner_user_id", s.owner_user_id);
    w.set("compute_id", s.compute_id);
    w.set("org_id", s.org_id);
    w.set("workspace_id", s.workspace_id);
    w.set("public_nkey", s.public_nkey);
    w.set("session_id", s.session_id);
    w.set("nats_servers", std::move(servers));
    w.set("connection_epoch", s.connection_epoch);
    w.set("inventory_revision", s.inventory_revision);
    w.set("control_protocol_version", s.control_protocol_version);
    // The dump throws when a string is not valid UTF-8; catching it here keeps the function's
    // contract of reporting failures through its result.
    try {
        return w.value().dump(2);
    } catch (const std::exception& e) {
        // Text that is not UTF-8 has no JSON form.
        return unexpected(Error(json::JsonError::invalid_utf8, fmt::format("cannot write the state: {}", e.what())));
    }
}

Result<PersistedComputeState> decode_persisted_state(std::string_view text) {
    auto doc = TORVEX_TRY(json::read(text, kStateLimits));
    // The rebuilt object goes through read_state, so array values face the same type checks as
    // keyed ones.
    if (doc.value().is_array()) return read_state(TORVEX_TRY(object_of_values(doc.value())));
    // Catches JSON that is valid but of another type, such as a number, a string or null.
    if (!doc.value().is_object())
        return unexpected(Error(json::JsonError::wrong_type, fmt::format("{} must be an object or an array", kRecord)));
    return read_state(doc.value());
}

}  // namespace torvex_compute_core
