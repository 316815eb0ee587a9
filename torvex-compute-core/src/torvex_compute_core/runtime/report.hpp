#pragma once
// The runtime report: what the Compute observed of each Instance, sent with
// PUT "/api/compute/instances/runtime" after every pass and, while Instances
// start, as start-progress reports. Optional fields that hold nothing are
// left out of the body, never written as null.
//
// The per-Instance disk and client-version blocks join this record with the
// per-Instance pass that fills them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

enum class ObservedRuntimeState : std::uint8_t { stopped, starting, running, stopping, blocked, unavailable, error };
std::string_view observed_runtime_state_text(ObservedRuntimeState state);

using StartProgress = docker::runtime::StartProgress;

struct RuntimeReport {
    std::string instance_id;
    std::optional<std::string> acknowledged_command_id;
    ObservedRuntimeState observed_runtime_state = ObservedRuntimeState::stopped;
    std::int64_t observed_at_unix_ms = 0;
    std::optional<ErrorReason> error_reason;
    std::optional<std::string> error_detail;
    std::optional<std::string> pinned_digest;
    std::optional<StartProgress> start_progress;
    friend bool operator==(const RuntimeReport&, const RuntimeReport&) = default;
};

struct RuntimeReportResult {
    std::string instance_id;
    // "applied", "ignored_stale" or "rejected".
    std::string outcome;
    friend bool operator==(const RuntimeReportResult&, const RuntimeReportResult&) = default;
};

// {"protocolVersion":1,"reports":[...]} in the given order.
std::string runtime_report_body(const std::vector<RuntimeReport>& reports);
torvex_base::Result<std::vector<RuntimeReportResult>> decode_runtime_report_results(std::string_view body);

// One request with every report; an empty list sends nothing and gives no
// results.
boost::asio::awaitable<torvex_base::Result<std::vector<RuntimeReportResult>, MachineIdentityError>>
send_runtime_reports(std::vector<RuntimeReport> reports, const torvex_client_core::PlatformClient& client,
                     std::optional<torvex_base::Secret<std::string>> token);

}  // namespace torvex_compute_core
