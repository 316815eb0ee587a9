// The managed-instance sweep and the placement sweep of archived Instances,
// with an executor of the test's own and the fake platform.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_executor.hpp"
#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/sweeps.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::sweep_cases {

namespace tf = torvex_fakes;
using testing::FakeSyncExecutor;

// Runs two clean-up sweeps against a contract and reads from the fake executor's journal what they
// tried to remove. The managed sweep compares the executor's list of Instances with the contract
// and removes the departed ones at once. The placement sweep takes the owners of declared volumes
// that the contract lacks, asks the platform about them in chunks, and removes volumes only for
// those answered as archived. The journal and the request log grow over a whole test, so a test
// that sweeps repeatedly clears the journal or counts over all its sweeps.
RuntimeContract contract_of(std::vector<std::string> ids) {
    RuntimeContract c;
    c.protocol_version = 1;
    for (auto& id : ids) {
        RuntimeContractEntry e;
        e.instance_id = std::move(id);
        c.instances.push_back(std::move(e));
    }
    return c;
}

// Returns what follows the prefix in each matching journal line, in call order. The default prefix
// "remove " also fits "remove declared a", which would yield the false id "declared a", so those
// lines are dropped unless the longer prefix is asked for.
std::vector<std::string> removals(const FakeSyncExecutor& ex, const std::string& prefix = "remove ") {
    std::vector<std::string> out;
    for (const auto& call : ex.journal())
        if (call.starts_with(prefix) && !(prefix == "remove " && call.starts_with("remove declared ")))
            out.push_back(call.substr(prefix.size()));
    return out;
}

TEST(NamesMissingFromContract, ComparesExactlyAndKeepsRepeats) {
    auto c = contract_of({"a", "B"});
    // "b" is missing because the contract has only "B". Both "c" entries stay, and the result
    // keeps the order of the input, not a sorted one.
    EXPECT_EQ(names_missing_from_contract(c.instances, {"b", "a", "c", "c", "B"}),
              (std::vector<std::string>{"b", "c", "c"}));
    EXPECT_TRUE(names_missing_from_contract(c.instances, {}).empty());
}

class ManagedSweep : public testing::SyncFixture {
protected:
    void sweep(const RuntimeContract& c) {
        run([](FakeSyncExecutor& ex, const RuntimeContract& c) -> boost::asio::awaitable<int> {
            co_await sweep_managed_instances(ex, c);
            co_return 0;
        }(ex, c));
    }
    FakeSyncExecutor ex;
};

TEST_F(ManagedSweep, RemovesEveryDepartedInstanceAndOnlyThose) {
    struct Case {
        std::string name;
        std::vector<std::string> managed;
        std::vector<std::string> contract;
        std::vector<std::string> removed;
    };
    // The removed lists must be written in sorted order, since the journal's ids are sorted before
    // the comparison. An id listed twice is removed twice: the sweep does not merge repeats.
    const std::vector<Case> cases = {
        {"empty contract", {"a", "b"}, {}, {"a", "b"}},
        {"an id listed twice", {"a", "a"}, {"b"}, {"a", "a"}},
        {"letter case differs", {"Ab"}, {"ab"}, {"Ab"}},
        {"nothing departed", {"a"}, {"a", "b"}, {}},
    };
    for (const auto& c : cases) {
        // Without this, the removals of earlier rows would be counted again in this one.
        ex.clear_journal();
        ex.managed = c.managed;
        sweep(contract_of(c.contract));
        auto got = removals(ex);
        std::sort(got.begin(), got.end());  // they run at once
        EXPECT_EQ(got, c.removed) << c.name;
    }
}

TEST_F(ManagedSweep, AFailedListingRemovesNothingAndAFailedRemovalStopsNoOther) {
    // Against an empty contract every listed id would count as departed, so only the failed
    // listing can explain that nothing is removed.
    ex.managed = torvex_base::unexpected(ExecutorError("engine gone"));
    sweep(contract_of({}));
    EXPECT_TRUE(removals(ex).empty());

    ex.clear_journal();
    ex.managed = std::vector<std::string>{"a", "b", "c"};
    // The journal records the attempt even when the removal fails, which is why "b" is still in
    // the expected list.
    ex.failing_removals = {"b"};
    // One after another, the three removals would need at least 60 ms, so the 55 ms limit below
    // can only be met when they overlap.
    const auto started = std::chrono::steady_clock::now();
    sweep(contract_of({}));
    auto got = removals(ex);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // Three removals of 20 ms each ran side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(55));
}

class PlacementSweep : public testing::SyncFixture {
protected:
    void sweep(const RuntimeContract& c) {
        auto cl = client();
        run([](torvex_client_core::PlatformClient cl, FakeSyncExecutor& ex, const RuntimeContract& c)
                -> boost::asio::awaitable<int> {
            std::optional<torvex_base::Secret<std::string>> token(torvex_base::Secret<std::string>("tok"));
            co_await sweep_archived_volumes(cl, token, ex, c);
            co_return 0;
        }(cl, ex, c));
    }
    // One inner list per placement request, so the outer size is the number of chunks.
    std::vector<std::vector<std::string>> asked() {
        std::vector<std::vector<std::string>> out;
        for (const auto& body : sync.bodies(Route::placement)) out.push_back(body["instanceIds"].get<std::vector<std::string>>());
        return out;
    }
    FakeSyncExecutor ex;
};

TEST_F(PlacementSweep, AsksAboutDepartedOwnersSortedOnceAndRemovesTheArchived) {
    // "b" owns volumes twice and "c" is still in the contract, so the question must be exactly a,
    // b.
    ex.declared_owners = std::vector<std::string>{"b", "a", "b", "c"};
    ex.declared_volumes = {{"a", {"torvex-vol-a-1"}}, {"b", {}}};
    // "c" is archived here as well, yet it must keep its volumes: being in the contract takes it
    // out of the question before the platform is asked.
    sync.set_placements({{"a", "archived"}, {"b", "archived"}, {"c", "archived"}});
    sweep(contract_of({"c"}));
    EXPECT_EQ(asked(), (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(sync.requests(Route::placement)[0].body, R"({"protocolVersion":1,"instanceIds":["a","b"]})");
    EXPECT_EQ(sync.requests(Route::placement)[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(removals(ex, "remove declared "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(ex.declared_volumes["a"].empty());
}

TEST_F(PlacementSweep, NoRequestWithoutDepartedOwners) {
    for (auto owners : {std::vector<std::string>{}, std::vector<std::string>{"c"}}) {
        ex.declared_owners = owners;
        sweep(contract_of({"c"}));
    }
    // A failed listing of owners ends the sweep before any request. The zero count below covers
    // this sweep and both sweeps of the loop.
    ex.declared_owners = torvex_base::unexpected(ExecutorError("engine gone"));
    sweep(contract_of({}));
    EXPECT_EQ(sync.count(Route::placement), 0u);
    EXPECT_TRUE(removals(ex, "remove declared ").empty());
}

TEST_F(PlacementSweep, LargeBacklogsAreAskedAboutInChunksOf200) {
    std::vector<std::string> owners;
    // Padding to three digits makes text order equal number order; without it "i2" would sort
    // after "i199". The ids are given from high to low, so the sweep has to sort them itself.
    for (int i = 449; i >= 0; --i) owners.push_back(fmt::format("i{:03}", i));
    ex.declared_owners = owners;
    sweep(contract_of({}));
    auto chunks = asked();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 200u);
    EXPECT_EQ(chunks[1].size(), 200u);
    EXPECT_EQ(chunks[2].size(), 50u);
    // Sorting happens before the split: 450 ids give i000 to i199, i200 to i399 and i400 to i449.
    // Sorting inside each chunk alone would put i250 first here.
    EXPECT_EQ(chunks[0].front(), "i000");
    EXPECT_EQ(chunks[1].front(), "i200");
    EXPECT_EQ(chunks[2].back(), "i449");
    EXPECT_TRUE(std::is_sorted(chunks[0].begin(), chunks[0].end()));
}

// How one chunk's answer decides which of a, b and c lose their volumes.
TEST_F(PlacementSweep, OnlyAnInstanceAnsweredArchivedExactlyOnceIsRemoved) {
    struct Case {
        std::string name;
        std::string answer;
        std::vector<std::string> removed;
    };
    auto answer = [](const std::string& items) { return R"({"protocolVersion":1,"instances":[)" + items + "]}"; };
    const std::string a_archived = R"({"instanceId":"a","placement":"archived","archivedAtUnixMs":1})";
    // An archived answer counts only with a number as its archive time; beside active or unknown
    // the time may be missing or null. An id answered twice is kept, even when both answers say
    // archived. The row with c before a shows that removals follow the sorted ids and not the
    // order of the answer.
    const std::vector<Case> cases = {
        {"a archived", answer(a_archived), {"a"}},
        {"a archived twice", answer(a_archived + "," + a_archived), {}},
        {"a active then archived",
         answer(R"({"instanceId":"a","placement":"active","archivedAtUnixMs":0},)" + a_archived), {}},
        {"an id not asked about", answer(R"({"instanceId":"z","placement":"archived","archivedAtUnixMs":1})"), {}},
        {"unknown and active kept",
         answer(R"({"instanceId":"b","placement":"unknown","archivedAtUnixMs":0},{"instanceId":"c","placement":"active","archivedAtUnixMs":0,"x":1})"),
         {}},
        {"c and a archived, removed in order",
         answer(R"({"instanceId":"c","placement":"archived","archivedAtUnixMs":1},)" + a_archived), {"a", "c"}},
        {"a placement outside the three", answer(R"({"instanceId":"a","placement":"gone","archivedAtUnixMs":1})"), {}},
        {"a null archive time", answer(R"({"instanceId":"a","placement":"archived","archivedAtUnixMs":null})"), {}},
        {"an archive time missing", answer(R"({"instanceId":"a","placement":"archived"})"), {}},
        {"no archive time beside active, or a null one",
         answer(R"({"instanceId":"b","placement":"active"},{"instanceId":"c","placement":"unknown","archivedAtUnixMs":null},)" +
                a_archived),
         {"a"}},
        {"a repeated key", answer(R"({"instanceId":"a","instanceId":"a","placement":"archived","archivedAtUnixMs":1})"), {}},
        {"protocol version 2", R"({"protocolVersion":2,"instances":[)" + a_archived + "]}", {}},
    };
    ex.declared_owners = std::vector<std::string>{"a", "b", "c"};
    for (const auto& c : cases) {
        ex.clear_journal();
        // All three owners fit in one chunk, so each sweep makes one request and uses up exactly
        // this reply.
        sync.queue_reply(Route::placement, tf::Reply::json(200, c.answer));
        sweep(contract_of({}));
        // Compared without sorting, unlike the managed sweep, because the order of these removals
        // is part of what is checked.
        EXPECT_EQ(removals(ex, "remove declared "), c.removed) << c.name;
    }
}

TEST_F(PlacementSweep, AFailedChunkDoesNotStopTheNextOneAndAFailedRemovalNotTheNextId) {
    std::vector<std::string> owners;
    for (int i = 0; i < 201; ++i) owners.push_back(fmt::format("i{:03}", i));
    ex.declared_owners = owners;
    ex.failing_declared_removals = {"i200"};
    // The queued reply goes to the first request, which asks about i000 to i199. The second asks
    // about i200 alone and is answered from the placements set below. So i000 stays although it is
    // archived, because its chunk got no usable answer.
    sync.queue_reply(Route::placement, tf::Reply::text(503, "down"));
    sync.set_placements({{"i000", "archived"}, {"i200", "archived"}});
    sweep(contract_of({}));
    // Two requests for 201 owners: the failed chunk is not sent again within the sweep.
    EXPECT_EQ(sync.count(Route::placement), 2u);
    EXPECT_EQ(removals(ex, "remove declared "), (std::vector<std::string>{"i200"}));
}

}  // namespace torvex_compute_core::sweep_cases
