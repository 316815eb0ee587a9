// The runtime report exchange: the body the platform receives (key order,
// nothing written as null, empty blocks as {}), the decoding of its answer in
// both the object and the array form, and how each kind of answer becomes a
// result list or a failure, against the fake platform.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/report.hpp"

namespace torvex_compute_core::runtime_report_cases {

namespace tf = torvex_fakes;
using M = MachineIdentityError;

// Checks the report exchange in parts and then as a whole: reports become JSON text, answer text
// becomes a version and a result list, and a full send runs over HTTP against the fake platform.
// The two table tests need no server and pin the exact text and the accepted answer forms. The
// exchange tests build some of their expected values with the same body builder and decoder, so
// they rely on those tables for the wording. Reports start from a minimal one with id, state and
// time, to which a test adds the members it needs.
RuntimeReport bare(std::string id) {
    RuntimeReport r;
    r.instance_id = std::move(id);
    r.observed_runtime_state = ObservedRuntimeState::running;
    r.observed_at_unix_ms = 1700000000000;
    return r;
}

TEST(RuntimeReportBody, KeysInOrderOptionalMembersLeftOutEmptyBlocksWrittenAsObjects) {
    RuntimeReport full = bare("i1");
    full.acknowledged_command_id = "cmd-1";
    full.observed_runtime_state = ObservedRuntimeState::error;
    full.error_reason = ErrorReason::start_failed;
    full.error_detail = "Host port is already allocated";
    full.pinned_digest = "sha256:ab";
    // The members are layers done, layers, bytes and total bytes. Bytes is left unset here, so the
    // expected text goes from "layers":3 straight to "totalBytes":900.
    full.start_progress = StartProgress{docker::runtime::StartStage::pulling, 1, 3, std::nullopt, 900};
    DiskUsageReport volumes;
    volumes.used_bytes = 15;
    // 1u << 30 is the 1073741824 of the expected body.
    volumes.limit_bytes = 1u << 30;
    volumes.state = DiskEnforcement::partly_enforced;
    volumes.basis = UsageBasis::walk;
    volumes.measured_at_unix_ms = 1699999999000;
    volumes.reason = "Some of this Instance's volumes predate limits";
    DiskUsageReport layer;
    // Only the state is set, so this block must come out as {"state":"not_binding"} with no other
    // key.
    layer.state = DiskEnforcement::not_binding;
    full.disk = DiskReport{volumes, layer};
    full.client_version = ClientVersionReport{"1.4.0", "1.5.0"};

    RuntimeReport empty_blocks = bare("i2");
    empty_blocks.observed_runtime_state = ObservedRuntimeState::unavailable;
    // A block that is present but has nothing set is written as "disk":{}, while a report with no
    // block at all, as in the "bare" row, has no "disk" key. The two must stay distinguishable.
    empty_blocks.disk = DiskReport{};
    empty_blocks.client_version = ClientVersionReport{};

    RuntimeReport half = bare("i3");
    half.observed_runtime_state = ObservedRuntimeState::stopped;
    // One unset half of each pair: only "available" and only "layer" may appear in the text.
    half.client_version = ClientVersionReport{std::nullopt, "2.0.0"};
    half.disk = DiskReport{std::nullopt, layer};

    struct Case {
        const char* what;
        std::vector<RuntimeReport> reports;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no reports", {}, R"({"protocolVersion":1,"reports":[]})"},
        {"bare", {bare("i0")},
         R"({"protocolVersion":1,"reports":[{"instanceId":"i0","observedRuntimeState":"running","observedAtUnixMs":1700000000000}]})"},
        {"every member", {full},
         R"({"protocolVersion":1,"reports":[{"instanceId":"i1","acknowledgedCommandId":"cmd-1","observedRuntimeState":"error",)"
         R"("observedAtUnixMs":1700000000000,"errorReason":"start_failed","errorDetail":"Host port is already allocated",)"
         R"("pinnedDigest":"sha256:ab","startProgress":{"stage":"pulling","layersDone":1,"layers":3,"totalBytes":900},)"
         R"("disk":{"volumes":{"usedBytes":15,"limitBytes":1073741824,"state":"partly_enforced","basis":"walk",)"
         R"("measuredAtUnixMs":1699999999000,"reason":"Some of this Instance's volumes predate limits"},)"
         R"("layer":{"state":"not_binding"}},"clientVersion":{"version":"1.4.0","available":"1.5.0"}}]})"},
        {"empty blocks, in the given order", {empty_blocks, half},
         R"({"protocolVersion":1,"reports":[{"instanceId":"i2","observedRuntimeState":"unavailable",)"
         R"("observedAtUnixMs":1700000000000,"disk":{},"clientVersion":{}},)"
         R"({"instanceId":"i3","observedRuntimeState":"stopped","observedAtUnixMs":1700000000000,)"
         R"("disk":{"layer":{"state":"not_binding"}},"clientVersion":{"available":"2.0.0"}}]})"},
    };
    // Compares text and not parsed JSON, because a parsed comparison would accept keys in another
    // order.
    for (const auto& c : cases) EXPECT_EQ(runtime_report_body(c.reports), c.body) << c.what;
}

TEST(RuntimeReportAnswer, DecodesBothFormsAndRefusesWhatTheRecordDoesNotAllow) {
    using O = ReportOutcome;
    struct Case {
        // Whether this is set selects the branch in the loop below: set means the body must decode
        // to exactly this, unset means it must be refused.
        std::string body;
        // Decoded: the version and the results; refused: a part of the message.
        std::optional<std::pair<std::uint32_t, std::vector<RuntimeReportResult>>> decoded;
        std::string refusal = {};
    };
    // The object and array forms can be mixed: the whole answer may be [version, results], and
    // each result may be an object or an [id, outcome] pair. An outcome is a string or an object
    // with one key whose value is null, so {"applied":null} decodes while {"applied":1} and an
    // object with two outcomes are refused. Unknown keys such as "note" are skipped, but a
    // repeated "results" is an error. For the row [1,[["a"]]] the pair lacks its second value, and
    // the message must contain the index [1].
    const std::vector<Case> cases = {
        {R"({"protocolVersion":1,"results":[]})", {{1, {}}}},
        {R"(  [1, []]  )", {{1, {}}}},
        {R"({"results":[{"outcome":"rejected","instanceId":"a","note":1}],"protocolVersion":1,"extra":true})",
         {{1, {{"a", O::Rejected}}}}},
        {R"([1,[["a","ignored_stale"],{"instanceId":"b","outcome":{"applied":null}},["c",{"rejected":null}]]])",
         {{1, {{"a", O::IgnoredStale}, {"b", O::Applied}, {"c", O::Rejected}}}}},
        {R"({"protocolVersion":2,"results":[]})", {{2, {}}}},  // the exchange refuses the version
        {R"({"protocolVersion":1,"results":[],"results":[]})", std::nullopt, "results"},
        {R"({"protocolVersion":1,"results":[{"instanceId":"a","outcome":"accepted"}]})", std::nullopt,
         R"("applied", "ignored_stale", "rejected")"},
        {R"({"protocolVersion":1,"results":[{"instanceId":"a","outcome":{"applied":1}}]})", std::nullopt,
         R"("applied", "ignored_stale", "rejected")"},
        {R"({"protocolVersion":1,"results":[{"instanceId":"a","outcome":{"applied":null,"rejected":null}}]})",
         std::nullopt, R"("applied", "ignored_stale", "rejected")"},
        {R"({"results":[]})", std::nullopt, "protocolVersion"},
        {R"({"protocolVersion":1})", std::nullopt, "results"},
        {R"({"protocolVersion":1,"results":[{"outcome":"applied"}]})", std::nullopt, "instanceId"},
        {R"({"protocolVersion":1,"results":[{}]})", std::nullopt, "instanceId"},
        {R"([1])", std::nullopt, "[1]"},
        {R"([1,[],3])", std::nullopt, "3 values"},
        {R"([1,[["a"]]])", std::nullopt, "[1]"},
        {R"({"protocolVersion":1,"results":[]} x)", std::nullopt, ""},
        {R"({"protocolVersion":-1,"results":[]})", std::nullopt, "protocolVersion"},
        {R"({"protocolVersion":1,"results":{}})", std::nullopt, "results"},
        {R"("applied")", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = decode_runtime_report_response(c.body);
        if (c.decoded) {
            ASSERT_TRUE(got) << c.body << ": " << got.error().to_string();
            EXPECT_EQ(got->protocol_version, c.decoded->first) << c.body;
            EXPECT_EQ(got->results, c.decoded->second) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            // Only a part of the message is matched, so the rest of its wording may change without
            // breaking a row.
            EXPECT_NE(got.error().to_string().find(c.refusal), std::string::npos) << c.body << ": " << got.error().to_string();
        }
    }
}

class RuntimeReportExchange : public testing::SyncFixture {
public:
    // Returns the result without unwrapping it, so that tests can look at failures too. Passing
    // std::nullopt as the token sends the request with no secret at all, which is different from
    // leaving the argument out, since that sends "tok".
    torvex_base::Result<std::vector<RuntimeReportResult>, M> send(std::vector<RuntimeReport> reports,
                                                                  std::optional<std::string> token = "tok") {
        auto c = client();
        std::optional<torvex_base::Secret<std::string>> secret;
        if (token) secret = torvex_base::Secret<std::string>(*token);
        return run(send_runtime_reports(std::move(reports), c, std::move(secret)));
    }
};

TEST_F(RuntimeReportExchange, AnEmptyListMakesNoRequest) {
    auto got = send({});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // Success with an empty list could also come from a real exchange; the request count is what
    // shows that nothing was sent.
    EXPECT_EQ(sync.count(Route::runtime), 0u);
}

TEST_F(RuntimeReportExchange, ThePlatformsOutcomesComeBackInItsOrderWithTheTokenOnlyWhenThereIsOne) {
    // c is left out on purpose: the fake answers "applied" for an Instance with no outcome set, as
    // the expected list below shows.
    sync.set_runtime_outcomes({{"a", "rejected"}, {"b", "ignored_stale"}});
    auto got = send({bare("a"), bare("b"), bare("c")});
    ASSERT_TRUE(got) << machine_identity_error_text(got.error());
    EXPECT_EQ(*got, (std::vector<RuntimeReportResult>{
                        {"a", ReportOutcome::Rejected}, {"b", ReportOutcome::IgnoredStale}, {"c", ReportOutcome::Applied}}));
    auto sent = sync.requests(Route::runtime);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // Shows that the built body reaches the platform unchanged. Its exact text is pinned by the
    // body table above, not here.
    EXPECT_EQ(sent[0].body, runtime_report_body({bare("a"), bare("b"), bare("c")}));

    // The answer is not matched against what was sent.
    sync.queue_reply(Route::runtime, tf::Reply::json(200, R"({"protocolVersion":1,"results":[["zz","applied"]]})"));
    got = send({bare("a")}, std::nullopt);
    ASSERT_TRUE(got) << machine_identity_error_text(got.error());
    EXPECT_EQ(*got, (std::vector<RuntimeReportResult>{{"zz", ReportOutcome::Applied}}));
    EXPECT_FALSE(sync.requests(Route::runtime).back().header("authorization"));
}

TEST_F(RuntimeReportExchange, EachKindOfAnswerBecomesItsFailure) {
    // Built apart from the table because it needs a header. The text "7" must arrive as the number
    // 7 in the failure.
    tf::Reply limited = tf::Reply::text(429, "slow down");
    limited.headers.push_back({"retry-after", "7"});
    struct Case {
        const char* what;
        tf::Reply reply;
        M expected;
    };
    // A 200 can still fail: version 2 decodes, and the exchange then turns it down as a Protocol
    // failure. 403 and 404 both become Denied, but 404 puts its own words before the body, whereas
    // 403 passes the body on as it is. 503 becomes Transport, with the status line and the body in
    // one text.
    const std::vector<Case> cases = {
        {"another version", tf::Reply::json(200, R"({"protocolVersion":2,"results":[]})"),
         M(M::Protocol{"unsupported runtime protocol version 2"})},
        {"rate limited", limited, M(M::RateLimited{"slow down", 7})},
        {"no such route, empty body", tf::Reply::text(404, ""), M(M::Denied{404, "this API does not serve the route: "})},
        {"refused", tf::Reply::text(403, "organization_suspended"), M(M::Denied{403, "organization_suspended"})},
        {"server error", tf::Reply::text(503, "down"), M(M::Transport{"HTTP 503 Service Unavailable: down"})},
    };
    for (const auto& c : cases) {
        // One queued reply serves one request, so each row queues its reply just before its send.
        // A send that tried again after the 503 would meet the fake's ordinary answer and succeed,
        // and the row would fail.
        sync.queue_reply(Route::runtime, c.reply);
        auto got = send({bare("a")});
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.expected) << c.what << ": " << machine_identity_error_text(got.error());
    }
    // An empty 2xx body: the decoder's end-of-input message.
    sync.queue_reply(Route::runtime, tf::Reply::json(200, ""));
    auto empty = send({bare("a")});
    ASSERT_FALSE(empty);
    // Has to be an ASSERT: the next line dereferences what get returns, which is only valid for
    // this kind of error.
    ASSERT_TRUE(empty.error().is<M::Protocol>());
    const auto& text = empty.error().get<M::Protocol>()->text;
    // The expected text takes the decoder's own message, so only the prefix is fixed here and the
    // parser's wording stays free to change.
    EXPECT_EQ(text, "invalid response body: " + decode_runtime_report_response("").error().to_string());
}

}  // namespace torvex_compute_core::runtime_report_cases
