#include "torvex_compute_core/executor_error.hpp"

#include "torvex_compute_core/docker/runtime.hpp"

namespace torvex_compute_core {

std::string_view reason_code_text(ReasonCode code) {
    switch (code) {
        case ReasonCode::unauthorized: return "unauthorized";
        case ReasonCode::not_found: return "not_found";
        case ReasonCode::registry_unreachable: return "registry_unreachable";
        case ReasonCode::exited: return "exited";
        case ReasonCode::create_refused: return "create_refused";
        case ReasonCode::start_failed: return "start_failed";
        case ReasonCode::slug_held: return "slug_held";
        case ReasonCode::network_held: return "network_held";
        case ReasonCode::connection_unavailable: return "connection_unavailable";
        case ReasonCode::unhealthy: return "unhealthy";
        case ReasonCode::network_unconverged: return "network_unconverged";
        case ReasonCode::volume_refused: return "volume_refused";
        case ReasonCode::disk_low: return "disk_low";
    }
    return "unknown";
}

std::string ExecutorError::to_string() const { return docker::runtime::executor_error_display(message); }

}  // namespace torvex_compute_core
