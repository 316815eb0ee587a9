#include "torvex_compute_core/runtime/report.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Result;

std::string_view observed_runtime_state_text(ObservedRuntimeState state) {
    static constexpr std::array<std::string_view, 7> kTexts{"stopped", "starting", "running", "stopping",
                                                            "blocked", "unavailable", "error"};
    return kTexts[static_cast<std::size_t>(state)];
}

std::string_view disk_enforcement_text(DiskEnforcement state) {
    static constexpr std::array<std::string_view, 5> kTexts{"enforced", "partly_enforced", "not_binding",
                                                            "not_enforced", "unlimited"};
    return kTexts[static_cast<std::size_t>(state)];
}

std::string_view usage_basis_text(UsageBasis basis) { return basis == UsageBasis::quota ? "quota" : "walk"; }

namespace {

constexpr std::array<std::string_view, 3> kOutcomeTexts{"applied", "ignored_stale", "rejected"};

}  // namespace

std::string_view report_outcome_text(ReportOutcome outcome) { return kOutcomeTexts[static_cast<std::size_t>(outcome)]; }

std::string_view report_outcome_name(ReportOutcome outcome) {
    static constexpr std::array<std::string_view, 3> kNames{"Applied", "IgnoredStale", "Rejected"};
    return kNames[static_cast<std::size_t>(outcome)];
}

namespace {

json::ObjectWriter progress_object(const StartProgress& p) {
    json::ObjectWriter o;
    o.set("stage", docker::runtime::start_stage_text(p.stage));
    if (p.layers_done) o.set("layersDone", *p.layers_done);
    if (p.layers) o.set("layers", *p.layers);
    if (p.bytes) o.set("bytes", *p.bytes);
    if (p.total_bytes) o.set("totalBytes", *p.total_bytes);
    return o;
}

json::ObjectWriter usage_object(const DiskUsageReport& u) {
    json::ObjectWriter o;
    if (u.used_bytes) o.set("usedBytes", *u.used_bytes);
    if (u.limit_bytes) o.set("limitBytes", *u.limit_bytes);
    o.set("state", disk_enforcement_text(u.state));
    if (u.basis) o.set("basis", usage_basis_text(*u.basis));
    if (u.measured_at_unix_ms) o.set("measuredAtUnixMs", *u.measured_at_unix_ms);
    if (u.reason) o.set("reason", *u.reason);
    return o;
}

json::ObjectWriter disk_object(const DiskReport& d) {
    json::ObjectWriter o;
    if (d.volumes) o.set("volumes", usage_object(*d.volumes));
    if (d.layer) o.set("layer", usage_object(*d.layer));
    return o;
}

json::ObjectWriter client_version_object(const ClientVersionReport& v) {
    json::ObjectWriter o;
    if (v.version) o.set("version", *v.version);
    if (v.available) o.set("available", *v.available);
    return o;
}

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
    if (r.disk) o.set("disk", disk_object(*r.disk));
    if (r.client_version) o.set("clientVersion", client_version_object(*r.client_version));
    return o;
}

// The answer of a whole pass's reports stays far below this.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// "applied", or the one-key object form {"applied": null}.
Result<ReportOutcome> read_outcome(const json::Value& v, const std::string& where) {
    std::optional<std::string_view> name;
    if (v.is_string()) name = v.get_ref<const std::string&>();
    else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) name = v.begin().key();
    for (std::size_t i = 0; name && i < kOutcomeTexts.size(); ++i) {
        if (*name == kOutcomeTexts[i]) return static_cast<ReportOutcome>(i);
    }
    return torvex_base::unexpected(torvex_base::Error(
        json::JsonError::invalid_value,
        "key \"" + where + "\" is not one of \"applied\", \"ignored_stale\", \"rejected\" in RuntimeReportResult"));
}

// A record as an object or as an array of its values in declaration order;
// the reader of the form found is handed to `by_key` or `by_index`.
template <class T, class ByKey, class ByIndex>
Result<T> object_or_array(const json::Value& v, std::string_view record, std::string_view path, ByKey by_key,
                          ByIndex by_index) {
    if (v.is_array()) {
        auto a = TORVEX_TRY(json::ArrayReader::of(v, record, json::Unknown::skip));
        auto out = TORVEX_TRY(by_index(a));
        return out;
    }
    if (!v.is_object())
        return torvex_base::unexpected(torvex_base::Error(
            json::JsonError::wrong_type, std::string(path.empty() ? record : path) + " is neither an object nor an array"));
    auto r = TORVEX_TRY(json::FieldReader::of(v, record, json::Unknown::skip));
    auto out = TORVEX_TRY(by_key(r));
    return out;
}

torvex_base::Status refuse_extra(const json::ArrayReader& a, std::size_t n, std::string_view record) {
    if (a.size() > n)
        return torvex_base::unexpected(torvex_base::Error(
            json::JsonError::invalid_value,
            fmt::format("{} has {} values where {} are expected", record, a.size(), n)));
    return {};
}

Result<RuntimeReportResult> read_result(const json::Value& v, std::size_t index) {
    const std::string where = fmt::format("results[{}]", index);
    return object_or_array<RuntimeReportResult>(
        v, "RuntimeReportResult", where,
        [&](json::FieldReader& r) -> Result<RuntimeReportResult> {
            RuntimeReportResult out;
            out.instance_id = TORVEX_TRY(r.get<std::string>("instanceId"));
            TORVEX_TRY(r.require("outcome"));
            out.outcome = TORVEX_TRY(read_outcome(*r.raw("outcome"), where + ".outcome"));
            TORVEX_TRY(r.finish());
            return out;
        },
        [&](json::ArrayReader& a) -> Result<RuntimeReportResult> {
            RuntimeReportResult out;
            out.instance_id = TORVEX_TRY(a.get<std::string>(0));
            if (!a.raw(1)) (void)TORVEX_TRY(a.get<std::string>(1));  // names the missing value
            out.outcome = TORVEX_TRY(read_outcome(*a.raw(1), where + "[1]"));
            TORVEX_TRY(refuse_extra(a, 2, "RuntimeReportResult"));
            return out;
        });
}

Result<std::vector<RuntimeReportResult>> read_results(const json::Value* v) {
    if (!v->is_array())
        return torvex_base::unexpected(
            torvex_base::Error(json::JsonError::wrong_type, "key \"results\" is not an array in RuntimeReportResponse"));
    std::vector<RuntimeReportResult> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) out.push_back(TORVEX_TRY(read_result((*v)[i], i)));
    return out;
}

}  // namespace

Result<RuntimeReportResponse> decode_runtime_report_response(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = kMaxAnswerBytes}));
    return object_or_array<RuntimeReportResponse>(
        doc.value(), "RuntimeReportResponse", "",
        [](json::FieldReader& r) -> Result<RuntimeReportResponse> {
            RuntimeReportResponse out;
            out.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
            TORVEX_TRY(r.require("results"));
            out.results = TORVEX_TRY(read_results(r.raw("results")));
            TORVEX_TRY(r.finish());
            return out;
        },
        [](json::ArrayReader& a) -> Result<RuntimeReportResponse> {
            RuntimeReportResponse out;
            out.protocol_version = TORVEX_TRY(a.get<std::uint32_t>(0));
            if (!a.raw(1)) (void)TORVEX_TRY(a.get<json::ArrayReader>(1));  // names the missing value
            out.results = TORVEX_TRY(read_results(a.raw(1)));
            TORVEX_TRY(refuse_extra(a, 2, "RuntimeReportResponse"));
            return out;
        });
}

std::string runtime_report_body(const std::vector<RuntimeReport>& reports) {
    json::ArrayWriter list;
    for (const auto& r : reports) list.push(report_object(r));
    json::ObjectWriter body;
    body.set("protocolVersion", std::uint32_t{1}).set("reports", std::move(list));
    auto text = body.dump();
    return text ? *text : std::string();
}

boost::asio::awaitable<Result<std::vector<RuntimeReportResult>, MachineIdentityError>> send_runtime_reports(
    std::vector<RuntimeReport> reports, const torvex_client_core::PlatformClient& client,
    std::optional<torvex_base::Secret<std::string>> token) {
    if (reports.empty()) co_return std::vector<RuntimeReportResult>{};
    std::string body = runtime_report_body(reports);
    auto answer = co_await net::compute_api_call<RuntimeReportResponse>(client, "PUT", "/api/compute/instances/runtime",
                                                                        std::move(token), std::move(body),
                                                                        decode_runtime_report_response,
                                                                        net::VersionCheck("runtime"));
    if (!answer) co_return torvex_base::unexpected(std::move(answer).error());
    co_return std::move(answer->results);
}

}  // namespace torvex_compute_core
