/*
 * Writes runtime reports as JSON, sends them in one request and decodes the platform's outcome for
 * each. On the way out, each report becomes an object in a list beneath the protocol version. On
 * the way back, one decoder serves both the network call, which also needs the answer's version,
 * and the public function, which needs only the results. No state is kept between calls.
 */
#include "torvex_compute_core/runtime/report.hpp"

#include <array>

#include "torvex_base/json.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Result;

// The enumerator's value is the index, so the texts must stay in the order of the enumeration,
// starting at zero. A value past the seventh would read outside the array.
std::string_view observed_runtime_state_text(ObservedRuntimeState state) {
    static constexpr std::array<std::string_view, 7> kTexts{"stopped", "starting", "running", "stopping",
                                                            "blocked", "unavailable", "error"};
    return kTexts[static_cast<std::size_t>(state)];
}

namespace {

// Only known figures are written. With 2 of 5 layers done and no byte counts, the object has
// stage, layersDone 2 and layers 5, but no bytes or totalBytes. A known zero is still written,
// since the test is for presence and not for value.
json::ObjectWriter progress_object(const StartProgress& p) {
    json::ObjectWriter o;
    o.set("stage", docker::runtime::start_stage_text(p.stage));
    if (p.layers_done) o.set("layersDone", *p.layers_done);
    if (p.layers) o.set("layers", *p.layers);
    if (p.bytes) o.set("bytes", *p.bytes);
    if (p.total_bytes) o.set("totalBytes", *p.total_bytes);
    return o;
}

// Absent optional values leave their key out instead of sending null. The id, the observed state
// and its time are written for every report.
json::ObjectWriter report_object(const RuntimeReport& r) {
    json::ObjectWriter o;
    o.set("instanceId", r.instance_id);
    if (r.acknowledged_command_id) o.set("acknowledgedCommandId", *r.acknowledged_command_id);
    o.set("observedRuntimeState", observed_runtime_state_text(r.observed_runtime_state));
    o.set("observedAtUnixMs", r.observed_at_unix_ms);
    if (r.error_reason) o.set("errorReason", error_reason_code(*r.error_reason));
    if (r.error_detail) o.set("errorDetail", *r.error_detail);
    if (r.pinned_digest) o.set("pinnedDigest", *r.pinned_digest);
    if (r.start_progress) o.set("startProgress", progress_object(*r.start_progress));
    return o;
}

// The version is handed out by reference and is not judged here; it may already be set when a
// later error makes the results fail. The body may take up to 8 MiB.
Result<std::vector<RuntimeReportResult>> decode_results(std::string_view body, std::uint32_t& version) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 8u << 20}));
    auto r = TORVEX_TRY(doc.object("RuntimeReportResponse", json::Unknown::skip));
    version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    std::vector<RuntimeReportResult> out;
    for (auto& item : TORVEX_TRY(r.get<std::vector<json::FieldReader>>("results"))) {
        RuntimeReportResult result;
        result.instance_id = TORVEX_TRY(item.get<std::string>("instanceId"));
        result.outcome = TORVEX_TRY(item.get<std::string>("outcome"));
        // One unknown outcome refuses the whole answer, including results already read. "rejected"
        // is a valid outcome and is returned as data, not as an error.
        if (result.outcome != "applied" && result.outcome != "ignored_stale" && result.outcome != "rejected")
            return torvex_base::unexpected(
                item.invalid_value("outcome", "is not one of \"applied\", \"ignored_stale\", \"rejected\""));
        out.push_back(std::move(result));
    }
    TORVEX_TRY(r.finish());
    return out;
}

struct RuntimeReportResponse {
    std::uint32_t protocol_version = 0;
    std::vector<RuntimeReportResult> results;
};

// Puts the version and the results into one value, the form in which the compute API call receives
// the decoded answer.
Result<RuntimeReportResponse> decode_response(std::string_view body) {
    RuntimeReportResponse response;
    response.results = TORVEX_TRY(decode_results(body, response.protocol_version));
    return response;
}

}  // namespace

std::string runtime_report_body(const std::vector<RuntimeReport>& reports) {
    json::ArrayWriter list;
    for (const auto& r : reports) list.push(report_object(r));
    json::ObjectWriter body;
    body.set("protocolVersion", std::uint32_t{1}).set("reports", std::move(list));
    auto text = body.dump();
    // If the text cannot be produced, the result is an empty string and not an error.
    return text ? *text : std::string();
}

// The version is dropped after reading, but an answer without protocolVersion still fails.
Result<std::vector<RuntimeReportResult>> decode_runtime_report_results(std::string_view body) {
    std::uint32_t version = 0;
    return decode_results(body, version);
}

boost::asio::awaitable<Result<std::vector<RuntimeReportResult>, MachineIdentityError>> send_runtime_reports(
    std::vector<RuntimeReport> reports, const torvex_client_core::PlatformClient& client,
    std::optional<torvex_base::Secret<std::string>> token) {
    // Nothing to report means no request at all: the result is an empty list, and neither the
    // client nor the token is used.
    if (reports.empty()) co_return std::vector<RuntimeReportResult>{};
    std::string body = runtime_report_body(reports);
    auto answer = co_await net::compute_api_call<RuntimeReportResponse>(client, "PUT", "/api/compute/instances/runtime",
                                                                        std::move(token), std::move(body),
                                                                        decode_response, net::VersionCheck("runtime"));
    // A failed call returns its error for the whole batch. Success only means that the answer was
    // readable, so the caller must look at each outcome to learn which reports were applied.
    if (!answer) co_return torvex_base::unexpected(std::move(answer).error());
    co_return std::move(answer->results);
}

}  // namespace torvex_compute_core
