// The container executor's reconcile pass, its stopped-desk hardware check,
// the image check that follows it, and the listing of what this Compute holds.

#include <algorithm>

#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/managed_containers.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/summaries.hpp"

namespace torvex_compute_core::docker {

namespace log = torvex_base::log;
namespace te = torvex_engine;

namespace {

constexpr std::string_view kHeldMarker = " provenance=held";
constexpr std::string_view kLeftoverMarker = " provenance=leftover";

std::optional<std::string> label_of(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return std::nullopt;
    auto it = labels->find(std::string(key));
    if (it == labels->end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> owned_network_id(const networks::NetworkCheck& check) {
    const auto* owned = std::get_if<networks::NetworkOwned>(&check);
    if (!owned || owned->id.empty()) return std::nullopt;
    return owned->id;
}

std::string_view provenance_marker(const provenance::ImageVerdict& verdict) {
    if (std::holds_alternative<provenance::Refused>(verdict)) return kHeldMarker;
    if (std::holds_alternative<provenance::CreatedWithAnotherImage>(verdict)) return kLeftoverMarker;
    return "";
}

const std::optional<std::string>* observed_identity(const ContainerObservation& observation) {
    return std::visit(torvex_base::overloaded{
                          [](const ContainerObservation::Running& o) -> const std::optional<std::string>* { return &o.identity; },
                          [](const ContainerObservation::Unhealthy& o) -> const std::optional<std::string>* { return &o.identity; },
                          [](const ContainerObservation::Stopped& o) -> const std::optional<std::string>* { return &o.identity; },
                          [](const auto&) -> const std::optional<std::string>* { return nullptr; },
                      },
                      observation.value);
}

}  // namespace

Async<ExecResult<ContainerObservation>> DockerExecutor::reconcile_containers(RuntimeContractEntry entry) {
    auto self = shared_from_this();
    const bool blocked =
        policy_ && policy_->borrow()->container_execution == local_policy::PolicyValue::blocked;
    if (!blocked) {
        const bool desk = entry.kind != InstanceKind::service && entry.desired_state != DesiredRuntimeState::stopped;
        co_return co_await observe_container(std::move(entry), desk);
    }
    auto observed = co_await observe_container(entry, false);
    if (observed) {
        const auto& value = observed->value;
        if (std::holds_alternative<ContainerObservation::Running>(value) ||
            std::holds_alternative<ContainerObservation::Unhealthy>(value)) {
            const auto* identity = observed_identity(*observed);
            // A container this Compute cannot prove its own is held, not stopped.
            if (*identity && identity->value().ends_with(kHeldMarker)) {
                log::warn(kLogTarget, "container execution is turned off; not stopping a workload this compute cannot prove its own",
                          {{"instance", entry.instance_id}});
            } else {
                log::warn(kLogTarget, "container execution is turned off; stopping this workload",
                          {{"instance", entry.instance_id}});
                auto stopped = co_await stop_container(entry.instance_id);
                if (!stopped) co_return torvex_base::unexpected(std::move(stopped).error());
            }
        }
    }
    co_return ContainerObservation{ContainerObservation::ExecutionOff{}};
}

Async<ExecResult<ContainerObservation>> DockerExecutor::observe_container(RuntimeContractEntry entry, bool desk) {
    auto self = shared_from_this();
    const std::string& id = entry.instance_id;
    auto name = instance_container_name(id);
    if (!name) co_return torvex_base::unexpected(ExecutorError("the Instance id names no engine object"));
    auto inspected = co_await engine_->inspect_container(*name);
    if (!inspected) {
        if (inspected.error().not_found()) {
            runtime::forget_accepted_container(*verified_containers_, id);
            co_return ContainerObservation{ContainerObservation::Absent{}};
        }
        co_return torvex_base::unexpected(ExecutorError(inspected.error().to_string()));
    }
    const te::ContainerInspect& c = *inspected;
    const bool running = c.state.running;

    auto workspace = co_await networks_.check_workspace_network();
    if (!workspace) co_return torvex_base::unexpected(std::move(workspace).error());
    const std::string instance_network = networks::own_network_of(id);
    std::optional<std::string> instance_network_id;
    if (c.networks.contains(instance_network)) {
        auto own = co_await networks_.check_instance_network(instance_network);
        if (!own) co_return torvex_base::unexpected(std::move(own).error());
        instance_network_id = owned_network_id(*own);
    }
    const auto kind = co_await engine_kind();
    // Hardening and endpoints read differently on Docker and Podman: with the
    // engine unknown no verdict is made (and nothing rebuilt) this pass.
    if (!kind)
        co_return torvex_base::unexpected(ExecutorError(
            "the container engine did not say which engine it is (its version cannot be read); the container of "
            "instance " + id + " is judged once it does"));
    const auto engine = *kind;
    const bool attached =
        network_endpoint_matches(c.networks, networks_.workspace_network_name(), owned_network_id(*workspace), engine) ||
        network_endpoint_matches(c.networks, instance_network, instance_network_id, engine);

    const auto verdict = provenance::judge_container_image(*provenance_key_, c);
    {
        std::lock_guard verified_lock(verified_containers_->mutex);
        std::lock_guard observed_lock(observed_desks_.mutex);
        if (std::holds_alternative<provenance::Accepted>(verdict) && !c.id.empty()) {
            verified_containers_->entries[id] = c.id;
            observed_desks_.entries[id] = ObservedDesk{
                c.id, label_of(c.config.labels, kLabelRuntimeVersion),
                !provenance::judge_runtime_binding(compute_id_, *provenance_key_, c).has_value()};
        } else {
            verified_containers_->entries.erase(id);
            observed_desks_.entries.erase(id);
        }
    }
    if (const auto* refused = std::get_if<provenance::Refused>(&verdict))
        log::warn(kLogTarget, "holding this container: neither started, adopted, pinned nor removed",
                  {{"instance", id}, {"why", refused->reason}});

    const std::optional<te::HostConfig> host = c.host_config;
    const bool service = is_service_container(c.config.labels);
    const std::string observed_spec =
        describe_observed_spec(service, host, hardening_expected(entry), entry.data_volume, engine);
    const std::string_view marker = provenance_marker(verdict);
    std::optional<std::string> identity;
    if (!c.config.image.empty()) {
        const std::string_view reference = std::string_view(c.config.image).substr(0, c.config.image.find('@'));
        std::string text = format_workload_kind(service, reference, attached, label_of(c.config.labels, kLabelSlug));
        if (entry.env_revision)
            text += " env=" + label_of(c.config.labels, kLabelEnvRevision).value_or(*entry.env_revision);
        text += observed_spec;
        text += marker;
        identity = std::move(text);
    }
    std::optional<std::string> wanted;
    if (entry.workload) wanted = format_workload_identity(entry, entry.workload->oci_reference);

    if (running) {
        runtime::forget_missing_device(*missing_devices_, id);
        if (wanted && observed_spec == describe_container_spec(entry)) identity = *wanted + std::string(marker);
        const bool unhealthy = c.state.health && c.state.health->status == "unhealthy";
        if (unhealthy) co_return ContainerObservation{ContainerObservation::Unhealthy{std::move(identity)}};
        co_return ContainerObservation{ContainerObservation::Running{std::move(identity)}};
    }

    ContainerObservation::Stopped stopped;
    if (desk && identity && wanted && *identity == *wanted) {
        stopped.drift = co_await check_desk_hardware(id, host, c.config.env.value_or(std::vector<std::string>{}));
    } else {
        runtime::forget_missing_device(*missing_devices_, id);
    }
    if (desk) {
        auto stat = co_await engine_->stat_path(*name, std::string(kRuntimeStateFile));
        if (!stat && stat.error().not_found()) {
            stopped.state_file_missing = true;
        } else if (!stat) {
            log::warn(kLogTarget, "cannot stat the runtime state file; resuming",
                      {{"container", *name}, {"error", stat.error().to_string()}});
        }
    }
    stopped.identity = std::move(identity);
    co_return ContainerObservation{std::move(stopped)};
}

Async<HardwareDrift> DockerExecutor::check_desk_hardware(std::string instance_id,
                                                         std::optional<torvex_engine::HostConfig> host,
                                                         std::vector<std::string> env) {
    auto self = shared_from_this();
    const HeldHardware held = held_hardware(host, env);
    const LendableDevices lendable = co_await detect_lendable_devices(engine_);
    co_return judge_desk_hardware(offer_, advertise_, advertised_address_, held, lendable, *missing_devices_,
                                  instance_id, now());
}

bool DockerExecutor::image_differs(const ContainerObservation& observation, const RuntimeContractEntry& entry) const {
    if (!entry.workload) return false;
    const std::string wanted = format_workload_identity(entry, entry.workload->oci_reference);
    const std::optional<std::string>* identity = observed_identity(observation);
    if (!identity) return true;  // absent, unserved, execution off
    if (*identity && (*identity)->ends_with(kHeldMarker)) return false;
    if (const auto* stopped = std::get_if<ContainerObservation::Stopped>(&observation.value)) {
        if (std::holds_alternative<HardwareDrift::Recreate>(stopped->drift.value) || stopped->state_file_missing)
            return true;
    }
    return !(*identity && **identity == wanted);
}

Async<ExecResult<std::vector<std::string>>> DockerExecutor::list_managed_instances() {
    auto self = shared_from_this();
    std::vector<std::string> ours{managed_filter(), compute_filter(compute_id_)};
    auto containers = co_await list_managed_containers(engine_, ours);
    if (!containers) co_return torvex_base::unexpected(ExecutorError(std::move(containers).error()));
    te::Filters filters;
    ours.emplace_back(kLabelInstanceId);
    filters["label"] = std::move(ours);
    auto volumes = co_await engine_->list_volumes(std::move(filters));
    if (!volumes) co_return torvex_base::unexpected(ExecutorError("list volumes failed: " + volumes.error().to_string()));

    std::vector<std::string> ids;
    for (const auto& c : *containers) {
        if (auto it = c.labels.find(std::string(kLabelInstanceId)); it != c.labels.end()) ids.push_back(it->second);
    }
    for (const auto& v : volumes->volumes) {
        auto instance = label_of(v.labels, kLabelInstanceId);
        // Only the agent volume names its Instance; data and declared volumes carry the label too.
        if (instance && v.name == "torvex-agent-" + *instance) ids.push_back(*instance);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    co_return ids;
}

}  // namespace torvex_compute_core::docker
