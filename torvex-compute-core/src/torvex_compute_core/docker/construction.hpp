#pragma once
// How the container executor comes into being: its settings as the owner
// gives them through the process environment, the checks its construction
// makes of its identity and environment, and the builder that the composite
// executor runs until one run yields an executor.
//
//   CompositeExecutor composite(members, ContainerBuilder([inputs] { return build_docker_executor(inputs); }));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/desk_hardware.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/local_policy.hpp"

namespace torvex_compute_core::docker {

inline constexpr std::string_view kSettingsLogTarget = "torvex_desktop_core::supervisor";

// The owner's disk settings: the floor under which new Instances wait, and
// what each new Instance's volumes and writable layer are held to.
struct DiskSettings {
    disk::DiskFloor floor;
    // Default: computed from the filesystem; Off: unlimited.
    disk::DiskFloor volume_budget;
    disk::DiskFloor layer_budget;
    // Off: every budget not set above is unlimited.
    bool default_budgets = true;
    friend bool operator==(const DiskSettings&, const DiskSettings&) = default;
};

// The container settings read from the environment.
struct ContainerSettings {
    ConfiguredEnvironment extra_env;
    HardwareOffer offer;
    DiskSettings disk;
    friend bool operator==(const ContainerSettings&, const ContainerSettings&) = default;
};

// "HardwareOffer { gpu: Auto, kvm: Auto, shm_size_bytes: None }", for log records.
std::string hardware_offer_text(const HardwareOffer& offer);

// Comma-separated KEY=VALUE pieces; a piece without "=" is skipped with a warning.
ConfiguredEnvironment parse_extra_environment(std::string_view value);
// "auto", "none", "nvidia" or "intel", trimmed and in any case; else the refusal text.
torvex_base::Result<GpuOffer, std::string> parse_gpu_offer(std::string_view value);
// "auto" or "none", trimmed and in any case; else the refusal text.
torvex_base::Result<KvmOffer, std::string> parse_kvm_offer(std::string_view value);
// A positive byte count with an optional k, m or g unit and "b"; else the refusal text.
torvex_base::Result<std::uint64_t, std::string> parse_shm_size(std::string_view value);

// A disk floor: "default", "0" or "off" (no floor), a size as for the
// shared-memory size (an absolute floor), or a share of each filesystem such
// as "5%" or "2.5%". Else the refusal text.
torvex_base::Result<disk::DiskFloor, std::string> parse_disk_floor(std::string_view value);
// A budget: "default", "unlimited" (or "0"), a size, or a share as above.
torvex_base::Result<disk::DiskFloor, std::string> parse_disk_budget(std::string_view value);

// Reads TORVEX_COMPUTE_CONTAINER_ENV, _GPU, _KVM and _SHM_SIZE, and
// TORVEX_COMPUTE_DISK_FLOOR, _VOLUME_BUDGET, _LAYER_BUDGET and
// _DEFAULT_BUDGETS ("on" or "off") through
// `getenv` (unset or not UTF-8: the default); a refused value keeps its
// default and is logged.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;
ContainerSettings read_container_settings(const EnvironmentLookup& getenv);
// The same over the process environment.
ContainerSettings read_container_settings();

// The construction's checks before anything is made: both ids present and
// no reserved name in the extra environment. The refusal's text otherwise.
torvex_base::Result<void, std::string> check_executor_identity(std::string_view compute_id,
                                                               std::string_view workspace_id,
                                                               const ConfiguredEnvironment& extra_env);

// What the daemon captures once per run and hands to every build unchanged.
struct DockerBuilderInputs {
    std::string compute_id;
    std::string workspace_id;
    std::string api_origin;
    // The compute state file's path with ".provenance.key" appended.
    std::filesystem::path provenance_key_file;
    // The supervisor's holder of the current local policy.
    std::optional<torvex_base::rt::WatchReceiver<local_policy::LocalPolicy>> policy;
    PortPool port_pool;
    AdvertiseMode advertise = AdvertiseMode::Auto;
    // The address workload containers advertise; absent when none is known.
    std::optional<boost::asio::ip::address> advertised_address;
};

// The volume records directory beside the key file: "{stem}.volumes", the
// stem being the name up to its last ".provenance.key" ("compute-state"
// when the name holds none).
std::filesystem::path volume_records_dir_of_key(const std::filesystem::path& key_file);

// The executor's construction from the inputs and the settings read: the
// identity checks, the engine client on engine_address() (refused when the
// socket path is not there; nothing is sent yet), the hardware probe and its
// record "workload containers get this hardware". The refusal's text otherwise.
Async<torvex_base::Result<DockerExecutorSettings, std::string>> construct_docker_executor(DockerBuilderInputs inputs,
                                                                                          ContainerSettings settings);

// The disk guard (the owner's floor), the usage state, the sampler's context
// (budget overrides, default-budgets switch, the Linux project-quota
// backend) and the measuring side that feeds them, into the settings; the
// measuring side starts once the executor is shared.
void attach_disk_limits(DockerExecutorSettings& executor, const DiskSettings& settings);

// Fills the volume records directory, the runtime pin store directory, the
// seccomp profile's file and the provenance key (loaded or made on the
// blocking pool) into the executor's settings before it is shared. A key
// that cannot be had is kept as the failure, which holds every create and
// start; it never fails.
Async<void> attach_provenance_key(DockerExecutorSettings& executor, std::filesystem::path key_file);

// One run of the builder: reads the settings from the environment afresh,
// constructs and attaches; nothing (with the debug record "no container
// runtime yet") when the construction was refused.
Async<std::shared_ptr<InstanceExecutor>> build_docker_executor(DockerBuilderInputs inputs);

}  // namespace torvex_compute_core::docker
