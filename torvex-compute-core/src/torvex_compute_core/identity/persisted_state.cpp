#include "torvex_compute_core/identity/persisted_state.hpp"

#include "torvex_base/json.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;

namespace {
constexpr json::Limits kStateLimits{.max_bytes = 1 << 20};
}

Result<std::string> encode_persisted_state(const PersistedComputeState& s) {
    json::ArrayWriter servers;
    for (const auto& server : s.nats_servers) servers.push(server);
    json::ObjectWriter w;
    w.set("version", s.version);
    w.set("api_public_origin", s.api_public_origin);
    w.set("nkey_seed", "");
    w.set("compute_id", s.compute_id);
    w.set("org_id", s.org_id);
    w.set("workspace_id", s.workspace_id);
    w.set("public_nkey", s.public_nkey);
    w.set("session_id", s.session_id);
    w.set("owner_user_id", s.owner_user_id);
    w.set("nats_servers", std::move(servers));
    w.set("connection_epoch", s.connection_epoch);
    w.set("inventory_revision", s.inventory_revision);
    w.set("control_protocol_version", s.control_protocol_version);
    return w.dump();
}

Result<PersistedComputeState> decode_persisted_state(std::string_view text) {
    auto doc = TORVEX_TRY(json::read(text, kStateLimits));
    auto r = TORVEX_TRY(doc.object("PersistedComputeState", json::Unknown::refuse));
    PersistedComputeState s;
    s.version = TORVEX_TRY(r.get<std::uint32_t>("version"));
    s.api_public_origin = TORVEX_TRY(r.get<std::string>("api_public_origin"));
    s.nkey_seed = Secret<std::string>(TORVEX_TRY(r.get<std::string>("nkey_seed")));
    s.compute_id = TORVEX_TRY(r.get<std::string>("compute_id"));
    s.org_id = TORVEX_TRY(r.get<std::string>("org_id"));
    s.workspace_id = TORVEX_TRY(r.get<std::string>("workspace_id"));
    s.public_nkey = TORVEX_TRY(r.get<std::string>("public_nkey"));
    s.session_id = TORVEX_TRY(r.get<std::string>("session_id"));
    TORVEX_TRY(r.require("owner_user_id"));
    s.owner_user_id = TORVEX_TRY(r.optional<std::string>("owner_user_id"));
    s.nats_servers = TORVEX_TRY(r.get<std::vector<std::string>>("nats_servers"));
    s.connection_epoch = TORVEX_TRY(r.get<std::uint64_t>("connection_epoch"));
    s.inventory_revision = TORVEX_TRY(r.get<std::uint64_t>("inventory_revision"));
    s.control_protocol_version = TORVEX_TRY(r.get<std::uint32_t>("control_protocol_version"));
    TORVEX_TRY(r.finish());
    return s;
}

}  // namespace torvex_compute_core
