// The inventory report against the fake platform: the body, revision
// conflicts and their one retry, acceptance checks, and report ids across
// failures and acceptances.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync_fixture.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/inventory_report.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core {
namespace {

namespace tf = torvex_fakes;
using local_policy::LocalPolicy;
using local_policy::PolicyValue;

// Calls report_inventory with a fixed snapshot and an InventoryReportState, and checks both the
// requests that reach the fake platform and what is left in the state. The state carries
// everything from one report to the next: the revision to expect, the pending report and the
// accepted snapshot. Replies are either the fake's own, which follow its revision, or queued and
// hand-written ones that stand for refusals and faults. Tests change the capabilities to get the
// same content in another order, or different content.
InventorySnapshot snapshot(std::vector<CapabilityEntry> caps = {{"container_runtime", "27"}, {"isolated_networks", "1"}}) {
    InventorySnapshot s;
    s.host.hostname = "host-1";
    s.host.operating_system = OperatingSystemInfo{"linux", "Linux (Debian 12)", "6.1.0"};
    s.host.architecture = "x86_64";
    s.host.cpu = CpuInfo{"GenuineIntel", "Test CPU", 4, 8};
    s.host.memory_total_bytes = 1ull << 34;
    s.capabilities = std::move(caps);
    s.local_policy = InventoryPolicy{1, 2};
    return s;
}

// The two values differ so that a swapped pair would show in the outcome, which has to begin true,
// false.
const LocalPolicy kPolicy{PolicyValue::allowed, PolicyValue::blocked};

class InventoryReport : public testing::SyncFixture {
protected:
    // A new client is made for each call, so whatever links two reports must come from the state.
    // The clock is advanced before it is read: the first time told is 1700000000001, and each
    // further reading is one higher.
    InventoryReportOutcome report(InventoryReportState& state, InventorySnapshot s = snapshot()) {
        auto c = client();
        return run(report_inventory(c, torvex_base::Secret<std::string>("tok"), state, std::move(s), kPolicy,
                                    [this] { return ++now; }));
    }
    // Sets the revision the state believes in. A test that gives the platform a higher one gets a
    // conflict on the first request.
    InventoryReportState state_at(std::uint64_t revision) {
        InventoryReportState s;
        s.client_version = "0.9.1";
        s.revision = revision;
        return s;
    }
    std::int64_t now = 1700000000000;
};

TEST_F(InventoryReport, BodyCarriesEveryKeyInOrderAndTheAcceptanceMovesTheRevision) {
    sync.set_inventory_revision(7);
    auto state = state_at(7);
    // Given as z, a; both the accepted snapshot and the body must have them sorted by kind.
    auto outcome = report(state, snapshot({{"z", "1"}, {"a", "2"}}));
    EXPECT_EQ(outcome, (InventoryReportOutcome{true, false, true}));
    EXPECT_EQ(state.revision, 8u);
    EXPECT_FALSE(state.pending);
    // The next line reads through the optional, so the test must end here if it is empty.
    ASSERT_TRUE(state.accepted);
    EXPECT_EQ(state.accepted->capabilities[0].kind, "a");

    auto requests = sync.requests(Route::inventory);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // ordered_json keeps the keys as they were sent; plain json would sort them, and the check of
    // their order below would mean nothing.
    auto body = nlohmann::ordered_json::parse(requests[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "reportId", "expectedRevision", "observedAtUnixMs",
                                              "clientVersion", "host", "capabilities", "localPolicy"}));
    EXPECT_EQ(body["expectedRevision"], 7);
    EXPECT_EQ(body["clientVersion"], "0.9.1");
    EXPECT_EQ(body["observedAtUnixMs"], 1700000000001);
    auto id = torvex_base::Uuid::parse(body["reportId"].get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->version(), 7);
    const std::string host = body["host"].dump();
    // Compared as text, which fixes the order of the nested keys too and shows that empty lists
    // are sent as [] and not left out. The raw string needs its x delimiter because the text after
    // "Debian 12" contains the very characters that would end a plain one.
    EXPECT_EQ(host,
              R"x({"hostname":"host-1","operatingSystem":{"family":"linux","version":"Linux (Debian 12)","kernel":"6.1.0"},)x"
              R"("architecture":"x86_64","cpu":{"vendor":"GenuineIntel","model":"Test CPU","physicalCores":4,"logicalProcessors":8},)"
              R"("memoryTotalBytes":17179869184,"storage":[],"gpus":[],"displays":[]})");
    EXPECT_EQ(body["capabilities"].dump(), R"([{"kind":"a","version":"2"},{"kind":"z","version":"1"}])");
    EXPECT_EQ(body["localPolicy"].dump(), R"({"hostAccess":1,"containerExecution":2})");
}

TEST_F(InventoryReport, ConflictIsRetriedOnceWithTheSameIdAgainstTheCurrentRevision) {
    sync.set_inventory_revision(9);
    auto state = state_at(7);
    auto outcome = report(state);
    EXPECT_TRUE(outcome.accepted);
    // The refusal tells revision 9, the retry expects 9, and its acceptance moves the state to 10.
    EXPECT_EQ(state.revision, 10u);
    auto bodies = sync.bodies(Route::inventory);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["expectedRevision"], 7);
    EXPECT_EQ(bodies[1]["expectedRevision"], 9);
    EXPECT_EQ(bodies[0]["reportId"], bodies[1]["reportId"]);
    // The retry keeps the id but reads the clock again, so it is the same report with a later
    // time.
    EXPECT_LT(bodies[0]["observedAtUnixMs"].get<std::int64_t>(), bodies[1]["observedAtUnixMs"].get<std::int64_t>());
}

TEST_F(InventoryReport, TwoConflictsInARowEndNotAccepted) {
    // The additional key is put in on purpose: a conflict answer may carry unknown keys and still
    // be understood, whereas an acceptance may not, as the next test shows.
    auto conflict = [](int current) {
        return tf::Reply::json(409, R"({"code":"inventory_revision_conflict","currentRevision":)" +
                                        std::to_string(current) + R"(,"other":true})");
    };
    sync.queue_reply(Route::inventory, conflict(11));
    sync.queue_reply(Route::inventory, conflict(12));
    auto state = state_at(3);
    auto outcome = report(state);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(sync.count(Route::inventory), 2u);
    // The second refusal's revision is kept although no third request follows, so the next report
    // can start from 12.
    EXPECT_EQ(state.revision, 12u);
    EXPECT_TRUE(state.pending);
}

// Answers that fail the report at once: one request, nothing accepted, the
// revision unchanged and the report left pending.
TEST_F(InventoryReport, FailedAnswersAreNotRetriedAndKeepTheReportPending) {
    struct Case {
        std::string name;
        std::function<tf::Reply(const std::string& sent_id)> reply;
    };
    // Builds an acceptance that echoes the id, with room for more keys before the closing brace.
    // Its revision of 20 is far from the state's 5, so a wrongly taken answer would be noticed.
    auto accepted = [](const std::string& id, const std::string& extra = "") {
        return tf::Reply::json(200, R"({"protocolVersion":1,"reportId":")" + id +
                                        R"(","revision":20,"acceptedAtUnixMs":1,"contentChanged":false)" + extra + "}");
    };
    const std::vector<Case> cases = {
        {"409 of another code", [](auto&) { return tf::Reply::json(409, R"({"code":"other","currentRevision":4})"); }},
        {"409 with a negative revision",
         [](auto&) { return tf::Reply::json(409, R"({"code":"inventory_revision_conflict","currentRevision":-1})"); }},
        {"409 with a fraction",
         [](auto&) { return tf::Reply::json(409, R"({"code":"inventory_revision_conflict","currentRevision":4.5})"); }},
        {"409 without a revision", [](auto&) { return tf::Reply::json(409, R"({"code":"inventory_revision_conflict"})"); }},
        {"409 that is not JSON", [](auto&) { return tf::Reply::text(409, "conflict"); }},
        {"403", [](auto&) { return tf::Reply::text(403, "no"); }},
        {"500", [](auto&) { return tf::Reply::text(500, "oops"); }},
        {"429", [](auto&) { return tf::Reply::text(429, "slow"); }},
        {"extra key in the acceptance", [&](const std::string& id) { return accepted(id, R"(,"note":1)"); }},
        {"id in upper case", [&](const std::string& id) {
             std::string upper = id;
             // The cast to unsigned char matters because toupper is undefined for negative values
             // other than EOF. The echoed id has to match as text; the same UUID in other letters
             // is refused.
             for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return accepted(upper);
         }},
        {"version 2", [](const std::string& id) {
             // Written out in full because the helper above always answers with version 1.
             return tf::Reply::json(200, R"({"protocolVersion":2,"reportId":")" + id +
                                             R"(","revision":20,"acceptedAtUnixMs":1,"contentChanged":false})");
         }},
    };
    for (const auto& c : cases) {
        // One platform per case, so that the request count starts at zero and no reply or revision
        // carries over.
        tf::FakePlatform fresh;
        // The reply needs the id the report sends: answer from a handler.
        fresh.server().route("PUT", "/api/compute/inventory", [&](const tf::RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body);
            return c.reply(body["reportId"].get<std::string>());
        });
        torvex_client_core::HttpClientSettings s;
        s.ca_file = fresh.ca().ca_file();
        auto cl = torvex_client_core::PlatformClient::create(fresh.origin(), runtime.executor(), s).value();
        auto state = state_at(5);
        // No token is passed, which must leave the authorization header out altogether, as the
        // last check of the loop confirms.
        auto outcome = run(report_inventory(cl, std::nullopt, state, snapshot(), kPolicy));
        EXPECT_FALSE(outcome.accepted) << c.name;
        EXPECT_EQ(fresh.server().request_count(), 1u) << c.name;
        // Still 5: neither the 4 of the conflict with another code nor the 20 of a refused
        // acceptance was taken over.
        EXPECT_EQ(state.revision, 5u) << c.name;
        EXPECT_TRUE(state.pending) << c.name;
        EXPECT_FALSE(state.accepted) << c.name;
        EXPECT_FALSE(fresh.server().requests()[0].header("authorization")) << c.name;
    }
}

TEST_F(InventoryReport, ReportIdsAreReusedAfterAFailureAndRenewedAfterAnAcceptance) {
    sync.set_inventory_revision(1);
    auto state = state_at(1);
    // The queued reply answers the first request; later ones get the fake's normal handling and
    // are accepted.
    sync.queue_reply(Route::inventory, tf::Reply::text(503, "down"));
    EXPECT_FALSE(report(state).accepted);
    // The same content in another capability order: the same report.
    EXPECT_TRUE(report(state, snapshot({{"isolated_networks", "1"}, {"container_runtime", "27"}})).accepted);
    EXPECT_TRUE(report(state).accepted);
    auto bodies = sync.bodies(Route::inventory);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["reportId"], bodies[1]["reportId"]);
    // Equal length is what can be compared here, as the bodies differ in the time. Both times have
    // 13 digits, so a difference in length would mean different content.
    EXPECT_EQ(bodies[0].dump().size(), bodies[1].dump().size());
    EXPECT_NE(bodies[1]["reportId"], bodies[2]["reportId"]);
    // The failed report left the revision at 1 and the accepted one moved it to 2, which the third
    // report then expects.
    EXPECT_EQ(bodies[2]["expectedRevision"], 2);

    // A changed snapshot after a failure gets a new id.
    sync.queue_reply(Route::inventory, tf::Reply::text(503, "down"));
    EXPECT_FALSE(report(state).accepted);
    EXPECT_TRUE(report(state, snapshot({{"other", "1"}})).accepted);
    bodies = sync.bodies(Route::inventory);
    // Three bodies came before, so 3 is the failed report and 4 the one with the changed snapshot.
    // Reusing the id would give two different contents the same name.
    EXPECT_NE(bodies[3]["reportId"], bodies[4]["reportId"]);
}

}  // namespace
}  // namespace torvex_compute_core
