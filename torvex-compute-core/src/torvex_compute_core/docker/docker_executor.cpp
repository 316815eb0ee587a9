#include "torvex_compute_core/docker/docker_executor.hpp"

#include "torvex_compute_core/docker/capabilities.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"
#include "torvex_compute_core/docker/events.hpp"
#include "torvex_compute_core/docker/volumes/removal.hpp"

namespace torvex_compute_core::docker {

namespace rt = torvex_base::rt;

namespace {

// How long the engine lets a workload stop before it kills it.
constexpr int kStopTimeoutSeconds = 30;

// The owner's policy when the builder hands none: the fallback pair of the
// policy file (containers allowed).
rt::WatchReceiver<local_policy::LocalPolicy> policy_or_fallback(
    std::optional<rt::WatchReceiver<local_policy::LocalPolicy>> given) {
    if (given) return std::move(*given);
    return rt::watch(local_policy::kFallbackPolicy).second;
}

}  // namespace

DockerExecutor::DockerExecutor(DockerExecutorSettings s)
    : engine_(std::move(s.engine)),
      compute_id_(std::move(s.compute_id)),
      workspace_id_(std::move(s.workspace_id)),
      api_origin_(std::move(s.api_origin)),
      configured_env_(std::move(s.configured_env)),
      port_pool_(s.port_pool),
      advertised_address_(s.advertised_address),
      advertise_(s.advertise),
      offer_(s.offer),
      common_labels_(std::move(s.common_labels)),
      provenance_key_(std::make_shared<const provenance::ProvenanceKeyState>(std::move(s.provenance_key))),
      runtime_pins_dir_(std::move(s.runtime_pins_dir)),
      volume_records_dir_(std::move(s.volume_records_dir)),
      seccomp_profile_file_(std::move(s.seccomp_profile_file)),
      disk_guard_(std::move(s.disk_guard)),
      disk_usage_(std::move(s.disk_usage)),
      sampler_(std::move(s.sampler)),
      disk_monitor_(std::move(s.disk_monitor)),
      policy_(std::move(s.policy)),
      runtime_fill_(rt::watch<runtime::RuntimeVolumeState>(runtime::RuntimeNone{}).first),
      volume_context_{
          .engine = engine_,
          .compute_id = compute_id_,
          .provenance = provenance_key_,
          .records_dir = volume_records_dir_,
          .common_labels = common_labels_,
          .quota = sampler_ ? std::make_shared<disk::ProjectQuota>(sampler_) : nullptr,
          .missing_devices = missing_devices_,
          .accepted_containers = verified_containers_,
      },
      networks_(engine_, compute_id_, workspace_id_, policy_or_fallback(policy_), provenance_key_) {}

DockerExecutor::~DockerExecutor() {
    if (disk_monitor_) disk_monitor_->stop();
}

bool DockerExecutor::serves(bool host_access) const { return !host_access; }

Async<std::optional<hardening::EngineKind>> DockerExecutor::engine_kind() {
    if (const int known = engine_kind_.load(); known != 0) co_return static_cast<hardening::EngineKind>(known - 1);
    auto version = co_await engine_->version();
    // Unknown, not Docker: the two engines' hardened containers look
    // different, and a guess would rebuild or misconfigure one.
    if (!version) co_return std::nullopt;
    const auto kind = hardening::engine_kind(*version);
    engine_kind_.store(static_cast<int>(kind) + 1);
    co_return kind;
}

Async<std::vector<CapabilityEntry>> DockerExecutor::report_capabilities() {
    auto self = shared_from_this();
    co_return co_await docker::report_capabilities(engine_);
}

std::shared_ptr<runtime::StartProgressTable> DockerExecutor::progress_handle() const { return start_progress_; }

Async<ExecResult<void>> DockerExecutor::stop_container(std::string instance_id) {
    auto self = shared_from_this();
    auto name = instance_container_name(instance_id);
    if (!name) co_return torvex_base::unexpected(ExecutorError("the Instance id names no engine object"));
    auto stopped = co_await engine_->stop_container(*name, kStopTimeoutSeconds);
    // Not running (304) or not there (404): nothing to stop.
    if (stopped || stopped.error().not_modified() || stopped.error().not_found()) co_return ExecResult<void>{};
    co_return torvex_base::unexpected(ExecutorError("stop " + *name + " failed: " + stopped.error().to_string()));
}

Async<std::optional<StorageBackend>> DockerExecutor::storage_backend(RuntimeContractEntry) {
    auto self = shared_from_this();
    co_return co_await docker::storage_backend(engine_);
}

Async<std::optional<NetworkOutcome>> DockerExecutor::converge_networks(std::vector<RuntimeContractEntry> entries) {
    auto self = shared_from_this();
    auto converged = co_await networks_.converge_networks(std::move(entries));
    // The engine could not be observed: no judgement this pass.
    if (!converged) co_return std::nullopt;
    co_return NetworkOutcome{.refused = std::move(converged->refused), .unconverged = std::move(converged->unconverged)};
}

Async<ExecResult<void>> DockerExecutor::restart_container(std::string instance_id) {
    auto self = shared_from_this();
    co_return co_await networks_.restart_container(std::move(instance_id));
}

Async<ExecResult<void>> DockerExecutor::remove_agent_volume(std::string instance_id) {
    auto self = shared_from_this();
    co_return co_await volumes::remove_instance(volume_context_, std::move(instance_id));
}

Async<ExecResult<std::vector<std::string>>> DockerExecutor::list_declared_volumes() {
    auto self = shared_from_this();
    co_return co_await volumes::list_declared_volumes(volume_context_);
}

Async<ExecResult<std::vector<std::string>>> DockerExecutor::remove_declared_volumes(std::string instance_id) {
    auto self = shared_from_this();
    co_return co_await volumes::remove_declared_volumes(volume_context_, std::move(instance_id));
}

std::unique_ptr<ChangeStream> DockerExecutor::container_events() { return docker::container_events(engine_); }

std::shared_ptr<disk::DiskGuard> DockerExecutor::disk_guard() const { return disk_guard_; }
std::shared_ptr<disk::DiskUsageState> DockerExecutor::disk_usage() const { return disk_usage_; }

void DockerExecutor::forget_instance(std::string_view instance_id) {
    runtime::forget_missing_device(*missing_devices_, instance_id);
    runtime::forget_accepted_container(*verified_containers_, instance_id);
}

}  // namespace torvex_compute_core::docker
