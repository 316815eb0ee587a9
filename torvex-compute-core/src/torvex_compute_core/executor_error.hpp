#pragma once
// The failure value of every executor operation: a message and, when the
// platform should see one, the runtime report's error reason.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core {

enum class ErrorReason : std::uint8_t {
    unauthorized = 0,
    not_found = 1,
    registry_unreachable = 2,
    exited = 3,
    create_refused = 4,
    start_failed = 5,
    slug_held = 6,
    network_held = 7,
    connection_unavailable = 8,
    unhealthy = 9,
    network_unconverged = 10,
    volume_refused = 11,
    disk_low = 12,
};
// The report's code: "unauthorized", …, "disk_low".
std::string_view error_reason_code(ErrorReason reason);

struct ExecutorError {
    std::string message;
    std::optional<ErrorReason> reason;

    ExecutorError() = default;
    explicit ExecutorError(std::string m, std::optional<ErrorReason> r = std::nullopt)
        : message(std::move(m)), reason(r) {}
    // A refusal of the volume code: its text, reason volume_refused.
    static ExecutorError refusal(docker::VolumeRefusal refusal);

    // "instance executor error: {message}".
    std::string to_string() const;

    friend bool operator==(const ExecutorError&, const ExecutorError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ExecutorError& e) {
        os << e.to_string();
        if (e.reason) os << " [" << error_reason_code(*e.reason) << "]";
        return os;
    }
};

}  // namespace torvex_compute_core
