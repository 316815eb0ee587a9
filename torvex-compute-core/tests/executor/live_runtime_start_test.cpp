// A desk's runtime start, the runtime volume's inspection, the running
// digest and the executor's members over them, on the real engine that the
// CTest fixture started. Desks are busybox containers made as the create path
// makes them (provenance, runtime record and version labels, the runtime
// volume mounted read-only); each start runs the desk's command, which prints
// the marker it finds, so the marker is read back from inside the container.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "../live_engine_fixture.hpp"
#include "../records/record_test_files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/observation.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_engine/archive.hpp"
#include "torvex_test_support/fake_registry.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;
namespace tb = torvex_base;
namespace p = provenance;
namespace rp = runtime_pins;
namespace rs = runtime_start;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records_test::put;

// Drives runtime starts through a live engine and reads each outcome from outside the code that
// ran them. The fixture keeps one Compute id, one provenance key, one runtime volume and the path
// of a pin store; desk() builds containers from them, and start() runs the runtime start on one. A
// result is then checked from up to four sides: the container's start time, the last line it
// printed, its pin record in the store and the captured log. The store has to be made before a
// start that should write a version, and the log is cleared just before a call whose lines matter.
// Later tests check volume inspection, image digests and an executor whose tables are filled by
// hand.
constexpr std::string_view kNoMarker = "no-marker";

// With its defaults a desk is signed, labelled 1.0, exited, and has the marker's directory but no
// marker, so a start against current version 2.0 writes to it. Tests change one option at a time
// to take away one of those conditions.
struct DeskOptions {
    // Commands run at every start before the marker is printed.
    std::string setup = "mkdir -p /etc/torvex";
    // Signed as this Compute's own; else no provenance label at all.
    bool signed_label = true;
    // Without a value the label is left out altogether, which the runtime start takes for a desk
    // created before any fill.
    std::optional<std::string> runtime_version = "1.0";
    // Run once to its end, so that the runtime start finds it exited.
    bool run_first = true;
};

class LiveRuntimeStart : public compute_live::LiveEngineTest {
protected:
    // Runs after the base set-up and stops if that skipped or failed, since the rest needs its
    // engine client. The key's creation time matters: it lies before the test's containers, so a
    // desk without a provenance label counts as foreign and not as one made before the Compute
    // bound its containers.
    void SetUp() override {
        LiveEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        compute_ = "c-" + suffix_;
        p::ProvenanceKey key;
        key.key.fill(9);
        key.created_at = 1700000000;
        key_ = key;
        // Just a path at this point. Tests make the directory themselves, so that they can also
        // start a desk while it is absent.
        store_ = dir_.path() / "compute-state.runtime-pins";
        auto image = engine(client_->inspect_image("local/busybox:latest"));
        ASSERT_TRUE(image);
        // The id and not the tag is kept, because desks are created from it and their provenance
        // label is signed over it.
        image_id_ = image->id;
        te::VolumeCreate volume;
        // desk() mounts the volume by this same name, and the inspection test asks for it by that
        // name; the managed and Compute labels make it count as this Compute's own.
        volume.name = "torvex-runtime-" + compute_;
        volume.labels = Labels{{"torvex.test", suffix_}, {std::string(kLabelManaged), "true"},
                               {std::string(kLabelComputeId), compute_}};
        ASSERT_TRUE(engine(client_->create_volume(volume)));
        capture_log();
    }

    std::shared_ptr<const p::ProvenanceKeyState> key_state() const {
        return std::make_shared<const p::ProvenanceKeyState>(key_);
    }
    // An empty store stands for a Compute that has no pin store; the desk is then started without
    // a version being written.
    rs::RuntimeStartContext context(std::optional<fs::path> store) const {
        return rs::RuntimeStartContext{client_, compute_, key_state(), std::move(store)};
    }
    // Makes the store with mode 0700, as one that others can reach is refused. No value leaves out
    // .current, which means that no fill has finished. The mkdir fails if the directory is already
    // there, so a test that wants a second store must remove the first.
    void make_store(std::optional<std::string> current) {
        ASSERT_EQ(::mkdir(store_.c_str(), 0700), 0);
        if (current) put(store_ / ".current", *current + "\n");
    }

    // The id stays empty when the container could not be created, which is why tests assert on it
    // before going on.
    struct Desk {
        std::string id;
        std::string name;
    };
    // A desk container as this Compute creates one.
    Desk desk(const std::string& base, const DeskOptions& o = {}) {
        // The name is fixed before the labels are built, because the provenance label is signed
        // over it.
        Desk d{"", "torvex-test-" + base + "-" + suffix_};
        te::ContainerCreate c;
        c.config.image = image_id_;
        c.config.cmd = std::vector<std::string>{
            "sh", "-c", o.setup + "; cat /etc/torvex/runtime-version 2>/dev/null || echo " + std::string(kNoMarker)};
        Labels labels = {{"torvex.test", suffix_},
                         {std::string(kLabelManaged), "true"},
                         {std::string(kLabelComputeId), compute_},
                         {std::string(kLabelInstanceId), "i-" + base},
                         {std::string(kLabelRuntimeRecord), "1"}};
        if (o.runtime_version) labels[std::string(kLabelRuntimeVersion)] = *o.runtime_version;
        // The signature covers the container name, the expected image and the pulled digest, so
        // the two plain labels must carry exactly the values that are signed. The digest is empty
        // because the local image was not pulled for the desk.
        if (o.signed_label) {
            labels[std::string(kLabelExpectedImage)] = image_id_;
            labels[std::string(kLabelPulledDigest)] = "";
            labels[std::string(kLabelProvenance)] = *p::provenance_label(key_, d.name, image_id_, "");
        }
        c.config.labels = labels;
        c.host_config.binds = std::vector<std::string>{"torvex-runtime-" + compute_ + ":/opt/torvex:ro"};
        auto created = engine(client_->create_container(std::move(c), d.name));
        if (!created) return d;
        d.id = created->id;
        // Running to the end carries out the setup inside the container, so its directory or link
        // is there when the start under test inspects the stopped desk. The wait keeps that start
        // from meeting a desk that is still running.
        if (o.run_first) {
            engine(client_->start_container(d.id));
            engine(client_->wait_container(d.id));
        } else if (o.setup == DeskOptions{}.setup) {
            // Never run: the engine makes the marker's directory (root's, 0755).
            auto keep = te::make_tar({.name = "torvex/.keep", .content = ""});
            // The desk's own mkdir has not run yet, so without this upload the start would find no
            // directory and would leave the marker out. A desk with a setup of its own is left
            // untouched.
            if (keep) engine(client_->put_archive(d.id, "/etc", *keep));
        }
        return d;
    }

    // Tests compare this value before and after a call: a change proves that the container was
    // started again, an equal value that it was left alone.
    std::string started_at(const std::string& id) {
        auto inspected = engine(client_->inspect_container(id));
        return inspected ? inspected->state.started_at : std::string();
    }
    // What the desk's last run printed: the marker it found.
    std::string marker_seen(const std::string& id) {
        // Waiting first makes sure that the run has printed its line before the logs are read.
        engine(client_->wait_container(id));
        auto logs = engine(client_->container_logs(id));
        if (!logs) return {};
        std::string text = logs->all();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // The log holds the output of earlier runs too, so the last line is taken. From
        // "no-marker" and "2.0" on two lines, the last newline is at index 9 and the text from
        // index 10 is 2.0. With a single line rfind gives npos, and adding 1 wraps to 0, which
        // keeps the whole text.
        return text.substr(text.rfind('\n') + 1);
    }
    // Not found is a valid answer here and gives false; another error is reported as a test
    // failure, so that it can't pass for a missing marker.
    bool marker_exists(const std::string& id) {
        auto stat = run(client_->stat_path(id, "/etc/torvex/runtime-version"));
        if (!stat && !stat.error().not_found()) ADD_FAILURE() << stat.error();
        return stat.has_value();
    }
    // A desk without a record file reads as an empty PinRecord. A failed read gives the same value
    // but also fails the test, so the two can't be confused.
    rp::PinRecord record(const std::string& id) {
        auto r = rp::read_pin_record(store_, id);
        if (!r) ADD_FAILURE() << r.error().to_string();
        return r ? *r : rp::PinRecord{};
    }
    // Searches the whole captured text, so a line from an earlier step would match too unless the
    // log was cleared.
    bool logged(std::string_view text) const { return log_->find(text) != std::string::npos; }

    // With verified false the id is withheld and the start has just the name, as for a container
    // that reconcile has not vouched for.
    StepResult start(const Desk& d, std::optional<fs::path> store, bool verified = true) {
        auto task = rs::prepare_runtime_start(context(std::move(store)),
                                              verified ? std::optional<std::string>(d.id) : std::nullopt, d.name);
        return run(std::move(task));
    }

    torvex_testenv::TempDir dir_;
    std::string compute_;
    p::ProvenanceKey key_;
    fs::path store_;
    std::string image_id_;
};

// Both the record and the label say 1.0 while the store's current version is 2.0, so the start has
// to write before it runs the desk.
TEST_F(LiveRuntimeStart, TheCurrentVersionIsWrittenIntoTheStoppedDeskAndConfirmed) {
    make_store("2.0");
    auto d = desk("write");
    ASSERT_FALSE(d.id.empty());
    put(store_ / d.id, "confirmed 1.0\n");
    const auto before = started_at(d.id);

    auto started = start(d, store_);
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(started_at(d.id), before);
    EXPECT_EQ(marker_seen(d.id), "2.0");
    auto stat = engine(client_->stat_path(d.id, "/etc/torvex/runtime-version"));
    ASSERT_TRUE(stat);
    // The marker is the version and a newline: three characters and one make 4 bytes.
    EXPECT_EQ(stat->size, 4);
    EXPECT_EQ(stat->mode & 0777u, 0644u);
    // The first field is the confirmed version and the second the pending one. An empty second
    // field shows that the write was completed and not just announced.
    EXPECT_EQ(record(d.id), (rp::PinRecord{"2.0", std::nullopt}));
    // The desk lock was released with the call.
    auto lock = rs::take_desk_lock(store_, d.id);
    ASSERT_TRUE(lock && *lock);
    // The lock must be given back here, or the next start would wait for it until the deadline and
    // fail.
    lock->reset();

    // Now it knows the current version: started as it is, without a word.
    log_->clear();
    ASSERT_TRUE(start(d, store_));
    EXPECT_EQ(marker_seen(d.id), "2.0");
    EXPECT_FALSE(logged("starting on its runtime as it is")) << *log_;
}

// Each row gives the three inputs that choose the version, which are the pin record, the current
// version and the label, and then what the desk and its record must show.
TEST_F(LiveRuntimeStart, TheVersionWrittenFollowsThePinRecord) {
    struct Case {
        const char* what;
        std::optional<std::string> record_text;
        std::optional<std::string> current;
        std::optional<std::string> label;
        std::string seen;  // the marker the desk found at its start
        rp::PinRecord after;
        std::string why;  // the info line's reason; empty: none logged
        bool created = false;
    };
    // In the first row pending 1.5 wins over current 3.0 and becomes confirmed 1.5. In the second,
    // label 1.0 differs from current 2.0, so 2.0 is written. In the third both are 2.0: nothing is
    // written, the desk prints no-marker and the record stays empty. In the fourth there is no
    // current version to write, and the reason is logged.
    const std::vector<Case> cases = {
        {"a pending version is written again whatever is current", "pending 1.5\n", "3.0", "1.0", "1.5",
         rp::PinRecord{"1.5", std::nullopt}, ""},
        {"never started, its label names an older one", std::nullopt, "2.0", "1.0", "2.0",
         rp::PinRecord{"2.0", std::nullopt}, "", true},
        {"the label names the current one", std::nullopt, "2.0", "2.0", std::string(kNoMarker), rp::PinRecord{}, ""},
        {"no fill has finished", std::nullopt, std::nullopt, "1.0", std::string(kNoMarker), rp::PinRecord{},
         "why=\"no fill has finished\""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // The store of the previous row has to go first, because make_store fails on an existing
        // directory.
        fs::remove_all(store_);
        make_store(c.current);
        DeskOptions o;
        o.runtime_version = c.label;
        o.run_first = !c.created;
        auto d = desk("table" + std::to_string(i), o);
        ASSERT_FALSE(d.id.empty());
        // Record files are named by container id, so this one can be written only once the desk
        // exists.
        if (c.record_text) put(store_ / d.id, *c.record_text);
        log_->clear();
        auto started = start(d, store_);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(marker_seen(d.id), c.seen);
        EXPECT_EQ(record(d.id), c.after);
        if (c.why.empty()) {
            EXPECT_FALSE(logged("starting on its runtime as it is")) << *log_;
        } else {
            // The line names the container before the reason, so a match also proves that it is
            // about this desk.
            EXPECT_TRUE(logged("starting on its runtime as it is container=" + d.id + " " + c.why)) << *log_;
        }
    }
}

// Current version 2.0 would be written to a default desk, so each row changes one thing that
// forbids it. The desk must still start; it just goes without the marker.
TEST_F(LiveRuntimeStart, ADeskThatCannotTakeTheMarkerSafelyStartsAsItIs) {
    struct Case {
        const char* what;
        DeskOptions desk;
        std::string why;  // the start of the reason logged
    };
    DeskOptions missing;
    // This command succeeds without making the directory.
    missing.setup = "true";
    DeskOptions linked;
    // The existence test matters on the second run: there ln would follow the link and put a new
    // one inside /tmp. A marker written through the link would also be read back through it, so
    // no-marker shows that none was.
    linked.setup = "[ -e /etc/torvex ] || ln -s /tmp /etc/torvex";
    DeskOptions group_writable;
    // The logged mode is in octal and ends in the 775 set here; the group's write bit is what
    // rules the directory out.
    group_writable.setup = "mkdir -p /etc/torvex && chmod 775 /etc/torvex";
    DeskOptions unsigned_desk;
    unsigned_desk.signed_label = false;
    DeskOptions unbound;
    unbound.runtime_version = std::nullopt;
    const std::vector<Case> cases = {
        {"/etc/torvex missing", missing, "why=\"/etc/torvex cannot be stated: "},
        {"/etc/torvex a link", linked, "why=\"/etc/torvex is not a directory only root may write (mode "},
        {"/etc/torvex group-writable", group_writable,
         "why=\"/etc/torvex is not a directory only root may write (mode 20000000775)\""},
        {"no provenance", unsigned_desk, "why=\"it is not this Compute's by its provenance binding\""},
        {"made before any fill", unbound, "why=\"it was created before any fill\""},
    };
    // One store serves all the rows, since each desk has an id of its own and so its own record.
    make_store("2.0");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        auto d = desk("asis" + std::to_string(i), c.desk);
        ASSERT_FALSE(d.id.empty());
        const auto before = started_at(d.id);
        log_->clear();
        auto started = start(d, store_);
        ASSERT_TRUE(started) << started.error();
        EXPECT_NE(started_at(d.id), before);
        EXPECT_EQ(marker_seen(d.id), kNoMarker);
        EXPECT_EQ(record(d.id), rp::PinRecord{});
        EXPECT_TRUE(logged("starting on its runtime as it is container=" + d.id + " " + c.why)) << *log_;
    }
    // Nothing was written through the link either.
    EXPECT_FALSE(logged("runtime version was not written"));
}

// Takes away in turn the verified id, the store and the store's privacy. In these three cases the
// desk still starts; the last part shows that a malformed id is refused instead.
TEST_F(LiveRuntimeStart, ContainersNotVouchedForAreStartedWithNothingWritten) {
    // Not verified by reconcile: started by its name; the store is not even opened.
    auto d = desk("unverified");
    ASSERT_FALSE(d.id.empty());
    auto before = started_at(d.id);
    ASSERT_TRUE(start(d, store_, false));
    EXPECT_NE(started_at(d.id), before);
    EXPECT_EQ(marker_seen(d.id), kNoMarker);
    // The test has not made the store yet, so its absence shows that the start did not create it
    // either.
    EXPECT_FALSE(fs::exists(store_));

    // No pin store, or one others could change: started by its id as it is.
    before = started_at(d.id);
    ASSERT_TRUE(start(d, std::nullopt));
    EXPECT_NE(started_at(d.id), before);
    EXPECT_EQ(marker_seen(d.id), kNoMarker);
    make_store("2.0");
    ::chmod(store_.c_str(), 0755);
    before = started_at(d.id);
    ASSERT_TRUE(start(d, store_));
    EXPECT_NE(started_at(d.id), before);
    EXPECT_EQ(marker_seen(d.id), kNoMarker);
    EXPECT_TRUE(logged("the runtime pin store cannot be opened path=" + store_.string())) << *log_;
    // The store was refused before a lock file could be made in it.
    EXPECT_FALSE(fs::exists(store_ / (d.id + ".lock")));

    // An id that is no container id never reaches the engine.
    ::chmod(store_.c_str(), 0700);
    // The id also serves as a file name in the store, and this one holds path separators. The
    // store is private again by now, so the id alone causes the refusal.
    auto refused = run(rs::prepare_runtime_start(context(store_), std::string("../containers/x"), d.name));
    ASSERT_FALSE(refused);
    // The caller gets the same error as for a lock that is held elsewhere; the log line checked
    // below is what tells the two apart.
    EXPECT_EQ(refused.error(),
              ExecutorError(d.name + "'s runtime lock was not taken (another start of it holds it); trying again on "
                                     "the next pass",
                            ErrorReason::start_failed));
    EXPECT_TRUE(logged("a desk's runtime lock failed error=")) << *log_;
}

// Label 1.0 against current 2.0 would call for a write if the desk were stopped. That it runs is
// the one thing that prevents both the write and a restart.
TEST_F(LiveRuntimeStart, ARunningDeskIsLeftAsItIs) {
    make_store("2.0");
    DeskOptions o;
    // The sleep runs in the background because a shell handles a trapped signal only after its
    // foreground command ends, while wait is interrupted at once. The desk thus ends promptly on
    // TERM.
    o.setup = "mkdir -p /etc/torvex; trap 'exit 0' TERM; while true; do sleep 3600 & wait $!; done";
    // A first run would never end, and desk() would wait for it forever.
    o.run_first = false;
    auto d = desk("running", o);
    ASSERT_FALSE(d.id.empty());
    ASSERT_TRUE(engine(client_->start_container(d.id)));
    const auto before = started_at(d.id);
    ASSERT_TRUE(start(d, store_));
    EXPECT_EQ(started_at(d.id), before);
    EXPECT_FALSE(marker_exists(d.id));
    EXPECT_EQ(record(d.id), rp::PinRecord{});
    // Its desk lock was taken, and let go.
    EXPECT_TRUE(fs::exists(store_ / (d.id + ".lock")));
    // Taking the lock again proves that it was released; the lock file itself stays behind.
    auto lock = rs::take_desk_lock(store_, d.id);
    EXPECT_TRUE(lock && *lock);
}

// The upload fails after the version has been recorded as pending, and the start still succeeds.
TEST_F(LiveRuntimeStart, AFailedUploadLeavesTheVersionPendingAndTheDeskStarts) {
    make_store("2.0");
    // A directory where the marker goes: the engine refuses to replace it.
    DeskOptions o;
    // With -p the command also succeeds on the second run, when the directory is already there.
    o.setup = "mkdir -p /etc/torvex/runtime-version";
    auto d = desk("upload", o);
    ASSERT_FALSE(d.id.empty());
    const auto before = started_at(d.id);
    ASSERT_TRUE(start(d, store_));
    EXPECT_NE(started_at(d.id), before);
    // Nothing is confirmed and 2.0 is pending, so a later start would try 2.0 again, as the
    // pending row of the version table shows.
    EXPECT_EQ(record(d.id), (rp::PinRecord{std::nullopt, "2.0"}));
    EXPECT_TRUE(logged("the runtime version was not written; it stays pending, and the desk starts on what it names "
                       "container=" + d.id + " version=2.0 error="))
        << *log_;
}

// The lock moves into a thread that lets it go when its sleep ends, so the start must wait and
// then carry on as usual.
TEST_F(LiveRuntimeStart, ASecondStartWaitsForTheDeskLock) {
    make_store("2.0");
    auto d = desk("wait");
    ASSERT_FALSE(d.id.empty());
    auto held = rs::take_desk_lock(store_, d.id);
    ASSERT_TRUE(held && *held);
    // Another start holds the container for 1.5 s.
    std::thread other([lock = std::move(**held)]() mutable { std::this_thread::sleep_for(1500ms); });
    // The thread may begin its sleep before this reading, so the wait measured can fall slightly
    // short of 1500 ms; the check below allows 100 ms for that.
    const auto t0 = std::chrono::steady_clock::now();
    auto started = start(d, store_);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before the next ASSERT, because returning from the test with a joinable thread would
    // terminate the whole process.
    other.join();
    ASSERT_TRUE(started) << started.error();
    EXPECT_GE(waited, 1400ms);
    EXPECT_EQ(marker_seen(d.id), "2.0");
    EXPECT_EQ(record(d.id), (rp::PinRecord{"2.0", std::nullopt}));
}

// Over 30 s: the desk lock's whole deadline.
TEST_F(LiveRuntimeStart, SlowAStartHeldBeyondTheDeadlineFailsForThisPass) {
    // The test keeps the lock until it ends, so the start under test can't get it and has to give
    // up.
    make_store("2.0");
    auto d = desk("held");
    ASSERT_FALSE(d.id.empty());
    const auto before = started_at(d.id);
    auto held = rs::take_desk_lock(store_, d.id);
    ASSERT_TRUE(held && *held);
    const auto t0 = std::chrono::steady_clock::now();
    auto started = start(d, store_);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 29900ms);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              ExecutorError(d.name + "'s runtime lock was not taken (another start of it holds it); trying again on "
                                     "the next pass",
                            ErrorReason::start_failed));
    // After the timeout the desk was neither started nor given a record, so the next pass finds it
    // unchanged.
    EXPECT_EQ(started_at(d.id), before);
    EXPECT_EQ(record(d.id), rp::PinRecord{});
    // A held lock is an expected outcome and gets no failure line, unlike the malformed id in the
    // earlier test.
    EXPECT_FALSE(logged("a desk's runtime lock failed")) << *log_;
}

// Tells three answers apart: present, lost with a reason, and kept when the engine gives no
// answer.
TEST_F(LiveRuntimeStart, TheRuntimeVolumeAsTheEngineHasIt) {
    using State = rs::RuntimeVolumeState;
    EXPECT_EQ(run(rs::inspect_runtime_volume(client_, compute_, "torvex-runtime-" + compute_)),
              State{rs::RuntimeVolumePresent{}});
    EXPECT_EQ(run(rs::inspect_runtime_volume(client_, compute_, "torvex-runtime-gone-" + suffix_)),
              State{rs::RuntimeVolumeLost{"it is gone from the engine"}});
    // Another Compute's, and one without labels.
    EXPECT_EQ(run(rs::inspect_runtime_volume(client_, compute_ + "x", "torvex-runtime-" + compute_)),
              State{rs::RuntimeVolumeLost{"a volume of its name is not this Compute's"}});
    // This volume has no labels at all, so its name alone must not make it pass as the Compute's
    // own.
    const std::string bare_name = "torvex-runtime-bare-" + suffix_;
    te::VolumeCreate bare;
    bare.name = bare_name;
    ASSERT_TRUE(engine(client_->create_volume(bare)));
    auto lost = run(rs::inspect_runtime_volume(client_, compute_, bare_name));
    (void)run(client_->remove_volume(bare_name, true));
    EXPECT_EQ(lost, State{rs::RuntimeVolumeLost{"a volume of its name is not this Compute's"}});

    // An engine that cannot be reached: kept, with one warning.
    auto gone = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = "/nonexistent/engine.sock"});
    ASSERT_TRUE(gone);
    log_->clear();
    // An engine that can't be reached says nothing about the volume, so the result must not be
    // lost.
    EXPECT_EQ(run(rs::inspect_runtime_volume(*gone, compute_, "torvex-runtime-" + compute_)),
              State{rs::RuntimeVolumeKept{}});
    EXPECT_TRUE(logged("the runtime volume could not be inspected; kept volume=torvex-runtime-" + compute_ + " error="))
        << *log_;
}

TEST_F(LiveRuntimeStart, TheDigestAnUnpinnedInstanceRuns) {
    // Workload containers of three kinds: verified (with and without the
    // image it was made for), made before the Compute bound its containers,
    // and one whose label does not verify.
    torvex_test::FakeRegistry registry("torvex/desk", "v1");
    const std::string reference = registry.host() + "/torvex/desk:v1";
    auto stream = engine(client_->pull_image(reference));
    ASSERT_TRUE(stream);
    // The pull has finished only when the stream yields an empty item, so the image is inspected
    // after the loop.
    for (;;) {
        auto item = run(stream->next());
        ASSERT_TRUE(item) << item.error();
        if (!*item) break;
    }
    images_.push_back(reference);
    auto pulled = engine(client_->inspect_image(reference));
    ASSERT_TRUE(pulled);
    const std::string digest = registry.manifest_digest();

    // The container name is derived from the instance id, which is how running_image_digest finds
    // it. The containers are created but not started; the digest is reported all the same.
    auto workload = [&](const std::string& instance, const std::string& image, std::optional<Labels> extra) {
        te::ContainerCreate c;
        c.config.image = image;
        c.config.cmd = std::vector<std::string>{"true"};
        Labels labels = {{"torvex.test", suffix_}};
        if (extra) labels.insert(extra->begin(), extra->end());
        c.config.labels = labels;
        return engine(client_->create_container(std::move(c), *instance_container_name(instance))).has_value();
    };
    // Signs for any pair of image and digest, so that a label can be valid and still not match the
    // container it is put on.
    auto signed_labels = [&](const std::string& instance, const std::string& expected, const std::string& pulled_digest) {
        return Labels{{std::string(kLabelExpectedImage), expected},
                      {std::string(kLabelPulledDigest), pulled_digest},
                      {std::string(kLabelProvenance),
                       *p::provenance_label(key_, *instance_container_name(instance), expected, pulled_digest)}};
    };
    // The first has a matching image and label; b is signed for the pulled image but made from
    // busybox; c is signed with an empty digest; e and f have no provenance label, on the pulled
    // and the local image; g is altered after signing.
    const std::string a = "dg-a-" + suffix_, b = "dg-b-" + suffix_, c = "dg-c-" + suffix_, e = "dg-e-" + suffix_,
                      f = "dg-f-" + suffix_, g = "dg-g-" + suffix_;
    ASSERT_TRUE(workload(a, pulled->id, signed_labels(a, pulled->id, digest)));
    ASSERT_TRUE(workload(b, image_id_, signed_labels(b, pulled->id, digest)));
    ASSERT_TRUE(workload(c, pulled->id, signed_labels(c, pulled->id, "")));
    ASSERT_TRUE(workload(e, reference, std::nullopt));
    ASSERT_TRUE(workload(f, image_id_, std::nullopt));
    auto forged = signed_labels(g, pulled->id, digest);
    // The digest changes while the signature stays, so the label no longer verifies.
    forged[std::string(kLabelPulledDigest)] = "sha256:" + std::string(64, '0');
    ASSERT_TRUE(workload(g, pulled->id, forged));

    // Made before this Compute bound its containers: the key is younger.
    p::ProvenanceKey later = key_;
    // Later than the creation of the containers above, so those without a provenance label count
    // as legacy ones. With key_ itself they would be younger than the key.
    later.created_at = 4102444800;
    auto keys = std::make_shared<const p::ProvenanceKeyState>(later);
    // Without a workload in the entry no digest is reported, even for container a, whose labels
    // are in order.
    auto digest_of = [&](const std::string& instance, bool with_workload = true) {
        RuntimeContractEntry entry;
        entry.instance_id = instance;
        if (with_workload) entry.workload = WorkloadSpawn{reference, std::nullopt};
        return run(running_image_digest(client_, keys, entry));
    };
    EXPECT_EQ(digest_of(a), digest);
    EXPECT_EQ(digest_of(a, false), std::nullopt);
    EXPECT_EQ(digest_of(b), std::nullopt) << "another image than the one it was made for";
    EXPECT_EQ(digest_of(c), std::nullopt) << "no pulled digest";
    EXPECT_EQ(digest_of(e), digest) << "a legacy container: its image's repository digest";
    EXPECT_EQ(digest_of(f), std::nullopt) << "a legacy container of an image that was never pulled";
    EXPECT_EQ(digest_of(g), std::nullopt) << "a label that does not verify";
    EXPECT_EQ(digest_of("dg-none-" + suffix_), std::nullopt) << "no container";
}

// The executor's own members over its tables, which the test fills.
class TestExecutor final : public DockerExecutor {
public:
    using DockerExecutor::DockerExecutor;

    // Enters the container id that the start looks up by instance. Until it is there the executor
    // starts the desk by name and writes nothing.
    void verify(const std::string& instance, const std::string& id) {
        std::lock_guard lock(verified_containers_->mutex);
        verified_containers_->entries[instance] = id;
    }
    // Sets what observe_instance reads for the instance: the container id, its version label and
    // whether it is bound.
    void observe(const std::string& instance, ObservedDesk desk) {
        std::lock_guard lock(observed_desks_.mutex);
        observed_desks_.entries[instance] = std::move(desk);
    }
    // Replaces the fill state that runtime_status and runtime_fill_settled are computed from.
    void fill(runtime::RuntimeVolumeState state) { runtime_fill_.send(std::move(state)); }
};

TEST_F(LiveRuntimeStart, TheExecutorStartsObservesAndReportsFromItsTables) {
    make_store("2.0");
    DockerExecutorSettings settings;
    settings.engine = client_;
    settings.compute_id = compute_;
    settings.workspace_id = "w-" + suffix_;
    settings.provenance_key = key_;
    settings.runtime_pins_dir = store_;
    auto executor = std::make_shared<TestExecutor>(std::move(settings));

    auto d = desk("member");
    ASSERT_FALSE(d.id.empty());
    RuntimeContractEntry entry;
    // Matches the instance label that desk() makes from its base, "i-" and "member".
    entry.instance_id = "i-member";
    // Not verified yet: started as it is.
    ASSERT_TRUE(run(executor->prepare_runtime_start(entry.instance_id, d.name)));
    EXPECT_EQ(marker_seen(d.id), kNoMarker);
    EXPECT_EQ(executor->observe_instance(entry), std::nullopt);

    executor->verify(entry.instance_id, d.id);
    ASSERT_TRUE(run(executor->prepare_runtime_start(entry.instance_id, d.name)));
    EXPECT_EQ(marker_seen(d.id), "2.0");
    executor->observe(entry.instance_id, ObservedDesk{d.id, "1.0", true});
    // The label says 1.0, but the start above confirmed 2.0 in the store, and the record outranks
    // the label. The second value is the store's current version, offered because the desk is
    // bound.
    EXPECT_EQ(executor->observe_instance(entry), (ClientVersion{"2.0", "2.0"}));
    executor->observe(entry.instance_id, ObservedDesk{d.id, "1.0", false});
    EXPECT_EQ(executor->observe_instance(entry), (ClientVersion{"2.0", std::nullopt}));

    // Before a state is sent there is no status to report, and the fill already counts as settled,
    // so nothing waits for it.
    EXPECT_EQ(executor->runtime_status(), std::nullopt);
    EXPECT_TRUE(executor->runtime_fill_settled());
    executor->fill(runtime::RuntimeRefillPending{"2.1"});
    EXPECT_EQ(executor->runtime_status(), (RuntimeStatus{RuntimeStatus::Preparing{"2.1"}}));
    EXPECT_FALSE(executor->runtime_fill_settled());
    executor->fill(runtime::RuntimeFilled{"torvex-runtime-" + compute_, "2.1"});
    EXPECT_EQ(executor->runtime_status(), (RuntimeStatus{RuntimeStatus::Ready{"2.1"}}));
    EXPECT_TRUE(executor->runtime_fill_settled());

    EXPECT_EQ(run(executor->inspect_runtime_volume("torvex-runtime-" + compute_)),
              rs::RuntimeVolumeState{rs::RuntimeVolumePresent{}});
    // Without a workload the digest would be empty for that reason alone.
    entry.workload = WorkloadSpawn{"local/busybox:latest", std::nullopt};
    EXPECT_EQ(run(executor->running_image_digest(entry)), std::nullopt);
}

}  // namespace
}  // namespace torvex_compute_core::docker
