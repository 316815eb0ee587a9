// Report times strictly later per Instance (also across a wall clock stepped
// back), the start-progress loop against the fake platform, and the merge
// that puts a pass's final reports after its start-progress reports.

#include <gtest/gtest.h>

#include <limits>

#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/report_times.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::report_times_cases {

namespace rt = torvex_base::rt;
using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ReportStamps, EachStampOfAnInstanceIsLaterThanTheOneBefore) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> clock;  // what the wall clock reads at each stamp
        std::vector<std::int64_t> stamps;
    };
    const std::int64_t t = 1700000000000;
    const std::vector<Case> cases = {
        {"clock moving on", {t, t + 5, t + 9}, {t, t + 5, t + 9}},
        {"same millisecond", {t, t, t}, {t, t + 1, t + 2}},
        {"clock stepped back an hour", {t, t - 3600000, t - 3599999, t + 10}, {t, t + 1, t + 2, t + 10}},
        {"at the largest value", {kMax, kMax - 5, 0}, {kMax, kMax, kMax}},
        {"before 1970 reads as 0", {0, 0}, {0, 1}},
    };
    for (const auto& c : cases) {
        ObservedStamps stamps;
        std::size_t at = 0;
        WallClockMs clock = [&] { return c.clock[at]; };
        std::vector<std::int64_t> got;
        for (at = 0; at < c.clock.size(); ++at) got.push_back(stamp_report(stamps, "i1", clock));
        EXPECT_EQ(got, c.stamps) << c.name;
        EXPECT_EQ(stamps.at("i1"), c.stamps.back()) << c.name;
        // Another Instance starts from the clock.
        EXPECT_EQ(stamp_report(stamps, "i2", [] { return std::int64_t{42}; }), 42) << c.name;
    }
}

TEST(ReportStamps, WallClockBeforeTheEpochIsZeroAndLateClocksSaturate) {
    using namespace std::chrono;
    EXPECT_EQ(unix_ms_of(system_clock::time_point(-seconds(5))), 0);
    EXPECT_EQ(unix_ms_of(system_clock::time_point(seconds(2) + milliseconds(345) + microseconds(999))), 2345);
    EXPECT_EQ(unix_ms_of(system_clock::time_point::max()), system_clock::time_point::max().time_since_epoch().count() / 1000000);
}

TEST(ReportStamps, MergeRaisesFinalReportsAboveThePassStartProgress) {
    std::vector<RuntimeReport> reports(3);
    reports[0].instance_id = "a";
    reports[0].observed_at_unix_ms = 100;  // not later than a's progress report
    reports[1].instance_id = "b";
    reports[1].observed_at_unix_ms = 500;  // already later
    reports[2].instance_id = "c";
    reports[2].observed_at_unix_ms = kMax;
    ObservedStamps progress{{"a", 100}, {"b", 200}, {"c", kMax}};
    ObservedStamps observed{{"a", 90}, {"b", 900}};
    merge_report_times(reports, progress, observed);
    EXPECT_EQ(reports[0].observed_at_unix_ms, 101);
    EXPECT_EQ(reports[1].observed_at_unix_ms, 500);
    EXPECT_EQ(reports[2].observed_at_unix_ms, kMax);
    EXPECT_EQ(observed, (ObservedStamps{{"a", 101}, {"b", 900}, {"c", kMax}}));
}

class StartProgressLoop : public testing::SyncFixture {
public:
    using Table = docker::runtime::StartProgressTable;
    using Stage = docker::runtime::StartStage;

    void set(const std::string& id, StartProgress p) {
        std::lock_guard lock(table->mutex);
        table->entries.insert_or_assign(id, p);
    }
    void drop(const std::string& id) {
        std::lock_guard lock(table->mutex);
        table->entries.erase(id);
    }
    // Runs the loop until the platform has seen `requests` runtime requests
    // in all, then two periods more (in which nothing further may come).
    void run_loop(std::size_t requests) {
        auto c = client();
        run([](StartProgressLoop* self, torvex_client_core::PlatformClient c, std::size_t requests)
                -> boost::asio::awaitable<int> {
            auto watch = [](StartProgressLoop* self, std::size_t requests) -> boost::asio::awaitable<void> {
                for (int i = 0; i < 500 && self->sync.count(Route::runtime) < requests; ++i) co_await rt::sleep(10ms);
                co_await rt::sleep(kPeriod * 2);
            };
            (void)co_await rt::select(watch(self, requests),
                                      start_progress_loop(self->table, self->stamps, c, std::nullopt,
                                                          [self] { return self->now; }, kPeriod));
            co_return 0;
        }(this, c, requests));
    }
    std::vector<std::string> reported_ids() {
        std::vector<std::string> ids;
        for (const auto& r : sync.runtime_reports()) ids.push_back(r["instanceId"]);
        return ids;
    }

    static constexpr auto kPeriod = 150ms;
    std::shared_ptr<Table> table = std::make_shared<Table>();
    std::shared_ptr<PrivateStamps> stamps = std::make_shared<PrivateStamps>();
    std::int64_t now = 5000;
};

TEST_F(StartProgressLoop, ReportsOnlyChangesAsStartingWithStampsAboveEarlierReports) {
    stamps->stamps["a"] = 7000;  // a report of an earlier pass, later than the clock
    set("a", {Stage::pulling, 1, 4, 100, 400});
    run_loop(1);
    auto reports = sync.runtime_reports();
    ASSERT_EQ(reports.size(), 1u);  // unchanged progress goes out once
    EXPECT_EQ(sync.requests(Route::runtime)[0].body,
              R"({"protocolVersion":1,"reports":[{"instanceId":"a","observedRuntimeState":"starting","observedAtUnixMs":7001,)"
              R"("startProgress":{"stage":"pulling","layersDone":1,"layers":4,"bytes":100,"totalBytes":400}}]})");

    // Only layersDone changes: reported again. A second Instance joins.
    sync.queue_reply(Route::runtime, torvex_fakes::Reply::text(500, "down"));  // a failed send is not retried
    set("a", {Stage::pulling, 2, 4, 100, 400});
    set("b", {Stage::creating, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    run_loop(2);
    EXPECT_EQ(sync.count(Route::runtime), 2u);
    // The same progress, after the loop saw it vanish: reported again.
    std::vector<std::string> before = reported_ids();
    EXPECT_EQ(before, (std::vector<std::string>{"a", "a", "b"}));
    const std::string second = sync.requests(Route::runtime)[1].body;
    EXPECT_NE(second.find(R"({"instanceId":"b","observedRuntimeState":"starting","observedAtUnixMs":5000,"startProgress":{"stage":"creating"}})"),
              std::string::npos) << second;
    EXPECT_EQ(stamps->stamps.at("a"), 7002);
}

TEST_F(StartProgressLoop, AnInstanceThatVanishesAndComesBackIsReportedAgain) {
    set("a", StartProgress{Stage::starting, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto c = client();
    run([](StartProgressLoop* self, torvex_client_core::PlatformClient c) -> boost::asio::awaitable<int> {
        // Each change waits for what the loop did before it, so that a slow
        // send cannot hide a check: the record lacks "a" for three periods
        // (at least two checks) before it lists it again.
        auto changes = [](StartProgressLoop* self) -> boost::asio::awaitable<void> {
            while (self->sync.count(Route::runtime) < 1) co_await rt::sleep(10ms);
            self->drop("a");
            co_await rt::sleep(kPeriod * 3);
            self->set("a", StartProgress{Stage::starting, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
            for (int i = 0; i < 500 && self->sync.count(Route::runtime) < 2; ++i) co_await rt::sleep(10ms);
            co_await rt::sleep(kPeriod * 2);  // and nothing more is sent
        };
        (void)co_await rt::select(changes(self), start_progress_loop(self->table, self->stamps, c, std::nullopt,
                                                                     [self] { return self->now; }, kPeriod));
        co_return 0;
    }(this, c));
    EXPECT_EQ(reported_ids(), (std::vector<std::string>{"a", "a"}));
}

TEST_F(StartProgressLoop, NothingIsSentBeforeTheFirstPeriodEnds) {
    set("a", StartProgress{Stage::pulling, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto c = client();
    run([](std::shared_ptr<Table> t, std::shared_ptr<PrivateStamps> s, torvex_client_core::PlatformClient c)
            -> boost::asio::awaitable<int> {
        (void)co_await rt::select(rt::sleep(kPeriod / 3), start_progress_loop(t, s, c, std::nullopt, system_unix_ms, kPeriod));
        co_return 0;
    }(table, stamps, c));
    EXPECT_EQ(sync.count(Route::runtime), 0u);
}

}  // namespace torvex_compute_core::report_times_cases
