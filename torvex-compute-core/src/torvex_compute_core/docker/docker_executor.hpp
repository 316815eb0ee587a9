#pragma once
// The container-engine executor: runs the platform's workload containers on
// the machine's container engine. One object per daemon run, shared through
// std::shared_ptr; its settings never change after construction and its
// tables change only under their own locks, so every operation may run
// concurrently with every other.
//
// Operations are implemented in several source files (one per area); this
// header declares them all. The daemon gets one through
// build_docker_executor (construction.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/disk/sampler.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/desk_hardware.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/image_pull.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/networks.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_compute_core/docker/volumes/volume_context.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

class DiskMonitor;

// The UDP ports desks get their slices from.
struct PortPool {
    std::uint16_t first = 24000;
    std::uint16_t last = 26999;
    friend bool operator==(const PortPool&, const PortPool&) = default;
};

// What reconcile last judged of a desk's container.
struct ObservedDesk {
    std::string container_id;
    // The container's `torvex.runtime_version` label.
    std::optional<std::string> runtime_version;
    // Whether its runtime binding was accepted.
    bool binding_accepted = false;
    friend bool operator==(const ObservedDesk&, const ObservedDesk&) = default;
};
using ObservedDeskTable = runtime::InstanceTable<ObservedDesk>;

// The image a new workload container is created from: the reference used,
// its image ID ("sha256:…") and the digest its pull announced, when that is
// the reference's own.
struct ResolvedImage {
    std::string reference;
    std::string image_id;
    std::optional<std::string> pulled_digest;
    friend bool operator==(const ResolvedImage&, const ResolvedImage&) = default;
};

// What the create path of ensure_instance is handed once the Instance was
// admitted, its network and volumes are in place and its image resolved.
struct CreatePlan {
    RuntimeContractEntry entry;
    std::shared_ptr<WorkloadPlatformClient> platform;
    // Whether reconcile observed any container of the Instance.
    bool observed = false;
    std::string container_name;
    std::string network;
    ResolvedImage image;
    std::optional<std::string> data_volume;
    std::optional<std::string> agent_volume;
    // The runtime volume a new desk mounts.
    std::optional<runtime::RuntimeFilled> runtime;
    // Paths the executor mounts itself (no declared volume goes there).
    std::vector<std::string> executor_mount_paths;
};

// Everything the executor is built from.
struct DockerExecutorSettings {
    std::shared_ptr<torvex_engine::Client> engine;
    std::string compute_id;
    std::string workspace_id;
    std::string api_origin;
    ConfiguredEnvironment configured_env;
    PortPool port_pool;
    std::optional<boost::asio::ip::address> advertised_address;
    // Whether a stopped desk's advertised address is held against
    // `advertised_address` (Address), against having none (None), or not at all.
    AdvertiseMode advertise = AdvertiseMode::Auto;
    HardwareOffer offer;
    // Added to every container, volume and network created here where the
    // name is not set already.
    Labels common_labels;
    provenance::ProvenanceKeyState provenance_key = provenance::NotLoaded{};
    // Both absent when the executor was built without a state directory.
    std::optional<std::filesystem::path> runtime_pins_dir;
    std::optional<std::filesystem::path> volume_records_dir;
    // Where the derived seccomp profile is written for an engine that takes
    // it only as a file (Podman); absent without a state directory.
    std::optional<std::filesystem::path> seccomp_profile_file;
    // Absent when there is none.
    std::shared_ptr<disk::DiskGuard> disk_guard;
    std::shared_ptr<disk::DiskUsageState> disk_usage;
    // Absent when the executor enforces no disk limits.
    std::shared_ptr<const disk::SamplerContext> sampler;
    // What measures the disk for the three above; stopped with the executor.
    std::shared_ptr<DiskMonitor> disk_monitor;
    // The owner's local policy (container execution allowed or blocked).
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy;
};

class DockerExecutor : public InstanceExecutor, public std::enable_shared_from_this<DockerExecutor> {
public:
    explicit DockerExecutor(DockerExecutorSettings settings);
    ~DockerExecutor() override;

    // --- The interface, in its order.
    bool serves(bool host_access) const override;
    Async<std::vector<CapabilityEntry>> report_capabilities() override;
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry entry) override;
    bool image_differs(const ContainerObservation& observation, const RuntimeContractEntry& entry) const override;
    std::shared_ptr<runtime::StartProgressTable> progress_handle() const override;
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry entry, std::shared_ptr<WorkloadPlatformClient> platform,
                                            ContainerObservation observation) override;
    Async<ExecResult<void>> stop_container(std::string instance_id) override;
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry& entry) const override;
    Async<std::optional<StorageBackend>> storage_backend(RuntimeContractEntry entry) override;
    Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry> entries) override;
    Async<ExecResult<void>> restart_container(std::string instance_id) override;
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override;
    Async<ExecResult<void>> remove_agent_volume(std::string instance_id) override;
    Async<ExecResult<std::vector<std::string>>> list_declared_volumes() override;
    Async<ExecResult<std::vector<std::string>>> remove_declared_volumes(std::string instance_id) override;
    std::unique_ptr<ChangeStream> container_events() override;
    std::optional<RuntimeStatus> runtime_status() const override;
    std::shared_ptr<disk::DiskGuard> disk_guard() const override;
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override;

    // --- Shared helpers of the operations.

    // Drops the Instance from the device-missing table and from
    // verified_containers, each under its own lock.
    void forget_instance(std::string_view instance_id);

    // A desk's runtime start and the runtime checks before a desk is
    // created (runtime_start.cpp).
    Async<ExecResult<void>> prepare_runtime_start(std::string instance_id, std::string container_name);
    bool runtime_fill_settled() const;
    Async<runtime_start::RuntimeVolumeState> inspect_runtime_volume(std::string volume);
    // The digest the Instance's container runs, for an entry without one
    // (observation.cpp).
    Async<std::optional<std::string>> running_image_digest(RuntimeContractEntry entry) override;

    // The hardware drift of a stopped desk (reconcile.cpp).
    Async<HardwareDrift> check_desk_hardware(std::string instance_id, std::optional<torvex_engine::HostConfig> host,
                                             std::vector<std::string> env);

    const std::string& compute_id() const { return compute_id_; }
    const std::string& workspace_network_name() const { return networks_.workspace_network_name(); }

protected:
    // reconcile's look at the container; `desk`: a desk the contract wants
    // started, whose hardware and state file are checked when it is stopped.
    Async<ExecResult<ContainerObservation>> observe_container(RuntimeContractEntry entry, bool desk);
    // The monotonic clock the device-missing grace is measured on.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

    // --- ensure_instance's steps (ensure_instance.cpp, create_workload.cpp).
    Async<ExecResult<void>> pass_disk_guard_gate();
    Async<ExecResult<void>> check_slug_holder(const RuntimeContractEntry& entry);
    Async<ExecResult<std::optional<std::string>>> ensure_data_volume(const RuntimeContractEntry& entry);
    Async<ExecResult<std::optional<std::string>>> ensure_agent_volume(const RuntimeContractEntry& entry);
    Async<ExecResult<ResolvedImage>> resolve_image(const RuntimeContractEntry& entry,
                                                   std::optional<PullCredentials> credentials);
    Async<ExecResult<void>> create_workload(CreatePlan plan);
    Async<std::optional<std::uint64_t>> decide_layer_limit(const disk::DiskBudget& budget, const std::string& image);
    Async<ExecResult<void>> remove_replaced_container(const std::string& instance_id, const std::string& name);
    Async<ExecResult<std::set<std::uint32_t>>> claimed_port_slices();
    // The labels with each common label added whose name is not set.
    Labels with_common_labels(Labels labels) const;
    // Docker or Podman, asked of the engine once and then kept; Docker while
    // the engine does not answer.
    // Nothing while the engine's /version cannot be read.
    Async<std::optional<hardening::EngineKind>> engine_kind();
    // The security option that applies the derived seccomp profile on this
    // engine: inline, or (Podman) by its file, written first.
    Async<ExecResult<std::string>> seccomp_option(const std::string& container_name);

    // --- Settings (unchanged for the executor's life).
    std::shared_ptr<torvex_engine::Client> engine_;
    std::string compute_id_;
    std::string workspace_id_;
    std::string api_origin_;
    ConfiguredEnvironment configured_env_;
    PortPool port_pool_;
    std::optional<boost::asio::ip::address> advertised_address_;
    AdvertiseMode advertise_ = AdvertiseMode::Auto;
    HardwareOffer offer_;
    Labels common_labels_;
    std::shared_ptr<const provenance::ProvenanceKeyState> provenance_key_;
    std::optional<std::filesystem::path> runtime_pins_dir_;
    std::optional<std::filesystem::path> volume_records_dir_;
    std::optional<std::filesystem::path> seccomp_profile_file_;
    std::shared_ptr<disk::DiskGuard> disk_guard_;
    std::shared_ptr<disk::DiskUsageState> disk_usage_;
    std::shared_ptr<const disk::SamplerContext> sampler_;
    std::shared_ptr<DiskMonitor> disk_monitor_;
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy_;

    // --- State.
    // What engine_kind() learned: 0 nothing yet, else 1 + the EngineKind.
    std::atomic<int> engine_kind_{0};
    // The runtime volume's fill; readers take a snapshot, writers replace it
    // whole (or compare and replace in one step).
    torvex_base::rt::WatchSender<runtime::RuntimeVolumeState> runtime_fill_;
    disk::LayerVerdictCache layer_verdicts_;
    std::shared_ptr<runtime::StartProgressTable> start_progress_ = std::make_shared<runtime::StartProgressTable>();
    // Instance id to the container whose image and provenance reconcile accepted.
    std::shared_ptr<runtime::AcceptedContainerTable> verified_containers_ =
        std::make_shared<runtime::AcceptedContainerTable>();
    // Mutable: observe_instance (const) takes its lock.
    mutable ObservedDeskTable observed_desks_;
    // Instance id to when reconcile first found a lent device missing.
    std::shared_ptr<runtime::MissingDeviceTable> missing_devices_ = std::make_shared<runtime::MissingDeviceTable>();

    // What the volume operations read of this executor.
    volumes::VolumeContext volume_context_;
    networks::DockerNetworks networks_;
};

}  // namespace torvex_compute_core::docker
