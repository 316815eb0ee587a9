#include "torvex_compute_core/inventory_report.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
namespace log = torvex_base::log;
using torvex_base::Result;

namespace {

json::ObjectWriter host_object(const HostInventory& h) {
    json::ObjectWriter host;
    host.set("hostname", h.hostname);
    if (h.operating_system) {
        json::ObjectWriter os;
        os.set("family", h.operating_system->family)
            .set("version", h.operating_system->version)
            .set("kernel", h.operating_system->kernel);
        host.set("operatingSystem", std::move(os));
    } else {
        host.set("operatingSystem", nullptr);
    }
    host.set("architecture", h.architecture);
    if (h.cpu) {
        json::ObjectWriter cpu;
        cpu.set("vendor", h.cpu->vendor)
            .set("model", h.cpu->model)
            .set("physicalCores", h.cpu->physical_cores)
            .set("logicalProcessors", h.cpu->logical_processors);
        host.set("cpu", std::move(cpu));
    } else {
        host.set("cpu", nullptr);
    }
    host.set("memoryTotalBytes", h.memory_total_bytes);
    json::ArrayWriter storage;
    for (const auto& d : h.storage) {
        json::ObjectWriter o;
        o.set("device", d.device).set("kind", d.kind).set("totalBytes", d.total_bytes).set("removable", d.removable);
        storage.push(std::move(o));
    }
    host.set("storage", std::move(storage));
    json::ArrayWriter gpus;
    for (const auto& g : h.gpus) {
        json::ObjectWriter o;
        o.set("device", g.device).set("vendor", g.vendor).set("model", g.model).set("memoryTotalBytes", g.memory_total_bytes);
        gpus.push(std::move(o));
    }
    host.set("gpus", std::move(gpus));
    json::ArrayWriter displays;
    for (const auto& d : h.displays) {
        json::ObjectWriter o;
        o.set("device", d.device)
            .set("widthPx", d.width_px)
            .set("heightPx", d.height_px)
            .set("refreshMillihz", d.refresh_millihz)
            .set("primary", d.primary);
        displays.push(std::move(o));
    }
    host.set("displays", std::move(displays));
    return host;
}

std::string new_report_id() {
    if (auto id = torvex_base::Uuid::new_v7()) return id->to_string();
    // The generator fails only without randomness; a random v4 keeps the
    // report going (and unique) all the same.
    if (auto id = torvex_base::Uuid::new_v4()) return id->to_string();
    return "00000000-0000-7000-8000-000000000000";
}

}  // namespace

std::string inventory_report_body(const InventoryReportState& state, const std::string& report_id,
                                  std::int64_t observed_at_unix_ms, const InventorySnapshot& sorted) {
    json::ObjectWriter body;
    body.set("protocolVersion", std::uint32_t{1})
        .set("reportId", report_id)
        .set("expectedRevision", state.revision)
        .set("observedAtUnixMs", observed_at_unix_ms)
        .set("clientVersion", state.client_version)
        .set("host", host_object(sorted.host));
    json::ArrayWriter caps;
    for (const auto& c : sorted.capabilities) {
        json::ObjectWriter o;
        o.set("kind", c.kind).set("version", c.version);
        caps.push(std::move(o));
    }
    body.set("capabilities", std::move(caps));
    if (sorted.local_policy) {
        json::ObjectWriter p;
        p.set("hostAccess", sorted.local_policy->host_access)
            .set("containerExecution", sorted.local_policy->container_execution);
        body.set("localPolicy", std::move(p));
    } else {
        body.set("localPolicy", nullptr);
    }
    // Texts from the host that are not UTF-8 were replaced while collecting;
    // a failed dump can only come from such a text, sent as an empty body the
    // platform refuses (and the failure is logged as such).
    auto text = body.dump();
    return text ? *text : std::string();
}

Result<InventoryAcceptedResponse> decode_inventory_accepted(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 16}));
    auto r = TORVEX_TRY(doc.object("InventoryAcceptedResponse", json::Unknown::refuse));
    InventoryAcceptedResponse a;
    a.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    a.report_id = TORVEX_TRY(r.get<std::string>("reportId"));
    a.revision = TORVEX_TRY(r.get<std::uint64_t>("revision"));
    a.accepted_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("acceptedAtUnixMs"));
    a.content_changed = TORVEX_TRY(r.get<bool>("contentChanged"));
    TORVEX_TRY(r.finish());
    return a;
}

std::optional<std::uint64_t> inventory_revision_conflict(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    if (!denied || denied->status != 409) return std::nullopt;
    auto doc = json::read(denied->body, {.max_bytes = 1 << 16});
    if (!doc) return std::nullopt;
    auto r = doc->object("", json::Unknown::skip);
    if (!r) return std::nullopt;
    auto code = r->get<std::string>("code");
    if (!code || *code != "inventory_revision_conflict") return std::nullopt;
    auto current = r->get<std::uint64_t>("currentRevision");
    if (!current) return std::nullopt;
    return *current;
}

boost::asio::awaitable<InventoryReportOutcome> report_inventory(const torvex_client_core::PlatformClient& client,
                                                                 std::optional<torvex_base::Secret<std::string>> token,
                                                                 InventoryReportState& state, InventorySnapshot snapshot,
                                                                 local_policy::LocalPolicy policy, WallClockMs clock) {
    InventoryReportOutcome outcome;
    outcome.host_access_enabled = policy.host_access == local_policy::PolicyValue::allowed;
    outcome.container_execution_enabled = policy.container_execution == local_policy::PolicyValue::allowed;
    outcome.accepted = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        InventorySnapshot sorted = clone_snapshot(snapshot);
        sort_snapshot_lists(sorted);
        const std::int64_t observed = clock();
        std::string report_id = state.pending && snapshot_equal(state.pending->snapshot, sorted)
                                    ? state.pending->report_id
                                    : new_report_id();
        state.pending = PendingInventoryReport{report_id, clone_snapshot(sorted)};
        std::string body = inventory_report_body(state, report_id, observed, sorted);
        auto answer = co_await net::compute_api_call<InventoryAcceptedResponse>(
            client, "PUT", "/api/compute/inventory", token, std::move(body), decode_inventory_accepted,
            net::VersionCheck("inventory"));
        if (answer && answer->report_id != report_id)
            answer = torvex_base::unexpected(protocol_error("inventory acceptance names a different report"));
        if (answer) {
            state.revision = answer->revision;
            state.accepted = std::move(state.pending->snapshot);
            state.pending.reset();
            log::info(kSyncLogTarget, "inventory accepted",
                      {{"revision", answer->revision}, {"content_changed", answer->content_changed}});
            outcome.accepted = true;
            co_return outcome;
        }
        if (auto current = inventory_revision_conflict(answer.error())) {
            log::info(kSyncLogTarget, "inventory revision conflict; rebuilding", {{"current_revision", *current}});
            state.revision = *current;
            continue;
        }
        log::warn(kSyncLogTarget, "inventory report failed", {{"error", machine_identity_error_text(answer.error())}});
        co_return outcome;
    }
    co_return outcome;
}

}  // namespace torvex_compute_core
