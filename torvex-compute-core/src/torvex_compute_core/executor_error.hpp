#pragma once
// The container executor's error value: a message and, when the failure has
// a machine-readable meaning for the platform, a reason code (sent in the
// runtime report as `errorReason`).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace torvex_compute_core {

enum class ReasonCode {
    unauthorized,
    not_found,
    registry_unreachable,
    exited,
    create_refused,
    start_failed,
    slug_held,
    network_held,
    connection_unavailable,
    unhealthy,
    network_unconverged,
    volume_refused,
    disk_low,
};

// The snake_case code ("network_held").
std::string_view reason_code_text(ReasonCode code);

struct ExecutorError {
    std::string message;
    std::optional<ReasonCode> reason{};

    static ExecutorError plain(std::string message) { return ExecutorError{std::move(message), std::nullopt}; }

    // "instance executor error: {message}".
    std::string to_string() const;

    friend bool operator==(const ExecutorError&, const ExecutorError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ExecutorError& e) { return os << e.to_string(); }
};

}  // namespace torvex_compute_core
