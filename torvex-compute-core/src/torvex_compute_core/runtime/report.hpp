#pragma once
// The runtime report: what the Compute observed of each Instance, sent with
// PUT "/api/compute/instances/runtime" after every pass and, while Instances
// start, as start-progress reports. Optional fields that hold nothing are
// left out of the body, never written as null.
//
// A report carries, beside the observed state, the Instance's disk use and
// limits (a "volumes" and a "layer" block) and the client versions its
// container runs; each of the two is left out when the report has none, and
// written as {} when it has one that holds nothing.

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
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

enum class ObservedRuntimeState : std::uint8_t { stopped, starting, running, stopping, blocked, unavailable, error };
std::string_view observed_runtime_state_text(ObservedRuntimeState state);

using StartProgress = docker::runtime::StartProgress;

// How far the platform's disk limit holds an Instance.
enum class DiskEnforcement : std::uint8_t { enforced, partly_enforced, not_binding, not_enforced, unlimited };
std::string_view disk_enforcement_text(DiskEnforcement state);
// How the use was counted: by the filesystem's project quota or by walking the files.
enum class UsageBasis : std::uint8_t { quota, walk };
std::string_view usage_basis_text(UsageBasis basis);

struct DiskUsageReport {
    // used_bytes, basis and measured_at_unix_ms are set together or not at all.
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::uint64_t> limit_bytes;
    DiskEnforcement state = DiskEnforcement::unlimited;
    std::optional<UsageBasis> basis;
    std::optional<std::int64_t> measured_at_unix_ms;
    std::optional<std::string> reason;
    friend bool operator==(const DiskUsageReport&, const DiskUsageReport&) = default;
};

struct DiskReport {
    std::optional<DiskUsageReport> volumes;
    std::optional<DiskUsageReport> layer;
    friend bool operator==(const DiskReport&, const DiskReport&) = default;
};

// The two version texts of the executor's observation of the Instance.
using ClientVersionReport = ClientVersion;

struct RuntimeReport {
    std::string instance_id;
    std::optional<std::string> acknowledged_command_id;
    ObservedRuntimeState observed_runtime_state = ObservedRuntimeState::stopped;
    std::int64_t observed_at_unix_ms = 0;
    std::optional<ErrorReason> error_reason;
    std::optional<std::string> error_detail;
    std::optional<std::string> pinned_digest;
    std::optional<StartProgress> start_progress;
    std::optional<DiskReport> disk;
    std::optional<ClientVersionReport> client_version;
    friend bool operator==(const RuntimeReport&, const RuntimeReport&) = default;
};

// What the platform did with one report: took it, ignored it as stale, or
// refused it. Nothing is resent either way; the next pass reports afresh.
enum class ReportOutcome : std::uint8_t { Applied, IgnoredStale, Rejected };
// The wire form: "applied", "ignored_stale", "rejected".
std::string_view report_outcome_text(ReportOutcome outcome);
// The name log lines show: "Applied", "IgnoredStale", "Rejected".
std::string_view report_outcome_name(ReportOutcome outcome);

struct RuntimeReportResult {
    std::string instance_id;
    ReportOutcome outcome = ReportOutcome::Applied;
    friend bool operator==(const RuntimeReportResult&, const RuntimeReportResult&) = default;
};

// {"protocolVersion":1,"reports":[...]} in the given order.
std::string runtime_report_body(const std::vector<RuntimeReport>& reports);

// The platform's answer: one JSON value, the response and each result as an
// object (keys in any order, unknown ones skipped) or as an array of their
// values in declaration order.
struct RuntimeReportResponse {
    std::uint32_t protocol_version = 0;
    std::vector<RuntimeReportResult> results;
};
torvex_base::Result<RuntimeReportResponse> decode_runtime_report_response(std::string_view body);

// One request with every report; an empty list sends nothing and gives no
// results.
boost::asio::awaitable<torvex_base::Result<std::vector<RuntimeReportResult>, MachineIdentityError>>
send_runtime_reports(std::vector<RuntimeReport> reports, const torvex_client_core::PlatformClient& client,
                     std::optional<torvex_base::Secret<std::string>> token);

}  // namespace torvex_compute_core
