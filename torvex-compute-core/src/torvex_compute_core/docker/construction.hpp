#pragma once
// The container executor's settings as the owner gives them through the
// process environment, and the checks the executor's construction makes of
// its identity and environment before it is built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"

namespace torvex_compute_core::docker {

inline constexpr std::string_view kSettingsLogTarget = "torvex_desktop_core::supervisor";

// The container settings read from the environment.
struct ContainerSettings {
    ConfiguredEnvironment extra_env;
    HardwareOffer offer;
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

// Reads TORVEX_COMPUTE_CONTAINER_ENV, _GPU, _KVM and _SHM_SIZE through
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

}  // namespace torvex_compute_core::docker
