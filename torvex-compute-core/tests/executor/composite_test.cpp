// The composite executor over small fake members: routing, fan-out with the
// first failure, listings that skip a failing member, the late container
// member and the merged change stream.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/composite.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core {
namespace {

namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

// What the members of one test were asked, in order.
class Journal {
public:
    // Members run on the runtime's threads while the test thread reads, so both sides take the
    // mutex.
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    // Returns the calls so far and leaves the journal empty, so each check covers only what was
    // asked since the last take. Some tests call it without looking at the result, just to drop
    // the notes of a step they are not interested in.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Signals a test sends by hand; the stream ends when the test ends it, or
// for good once a read of it is cancelled (as the engine's event stream does).
class HandStream final : public ChangeStream {
public:
    // Takes a receiver of its own by value, so the stream does not depend on the lifetime of the
    // member that made it.
    explicit HandStream(rt::Receiver<ChangeSignal> rx) : rx_(std::move(rx)) {}
    // Reads one signal, or nullopt once the channel is closed. Cancelling a waiting read surfaces
    // as a system_error; ended_ is set before it is thrown on, and each later read then ends at
    // once, even with signals in the queue. A merge that cancelled a member's read would therefore
    // lose that member's signals in the tests below.
    Async<std::optional<ChangeSignal>> next() override {
        if (ended_) co_return std::nullopt;
        // Declared outside the try block because it is filled inside it and read after it.
        std::optional<rt::Receiver<ChangeSignal>::RecvResult> signal;
        try {
            signal.emplace(co_await rx_.recv());
        } catch (const boost::system::system_error&) {
            ended_ = true;
            throw;
        }
        // There are two layers here: *signal is the result of the receive, empty when the channel
        // has closed, and **signal is the ChangeSignal inside it.
        if (!*signal) co_return std::nullopt;
        co_return **signal;
    }

private:
    rt::Receiver<ChangeSignal> rx_;
    bool ended_ = false;
};

// A member whose answers the test sets before it calls. Each call is
// journalled as "name op [arg]"; the operations that walk members note their
// end too ("name op arg done") after a short pause, so that overlapping calls
// show.
class FakeMember final : public InstanceExecutor {
public:
    // Each member gets a single channel with room for 16 signals, made once here, so all streams
    // it hands out read from the same queue.
    FakeMember(std::string name, bool workloads, std::shared_ptr<Journal> journal)
        : name_(std::move(name)), workloads_(workloads), journal_(std::move(journal)) {
        auto [tx, rx] = rt::channel<ChangeSignal>(16);
        events_tx_.emplace(std::move(tx));
        events_rx_.emplace(std::move(rx));
    }

    // Exactly one side is served: with `workloads` true, serves(false) is true and serves(true) is
    // false, and the other way round for a host member.
    bool serves(bool host_access) const override { return host_access != workloads_; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override {
        // The note is made when the coroutine runs, not when it is created, so the journal shows
        // the order in which the members really worked.
        note("report");
        co_return capabilities;
    }
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry entry) override {
        note("reconcile " + entry.instance_id);
        if (fail) co_return torvex_base::unexpected(*fail);
        // The observation carries the member's name, so a test can tell from the answer alone who
        // gave it. observe_instance and running_image_digest do the same.
        co_return ContainerObservation{ContainerObservation::Running{name_}};
    }
    bool image_differs(const ContainerObservation&, const RuntimeContractEntry& entry) const override {
        note("image_differs " + entry.instance_id);
        return differs;
    }
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override { return progress; }
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry entry, std::shared_ptr<WorkloadPlatformClient>,
                                            ContainerObservation) override {
        note("ensure " + entry.instance_id);
        co_return result();
    }
    Async<ExecResult<void>> stop_container(std::string id) override { co_return co_await walked("stop " + id); }
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry& entry) const override {
        note("observe " + entry.instance_id);
        return InstanceObservation{name_, std::nullopt};
    }
    Async<std::optional<StorageBackend>> storage_backend(RuntimeContractEntry entry) override {
        note("storage " + entry.instance_id);
        co_return storage;
    }
    Async<std::optional<std::string>> running_image_digest(RuntimeContractEntry entry) override {
        note("digest " + entry.instance_id);
        co_return "sha256:" + name_;
    }
    Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry> entries) override {
        note("converge " + std::to_string(entries.size()));
        co_return outcome;
    }
    Async<ExecResult<void>> restart_container(std::string id) override { co_return co_await walked("restart " + id); }
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override {
        note("list_managed");
        co_return listing();
    }
    Async<ExecResult<void>> remove_agent_volume(std::string id) override {
        co_return co_await walked("remove_agent_volume " + id);
    }
    Async<ExecResult<std::vector<std::string>>> list_declared_volumes() override {
        note("list_declared");
        co_return listing();
    }
    Async<ExecResult<std::vector<std::string>>> remove_declared_volumes(std::string id) override {
        note("remove_declared " + id);
        co_return listing();
    }
    std::unique_ptr<ChangeStream> container_events() override {
        note("events");
        // Hands out a copy of the receiver and keeps its own, so further streams can be made and a
        // signal one stream did not take is there for the next.
        return std::make_unique<HandStream>(*events_rx_);
    }
    Async<void> set_access_token(torvex_base::Secret<std::string> token) override {
        co_await walked("token " + token.expose());
    }
    Async<void> on_organization_suspended() override { co_await walked("suspended"); }
    Async<void> shutdown() override { co_await walked("shutdown"); }
    std::optional<RuntimeStatus> runtime_status() const override { return status; }
    std::shared_ptr<disk::DiskGuard> disk_guard() const override { return guard; }
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override { return usage; }

    // A signal on this member's change streams.
    void signal() { ASSERT_TRUE(events_tx_->try_send(ChangeSignal{})); }
    // Ends this member's change streams.
    void end_events() { events_tx_.reset(); }

    // The tests write these answers directly, and the operations read them when they run, so an
    // answer can be changed between two calls on the same composite.
    std::vector<CapabilityEntry> capabilities;
    // When set, the operations that return an ExecResult answer with this error. They note the
    // call first, so a member that fails still shows in the journal.
    std::optional<ExecutorError> fail;
    std::vector<std::string> ids;
    // Present but empty by default. That is not the same as nullopt, which makes the merged
    // outcome absent as well.
    std::optional<NetworkOutcome> outcome = NetworkOutcome{};
    std::optional<StorageBackend> storage;
    std::optional<RuntimeStatus> status;
    std::shared_ptr<disk::DiskGuard> guard;
    std::shared_ptr<disk::DiskUsageState> usage;
    std::shared_ptr<docker::runtime::StartProgressTable> progress;
    bool differs = false;

private:
    // Const because const operations call it too; what changes is the shared journal and not the
    // member.
    void note(const std::string& what) const { journal_->add(name_ + " " + what); }
    ExecResult<void> result() const {
        if (fail) return torvex_base::unexpected(*fail);
        return {};
    }
    ExecResult<std::vector<std::string>> listing() const {
        if (fail) return torvex_base::unexpected(*fail);
        return ids;
    }
    // The pause between the two notes is what reveals an overlap. Members asked side by side would
    // give "host stop i1", "container stop i1" and only then the two "done" lines; asked in turn,
    // each "done" directly follows its own start.
    Async<ExecResult<void>> walked(std::string what) {
        note(what);
        co_await rt::sleep(5ms);
        note(what + " done");
        co_return result();
    }

    std::string name_;
    bool workloads_;
    // Shared by the members of one test, so that the order of calls across members can be seen and
    // not just the order within one.
    std::shared_ptr<Journal> journal_;
    // Emptied by end_events: dropping the sender closes the channel, and HandStream reads that as
    // the end of the stream. signal() dereferences it without a check, so it must not be called
    // after that.
    std::optional<rt::Sender<ChangeSignal>> events_tx_;
    std::optional<rt::Receiver<ChangeSignal>> events_rx_;
};

// Counts its builds; yields `yields` (nothing when null). With `hold`, each
// build waits for a value on it first.
struct FakeBuilder {
    // Atomic because builds run on the runtime while the test thread reads the count.
    std::atomic<int> calls{0};
    std::shared_ptr<InstanceExecutor> yields;
    std::optional<rt::Receiver<int>> hold;
};

// Counts before it waits, so a test can see that a build has begun while it is still held.
// `yields` is read only at the end. The shared_ptr parameter lives in the coroutine's frame and
// keeps the builder alive until the build is over.
Async<std::shared_ptr<InstanceExecutor>> build(std::shared_ptr<FakeBuilder> builder) {
    ++builder->calls;
    if (builder->hold) (void)co_await builder->hold->recv();
    co_return builder->yields;
}

// Each call starts a new build with its own copy of the pointer. The coroutine is a free function
// and not the lambda itself, so it does not depend on how long the closure lives.
ContainerBuilder builder_of(std::shared_ptr<FakeBuilder> builder) {
    return [builder] { return build(builder); };
}

// An entry without `workload`. That absence, and not `kind`, is what sends it to the member with
// host access.
RuntimeContractEntry host_entry(std::string id, InstanceKind kind = InstanceKind::desk) {
    RuntimeContractEntry e;
    e.instance_id = std::move(id);
    e.kind = kind;
    return e;
}

// The same entry with a workload set, which is all it takes to send it to the container member.
RuntimeContractEntry workload_entry(std::string id) {
    auto e = host_entry(std::move(id));
    e.workload = WorkloadSpawn{"registry.example/desk:1"};
    return e;
}

// Holds a host member, a container member and a builder that yields the latter, with one journal
// for both. The composite is left to each test, because they differ in whether it has a builder
// and in whether the container member has been built yet.
class Composite : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_.start();
        host_ = std::make_shared<FakeMember>("host", false, journal_);
        container_ = std::make_shared<FakeMember>("container", true, journal_);
        host_->capabilities = {{"desktop_capture", "x11"}};
        container_->capabilities = {{"container_runtime", "20.10"}, {"isolated_networks", "1"}};
        builder_ = std::make_shared<FakeBuilder>();
        // The composite gets the very object the fixture holds, so a test can still change the
        // container member's answers after the build.
        builder_->yields = container_;
    }
    // Runs after every test, so a log capture does not outlast a test that an ASSERT ended before
    // its own reset.
    void TearDown() override { torvex_base::log::reset_sinks(); }

    // Blocks the test thread until the task, which runs on the runtime, has given its result.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return torvex_test::run_within(runtime_, std::move(task));
    }
    // `run` has to return a value, so a void task is wrapped in one that answers true. The lambda
    // captures nothing and takes the task as a parameter, which the coroutine's frame then owns.
    void run_void(boost::asio::awaitable<void> task) {
        run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }

    // The builder is absent here, which is different from a builder that yields nothing: there is
    // nothing to try again on a later query.
    std::shared_ptr<CompositeExecutor> without_builder() {
        return std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{host_}, std::nullopt);
    }
    std::shared_ptr<CompositeExecutor> with_builder() {
        return std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{host_},
                                                   builder_of(builder_));
    }
    // A composite whose container member has been built.
    std::shared_ptr<CompositeExecutor> built() {
        auto composite = with_builder();
        (void)run(composite->report_capabilities());
        EXPECT_EQ(builder_->calls.load(), 1);
        // Drops the note the capability report has just left, so a test that starts from here sees
        // only its own calls.
        journal_->take();
        return composite;
    }

    // Declared before the members and the builder, so it is destroyed after them.
    rt::Runtime runtime_;
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::shared_ptr<FakeMember> host_, container_;
    std::shared_ptr<FakeBuilder> builder_;
};

using Strings = std::vector<std::string>;

// The name in each answer shows who served an entry, and the journal shows that the other member
// was not asked as well.
TEST_F(Composite, EntriesGoToTheMemberServingTheirKind) {
    auto composite = built();
    // Without a workload an entry is host access, whatever its kind says.
    for (auto kind : {InstanceKind::desk, InstanceKind::service}) {
        auto seen = run(composite->reconcile_containers(host_entry("h1", kind)));
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, (ContainerObservation{ContainerObservation::Running{"host"}}));
    }
    auto seen = run(composite->reconcile_containers(workload_entry("w1")));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (ContainerObservation{ContainerObservation::Running{"container"}}));
    ASSERT_TRUE(run(composite->ensure_instance(workload_entry("w1"), nullptr, ContainerObservation{})));
    EXPECT_EQ(composite->observe_instance(host_entry("h1"))->version, "host");
    EXPECT_EQ(composite->observe_instance(workload_entry("w1"))->version, "container");
    container_->storage = StorageBackend::Snapshotter;
    EXPECT_EQ(run(composite->storage_backend(workload_entry("w1"))), StorageBackend::Snapshotter);
    EXPECT_EQ(run(composite->running_image_digest(workload_entry("w1"))), "sha256:container");
    EXPECT_EQ(run(composite->running_image_digest(host_entry("h1"))), "sha256:host");
    // Nine calls and nine notes: a call that carries an entry reaches one member, in contrast to
    // the calls by id further down, which reach all of them.
    EXPECT_EQ(journal_->take(), (Strings{"host reconcile h1", "host reconcile h1", "container reconcile w1",
                                         "container ensure w1", "host observe h1", "container observe w1",
                                         "container storage w1", "container digest w1", "host digest h1"}));

    // The serving member's failure is the answer, unchanged.
    container_->fail = ExecutorError("engine gone", ErrorReason::start_failed);
    auto failed = run(composite->ensure_instance(workload_entry("w2"), nullptr, ContainerObservation{}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ExecutorError("engine gone", ErrorReason::start_failed));
    auto unseen = run(composite->reconcile_containers(workload_entry("w2")));
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().message, "engine gone");
}

// Fixes what each call answers when nobody serves an entry. The observation is the value Unserved
// and not an error, ensure_instance is an error that names the instance, and the optional queries
// give nullopt.
TEST_F(Composite, WithoutAContainerMemberAWorkloadIsServedByNobody) {
    auto composite = without_builder();
    EXPECT_TRUE(composite->serves(true));
    EXPECT_FALSE(composite->serves(false));
    auto seen = run(composite->reconcile_containers(workload_entry("w1")));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (ContainerObservation{ContainerObservation::Unserved{}}));
    auto ensured = run(composite->ensure_instance(workload_entry("w1"), nullptr, ContainerObservation{}));
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), ExecutorError("no executor serves instance w1"));
    EXPECT_EQ(ensured.error().to_string(), "instance executor error: no executor serves instance w1");
    EXPECT_EQ(composite->observe_instance(workload_entry("w1")), std::nullopt);
    EXPECT_EQ(run(composite->storage_backend(workload_entry("w1"))), std::nullopt);
    EXPECT_EQ(run(composite->running_image_digest(workload_entry("w1"))), std::nullopt);
    // The first member of a kind: there is none for workloads.
    host_->differs = true;
    // The host is given answers that would show if it were asked in place of the missing member.
    // The false and the null pointer therefore come from the composite itself, and the journal
    // stays empty.
    host_->progress = std::make_shared<docker::runtime::StartProgressTable>();
    EXPECT_FALSE(composite->image_differs(ContainerObservation{}, workload_entry("w1")));
    EXPECT_EQ(composite->progress_handle(), nullptr);
    EXPECT_EQ(journal_->take(), Strings{});
    // Nor, without a builder, does a capability query make one.
    EXPECT_EQ(run(composite->refresh_capabilities()), std::vector<CapabilityEntry>{});
    // The report still lists the host, while the refresh above covers only members that serve
    // workloads and so has nothing to list.
    EXPECT_EQ(run(composite->report_capabilities()), host_->capabilities);
}

// The counterpart of the test above: the same three questions now reach the container member. The
// fake does not note progress_handle or serves, which is why the journal has a single line.
TEST_F(Composite, TheContainerMemberAnswersForItsKind) {
    auto composite = built();
    container_->differs = true;
    container_->progress = std::make_shared<docker::runtime::StartProgressTable>();
    EXPECT_TRUE(composite->serves(false));
    EXPECT_TRUE(composite->image_differs(ContainerObservation{}, workload_entry("w1")));
    EXPECT_EQ(composite->progress_handle(), container_->progress);
    EXPECT_EQ(journal_->take(), Strings{"container image_differs w1"});
}

// The build count tells after each step whether a build was tried: 0 before the first capability
// query, 1 and 2 for the two queries that get nothing, 3 for the one that gets a member, and still
// 3 after that.
TEST_F(Composite, CapabilityQueriesBuildTheContainerMemberUntilABuildYieldsOne) {
    builder_->yields = nullptr;
    auto composite = with_builder();
    // No build at construction, and none from calls other than capability queries.
    (void)run(composite->reconcile_containers(workload_entry("w1")));
    (void)run(composite->stop_container("w1"));
    (void)run(composite->list_managed_instances());
    EXPECT_FALSE(composite->serves(false));
    EXPECT_EQ(builder_->calls.load(), 0);

    // A build that yields nothing leaves only the host's entries, and is tried
    // again by each query.
    EXPECT_EQ(run(composite->report_capabilities()), host_->capabilities);
    EXPECT_EQ(builder_->calls.load(), 1);
    EXPECT_EQ(run(composite->refresh_capabilities()), std::vector<CapabilityEntry>{});
    EXPECT_EQ(builder_->calls.load(), 2);
    (void)run(composite->reconcile_containers(workload_entry("w1")));
    // Still 2: after a build that yielded nothing, an entry for a workload does not start another
    // one; only a capability query does.
    EXPECT_EQ(builder_->calls.load(), 2);

    // Takes effect with the next query, because `build` reads the field anew each time.
    builder_->yields = container_;
    // The refresh lists only the members that serve workloads, the report every member's.
    EXPECT_EQ(run(composite->refresh_capabilities()), container_->capabilities);
    EXPECT_EQ(builder_->calls.load(), 3);
    // The expected order is that of the members: the host given at construction comes first and
    // the container member built later follows it.
    auto both = host_->capabilities;
    both.insert(both.end(), container_->capabilities.begin(), container_->capabilities.end());
    EXPECT_EQ(run(composite->report_capabilities()), both);
    EXPECT_EQ(run(composite->refresh_capabilities()), container_->capabilities);
    // Built once, never again.
    EXPECT_EQ(builder_->calls.load(), 3);
}

// The builder is there for the case that nobody serves workloads. Here `other` does from the
// start, so even a refresh leaves the builder alone, and it lists `other` without the host.
TEST_F(Composite, AMemberThatServesWorkloadsAlreadyMeansNoBuild) {
    auto other = std::make_shared<FakeMember>("other", true, journal_);
    other->capabilities = {{"container_runtime", "other"}};
    CompositeExecutor composite({host_, other}, builder_of(builder_));
    EXPECT_EQ(run(composite.refresh_capabilities()), other->capabilities);
    EXPECT_EQ(builder_->calls.load(), 0);
}

// The first build is held open so that the second query arrives while it is running. That query
// has to wait for the same build and use its member, and both then answer with the container's
// capabilities.
TEST_F(Composite, ConcurrentQueriesRunOneBuild) {
    // Room for two values, so both can be sent below without waiting, even though a single build
    // takes only one of them.
    auto [release, hold] = rt::channel<int>(2);
    builder_->hold = std::move(hold);
    auto composite = with_builder();
    auto ex = runtime_.executor();
    auto first = rt::spawn(ex, composite->refresh_capabilities());
    auto second = rt::spawn(ex, composite->refresh_capabilities());
    // The start of the first build can be seen in the count, so it is waited for. The second query
    // leaves no such mark when it begins to wait, so a pause has to do.
    ASSERT_TRUE(torvex_test::run_within(runtime_, [](std::shared_ptr<FakeBuilder> b) -> Async<bool> {
        while (b->calls.load() == 0) co_await rt::sleep(1ms);
        // Time for the second query to reach the gate.
        co_await rt::sleep(50ms);
        co_return true;
    }(builder_)));
    // Enough for two builds, so that a second one shows as a count, not a hang.
    ASSERT_TRUE(release.try_send(1));
    ASSERT_TRUE(release.try_send(2));
    // The joins block this thread, so the values that release the build have to be sent before
    // them.
    auto a = first.blocking_join();
    auto b = second.blocking_join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, container_->capabilities);
    EXPECT_EQ(*b, container_->capabilities);
    EXPECT_EQ(builder_->calls.load(), 1);
}

// A bare id does not tell which member has the instance, so each member is asked. Every operation
// goes through three rounds: nobody fails, both fail, and only the second one fails.
TEST_F(Composite, IdCallsAskEveryMemberInTurnAndAnswerTheFirstFailure) {
    // `op` is also the text FakeMember notes for the call, so the expected journal can be put
    // together from it.
    struct Case {
        std::string op;
        std::function<Async<ExecResult<void>>(CompositeExecutor&)> call;
    };
    const std::vector<Case> cases = {
        {"stop i1", [](CompositeExecutor& c) { return c.stop_container("i1"); }},
        {"restart i1", [](CompositeExecutor& c) { return c.restart_container("i1"); }},
        {"remove_agent_volume i1", [](CompositeExecutor& c) { return c.remove_agent_volume("i1"); }},
    };
    auto composite = built();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The composite and its members serve all the cases, so the failure the previous case left
        // on the container member has to be cleared first.
        host_->fail.reset();
        container_->fail.reset();
        EXPECT_TRUE(run(c.call(*composite)));
        // One after the other, never overlapping.
        EXPECT_EQ(journal_->take(),
                  (Strings{"host " + c.op, "host " + c.op + " done", "container " + c.op, "container " + c.op + " done"}));

        host_->fail = ExecutorError("host failed");
        container_->fail = ExecutorError("container failed", ErrorReason::exited);
        auto both = run(c.call(*composite));
        ASSERT_FALSE(both);
        // The two errors differ, so this shows that the one kept is the first in member order, not
        // the last.
        EXPECT_EQ(both.error(), ExecutorError("host failed"));
        // Four notes are a start and an end from each member, so the container member was asked
        // although the host had already failed.
        EXPECT_EQ(journal_->take().size(), 4u) << "a failure stopped the walk";

        host_->fail.reset();
        auto second = run(c.call(*composite));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), ExecutorError("container failed", ErrorReason::exited));
        // The next case begins by comparing the whole journal, so the notes of this last round
        // must not be left in it.
        journal_->take();
    }
}

// Success gives the names of all members in member order. With one member failing the caller gets
// the error alone, without the names the other member returned, which is stricter than the
// listings in the next test.
TEST_F(Composite, RemovedDeclaredVolumesAreGatheredUnlessAMemberFails) {
    auto composite = built();
    host_->ids = {"h-vol"};
    container_->ids = {"c-vol1", "c-vol2"};
    auto removed = run(composite->remove_declared_volumes("i1"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (Strings{"h-vol", "c-vol1", "c-vol2"}));
    host_->fail = ExecutorError("cannot read the records");
    auto failed = run(composite->remove_declared_volumes("i1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ExecutorError("cannot read the records"));
    // The later member was still asked.
    EXPECT_EQ(journal_->take(), (Strings{"host remove_declared i1", "container remove_declared i1",
                                         "host remove_declared i1", "container remove_declared i1"}));
}

// For the listings a failing member means a shorter answer and a warning, not an error. Each
// operation runs once with both members answering, where the warning must not appear, and once
// with the host failing.
TEST_F(Composite, ListingsSkipAFailingMemberAndSayWhyOnce) {
    struct Case {
        std::string what;
        std::function<Async<ExecResult<Strings>>(CompositeExecutor&)> call;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"managed", [](CompositeExecutor& c) { return c.list_managed_instances(); },
         "a member could not list what it manages; its Instances are not swept this pass"},
        {"declared", [](CompositeExecutor& c) { return c.list_declared_volumes(); },
         "a member could not list its declared volumes; none of them is considered this pass"},
    };
    auto composite = built();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new string for each case, so a warning from the case before cannot be counted again.
        auto logs = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(logs);
        host_->fail.reset();
        host_->ids = {"i1", "i2"};
        container_->ids = {"i2", "i3"};
        auto all = run(c.call(*composite));
        ASSERT_TRUE(all);
        // Concatenated in member order; an id two members list stands twice.
        EXPECT_EQ(*all, (Strings{"i1", "i2", "i2", "i3"}));
        EXPECT_EQ(logs->find(c.warning), std::string::npos);

        host_->fail = ExecutorError("host cannot list");
        auto partial = run(c.call(*composite));
        ASSERT_TRUE(partial);
        EXPECT_EQ(*partial, (Strings{"i2", "i3"}));
        // Finds the first place of the warning and then searches again from one character further
        // on; a second hit would mean that it was logged twice.
        const auto at = logs->find(c.warning);
        ASSERT_NE(at, std::string::npos) << *logs;
        EXPECT_EQ(logs->find(c.warning, at + 1), std::string::npos) << "logged more than once";
        EXPECT_NE(logs->find("torvex_compute_core::composite"), std::string::npos) << *logs;
        // The reason stands in the log as the error's full text, with its "instance executor
        // error" prefix and in quotes.
        EXPECT_NE(logs->find("error=\"instance executor error: host cannot list\""), std::string::npos) << *logs;
        EXPECT_NE(logs->find("warn"), std::string::npos) << *logs;
        torvex_base::log::reset_sinks();
    }
}

// The merge joins the two lists of each kind and names a shared id once: {a} and {x} from the host
// with {b, a} and {} from the container give {a, b} and {x}.
TEST_F(Composite, NetworkOutcomesMergeAndAnAbsentOneWins) {
    auto composite = built();
    host_->outcome = NetworkOutcome{{"a"}, {"x"}};
    container_->outcome = NetworkOutcome{{"b", "a"}, {}};
    const std::vector<RuntimeContractEntry> entries = {workload_entry("w1"), host_entry("h1")};
    EXPECT_EQ(run(composite->converge_networks(entries)), (NetworkOutcome{{"a", "b"}, {"x"}}));
    // Absent from either member, before or after refused ids: absent.
    for (int absent = 0; absent < 2; ++absent) {
        // Both outcomes are filled again in each round and then one is taken away, first the
        // host's and then the container's. The ids of the member that did answer must not come
        // through in either round.
        host_->outcome = NetworkOutcome{{"refused"}, {}};
        container_->outcome = NetworkOutcome{{"r2"}, {"u"}};
        (absent == 0 ? host_ : container_)->outcome.reset();
        EXPECT_EQ(run(composite->converge_networks(entries)), std::nullopt) << absent;
    }
    // Every member was asked with the whole list each time.
    EXPECT_EQ(journal_->take(), (Strings{"host converge 2", "container converge 2", "host converge 2",
                                         "container converge 2", "host converge 2", "container converge 2"}));
    // With the host as the only member its empty outcome is passed on as present, although nobody
    // serves w1.
    auto alone = without_builder();
    host_->outcome = NetworkOutcome{};
    EXPECT_EQ(run(alone->converge_networks(entries)), NetworkOutcome{});
}

// The hooks return nothing, so the journal is the only evidence. The host's "done" stands before
// the container's start each time, which shows that each member finishes before the next one is
// asked.
TEST_F(Composite, HooksReachEveryMemberOneAfterTheOther) {
    auto composite = built();
    run_void(composite->set_access_token(torvex_base::Secret<std::string>("tok")));
    run_void(composite->on_organization_suspended());
    run_void(composite->shutdown());
    EXPECT_EQ(journal_->take(),
              (Strings{"host token tok", "host token tok done", "container token tok", "container token tok done",
                       "host suspended", "host suspended done", "container suspended", "container suspended done",
                       "host shutdown", "host shutdown done", "container shutdown", "container shutdown done"}));
}

// Each handle is looked up on its own. At the end the status and the usage come from the host,
// which stands first, while the guard still comes from the container member because the host has
// none.
TEST_F(Composite, StateHandlesComeFromTheFirstMemberThatHasThem) {
    auto composite = built();
    EXPECT_EQ(composite->runtime_status(), std::nullopt);
    EXPECT_EQ(composite->disk_guard(), nullptr);
    EXPECT_EQ(composite->disk_usage(), nullptr);
    container_->status = RuntimeStatus{RuntimeStatus::Ready{"1.2.0"}};
    container_->guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    container_->usage = std::make_shared<disk::DiskUsageState>();
    EXPECT_EQ(composite->runtime_status(), container_->status);
    // Compares pointers, so the composite has to hand out the member's own object and not a copy
    // of it.
    EXPECT_EQ(composite->disk_guard(), container_->guard);
    EXPECT_EQ(composite->disk_usage(), container_->usage);
    host_->status = RuntimeStatus{RuntimeStatus::Preparing{"1.3.0"}};
    host_->usage = std::make_shared<disk::DiskUsageState>();
    EXPECT_EQ(composite->runtime_status(), host_->status);
    EXPECT_EQ(composite->disk_usage(), host_->usage);
    EXPECT_EQ(composite->disk_guard(), container_->guard);
}

// Reads one signal, or nothing when none comes within `limit` (or the stream ended).
Async<bool> signalled(ChangeStream& stream, std::chrono::milliseconds limit = 2000ms) {
    // When the sleep wins, the pending read is cancelled. Every call that ends in a timeout thus
    // also puts the merged stream through a cancelled read, and the reads after it show whether
    // the stream survived that.
    auto r = co_await rt::select(stream.next(), rt::sleep(limit));
    co_return r.index() == 0 && std::get<0>(r).has_value();
}

// True only when the read itself finished with nullopt. A timeout gives index 1 and therefore
// false, which tells a stream that has ended from one that is merely quiet; signalled answers
// false to both.
Async<bool> ended(ChangeStream& stream) {
    auto r = co_await rt::select(stream.next(), rt::sleep(2s));
    co_return r.index() == 0 && !std::get<0>(r).has_value();
}

// The stream is taken while the host is the only member. The build that comes later has to reach
// this same stream, without the caller asking for a new one.
TEST_F(Composite, AStreamTakenBeforeTheBuildPicksUpTheContainerMember) {
    auto composite = with_builder();
    auto stream = composite->container_events();
    // The host is asked for its events as soon as the stream is taken, before anything is read
    // from it.
    EXPECT_EQ(journal_->take(), Strings{"host events"});
    host_->signal();
    EXPECT_TRUE(run(signalled(*stream)));
    // One signal gives one successful read; a second read must run into its limit.
    EXPECT_FALSE(run(signalled(*stream, 50ms)));

    (void)run(composite->report_capabilities());
    container_->signal();
    EXPECT_TRUE(run(signalled(*stream)));
    // Reached through the watch only, once.
    auto calls = journal_->take();
    // Counts one line and does not compare the whole journal, because the capability report has
    // left notes of its own there.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "container events"), 1) << ::testing::PrintToString(calls);

    // The container member's stream ending leaves the host's, which never ends.
    container_->end_events();
    EXPECT_FALSE(run(signalled(*stream, 100ms)));
    host_->signal();
    EXPECT_TRUE(run(signalled(*stream)));
    host_->end_events();
    // Both members' streams have ended and the container member is already built, so nothing more
    // can come, and the stream ends although the composite still exists.
    EXPECT_TRUE(run(ended(*stream)));
}

// With both members there from the start, two signals have to give two reads and no third. Which
// of the two arrives first is left open.
TEST_F(Composite, AStreamTakenAfterTheBuildMergesBothAndOutlivesTheComposite) {
    auto composite = built();
    auto stream = composite->container_events();
    host_->signal();
    container_->signal();
    EXPECT_TRUE(run(signalled(*stream)));
    EXPECT_TRUE(run(signalled(*stream)));
    EXPECT_FALSE(run(signalled(*stream, 50ms)));
    // From here on the stream has to work without the composite. A signal from the container
    // member still gets through, and the end comes only when the second member's stream has ended
    // as well.
    composite.reset();
    host_->end_events();
    container_->signal();
    EXPECT_TRUE(run(signalled(*stream)));
    container_->end_events();
    EXPECT_TRUE(run(ended(*stream)));
}

TEST_F(Composite, WithoutAContainerMemberTheStreamEndsWithTheCompositeAndItsMembers) {
    auto composite = without_builder();
    auto stream = composite->container_events();
    host_->end_events();
    // Still waiting for a container member that may come.
    EXPECT_FALSE(run(signalled(*stream, 100ms)));
    // With the composite gone no container member can appear any more. That was the last thing the
    // stream was waiting for, since the host's own stream had already ended.
    composite.reset();
    EXPECT_TRUE(run(ended(*stream)));
}

TEST_F(Composite, AStreamNeverReadTakesNothing) {
    auto composite = built();
    {
        // This stream is destroyed at the end of the block without a single read, while a signal
        // is waiting in the member's queue. Making a stream must not start taking signals by
        // itself.
        auto stream = composite->container_events();
        container_->signal();
    }
    // The member's streams were made but never read: the signal is still queued for the next one.
    auto stream = composite->container_events();
    EXPECT_TRUE(run(signalled(*stream)));
}

// Twenty short reads are cancelled before any signal is sent. A timeout looks the same whether or
// not a member's read was cancelled with it, so the proof comes only with the signals that follow.
TEST_F(Composite, ReadsCancelledWhileWaitingTakeNothingFromTheMembers) {
    auto composite = built();
    auto stream = composite->container_events();
    // Each member's stream ends for good when a read of it is cancelled, as
    // the engine's does: the merge must never cancel one.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(run(signalled(*stream, 2ms)));
    // If a cancelled read had reached a member, its HandStream would have ended and its signal
    // would never arrive. The last read of each round is cancelled once more, so the next round
    // tests the same thing after signals have passed.
    for (int round = 0; round < 3; ++round) {
        host_->signal();
        EXPECT_TRUE(run(signalled(*stream)));
        container_->signal();
        EXPECT_TRUE(run(signalled(*stream)));
        EXPECT_FALSE(run(signalled(*stream, 20ms)));
    }
}

}  // namespace
}  // namespace torvex_compute_core
