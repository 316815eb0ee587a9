/*
 * Decodes the platform's answer into a contract by walking the JSON from the top object down to
 * entries, ports and workloads. Each nested object is handed to its own reader function, and the
 * first error anywhere ends the decoding, so a caller gets a complete contract or none. Texts with
 * a fixed set of values go through small tables that map them to enumerators. The functions at the
 * end turn those enumerators back into the same texts.
 */
#include "torvex_compute_core/runtime/contract.hpp"

#include <array>
#include <utility>

#include "torvex_base/json.hpp"
#include "torvex_base/json_fields.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Result;

namespace {

// Large contracts (hundreds of Instances) stay far below this.
constexpr std::size_t kMaxContractBytes = 16u << 20;

// The comparison is exact, including case. On no match the error lists what the table holds: a
// kind of "vm" is answered with: is not one of "desk", "service". A value added to a table is
// therefore accepted and listed without further change here.
template <class E, std::size_t N>
Result<E> enum_value(json::FieldReader& r, std::string_view key, std::string_view text,
                     const std::array<std::pair<std::string_view, E>, N>& values) {
    for (const auto& [name, value] : values) {
        if (text == name) return value;
    }
    std::string allowed;
    for (const auto& [name, value] : values) {
        if (!allowed.empty()) allowed += ", ";
        allowed += "\"" + std::string(name) + "\"";
    }
    return torvex_base::unexpected(r.invalid_value(key, "is not one of " + allowed));
}

// These tables and the text functions at the end of the namespace state the same pairs twice, so a
// new enumerator needs both.
constexpr std::array<std::pair<std::string_view, InstanceKind>, 2> kKinds{
    {{"desk", InstanceKind::desk}, {"service", InstanceKind::service}}};
constexpr std::array<std::pair<std::string_view, DesiredRuntimeState>, 2> kDesired{
    {{"started", DesiredRuntimeState::started}, {"stopped", DesiredRuntimeState::stopped}}};
constexpr std::array<std::pair<std::string_view, PortProtocol>, 2> kProtocols{
    {{"tcp", PortProtocol::tcp}, {"udp", PortProtocol::udp}}};

// A list key that may be absent (empty) but not null.
template <class T>
Result<std::vector<T>> list_or_empty(json::FieldReader& r, std::string_view key) {
    auto v = TORVEX_TRY(r.optional<std::vector<T>>(key, json::Null::refused));
    return v ? std::move(*v) : std::vector<T>{};
}

// Absent means false, but an explicit null is an error, so a flag cannot be switched off by
// sending null.
Result<bool> flag_or_false(json::FieldReader& r, std::string_view key) {
    auto v = TORVEX_TRY(r.optional<bool>(key, json::Null::refused));
    return v.value_or(false);
}

// The port must fit 16 bits: 65535 is read and 65536 fails the whole contract. Zero passes, as no
// lower bound is tested here.
Result<HostPort> read_host_port(json::FieldReader r) {
    HostPort p;
    p.port = TORVEX_TRY(r.get<std::uint16_t>("port"));
    auto protocol = TORVEX_TRY(r.get<std::string>("protocol"));
    p.protocol = TORVEX_TRY(enum_value(r, "protocol", protocol, kProtocols));
    TORVEX_TRY(r.finish());
    return p;
}

Result<WorkloadSpawn> read_workload(json::FieldReader r) {
    WorkloadSpawn w;
    w.oci_reference = TORVEX_TRY(r.get<std::string>("ociReference"));
    w.digest = TORVEX_TRY(r.optional<std::string>("digest"));
    TORVEX_TRY(r.finish());
    return w;
}

// Reads one Instance's entry. The id, the desired state and its revision are required; the other
// keys may be absent and then leave the field empty, false or at its default. One bad entry makes
// the whole contract fail, because the caller passes the error on instead of dropping the entry.
Result<RuntimeContractEntry> read_entry(json::FieldReader r) {
    RuntimeContractEntry e;
    e.instance_id = TORVEX_TRY(r.get<std::string>("instanceId"));
    // Without a kind, the entry keeps the default that its type gives the field.
    if (auto kind = TORVEX_TRY(r.optional<std::string>("kind", json::Null::refused)))
        e.kind = TORVEX_TRY(enum_value(r, "kind", *kind, kKinds));
    e.slug = TORVEX_TRY(r.optional<std::string>("slug"));
    e.ports = TORVEX_TRY(list_or_empty<std::uint16_t>(r, "ports"));
    // Each element is an object of its own, so the list is read as readers first and each one is
    // then moved into the function that consumes it.
    for (auto& port : TORVEX_TRY(list_or_empty<json::FieldReader>(r, "hostPorts")))
        e.host_ports.push_back(TORVEX_TRY(read_host_port(std::move(port))));
    e.isolated = TORVEX_TRY(flag_or_false(r, "isolated"));
    e.attach = TORVEX_TRY(list_or_empty<std::string>(r, "attach"));
    e.hardened = TORVEX_TRY(flag_or_false(r, "hardened"));
    e.data_volume = TORVEX_TRY(r.optional<std::string>("dataVolume"));
    e.agent_volume = TORVEX_TRY(r.optional<std::string>("agentVolume"));
    e.env_revision = TORVEX_TRY(r.optional<std::string>("envRevision"));
    auto desired = TORVEX_TRY(r.get<std::string>("desiredRuntimeState"));
    e.desired_state = TORVEX_TRY(enum_value(r, "desiredRuntimeState", desired, kDesired));
    e.desired_state_revision = TORVEX_TRY(r.get<std::int64_t>("desiredStateRevision"));
    e.command_id = TORVEX_TRY(r.optional<std::string>("commandId"));
    if (auto w = TORVEX_TRY(r.optional<json::FieldReader>("workload"))) e.workload = TORVEX_TRY(read_workload(std::move(*w)));
    // Called after the last key has been read; an error from it still discards the entry. A new
    // key must be read above this line.
    TORVEX_TRY(r.finish());
    return e;
}

}  // namespace

// The body is limited to 16 MiB (16u << 20 is 16,777,216 bytes). Entries keep the order of the
// answer, which is also the order later passes walk them in.
Result<RuntimeContract> decode_runtime_contract(std::string_view body) {
    auto doc = TORVEX_TRY(
        json::read_naming_fields(body, {.max_bytes = kMaxContractBytes}));
    auto r = TORVEX_TRY(doc.object("RuntimeContract", json::Unknown::skip));
    RuntimeContract c;
    c.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    c.registry_host = TORVEX_TRY(r.optional<std::string>("registryHost"));
    for (auto& entry : TORVEX_TRY(r.get<std::vector<json::FieldReader>>("instances")))
        c.instances.push_back(TORVEX_TRY(read_entry(std::move(entry))));
    // An update request needs both its id and its target version. The version is kept as text and
    // is not parsed here, so a malformed one does not make the contract unreadable.
    if (auto u = TORVEX_TRY(r.optional<json::FieldReader>("softwareUpdate"))) {
        SoftwareUpdateRequest req;
        req.request_id = TORVEX_TRY(u->get<std::string>("requestId"));
        req.target_version = TORVEX_TRY(u->get<std::string>("targetVersion"));
        TORVEX_TRY(u->finish());
        c.software_update = std::move(req);
    }
    c.disk_guard = TORVEX_TRY(flag_or_false(r, "diskGuard"));
    c.disk_usage = TORVEX_TRY(flag_or_false(r, "diskUsage"));
    TORVEX_TRY(r.finish());
    return c;
}

// Anything other than service reads as "desk"; the two functions below fall back to "started" and
// "tcp" in the same way.
std::string_view instance_kind_text(InstanceKind kind) { return kind == InstanceKind::service ? "service" : "desk"; }
std::string_view desired_state_text(DesiredRuntimeState state) {
    return state == DesiredRuntimeState::stopped ? "stopped" : "started";
}
std::string_view port_protocol_text(PortProtocol protocol) { return protocol == PortProtocol::udp ? "udp" : "tcp"; }

}  // namespace torvex_compute_core
