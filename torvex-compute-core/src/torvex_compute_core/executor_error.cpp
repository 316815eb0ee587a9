/*
 * Turns executor failures into text: a fixed code for the reason and a prefixed line for the
 * message. It also wraps refusals of the volume code as executor errors.
 */
#include "torvex_compute_core/executor_error.hpp"

namespace torvex_compute_core {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new reason without a code. The return after it covers values outside the enumeration.
std::string_view error_reason_code(ErrorReason reason) {
    switch (reason) {
        case ErrorReason::unauthorized: return "unauthorized";
        case ErrorReason::not_found: return "not_found";
        case ErrorReason::registry_unreachable: return "registry_unreachable";
        case ErrorReason::exited: return "exited";
        case ErrorReason::create_refused: return "create_refused";
        case ErrorReason::start_failed: return "start_failed";
        case ErrorReason::slug_held: return "slug_held";
        case ErrorReason::network_held: return "network_held";
        case ErrorReason::connection_unavailable: return "connection_unavailable";
        case ErrorReason::unhealthy: return "unhealthy";
        case ErrorReason::network_unconverged: return "network_unconverged";
        case ErrorReason::volume_refused: return "volume_refused";
        case ErrorReason::disk_low: return "disk_low";
    }
    return "unknown";
}

std::string ExecutorError::to_string() const { return "instance executor error: " + message; }

// The particular refusal survives only in the message; the reason is volume_refused for all of
// them.
ExecutorError ExecutorError::refusal(docker::VolumeRefusal refusal) {
    return ExecutorError(std::string(docker::volume_refusal_text(refusal)), ErrorReason::volume_refused);
}

}  // namespace torvex_compute_core
