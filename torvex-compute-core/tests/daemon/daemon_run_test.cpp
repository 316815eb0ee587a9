// The whole compute daemon against the fake platform and a real nats-server:
// its start, its epochs and what ends each of them, the synchronisation it
// drives, and its stop.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "torvex_compute_core/daemon/instance_lock.hpp"
#include "torvex_compute_core/runtime/platform_epoch_sync.hpp"
#include "torvex_fakes/fake_compute_sync.hpp"
#include "daemon_rig.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core::test {
namespace {

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The position of the first line equal to `line` at or after `from`, or npos.
std::size_t find_from(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return std::string::npos;
}

TEST(Daemon, RefreshesConnectsPublishesAndStopsWithADisconnectPresence) {
    DaemonRig rig;
    const auto first_epoch = rig.state.connection_epoch;
    const auto epoch = first_epoch + 1;
    auto run = rig.start(rig.inputs());

    // Presence every beat and health on its own, on the epoch's subjects,
    // read back by the platform with the shared codec.
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch) >= 4; })) << *rig.logs;
    ASSERT_TRUE(rig.wait_for([&] {
        for (const auto& s : rig.publications())
            if (s.health) return true;
        return false;
    })) << *rig.logs;
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Reachable);
    EXPECT_EQ(rig.platform_epoch(), epoch);

    // The refreshed state was saved, with the new epoch.
    auto saved = torvex_test::run_within(rig.runtime, rig.store->load());
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->connection_epoch, epoch);

    const auto stopped_after = rig.stop(run);
    EXPECT_LT(stopped_after, 2500ms);

    auto seen = rig.publications();
    std::vector<std::uint64_t> sequences;
    std::size_t healths = 0;
    for (const auto& s : seen) {
        if (s.presence) {
            EXPECT_EQ(s.presence->compute_id, rig.state.compute_id);
            EXPECT_EQ(s.presence->public_nkey, rig.key.public_key());
            sequences.push_back(s.presence->sequence);
        }
        if (s.health) {
            ++healths;
            EXPECT_EQ(s.subject, rig.own + ".health." + std::to_string(epoch));
            ASSERT_FALSE(s.health->checks.empty());
            EXPECT_EQ(s.health->checks.front().kind, 1);
        }
    }
    // One sequence without gaps from the first presence to the disconnect.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
    EXPECT_GE(healths, 1u);
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch, 2) == 1; })) << "no disconnect presence";
    // The disconnect is the last presence published.
    std::optional<torvex_proto::PresenceMessage> last;
    for (const auto& s : rig.publications())
        if (s.presence) last = s.presence;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 2);

    const auto lines = rig.journal.lines();
    // The start in its order.
    const auto cleared = find_from(lines, "description cleared");
    const auto built = find_from(lines, "host access built " + rig.platform.origin() + "/api/signaling/platform-jwks");
    const auto slot = find_from(lines, "slot filled");
    const auto running = find_from(lines, "running " + rig.state.compute_id);
    const auto begin = find_from(lines, "begin " + std::to_string(epoch));
    ASSERT_NE(begin, std::string::npos);
    EXPECT_LT(cleared, built);
    EXPECT_LT(built, slot);
    EXPECT_LT(slot, running);
    EXPECT_LT(running, begin);
    // The epoch's start: snapshot, report, then the first pass, with the
    // token the refresh handed to the executors.
    const auto report = find_from(lines, "report", begin);
    const auto pass = find_from(lines, "pass", begin);
    EXPECT_LT(find_from(lines, "snapshot", begin), report);
    EXPECT_LT(report, pass);
    ASSERT_FALSE(rig.sync->tokens.empty());
    EXPECT_EQ(rig.sync->tokens.front().rfind("api-access-", 0), 0u);
    EXPECT_EQ(count_of(lines, "host token " + rig.sync->tokens.front()), 1u);
    // The end: executors shut down, the slot cleared, no failure shown.
    EXPECT_EQ(count_of(lines, "host shutdown"), 1u);
    EXPECT_EQ(lines.back(), "slot cleared");
    for (const auto& l : lines) EXPECT_NE(l.rfind("failed", 0), 0u) << l;
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Unknown);
    EXPECT_FALSE(*rig.reachability.last_contact.borrow());
    // The lock file stays behind.
    EXPECT_TRUE(std::filesystem::exists(rig.dir.path() / "compute-state.lock"));
}

TEST(Daemon, TheExecutorsShutDownBeforeTheDisconnectPresence) {
    DaemonRig rig;
    const auto epoch = rig.state.connection_epoch + 1;
    rig.host->shutdown_ms = 300;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch) >= 1; })) << *rig.logs;
    rig.stop(run);
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch, 2) == 1; })) << "no disconnect presence";
    std::optional<std::chrono::steady_clock::time_point> disconnect;
    for (const auto& s : rig.publications())
        if (s.presence && s.presence->status == 2) disconnect = s.at;
    ASSERT_TRUE(disconnect);
    EXPECT_GE(disconnect->time_since_epoch().count(), rig.host->shut_down_at.load())
        << "the disconnect presence went out before host access had shut down";
    EXPECT_EQ(rig.journal.count("host shutdown"), 1u);
}

// Cancels a token from inside the writing of a record that holds `trigger`:
// the stop arrives within the very step that logs it. Keeps every line.
class StopOnRecord final : public spdlog::sinks::base_sink<std::mutex> {
public:
    StopOnRecord(std::string trigger, rt::CancellationToken stop) : trigger_(std::move(trigger)), stop_(std::move(stop)) {}
    std::string text() {
        std::lock_guard l(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line(msg.payload.data(), msg.payload.size());
        if (line.find(trigger_) != std::string::npos) stop_.cancel();
        text_ += line + "\n";
    }
    void flush_() override {}

private:
    std::string trigger_;
    rt::CancellationToken stop_;
    std::string text_;
};

TEST(Daemon, AStopThatComesWithTheControlConnectionWinsOverIt) {
    DaemonRig rig;
    rt::CancellationToken stop;
    // The connection's success is the run's first contact with the platform.
    auto sink = std::make_shared<StopOnRecord>("the platform is reachable from this machine", stop);
    tb::log::set_sinks({sink});
    auto task = rt::spawn(rig.runtime.executor(), run_compute_daemon(rig.inputs(), stop));
    ASSERT_TRUE(task.blocking_join());
    ASSERT_TRUE(stop.is_cancelled()) << sink->text();
    EXPECT_NE(sink->text().find("shutting down before a CONTROL connection was established"), std::string::npos)
        << sink->text();
    // Nothing was done over the connection: no presence, no report, no pass.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rig.publications().empty());
    for (const char* line : {"snapshot", "report", "pass"}) EXPECT_EQ(rig.journal.count(line), 0u) << line;
    EXPECT_EQ(rig.journal.count("host shutdown"), 1u);
    for (const auto& l : rig.journal.lines()) EXPECT_NE(l.rfind("failed", 0), 0u) << l;
}

TEST(Daemon, ASecondDaemonOnTheSameStateFileIsRefusedByTheLock) {
    DaemonRig rig;
    auto first = rig.start(rig.inputs());
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(rig.state.connection_epoch + 1) >= 1; })) << *rig.logs;

    Journal second_journal;
    auto in = rig.inputs();
    in.publish_failed = [&](const DaemonFailure& f) {
        second_journal.add(std::string(f.error ? "error" : "unexpected") + " " + f.unexpected_detail);
    };
    in.publish_running = [&](const ComputeIdentity&) { second_journal.add("running"); };
    in.reset_machine_description = [&]() -> boost::asio::awaitable<void> {
        second_journal.add("description cleared");
        co_return;
    };
    auto second = rig.start(std::move(in));
    ASSERT_TRUE(second.task.blocking_join());
    const auto state_file = (rig.dir.path() / "compute-state.json").string();
    EXPECT_EQ(second_journal.lines(),
              std::vector<std::string>{"unexpected another `torvex compute` is using " + state_file});

    // The first one is unaffected, and once it ends the lock can be taken.
    const auto presences = rig.presences(rig.state.connection_epoch + 1);
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(rig.state.connection_epoch + 1) > presences; }));
    rig.stop(first);
    auto again = daemon::take_instance_lock(rig.dir.path() / "compute-state.json");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->has_value());
}

// Each cause that ends an epoch, and the epoch that follows it.
struct RotationCase {
    const char* name;
    // Arranges the cause before the daemon starts.
    std::function<void(DaemonRig&)> arrange;
    // What the daemon says the epoch ended for: that it was this cause.
    const char* why;
};

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, EndsTheEpochAndTheNextOneStartsWithAFreshRefresh) {
    DaemonRig rig;
    const auto& c = GetParam();
    if (c.arrange) c.arrange(rig);
    const auto first = rig.state.connection_epoch + 1;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(first) >= 1; })) << *rig.logs;

    // A new epoch: the platform's epoch moved on and the daemon publishes
    // on the new epoch's subject, over a new connection.
    ASSERT_TRUE(rig.wait_for([&] {
        for (const auto& s : rig.publications())
            if (s.presence && s.presence->connection_epoch > first) return true;
        return false;
    })) << *rig.logs;
    std::uint64_t next = 0;
    for (const auto& s : rig.publications())
        if (s.presence && s.presence->connection_epoch > first && !next) next = s.presence->connection_epoch;
    EXPECT_EQ(rig.platform_epoch() >= next, true);
    // A rotation that is not a stop or a suspension sends no disconnect.
    EXPECT_EQ(rig.presences(first, 2), 0u);
    ASSERT_TRUE(rig.journal.wait_count("begin " + std::to_string(next), 1));
    rig.stop(run);
    for (const auto& l : rig.journal.lines()) EXPECT_NE(l.rfind("failed", 0), 0u) << l;
    EXPECT_NE(rig.logs->find(c.why), std::string::npos) << *rig.logs;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Rotation,
    ::testing::Values(
        RotationCase{"CredentialsNearExpiry",
                     [](DaemonRig& rig) {
                         // The first bundle expires soon; later ones do not.
                         rig.identity.set_token_expiry(wall_ms() + 1500);
                         rig.during_first_pass = [&rig]() -> Async<void> {
                             rig.identity.set_token_expiry(wall_ms() + 3600 * 1000);
                             co_return;
                         };
                     },
                     "CONTROL credentials near expiry; rotating connection epoch"},
        RotationCase{"SubscriptionEndedByTheServer",
                     [](DaemonRig& rig) {
                         // The first token the server takes ends 2 s from
                         // now: the server closes the connection and refuses
                         // the token when the client reconnects.
                         auto issued = std::make_shared<std::atomic<int>>(0);
                         rig.machine_token = [&rig, issued](const std::string& nkey) {
                             auto p = rig.machine_permissions();
                             if (issued->fetch_add(1) == 0) p.expires_at_unix_s = wall_ms() / 1000 + 2;
                             return rig.accounts->user_jwt(nkey, p);
                         };
                     },
                     "CONTROL subscription ended; rotating connection epoch"},
        RotationCase{"EpochBehindTheApi",
                     [](DaemonRig& rig) {
                         // The API token is renewed within the epoch, 1.5 s
                         // in, after another holder of this identity rotated
                         // the epoch on the platform.
                         rig.identity.set_token_expiry(wall_ms() + 1500);
                         rig.during_first_pass = [&rig]() -> Async<void> {
                             rig.identity.set_token_expiry(wall_ms() + 3600 * 1000);
                             co_await rig.rotate_behind_the_daemons_back();
                         };
                     },
                     "connection epoch is behind the API; rotating to resync"}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST(Daemon, AnInEpochRenewalHandsTheNewTokenToTheExecutorsAndKeepsTheEpoch) {
    DaemonRig rig;
    rig.identity.set_token_expiry(wall_ms() + 1200);
    rig.during_first_pass = [&rig]() -> Async<void> {
        rig.identity.set_token_expiry(wall_ms() + 3600 * 1000);
        co_return;
    };
    auto in = rig.inputs();
    // The CONTROL credentials last; only the API token is renewed.
    auto api_only = in.timing.credential_deadline;
    in.timing.credential_deadline = [api_only](daemon::CredentialKind kind, std::int64_t expires) {
        return kind == daemon::CredentialKind::ApiAccess ? api_only(kind, expires) : rt::Clock::now() + 1h;
    };
    const auto first = rig.state.connection_epoch + 1;
    auto run = rig.start(std::move(in));
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(first) >= 1; })) << *rig.logs;
    // The renewal's token reaches host access, and the passes after it.
    ASSERT_TRUE(rig.journal.wait([](const std::vector<std::string>& l) {
        std::size_t tokens = 0;
        for (const auto& x : l) tokens += x.rfind("host token ", 0) == 0;
        return tokens >= 2;
    })) << *rig.logs;
    ASSERT_TRUE(rig.journal.wait([&](const std::vector<std::string>&) {
        std::lock_guard l(rig.sync_mu);
        return rig.sync && rig.sync->current_token() != "";
    }));
    rig.stop(run);
    std::vector<std::string> tokens;
    for (const auto& x : rig.journal.lines())
        if (x.rfind("host token ", 0) == 0) tokens.push_back(x.substr(11));
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_EQ(rig.sync->current_token(), tokens.back());
    // Still the first epoch: renewal is not rotation.
    EXPECT_EQ(rig.platform_epoch(), first);
    EXPECT_EQ(rig.journal.count("begin " + std::to_string(first + 1)), 0u);
    EXPECT_EQ(rig.journal.count("status ok"), 2u);
}

// The platform's synchronisation routes refuse a token once it has expired;
// the product's synchronisation reports with the token the epoch holds now.
TEST(Daemon, AReportAfterAnInEpochRenewalCarriesTheRenewedToken) {
    DaemonRig rig;
    tf::FakeComputeSync platform_sync(rig.platform.server());
    platform_sync.check_tokens([&rig](const std::string& token) { return rig.identity.api_token_valid(token); });
    // The first API token expires 1.2 s in and is renewed then; the next lasts.
    rig.identity.set_token_expiry(wall_ms() + 1200);
    rig.during_first_pass = [&rig]() -> Async<void> {
        rig.identity.set_token_expiry(wall_ms() + 3600 * 1000);
        co_return;
    };
    auto in = rig.inputs();
    auto api_only = in.timing.credential_deadline;
    in.timing.credential_deadline = [api_only](daemon::CredentialKind kind, std::int64_t expires) {
        return kind == daemon::CredentialKind::ApiAccess ? api_only(kind, expires) : rt::Clock::now() + 1h;
    };
    // The synchronisation of the desktop application's daemon, over the
    // executor doubles; its first pass also runs the rig's hook.
    in.build_sync = [&rig](const EpochSyncContext& c) {
        EpochSyncInputs sync{c.client, c.executor, *c.policy, "1.1.0", nullptr};
        sync.access_token = c.access_token;
        auto product = std::shared_ptr<EpochSync>(make_platform_epoch_sync(std::move(sync)));
        struct FirstPassHook final : EpochSync {
            std::shared_ptr<EpochSync> inner;
            std::function<Async<void>()> once;
            void begin_epoch(const CredentialBundle& b) override { inner->begin_epoch(b); }
            Async<std::vector<CapabilityEntry>> build_snapshot() override { return inner->build_snapshot(); }
            Async<InventoryReportOutcome> report_inventory(bool changed, InventoryReportOutcome last) override {
                return inner->report_inventory(changed, last);
            }
            Async<void> sync_runtime(tb::Secret<std::string> token) override {
                co_await inner->sync_runtime(token);
                if (auto hook = std::exchange(once, {})) co_await hook();
            }
        };
        auto hooked = std::make_shared<FirstPassHook>();
        hooked->inner = std::move(product);
        hooked->once = rig.during_first_pass;
        return std::shared_ptr<EpochSync>(hooked);
    };
    const auto first = rig.state.connection_epoch + 1;
    auto run = rig.start(std::move(in));
    // Renewed within the epoch: host access holds the second token.
    ASSERT_TRUE(rig.journal.wait([](const std::vector<std::string>& l) {
        std::size_t tokens = 0;
        for (const auto& x : l) tokens += x.rfind("host token ", 0) == 0;
        return tokens >= 2;
    })) << *rig.logs;
    std::string renewed;
    for (const auto& x : rig.journal.lines())
        if (x.rfind("host token ", 0) == 0) renewed = x.substr(11);
    const auto first_report = platform_sync.requests(tf::FakeComputeSync::Route::inventory).front();
    const auto first_token = first_report.header("Authorization").value_or("Bearer ").substr(7);
    ASSERT_NE(first_token, renewed);
    ASSERT_TRUE(rig.wait_for([&] { return !rig.identity.api_token_valid(first_token); }));

    // A policy change reports before any further pass.
    const auto reports = platform_sync.count(tf::FakeComputeSync::Route::inventory);
    const auto passes = platform_sync.count(tf::FakeComputeSync::Route::instances);
    rig.policy.send({local_policy::PolicyValue::blocked, local_policy::PolicyValue::allowed});
    ASSERT_TRUE(rig.wait_for([&] { return platform_sync.count(tf::FakeComputeSync::Route::inventory) > reports; }))
        << *rig.logs;
    const auto sent = platform_sync.requests(tf::FakeComputeSync::Route::inventory).at(reports);
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + renewed);
    // The pass that follows the report, then the end.
    ASSERT_TRUE(rig.wait_for([&] { return platform_sync.count(tf::FakeComputeSync::Route::instances) > passes; }));
    rig.stop(run);
    EXPECT_EQ(rig.logs->find("inventory report failed"), std::string::npos) << *rig.logs;
    EXPECT_EQ(rig.platform_epoch(), first);
}

TEST(Daemon, ASuspensionEndsTheEpochAndTheNextRefreshWaitsItOutPaused) {
    DaemonRig rig;
    rig.identity.set_token_expiry(wall_ms() + 1200);
    // The in-epoch renewal and the next two challenges are refused for a
    // suspended organisation, in the two forms the platform writes.
    rig.during_first_pass = [&rig]() -> Async<void> {
        rig.identity.set_token_expiry(wall_ms() + 3600 * 1000);
        const std::string nested = R"({"error":{"code":"organization_suspended","message":"suspended"}})";
        const std::string top = R"({"code":"organization_suspended","message":"suspended"})";
        rig.identity.script_challenge_replies(
            {tf::Reply::json(403, nested), tf::Reply::json(403, top), tf::Reply::json(403, nested)});
        co_return;
    };
    const auto first = rig.state.connection_epoch + 1;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(first + 1) >= 1; }, 30s)) << *rig.logs;
    rig.stop(run);
    const auto lines = rig.journal.lines();
    // Reported once: the executors told, the status shows the suspension,
    // and a disconnect went out before the paused refresh.
    EXPECT_EQ(count_of(lines, "host suspended"), 1u);
    std::size_t refused = 0;
    for (const auto& l : lines) refused += l.rfind("status refused", 0) == 0;
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(rig.presences(first, 2), 1u);
    // The status returns to running with the next epoch.
    const auto suspended_at = find_from(lines, "host suspended");
    EXPECT_NE(find_from(lines, "status ok", suspended_at), std::string::npos);
    for (const auto& l : lines) EXPECT_NE(l.rfind("failed", 0), 0u) << l;
}

TEST(Daemon, ALocalPolicyChangeReportsAndPassesWithoutEndingTheEpoch) {
    DaemonRig rig;
    const auto first = rig.state.connection_epoch + 1;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.journal.wait_count("pass done", 1)) << *rig.logs;
    const auto reports = rig.journal.count("report");

    // A change and its reversal before the loop looks cause nothing; the
    // loop is busy in a pass meanwhile.
    rig.sync->pass_ms = 400;
    rig.journal.add("marker");
    rig.policy.send({local_policy::PolicyValue::allowed, local_policy::PolicyValue::allowed});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.journal.count("report"), reports);

    rig.policy.send({local_policy::PolicyValue::blocked, local_policy::PolicyValue::allowed});
    ASSERT_TRUE(rig.journal.wait_count("report", reports + 1)) << *rig.logs;
    ASSERT_TRUE(rig.journal.wait([&](const std::vector<std::string>& l) {
        auto at = find_from(l, "report", find_from(l, "marker"));
        return at != std::string::npos && find_from(l, "pass done", at) != std::string::npos;
    }));
    std::this_thread::sleep_for(500ms);
    // One report per change, and the epoch goes on.
    EXPECT_EQ(rig.journal.count("report"), reports + 1);
    EXPECT_EQ(rig.platform_epoch(), first);
    rig.stop(run);
    EXPECT_EQ(rig.journal.count("begin " + std::to_string(first + 1)), 0u);
}

TEST(Daemon, AMessageDuringAPassCostsOneMorePassAndABurstOfTenCostsOne) {
    DaemonRig rig;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.journal.wait_count("pass done", 1)) << *rig.logs;
    rig.sync->pass_ms = 600;
    auto send = [&](int n) {
        auto body = [&]() -> boost::asio::awaitable<int> {
            for (int i = 0; i < n; ++i) (void)co_await rig.watcher->publish(rig.own + ".command", std::string("sync"));
            (void)co_await rig.watcher->flush(5s);
            co_return 0;
        };
        torvex_test::run_within(rig.runtime, body());
    };
    send(1);
    ASSERT_TRUE(rig.journal.wait_count("pass", 2)) << *rig.logs;
    // Ten more while that pass runs: all queued when it ends.
    send(10);
    ASSERT_TRUE(rig.journal.wait_count("pass done", 3)) << *rig.logs;
    std::this_thread::sleep_for(1s);
    rig.stop(run);
    EXPECT_EQ(rig.journal.count("pass"), 3u);
}

TEST(Daemon, AnEngineThatStartsAnsweringIsNoticedReportedAndPassed) {
    DaemonRig rig;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.journal.wait_count("pass done", 1)) << *rig.logs;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.journal.count("report"), 1u);
    EXPECT_NE(rig.logs->find("no container engine answers"), std::string::npos);

    rig.engine->answers = true;
    ASSERT_TRUE(rig.journal.wait_count("report", 2, 3s)) << *rig.logs;
    ASSERT_TRUE(rig.journal.wait_count("pass done", 2));
    // Once an engine answers, the poll stays off: nothing more.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(rig.journal.count("report"), 2u);
    EXPECT_EQ(rig.journal.count("pass"), 2u);
    rig.stop(run);
    EXPECT_EQ(rig.journal.count("engine shutdown"), 1u);
}

TEST(Daemon, AnUnusableSeedEndsTheStartBeforeAnyExecutorAskingForRecovery) {
    DaemonRig rig;
    auto in = rig.inputs();
    in.state.nkey_seed = tb::Secret<std::string>("SUnotaseed");
    auto run = rig.start(std::move(in));
    ASSERT_TRUE(run.task.blocking_join());
    const auto lines = rig.journal.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "description cleared");
    EXPECT_EQ(lines[1].rfind("failed ", 0), 0u);
    EXPECT_NE(lines[1].find("(recovery)"), std::string::npos) << lines[1];
}

TEST(Daemon, ARefusedRefreshEndsTheDaemonWithItsFailure) {
    DaemonRig rig;
    rig.identity.script_challenge_replies(
        {tf::Reply::json(401, R"({"error":{"code":"invalid_proof","message":"bad signature"}})")});
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(run.task.blocking_join());
    const auto lines = rig.journal.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "slot cleared");
    std::size_t failed = 0;
    for (const auto& l : lines)
        if (l.rfind("failed ", 0) == 0) {
            ++failed;
            EXPECT_NE(l.find("(recovery)"), std::string::npos) << l;
        }
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(rig.journal.count("host shutdown"), 1u);
    EXPECT_NE(rig.logs->find("compute daemon stopped"), std::string::npos);
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Unknown);
}

TEST(Daemon, APanicInsideAnEpochShutsTheExecutorsDownAndShowsAnUnexpectedFailure) {
    DaemonRig rig;
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.journal.wait_count("pass done", 1)) << *rig.logs;
    rig.sync->pass_throws = true;
    auto body = [&]() -> boost::asio::awaitable<int> {
        (void)co_await rig.watcher->publish(rig.own + ".command", std::string("sync"));
        (void)co_await rig.watcher->flush(5s);
        co_return 0;
    };
    torvex_test::run_within(rig.runtime, body());
    ASSERT_TRUE(run.task.blocking_join());
    const auto lines = rig.journal.lines();
    EXPECT_EQ(count_of(lines, "failed the compute daemon panicked: the pass broke"), 1u);
    EXPECT_EQ(count_of(lines, "host shutdown"), 1u);
    EXPECT_EQ(lines.back(), "slot cleared");
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Unknown);
    EXPECT_FALSE(*rig.reachability.last_contact.borrow());
    EXPECT_EQ(rig.presences(rig.state.connection_epoch + 1, 2), 0u);
}

TEST(Daemon, ThePlatformIsUnreachableOnceALeasePassesWithoutAPublicationAndReachableAgainAfterOne) {
    DaemonRig rig;
    auto run = rig.start(rig.inputs());
    const auto epoch = rig.state.connection_epoch + 1;
    ASSERT_TRUE(rig.wait_for([&] { return rig.presences(epoch) >= 1; })) << *rig.logs;
    EXPECT_EQ(*rig.reachability.state.borrow(), Reachability::Reachable);
    const auto lost = std::chrono::steady_clock::now();
    rig.broker->stop();
    ASSERT_TRUE(rig.wait_for([&] { return *rig.reachability.state.borrow() == Reachability::Unreachable; }, 10s));
    // Not before a whole lease (3 s here) since the last publication.
    EXPECT_GE(std::chrono::steady_clock::now() - lost, 2s);
    rig.broker->restart();
    ASSERT_TRUE(rig.wait_for([&] { return *rig.reachability.state.borrow() == Reachability::Reachable; }, 15s))
        << *rig.logs;
    rig.stop(run);
}

TEST(Daemon, AStopDuringTheFirstRefreshEndsWithoutAPresence) {
    DaemonRig rig;
    // The platform cannot be reached: the refresh keeps retrying.
    rig.identity.script_challenge_replies(std::vector<tf::Reply>(50, tf::Reply::text(503, "down")));
    auto run = rig.start(rig.inputs());
    ASSERT_TRUE(rig.wait_for([&] { return rig.identity.calls().size() >= 2; }));
    const auto took = rig.stop(run);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(rig.publications().empty());
    EXPECT_NE(rig.logs->find("shutting down before a connection epoch was established"), std::string::npos);
    for (const auto& l : rig.journal.lines()) EXPECT_NE(l.rfind("failed", 0), 0u) << l;
}

}  // namespace
}  // namespace torvex_compute_core::test
