/*
 * Gives a test one object, DaemonRig, that starts a runtime, a message server and a fake platform,
 * enrolls a machine and then runs the daemon as a task on that runtime. A test adjusts the rig,
 * passes inputs() to start(), observes, and ends with stop() or joins the task itself. Evidence
 * arrives by two routes: hooks and doubles append text lines to the shared Journal, while a
 * separate subscriber decodes what the daemon publishes into `seen`. Both are filled on runtime
 * threads and read from the test thread, so each has its own mutex and hands out copies. Hooks
 * capture the rig by pointer, so the daemon's task has to end before the rig is destroyed.
 */
#pragma once
// A whole compute daemon against the fake platform: an enrolled machine
// whose session refresh the fake answers, a real nats-server logging the
// machine in with the user token the fake issues (its nonce signed with the
// machine NKey, its subjects limited to the Compute's own), a platform user
// that reads every presence and health, and doubles for host access, the
// container engine and the synchronisation that record what the daemon
// asks of them. The beat is shortened; everything else is the daemon's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"
#include "torvex_compute_core/identity/proof.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_nats_accounts.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_proto/compute_control.hpp"
#include "torvex_test_support/nats_user.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "unused_executor.hpp"

namespace torvex_compute_core::test {

namespace tf = torvex_fakes;
namespace tb = torvex_base;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

// What the doubles and hooks saw, in order, from any thread.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard l(mu_);
        lines_.push_back(std::move(line));
        // Wakes all waiters because each may be waiting for a different predicate.
        cv_.notify_all();
    }
    // Returns a copy, so a test can walk the lines while the daemon goes on appending.
    std::vector<std::string> lines() const {
        std::lock_guard l(mu_);
        return lines_;
    }
    // Compares whole lines, not prefixes: with "report", "report changed" and "report unchanged"
    // in the journal, count("report") is 1.
    std::size_t count(const std::string& line) const {
        std::lock_guard l(mu_);
        std::size_t n = 0;
        for (const auto& x : lines_) n += x == line;
        return n;
    }
    // Waits until `pred` holds over the lines.
    bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
              std::chrono::milliseconds limit = 20s) const {
        // `pred` runs with `mu_` held, and the mutex is not recursive: a predicate must read the
        // lines it is given and not call back into this Journal, or it deadlocks. The result is
        // false if the limit passes with the predicate still unmet.
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return pred(lines_); });
    }
    // Met by `n` or more lines, so a test that needs an exact number has to check count()
    // afterwards. The counting is done here rather than through count(), which would lock `mu_` a
    // second time.
    bool wait_count(const std::string& line, std::size_t n, std::chrono::milliseconds limit = 20s) const {
        return wait(
            [&](const std::vector<std::string>& all) {
                std::size_t k = 0;
                for (const auto& x : all) k += x == line;
                return k >= n;
            },
            limit);
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A change stream that stays silent for the length of a test: next() sleeps for 365 days before it
// reports the end of the stream, so no container event triggers anything.
class ForeverStream final : public ChangeStream {
public:
    Async<std::optional<ChangeSignal>> next() override {
        co_await rt::sleep(std::chrono::hours(24 * 365));
        co_return std::nullopt;
    }
};

// An executor double: host access (serves instances without a workload) or
// the container engine (answers "container_runtime" while `answers`).
class ExecutorDouble final : public UnusedExecutor {
public:
    ExecutorDouble(std::string name, bool host, Journal& journal) : name_(std::move(name)), host_(host), journal_(journal) {}
    // Atomic because the test thread flips it while the daemon is running on the runtime's
    // threads.
    std::atomic<bool> answers{false};

    bool serves(bool host_access) const override { return host_access == host_; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override {
        std::vector<CapabilityEntry> caps;
        // Only the engine double can report a capability. Host access returns an empty list
        // whatever `answers` says.
        if (!host_ && answers) caps.push_back(CapabilityEntry{"container_runtime", "1"});
        co_return caps;
    }
    std::unique_ptr<ChangeStream> container_events() override { return std::make_unique<ForeverStream>(); }
    Async<void> set_access_token(tb::Secret<std::string> token) override {
        // The token goes into the line in clear so that tests can cut it out after "host token "
        // and compare it with the token the passes received.
        journal_.add(name_ + " token " + token.expose());
        co_return;
    }
    Async<void> on_organization_suspended() override {
        journal_.add(name_ + " suspended");
        co_return;
    }
    Async<void> shutdown() override {
        journal_.add(name_ + " shutdown");
        // The line is journalled before this delay and the time is stored after it, so "shutdown"
        // marks the beginning and `shut_down_at` the end. With shutdown_ms at 300 the two lie at
        // least 300 ms apart.
        if (const int ms = shutdown_ms.load(); ms > 0) co_await rt::sleep(std::chrono::milliseconds(ms));
        shut_down_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // How long a shutdown takes, and when the last one ended (steady clock).
    std::atomic<int> shutdown_ms{0};
    // Raw steady clock ticks, comparable with Seen::at through time_since_epoch().count(). Zero
    // until a shutdown has ended.
    std::atomic<std::chrono::steady_clock::rep> shut_down_at{0};

private:
    std::string name_;
    bool host_;
    Journal& journal_;
};

// The synchronisation double: reports carry the policy pair the context's
// policy shows, and are accepted; a pass takes `pass_time`.
class SyncDouble final : public EpochSync {
public:
    SyncDouble(EpochSyncContext context, Journal& journal, std::function<Async<void>()> first_pass)
        : context_(std::move(context)), journal_(journal), first_pass_(std::move(first_pass)) {}
    std::atomic<int> pass_ms{0};
    std::atomic<bool> pass_throws{false};

    void begin_epoch(const CredentialBundle& bundle) override {
        journal_.add("begin " + std::to_string(bundle.connection_epoch));
    }
    boost::asio::awaitable<std::vector<CapabilityEntry>> build_snapshot() override {
        journal_.add("snapshot");
        co_return co_await context_.executor->report_capabilities();
    }
    boost::asio::awaitable<InventoryReportOutcome> report_inventory(bool only_when_changed,
                                                                    InventoryReportOutcome last) override {
        InventoryReportOutcome now{};
        // Without a policy in the context, both flags keep the defaults of a fresh outcome.
        if (context_.policy) {
            auto p = context_.policy->borrow();
            now.host_access_enabled = p->host_access == local_policy::PolicyValue::allowed;
            now.container_execution_enabled = p->container_execution == local_policy::PolicyValue::allowed;
        }
        // Set before the comparison below, so that `now` is compared in the form in which it would
        // be returned.
        now.accepted = true;
        if (only_when_changed && last == now) {
            journal_.add("report unchanged");
            co_return last;
        }
        // The label tells who asked: a forced report is "report", one made only because the
        // outcome differs from `last` is "report changed". Tests that count "report" therefore see
        // forced ones only.
        journal_.add(only_when_changed ? "report changed" : "report");
        co_return now;
    }
    boost::asio::awaitable<void> sync_runtime(tb::Secret<std::string> access_token) override {
        journal_.add("pass");
        // The exchange empties the member before the hook runs, so later passes skip it even if it
        // throws. `once` also keeps the function object alive until the awaited coroutine has
        // finished, which matters because a lambda's captures live in that object and not in the
        // coroutine.
        if (auto once = std::exchange(first_pass_, {})) co_await once();
        // Thrown after "pass" is journalled and before the token is recorded, so a broken pass
        // leaves a "pass" without a "pass done".
        if (pass_throws) throw std::runtime_error("the pass broke");
        tokens.push_back(access_token.expose());
        if (pass_ms > 0) co_await rt::sleep(std::chrono::milliseconds(pass_ms.load()));
        journal_.add("pass done");
    }
    // Written only from the daemon's task; read once it has ended.
    std::vector<std::string> tokens;
    // Asks the context at the moment of the call, so after a renewal it can differ from the
    // earlier entries in `tokens`.
    std::string current_token() const { return context_.access_token().expose(); }

private:
    EpochSyncContext context_;
    Journal& journal_;
    std::function<Async<void>()> first_pass_;
};

// A seed store that answers load() with the constructor's seed each time; store() and remove()
// report success but change nothing.
class MemorySeeds final : public MachineSeedStore {
public:
    explicit MemorySeeds(std::string seed) : seed_(std::move(seed)) {}
    Result<std::optional<tb::Secret<std::string>>, ComputeStateError> load() override {
        return std::optional<tb::Secret<std::string>>(tb::Secret<std::string>(seed_));
    }
    Result<void, ComputeStateError> store(const tb::Secret<std::string>&) override { return {}; }
    Result<void, ComputeStateError> remove() override { return {}; }
    Result<void, ComputeStateError> probe() override { return {}; }

private:
    std::string seed_;
};

// Wall clock milliseconds since the Unix epoch, the scale of the token expiries that tests set and
// that timing() turns into deadlines.
inline std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A decoded publication of the Compute, as the platform sees it.
struct Seen {
    // Taken when the object is created, which read_publications() does on receiving a message and
    // before decoding it.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    std::string subject;
    // At most one of the two is set. Both stay empty for another subject or a body that does not
    // decode, and the entry is still kept, so a test that expects no publications would notice it.
    std::optional<torvex_proto::PresenceMessage> presence;
    std::optional<torvex_proto::HealthMessage> health;
};

// Member order matters. The journal precedes the doubles that hold a reference to it, `platform`
// precedes the identity built on it, and `runtime` comes first so that it is destroyed last, after
// the objects that use its executor.
struct DaemonRig {
    static constexpr const char* kOrg = "org-a";

    rt::Runtime runtime;
    tf::FakePlatform platform;
    tf::FakeMachineIdentity identity{platform};
    std::shared_ptr<tf::FakeNatsAccounts> accounts = std::make_shared<tf::FakeNatsAccounts>();
    std::optional<torvex_testenv::NatsServer> broker;
    torvex_testenv::TempDir dir{"daemon"};
    tb::NKeyPair key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    tb::NKeyPair platform_key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    PersistedComputeState state;
    std::shared_ptr<ComputeStateStore> store;
    Journal journal;
    std::shared_ptr<ExecutorDouble> host = std::make_shared<ExecutorDouble>("host", true, journal);
    std::shared_ptr<ExecutorDouble> engine = std::make_shared<ExecutorDouble>("engine", false, journal);
    // Null until the daemon calls build_sync, and replaced if that is called again. `sync_mu`
    // guards this pointer, not the double behind it.
    std::shared_ptr<SyncDouble> sync;
    std::mutex sync_mu;
    ReachabilityChannels reachability = make_reachability_channels();
    // Only the sending half is kept; each call of inputs() subscribes a receiver of its own.
    tb::rt::WatchSender<local_policy::LocalPolicy> policy{
        tb::rt::watch(local_policy::LocalPolicy{local_policy::PolicyValue::allowed, local_policy::PolicyValue::allowed})
            .first};
    // Run inside the daemon's first synchronisation pass: after its first
    // refresh, before its epoch loop looks at any deadline.
    std::function<Async<void>()> during_first_pass;
    // The token the fake issues for the machine; tests may change it
    // before the refresh that issues it.
    std::function<std::string(const std::string&)> machine_token;
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
    std::mutex seen_mu;
    std::vector<Seen> seen;
    std::optional<tb::nats::Client> watcher;
    std::optional<rt::JoinHandle<void>> watch_task;
    std::string own;  // "org.{}.compute.{}"

    DaemonRig() {
        // The order is fixed by what each step reads: enroll() and watch() run coroutines on the
        // runtime, `own` needs the ids that enroll() obtains, the issued credentials need the
        // broker's url, and watch() needs both `own` and the broker. Watching starts before any
        // daemon does, so the first presence is not missed.
        runtime.start();
        tb::log::capture_for_tests(logs);
        broker.emplace(torvex_testenv::NatsConfig().extra(accounts->server_config()));
        enroll();
        own = std::string("org.") + state.org_id + ".compute." + state.compute_id;
        machine_token = [this](const std::string& nkey) { return accounts->user_jwt(nkey, machine_permissions()); };
        // Looks `machine_token` up again on each issue instead of copying it, so a test can
        // replace the function after construction and still affect the next token.
        identity.issue_nats([this](const std::string& nkey) { return machine_token(nkey); }, {broker->url()});
        store = std::make_shared<ComputeStateStore>(dir.path() / "compute-state.json",
                                                    std::make_shared<MemorySeeds>(key.seed().value()));
        watch();
    }
    ~DaemonRig() {
        // Joined, not only aborted: the reader may be resuming on a runtime
        // thread at this moment, and it writes into `seen`.
        if (watch_task) {
            watch_task->abort();
            (void)watch_task->blocking_join();
        }
        // Closed only after the reader has been joined, since the reader's subscription belongs to
        // this connection.
        if (watcher) torvex_test::run_within(runtime, close_watcher());
        tb::log::reset_sinks();
    }

    boost::asio::awaitable<int> close_watcher() {
        co_await watcher->close();
        co_return 0;
    }

    tf::NatsUserPermissions machine_permissions() const {
        tf::NatsUserPermissions p;
        // In a NATS subject `*` stands for exactly one token: with `own` as
        // "org.org-a.compute.c1", "org.org-a.compute.c1.presence.7" is allowed and
        // "org.org-a.compute.c1.presence.7.x" is not. `own` must be set before this is called.
        p.publish_allow = {own + ".presence.*", own + ".health.*"};
        p.subscribe_allow = {own + ".command"};
        return p;
    }

    // Obtains the machine's first credentials by exchanging a grant for them, with a proof made
    // from `key`. It is a void function of its own because gtest's ASSERT macros cannot be used in
    // a constructor.
    void enroll() {
        torvex_client_core::HttpClientSettings s;
        s.ca_file = platform.ca().ca_file();
        auto client = torvex_client_core::PlatformClient::create(platform.origin(), runtime.executor(), s).value();
        auto grant = tb::Secret<std::string>(identity.enrollment_grant(kOrg));
        auto proof = build_identity_proof(client.origin(), key, kEnrollmentProof, grant, std::nullopt).value();
        auto body = encode_identity_request(grant, proof, std::nullopt).value();
        auto answer = torvex_test::run_within(runtime, exchange_identity(client, kEnrollmentRoute, body));
        ASSERT_TRUE(answer) << answer.error();
        state.api_public_origin = client.origin();
        state.nkey_seed = tb::Secret<std::string>(key.seed().value());
        // Takes over the credentials from the answer. The constructor reads org_id and compute_id
        // from `state` right afterwards.
        update_persisted_state(state, *answer->credentials);
    }

    // The platform's reader of everything the Compute publishes.
    void watch() {
        // This user's token is issued without a permission set, unlike the machine's, so it can
        // subscribe to the whole subtree below.
        auto client = torvex_test::run_within(
            runtime, torvex_test::connect_user(broker->url(), accounts->user_jwt(platform_key.public_key()), platform_key));
        ASSERT_TRUE(client) << client.error().to_string();
        watcher.emplace(std::move(*client));
        // Kept in a named variable because the coroutine uses the captured `this` through the
        // closure, which must outlive the call.
        auto subscribe = [this]() -> boost::asio::awaitable<tb::Result<tb::nats::Subscription>> {
            // `>` matches one or more remaining tokens, so publications on unexpected subjects
            // under `own` are collected too. The flush makes a round trip to the server, so the
            // subscription is in place before a daemon can publish.
            auto sub = co_await watcher->subscribe(own + ".>");
            if (sub) (void)co_await watcher->flush(5s);
            co_return sub;
        };
        auto sub = torvex_test::run_within(runtime, subscribe());
        ASSERT_TRUE(sub) << sub.error().to_string();
        watch_task.emplace(rt::spawn(runtime.executor(), read_publications(std::move(*sub))));
    }

    boost::asio::awaitable<void> read_publications(tb::nats::Subscription sub) {
        for (;;) {
            auto msg = co_await sub.next();
            if (!msg) co_return;
            Seen s;
            s.subject = msg->subject;
            if (msg->subject.find(".presence.") != std::string::npos) {
                auto p = torvex_proto::decode<torvex_proto::PresenceMessage>(msg->data);
                if (p) s.presence = *p;
            } else if (msg->subject.find(".health.") != std::string::npos) {
                auto h = torvex_proto::decode<torvex_proto::HealthMessage>(msg->data);
                if (h) s.health = *h;
            }
            // Locked after the last suspension point of the round and released at its end, so the
            // mutex is not held while the coroutine waits for the next message.
            std::lock_guard l(seen_mu);
            seen.push_back(std::move(s));
        }
    }

    std::vector<Seen> publications() {
        std::lock_guard l(seen_mu);
        return seen;
    }

    // Presence messages of one epoch with that status.
    std::size_t presences(std::uint64_t epoch, std::int32_t status = 1) {
        std::size_t n = 0;
        for (const auto& s : publications())
            n += s.presence && s.presence->connection_epoch == epoch && s.presence->status == status &&
                 s.subject == own + ".presence." + std::to_string(epoch);
        return n;
    }

    // Polls every 20 ms on the calling thread. No lock is held around `pred`, so unlike in
    // Journal::wait it may call publications(), presences() or the journal.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One more look after the deadline, so a condition that became true during the last sleep
        // still counts.
        return pred();
    }

    // The values are tied to each other: ten beats of 300 ms fit in the 3 s lease, so a late beat
    // does not look like a lost platform, and the 30 s sync period exceeds the default 20 s waits,
    // which keeps periodic passes out of the counts in short tests.
    daemon::DaemonTiming timing() const {
        daemon::DaemonTiming t;
        t.presence_period = 300ms;
        t.health_period = 700ms;
        t.sync_period = 30s;
        t.capability_poll = 200ms;
        t.lease = 3s;
        t.address_search = 0s;
        // The expiry itself, without the minute's lead and the 10 s floor;
        // CONTROL's a little later than the API token's of the same expiry,
        // so that which is renewed first does not depend on rounding.
        t.credential_deadline = [](daemon::CredentialKind kind, std::int64_t expires) {
            // An expiry already past gives 0 rather than a negative wait. For one 1500 ms ahead,
            // the API token's deadline is 1500 ms away and CONTROL's 1650 ms.
            auto left = std::max<std::int64_t>(0, expires - wall_ms());
            // Added after the clamp, so the order of the two holds for expired credentials as
            // well: 0 and 150 ms.
            if (kind == daemon::CredentialKind::Control) left += 150;
            // Carries the remaining time over from the wall clock to the runtime's clock, capped
            // at 24 hours.
            return rt::Clock::now() + std::chrono::milliseconds(std::min<std::int64_t>(left, 24LL * 3600 * 1000));
        };
        t.refresh_sleep = [](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
            // Shortens long pauses between refresh attempts and leaves short ones alone: 5 s
            // becomes 200 ms, 50 ms stays 50 ms.
            co_await rt::sleep(std::min<std::chrono::milliseconds>(wait, 200ms));
        };
        return t;
    }

    // May be called again for a second daemon, which then shares the store, journal, doubles and
    // reachability channels with the first unless the test replaces the hooks.
    DaemonInputs inputs() {
        DaemonInputs in;
        // A copy: the daemon's refreshes do not reach the rig's `state`, which keeps the epoch
        // from enrollment. Tests rely on this when they expect the first epoch to be
        // state.connection_epoch + 1.
        in.state = state;
        in.store = store;
        in.status_hook = [this](const std::optional<MachineIdentityError>& refusal) {
            journal.add(refusal ? "status refused " + machine_identity_error_text(*refusal) : "status ok");
        };
        in.publish_running = [this](const ComputeIdentity& id) { journal.add("running " + id.compute_id); };
        in.publish_failed = [this](const DaemonFailure& f) {
            // Tests search for the prefix "failed" to show that a run ended without a failure, and
            // for "(recovery)" to see whether a new enrollment is asked for.
            journal.add("failed " + (f.error ? identity_error_text(*f.error) : f.unexpected_detail) +
                        (f.needs_recovery ? " (recovery)" : ""));
        };
        in.reachability = reachability.handles;
        in.reset_machine_description = [this]() -> boost::asio::awaitable<void> {
            journal.add("description cleared");
            co_return;
        };
        in.leave_executors = [this](std::shared_ptr<InstanceExecutor> h,
                                    std::shared_ptr<InstanceExecutor> c) -> boost::asio::awaitable<void> {
            // "slot filled" needs both executors; if either is null the line reads "slot cleared".
            journal.add(h && c ? "slot filled" : "slot cleared");
            co_return;
        };
        in.build_host_access = [this](const HostAccessBuild& b) -> Result<std::shared_ptr<InstanceExecutor>, IdentityError> {
            journal.add("host access built " + b.jwks_url);
            return std::shared_ptr<InstanceExecutor>(host);
        };
        in.build_container_executor = [this](docker::DockerBuilderInputs) -> Async<std::shared_ptr<InstanceExecutor>> {
            co_return engine;
        };
        in.policy = policy.subscribe();
        in.build_sync = [this](const EpochSyncContext& c) {
            // Copies `during_first_pass` at this moment, so a test has to set it before the daemon
            // builds its synchronisation. The rig shares ownership of the double, which lets tests
            // read it after the daemon has ended.
            auto made = std::make_shared<SyncDouble>(c, journal, during_first_pass);
            std::lock_guard l(sync_mu);
            sync = made;
            return std::shared_ptr<EpochSync>(made);
        };
        in.http.ca_file = platform.ca().ca_file();
        in.timing = timing();
        return in;
    }

    // The daemon's task, and its stop.
    struct Run {
        rt::CancellationToken stop;
        rt::JoinHandle<void> task;
    };
    Run start(DaemonInputs in) {
        // The daemon and the returned Run hold copies of one token, so cancelling Run::stop
        // reaches the running task.
        rt::CancellationToken stop;
        auto task = rt::spawn(runtime.executor(), run_compute_daemon(std::move(in), stop));
        return Run{stop, std::move(task)};
    }
    // Cancels and waits; the time it took.
    std::chrono::milliseconds stop(Run& run) {
        const auto t0 = std::chrono::steady_clock::now();
        run.stop.cancel();
        // Blocks the calling thread until the task has ended, so the measured time covers the
        // whole shutdown, including any delay set on the executor doubles.
        auto joined = run.task.blocking_join();
        EXPECT_TRUE(joined) << "the daemon task did not end cleanly";
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    // The platform moves the machine's connection epoch on, as another
    // holder of this identity would.
    Async<void> rotate_behind_the_daemons_back() {
        // Runs inside the daemon's first pass, on a runtime thread, so it builds its client on the
        // current executor and awaits the request instead of blocking.
        torvex_client_core::HttpClientSettings s;
        s.ca_file = platform.ca().ca_file();
        auto client =
            torvex_client_core::PlatformClient::create(platform.origin(), co_await boost::asio::this_coro::executor, s)
                .value();
        auto current = state;
        // `state` still holds the epoch from enrollment, while the daemon has refreshed since. If
        // enrollment gave 1 and the daemon is at 2, this refresh has to present 2; the platform
        // then moves on and leaves the daemon behind.
        current.connection_epoch = platform_epoch();
        auto rotated = co_await net::refresh_attempt(client, key, current, true);
        EXPECT_TRUE(rotated) << machine_identity_error_text(rotated.error());
    }

    // The fake's connection epoch of the machine.
    std::uint64_t platform_epoch() {
        for (const auto& c : identity.computes())
            if (c.compute_id == state.compute_id) return c.connection_epoch;
        // No compute with this id is known to the fake platform.
        return 0;
    }
};

}  // namespace torvex_compute_core::test
