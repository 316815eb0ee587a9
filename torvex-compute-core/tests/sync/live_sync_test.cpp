// Whole synchronisation passes on the real engine that the CTest fixture
// started, against the fake platform: the contract the fake gives changes
// between passes and the pass starts, stops, observes and sweeps the
// Compute's containers to match; archived Instances lose their declared
// volumes. The Compute is one of the test's own (unique ids, records in a
// temporary directory, its own provenance key).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "../live_engine_fixture.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"
#include "torvex_compute_core/runtime/sync.hpp"
#include "torvex_engine/archive.hpp"
#include "torvex_fakes/fake_compute_sync.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/fake_registry.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core {
namespace {

namespace te = torvex_engine;
namespace tf = torvex_fakes;
namespace tb = torvex_base;
namespace d = docker;
using nlohmann::json;
using Route = tf::FakeComputeSync::Route;
using namespace std::chrono_literals;

// Reads the whole binary of the machine running the test. If it cannot be opened the result is an
// empty string, not an error.
std::string busybox_binary() {
    std::ifstream in("/bin/busybox", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets up one Compute between the real engine and the fake platform. A test puts a contract into
// sync_, calls pass(), then compares what the engine shows with the last runtime report. state_
// lives as long as the test, so stamps and apply records from one pass are there for the next.
class LiveSyncPass : public compute_live::LiveEngineTest {
protected:
    LiveSyncPass() { run_limit_ = 180s; }

    void SetUp() override {
        LiveEngineTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the engine client is used.
        if (IsSkipped() || HasFatalFailure()) return;
        key_.key.fill(9);
        key_.created_at = 1700000000;
        std::random_device rd;
        // Picks one of 300 blocks of 64 ports, from 40000 up to 59136 as the base and so at most
        // 59199 as the top. A draw of 10 gives 40640 to 40703. Two runs on one machine get either
        // the same block or blocks that do not overlap.
        const auto base = static_cast<std::uint16_t>(40000 + 64 * (rd() % 300));
        d::DockerExecutorSettings s;
        s.engine = client_;
        s.compute_id = compute_id();
        s.workspace_id = "ws-" + suffix_;
        s.api_origin = platform_.origin();
        s.port_pool = d::PortPool{base, static_cast<std::uint16_t>(base + 63)};
        // The address is from a block reserved for documentation.
        s.advertised_address = boost::asio::ip::make_address("192.0.2.10");
        s.offer = d::HardwareOffer{d::GpuOffer::None, d::KvmOffer::None, std::nullopt};
        s.common_labels = {{"torvex.test", suffix_}};
        s.provenance_key = key_;
        s.runtime_pins_dir = dir_.path() / "compute-state.runtime-pins";
        // The archive test plans its volumes with this same directory, which lets the executor
        // find their records.
        s.volume_records_dir = records_dir();
        executor_ = std::make_shared<d::DockerExecutor>(std::move(s));
        torvex_client_core::HttpClientSettings settings;
        // The client needs the fake platform's own CA to accept its certificate.
        settings.ca_file = platform_.ca().ca_file();
        platform_client_.emplace(
            torvex_client_core::PlatformClient::create(platform_.origin(), runtime_.executor(), settings).value());
        // "ws" appears twice because the second one belongs to the workspace id set above. The two
        // must change together.
        networks_.push_back("torvex-ws-ws-" + suffix_);
    }

    std::string compute_id() const { return "c-" + suffix_; }
    std::filesystem::path records_dir() const { return dir_.path() / "compute-state.volumes"; }

    // A service Instance running busybox from the registry, with the
    // platform's per-Instance routes it needs to be created.
    json service(const std::string& id, const std::string& desired, const torvex_test::FakeRegistry& registry,
                 std::int64_t revision = 1, const std::string& repository = "torvex/svc",
                 const std::string& tag = "v1") {
        // The routes are set on every call, so an Instance can be described again with a new state
        // or revision by calling this once more with the same id.
        const std::string base = "/api/compute/instances/" + id;
        platform_.server().route("POST", base + "/registry-pull-token",
                                 tf::Reply::json(200, R"({"registry":")" + registry.host() + R"(","repository":")" +
                                                          repository + R"(","token":"t","expiresAtUnixMs":1})"));
        platform_.server().route("POST", base + "/bootstrap-grants",
                                 tf::Reply::json(200, R"({"grantToken":"g","platformEnv":{},"launchEnv":{},"secretEnv":{}})"));
        const std::string reference = registry.host() + "/" + repository + ":" + tag;
        // Several Instances may share one image, so each reference is listed once.
        if (std::find(images_.begin(), images_.end(), reference) == images_.end()) images_.push_back(reference);
        return {{"instanceId", id},
                {"kind", "service"},
                {"slug", "s" + id.substr(0, 8)},
                {"desiredRuntimeState", desired},
                {"desiredStateRevision", revision},
                {"workload", {{"ociReference", reference}}}};
    }

    // The lambda takes the fixture as a parameter because parameters are copied into the
    // coroutine's frame, whereas a capture would stay in the lambda object and be gone once that
    // temporary is destroyed.
    void pass() {
        run([](LiveSyncPass* self) -> boost::asio::awaitable<int> {
            SyncInputs in{*self->platform_client_, tb::Secret<std::string>("session-token"), *self->executor_, nullptr,
                          self->state_};
            co_await sync_runtime(std::move(in));
            co_return 0;
        }(this));
    }

    // "running", "exited", ... or "absent".
    std::string container_state(const std::string& id) {
        // Any failed inspect reads as "absent", not only a container that does not exist.
        auto c = run(client_->inspect_container(*d::instance_container_name(id)));
        if (!c) return "absent";
        return c->state.status;
    }
    // Only the newest runtime body counts, keyed by Instance id, and no body at all gives an empty
    // map. Indexing the result with an id that was not reported adds a null entry, on which
    // contains() is false; tests therefore check the size before relying on a member being
    // missing.
    std::map<std::string, json> last_reports() {
        std::map<std::string, json> out;
        auto bodies = sync_.bodies(Route::runtime);
        if (bodies.empty()) return out;
        for (const auto& r : bodies.back()["reports"]) out[r["instanceId"]] = r;
        return out;
    }

    static std::string new_id() { return tb::Uuid::new_v4()->to_string(); }

    // Waits (at most a minute) until the Instance's container is in `state`.
    bool await_state(const std::string& id, const std::string& state) {
        // 600 tries with 100 ms between them make up the minute; the time of the inspects comes on
        // top. The first match returns at once.
        for (int i = 0; i < 600; ++i) {
            if (container_state(id) == state) return true;
            run([]() -> boost::asio::awaitable<int> {
                co_await tb::rt::sleep(100ms);
                co_return 0;
            }());
        }
        return false;
    }
    // Compared before and after a pass, this tells whether the container was started again. It is
    // empty when the inspect fails.
    std::string started_at(const std::string& id) {
        auto c = run(client_->inspect_container(*d::instance_container_name(id)));
        return c ? c->state.started_at : std::string();
    }

    torvex_testenv::TempDir dir_{"sync-live"};
    tf::FakePlatform platform_;
    // Built on the platform's server, so platform_ has to be declared before it.
    tf::FakeComputeSync sync_{platform_.server()};
    // Optional because it can only be made in SetUp, once the platform's origin and CA file are at
    // hand.
    std::optional<torvex_client_core::PlatformClient> platform_client_;
    std::shared_ptr<d::DockerExecutor> executor_;
    d::provenance::ProvenanceKey key_;
    SyncState state_;
};

// Containers with networks take seconds each here.
class LiveSlowSyncPass : public LiveSyncPass {};

TEST_F(LiveSlowSyncPass, PassesFollowTheContractAsItChanges) {
    // The sleep of an hour keeps the containers running for the whole test, so a change of state
    // comes from a pass and not from the process ending.
    torvex_test::FakeRegistry registry("torvex/svc", "v1", std::nullopt,
                                       torvex_test::FakeImageFile{"busybox", busybox_binary(), {"/busybox", "sleep", "3600"}});
    const std::string a = new_id();
    const std::string b = new_id();

    // Both to run.
    sync_.set_contract(json{{"protocolVersion", 1},
                            {"instances", json::array({service(a, "started", registry), service(b, "started", registry)})}});
    pass();
    EXPECT_EQ(container_state(a), "running");
    EXPECT_EQ(container_state(b), "running");
    auto reports = last_reports();
    ASSERT_EQ(reports.size(), 2u) << sync_.bodies(Route::runtime).back().dump();
    EXPECT_EQ(reports[a]["observedRuntimeState"], "running") << reports[a].dump();
    EXPECT_EQ(reports[b]["observedRuntimeState"], "running") << reports[b].dump();
    // Kept to show later that a changed state gets a newer observation time.
    const auto first_a = reports[a]["observedAtUnixMs"].get<std::int64_t>();

    // a to stop: stopped, and reported so; b is left running.
    sync_.set_contract(json{{"protocolVersion", 1},
                            {"instances", json::array({service(a, "stopped", registry, 2), service(b, "started", registry)})}});
    // b is described again at the same revision, so this pass has nothing to change for it.
    pass();
    EXPECT_EQ(container_state(a), "exited");
    EXPECT_EQ(container_state(b), "running");
    reports = last_reports();
    EXPECT_EQ(reports[a]["observedRuntimeState"], "stopped");
    EXPECT_GT(reports[a]["observedAtUnixMs"].get<std::int64_t>(), first_a);

    // b leaves the contract: its container goes, and it is no longer reported.
    sync_.set_contract(json{{"protocolVersion", 1}, {"instances", json::array({service(a, "stopped", registry, 2)})}});
    pass();
    EXPECT_EQ(container_state(b), "absent");
    EXPECT_EQ(container_state(a), "exited");
    reports = last_reports();
    EXPECT_EQ(reports.size(), 1u);
    // The stamp of an Instance that left the contract is dropped along with its container, so the
    // state does not grow with departed Instances.
    EXPECT_FALSE(state_.observed_stamps.contains(b));

    // a to run again: started in place of its stopped container.
    sync_.set_contract(json{{"protocolVersion", 1}, {"instances", json::array({service(a, "started", registry, 3)})}});
    pass();
    EXPECT_EQ(container_state(a), "running");
    EXPECT_EQ(last_reports()[a]["observedRuntimeState"], "running");

    // An empty contract sweeps it too.
    sync_.set_contract(json{{"protocolVersion", 1}, {"instances", json::array()}});
    pass();
    EXPECT_EQ(container_state(a), "absent");
    EXPECT_TRUE(state_.observed_stamps.empty());
}

TEST_F(LiveSlowSyncPass, ReportsTellWhatTheEngineShowsAndAnExitedContainerWaitsForANewRevision) {
    torvex_test::FakeRegistry svc("torvex/svc", "v1", std::nullopt,
                                  torvex_test::FakeImageFile{"busybox", busybox_binary(), {"/busybox", "sleep", "3600"}});
    // This image runs "true" and so ends by itself right after starting, which is what the second
    // half of the test needs.
    torvex_test::FakeRegistry quits("torvex/quits", "v1", std::nullopt,
                                    torvex_test::FakeImageFile{"busybox", busybox_binary(), {"/busybox", "true"}});
    const std::string runs = new_id();
    const std::string exits = new_id();
    const std::string missing = new_id();
    // Only the revision of the exiting Instance varies; the other two stay at revision 1, so a new
    // contract asks nothing new of them.
    auto contract = [&](std::int64_t exits_revision) {
        return json{{"protocolVersion", 1},
                    {"instances", json::array({service(runs, "started", svc),
                                               service(exits, "started", quits, exits_revision, "torvex/quits"),
                                               service(missing, "started", svc, 1, "torvex/svc", "nope")})}};
    };
    sync_.set_contract(contract(5));
    pass();
    auto reports = last_reports();
    // Must hold before the checks below, since a missing report would satisfy those that expect a
    // member to be absent.
    ASSERT_EQ(reports.size(), 3u) << sync_.bodies(Route::runtime).back().dump();
    EXPECT_EQ(reports[runs]["observedRuntimeState"], "running") << reports[runs].dump();
    // The contract names no digest: the one the container was made from.
    EXPECT_EQ(reports[runs]["pinnedDigest"], svc.manifest_digest()) << reports[runs].dump();
    EXPECT_FALSE(reports[runs].contains("errorReason"));
    // A tag the registry does not hold: an error with the executor's reason,
    // and nothing of the engine's or registry's message.
    EXPECT_EQ(reports[missing]["observedRuntimeState"], "error") << reports[missing].dump();
    EXPECT_TRUE(reports[missing].contains("errorReason")) << reports[missing].dump();
    EXPECT_FALSE(reports[missing].contains("errorDetail")) << reports[missing].dump();
    EXPECT_FALSE(reports[missing].contains("pinnedDigest"));
    EXPECT_EQ(container_state(missing), "absent");
    // No usage sampler runs here: no report carries a disk member.
    for (const auto& [id, r] : reports) EXPECT_FALSE(r.contains("disk")) << r.dump();

    // The container that ends on its own is reported so on every pass at
    // this revision, and left alone.
    ASSERT_TRUE(await_state(exits, "exited"));
    // Read only after the container is known to have ended. Otherwise a following pass could still
    // find it running and report no exit.
    const std::string first_start = started_at(exits);
    // Two passes, to show that the report is repeated and not given just once.
    for (int i = 0; i < 2; ++i) {
        pass();
        reports = last_reports();
        EXPECT_EQ(reports[exits]["observedRuntimeState"], "error") << reports[exits].dump();
        EXPECT_EQ(reports[exits]["errorReason"], "exited") << reports[exits].dump();
        EXPECT_EQ(reports[runs]["observedRuntimeState"], "running");
    }
    // The same start time means that neither pass started the container again.
    EXPECT_EQ(started_at(exits), first_start);
    EXPECT_TRUE(state_.apply_records.at(exits).warned);

    // A new revision starts it again.
    sync_.set_contract(contract(6));
    pass();
    EXPECT_NE(started_at(exits), first_start);
    // The record now holds revision 6, and the warned flag set under revision 5 is cleared.
    EXPECT_EQ(state_.apply_records.at(exits), (ApplyRecord{6, false}));
    // The new container may be running or already over when it is observed, so the state is left
    // unchecked and only the old reason is ruled out.
    EXPECT_NE(last_reports()[exits]["errorReason"], "exited");
}

TEST_F(LiveSyncPass, ArchivedInstancesLoseTheirDeclaredVolumesAndActiveOnesKeepThem) {
    // An image of busybox declaring /data, and two departed Instances whose
    // declared volumes were planned (made and recorded) as the executor does.
    const std::string repo = "local/torvex-sync-test-" + suffix_;
    te::ImportOptions o;
    o.repository = repo;
    o.tag = "v";
    // The VOLUME line is what gives the planner something to do: one declared path, hence the one
    // volume per Instance expected below.
    o.changes = {"ENV PATH=/bin", "CMD [\"/bin/busybox\", \"true\"]", "VOLUME [\"/data\"]"};
    std::ifstream in("/bin/busybox", std::ios::binary);
    te::TarMember m;
    m.name = "bin/busybox";
    m.content.assign(std::istreambuf_iterator<char>(in), {});
    m.mode = 0755;
    ASSERT_TRUE(run(client_->import_image(*te::make_tar(m), o)));
    images_.push_back(repo + ":v");
    // The plan request takes the image's id rather than its tag.
    auto image = run(client_->inspect_image(repo + ":v"));
    ASSERT_TRUE(image);

    // Compute id, key, label and records directory are the ones SetUp gave the executor, so the
    // volumes made here count as this Compute's own when the pass looks for them.
    d::volumes::VolumeContext ctx;
    ctx.engine = client_;
    ctx.compute_id = compute_id();
    ctx.provenance = std::make_shared<const d::provenance::ProvenanceKeyState>(key_);
    ctx.records_dir = records_dir();
    ctx.common_labels = {{"torvex.test", suffix_}};
    ctx.missing_devices = std::make_shared<d::runtime::MissingDeviceTable>();
    ctx.accepted_containers = std::make_shared<d::runtime::AcceptedContainerTable>();
    std::map<std::string, std::string> volume_of;
    const std::string archived = new_id();
    const std::string active = new_id();
    // No container is made for either Instance; only the volumes and their records exist.
    for (const auto& id : {archived, active}) {
        d::volumes::PlanRequest r;
        r.instance_id = id;
        r.predecessor_name = *d::instance_container_name(id);
        r.image_id = image->id;
        auto planned = run(d::volumes::plan_declared_volumes(ctx, r));
        ASSERT_TRUE(planned) << planned.error();
        ASSERT_EQ(planned->size(), 1u);
        volume_of[id] = (*planned)[0].volume;
    }
    sync_.set_placements({{archived, "archived"}, {active, "active"}});
    // With an empty contract neither Instance is wanted, so the placement answer alone decides
    // whose volume goes.
    sync_.set_contract(json{{"protocolVersion", 1}, {"instances", json::array()}});
    pass();

    auto asked = sync_.bodies(Route::placement);
    ASSERT_EQ(asked.size(), 1u);
    std::vector<std::string> ids{archived, active};
    // The ids are random, so they are sorted here to match the order in which the pass asks for
    // them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(asked[0]["instanceIds"].get<std::vector<std::string>>(), ids);
    EXPECT_FALSE(run(client_->inspect_volume(volume_of[archived])));
    EXPECT_TRUE(run(client_->inspect_volume(volume_of[active])));

    // The next pass asks only about the one that still holds a volume.
    pass();
    // The bodies pile up over the passes, so index 1 is the question of the second one. The
    // archived Instance is gone from it because its volume was removed.
    asked = sync_.bodies(Route::placement);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["instanceIds"].get<std::vector<std::string>>(), std::vector<std::string>{active});
}

}  // namespace
}  // namespace torvex_compute_core
