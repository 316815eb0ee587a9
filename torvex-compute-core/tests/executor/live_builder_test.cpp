// The container executor's builder against the real engine that the CTest
// fixture started (reached through DOCKER_HOST, as the daemon reaches it),
// and the network pass and change stream of the executor it yields.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../live_engine_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/composite.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace fs = std::filesystem;
namespace te = torvex_engine;
namespace tb = torvex_base;
using namespace std::chrono_literals;

constexpr const char* kSettingVariables[] = {"TORVEX_COMPUTE_CONTAINER_ENV", "TORVEX_COMPUTE_CONTAINER_GPU",
                                             "TORVEX_COMPUTE_CONTAINER_KVM", "TORVEX_COMPUTE_CONTAINER_SHM_SIZE"};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LiveBuilder : public compute_live::LiveEngineTest {
protected:
    // Set before any thread of the runtime runs; each test is a process of its own.
    void before_start() override {
        ::setenv("DOCKER_HOST", ("unix://" + socket_).c_str(), 1);
        for (const char* v : kSettingVariables) ::unsetenv(v);
    }

    void SetUp() override {
        LiveEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        capture_log();
        tb::log::set_target_level(kSettingsLogTarget, tb::log::Level::debug);
    }

    // The networks the builder's executor made go with the test's containers.
    void TearDown() override {
        tb::log::set_target_level(kSettingsLogTarget, tb::log::Level::info);
        if (client_) {
            te::Filters ours;
            ours["label"] = {"torvex.compute_id=" + compute_id()};
            // Listed before the containers go; removed after them, by the base.
            if (auto listed = run(client_->list_networks(ours))) {
                for (const auto& n : *listed) networks_.push_back(n.id);
            }
        }
        LiveEngineTest::TearDown();
    }

    std::string compute_id() const { return "c-" + suffix_; }
    std::string id(const std::string& base) const { return base + "-" + suffix_; }
    fs::path key_file() const { return dir_ / "compute-state.provenance.key"; }

    DockerBuilderInputs inputs() const {
        DockerBuilderInputs in;
        in.compute_id = compute_id();
        in.workspace_id = "w-" + suffix_;
        in.api_origin = "http://127.0.0.1:9";
        in.provenance_key_file = key_file();
        return in;
    }

    std::shared_ptr<InstanceExecutor> build() { return run(build_docker_executor(inputs())); }

    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log_->find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    // A workload container of the Instance `base` labelled as this Compute's,
    // with a provenance label under `key` when one is given.
    std::string workload(const std::string& base, bool start, std::optional<std::string> network_mode,
                         const provenance::ProvenanceKey* key = nullptr) {
        te::ContainerCreate c;
        c.config.image = "local/busybox:latest";
        c.config.cmd = te::testing::idle_command();
        te::Labels labels{{"torvex.test", suffix_},
                          {"torvex.managed", "true"},
                          {"torvex.compute_id", compute_id()},
                          {"torvex.instance_id", id(base)}};
        if (key) {
            auto tag = provenance::provenance_label(*key, "torvex-instance-" + id(base), "sha256:img", "");
            EXPECT_TRUE(tag);
            labels["torvex.provenance"] = tag ? *tag : "";
            labels["torvex.expected_image"] = "sha256:img";
        }
        c.config.labels = labels;
        c.host_config.network_mode = std::move(network_mode);
        auto made = run(client_->create_container(std::move(c), "torvex-instance-" + id(base)));
        EXPECT_TRUE(made) << made.error();
        if (!made) return {};
        if (start) {
            EXPECT_TRUE(run(client_->start_container(made->id)));
        }
        return made->id;
    }

    std::set<std::string> networks_of(const std::string& container) {
        std::set<std::string> out;
        if (auto i = run(client_->inspect_container(container))) {
            for (const auto& [name, ep] : i->networks) out.insert(name);
        }
        return out;
    }

    std::string started_at(const std::string& container) {
        auto i = run(client_->inspect_container(container));
        EXPECT_TRUE(i) << i.error();
        return i ? i->state.started_at : std::string();
    }

    torvex_testenv::TempDir dir_{"builder"};
};

TEST_F(LiveBuilder, TheCompositeBuildsAWorkingExecutorFromTheSettingsAndTheStateDirectory) {
    ::setenv("TORVEX_COMPUTE_CONTAINER_GPU", "none", 1);
    ::setenv("TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "64m", 1);
    // A record file in the volume records directory beside the key file: the
    // executor lists its Instance only if it was given that directory.
    const std::string recorded = "0b6f2c4e-2d3a-4c5b-9e8f-1a2b3c4d5e6f";
    dir_.make_dir("compute-state.volumes");
    dir_.write_file("compute-state.volumes/" + recorded + ".json", "{}");

    const auto in = inputs();
    auto composite = std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{},
                                                         ContainerBuilder([in] { return build_docker_executor(in); }));
    auto caps = run(composite->report_capabilities());
    ASSERT_EQ(caps.size(), 2u) << *log_;
    EXPECT_EQ(caps[0].kind, "container_runtime");
    auto version = run(client_->version());
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(caps[0].version, version->version);
    EXPECT_EQ(caps[1], (CapabilityEntry{"isolated_networks", "1"}));
    EXPECT_TRUE(composite->serves(false));
    ASSERT_NE(composite->progress_handle(), nullptr);

    // The hardware record, with the offer read from the environment: no GPU
    // is lent whatever the machine has.
    const std::string kvm = is_character_device("/dev/kvm") ? "true" : "false";
    EXPECT_EQ(count("info torvex_compute_core::docker: workload containers get this hardware "
                    "offer=\"HardwareOffer { gpu: None, kvm: Auto, shm_size_bytes: Some(67108864) }\" "
                    "nvidia=false dri=false kvm=" +
                    kvm),
              1u)
        << *log_;
    EXPECT_EQ(count("no container runtime yet"), 0u) << *log_;
    EXPECT_EQ(count("provenance key: holding creates"), 0u) << *log_;

    // The key was made beside the state file, and the records directory is the one beside it.
    EXPECT_TRUE(provenance::read_provenance_key(key_file()).value_or(std::nullopt).has_value());
    auto declared = run(composite->list_declared_volumes());
    ASSERT_TRUE(declared) << declared.error();
    EXPECT_EQ(*declared, std::vector<std::string>{recorded});
    auto managed = run(composite->list_managed_instances());
    ASSERT_TRUE(managed) << managed.error();
    EXPECT_TRUE(managed->empty());

    // The disk limits come with the build: a guard and usage state, and the
    // measuring side publishing the engine's storage without being asked.
    auto guard = composite->disk_guard();
    ASSERT_NE(guard, nullptr);
    ASSERT_NE(composite->disk_usage(), nullptr);
    auto info = run(client_->info());
    ASSERT_TRUE(info) << info.error();
    std::shared_ptr<const disk::DiskSnapshot> snapshot;
    ASSERT_TRUE(torvex_testenv::wait_until(
        [&] {
            snapshot = guard->readings()->with([](disk::ReadingsHolder::State& s) { return s.snapshot; });
            return snapshot != nullptr;
        },
        20s))
        << *log_;
    ASSERT_FALSE(snapshot->error) << *snapshot->error;
    EXPECT_TRUE(snapshot->unmeasured.empty());
    struct statvfs root {};
    ASSERT_EQ(::statvfs(info->docker_root_dir.c_str(), &root), 0);
    const auto engine_root = disk::fresh_reading_of(*guard->readings(), disk::DiskItem::engine_root);
    ASSERT_TRUE(engine_root);
    EXPECT_EQ(engine_root->total, static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);
    for (auto item : {disk::DiskItem::volumes, disk::DiskItem::images, disk::DiskItem::writable_layers})
        EXPECT_TRUE(disk::fresh_reading_of(*guard->readings(), item)) << static_cast<int>(item);
    // Armed by a contract, the health report's disk check speaks.
    guard->arm(true);
    EXPECT_TRUE(disk::disk_check(guard.get()).has_value());
}

TEST_F(LiveBuilder, ARefusedConstructionYieldsNothingWithItsTextAndTheCompositeTriesAgain) {
    struct Case {
        const char* what;
        std::optional<std::string> extra_env;
        bool no_compute_id = false;
        bool no_workspace_id = false;
        bool no_socket = false;
        std::string text;
    };
    const Case cases[] = {
        {"derived names", "UDP_PORT_MIN=1,FOO=2,NAT_1TO1_IPS=3", false, false, false,
         "UDP_PORT_MIN, NAT_1TO1_IPS is reserved: the daemon derives it from the machine's advertised address and port "
         "pool, so it cannot be set as workload environment"},
        {"the platform's namespace", "TORVEX_AGENT_X=1", false, false, false,
         "TORVEX_AGENT_X is reserved: TORVEX_AGENT_* is the platform's namespace and is delivered per spawn, so it "
         "cannot be set as workload environment"},
        {"no compute id", std::nullopt, true, false, false, "cannot build a container executor without a compute id"},
        {"no workspace id", std::nullopt, false, true, false,
         "cannot build a container executor without a workspace id"},
        {"no engine socket", std::nullopt, false, false, true,
         "cannot connect to Docker: " + (dir_ / "gone.sock").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        if (c.extra_env) ::setenv("TORVEX_COMPUTE_CONTAINER_ENV", c.extra_env->c_str(), 1);
        if (c.no_socket) ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "gone.sock").string()).c_str(), 1);
        auto in = inputs();
        if (c.no_compute_id) in.compute_id.clear();
        if (c.no_workspace_id) in.workspace_id.clear();
        EXPECT_EQ(run(build_docker_executor(in)), nullptr);
        EXPECT_EQ(count("debug torvex_desktop_core::supervisor: no container runtime yet error=\"" + c.text), 1u)
            << *log_;
        // Nothing past the refusal ran: no probe, no key.
        EXPECT_EQ(count("workload containers get this hardware"), 0u) << *log_;
        EXPECT_FALSE(fs::exists(key_file()));
        ::unsetenv("TORVEX_COMPUTE_CONTAINER_ENV");
        ::setenv("DOCKER_HOST", ("unix://" + socket_).c_str(), 1);
    }

    // Through the composite: a refused build reports nothing, and the next
    // query builds again from the environment as it is then.
    ::setenv("TORVEX_COMPUTE_CONTAINER_ENV", "NAT_1TO1_IPS=1", 1);
    const auto in = inputs();
    auto composite = std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{},
                                                         ContainerBuilder([in] { return build_docker_executor(in); }));
    EXPECT_TRUE(run(composite->report_capabilities()).empty());
    EXPECT_FALSE(composite->serves(false));
    ::setenv("TORVEX_COMPUTE_CONTAINER_ENV", "FOO=1", 1);
    EXPECT_EQ(run(composite->report_capabilities()).size(), 2u) << *log_;
    EXPECT_TRUE(composite->serves(false));
}

// The restart in place reaches only a container whose provenance verifies
// under the executor's key, which shows which key each build holds.
TEST_F(LiveBuilder, SlowTheProvenanceKeyIsMadeOnceAndEveryLaterBuildUsesIt) {
    auto first = build();
    ASSERT_NE(first, nullptr) << *log_;
    auto made = provenance::read_provenance_key(key_file());
    ASSERT_TRUE(made && *made) << *log_;
    const std::string key_text = file_text(key_file());
    EXPECT_TRUE(fs::exists(provenance::made_marker_path(key_file())));

    auto second = build();
    ASSERT_NE(second, nullptr) << *log_;
    EXPECT_EQ(file_text(key_file()), key_text);
    EXPECT_EQ(count("provenance key: holding creates"), 0u) << *log_;

    // Signed with the key on disk: the second executor, which loaded it, restarts it.
    const auto signed_one = workload("k", true, std::nullopt, &**made);
    ASSERT_FALSE(signed_one.empty());
    const auto before = started_at(signed_one);
    auto restarted = run(second->restart_container(id("k")));
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_NE(started_at(signed_one), before);

    // The key file lost while the marker says one was made: the executor is
    // built all the same, holds the failure, and proves nothing with it.
    fs::remove(key_file());
    auto third = build();
    ASSERT_NE(third, nullptr) << *log_;
    EXPECT_EQ(count("warning torvex_compute_core::docker: provenance key: holding creates why=\"the provenance key at " +
                    key_file().string() + " is missing, and this Compute made one"),
              1u)
        << *log_;
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(run(third->restart_container(id("k"))));
}

TEST_F(LiveBuilder, SlowTheNetworkPassAnswersTheRefusedAndTheUnconvergedInstances) {
    auto ex = build();
    ASSERT_NE(ex, nullptr) << *log_;
    // Without a network stack of its own the engine refuses every connect to
    // it: refused while it runs, only unconverged while it is stopped.
    const auto a = workload("a", true, "none");
    // On the engine's default network, which no pass takes it off: it joins
    // its own network and stays unconverged.
    const auto b = workload("b", false, std::nullopt);
    ASSERT_TRUE(!a.empty() && !b.empty());
    const std::vector<RuntimeContractEntry> entries = {{.instance_id = id("a"), .isolated = true},
                                                       {.instance_id = id("b"), .isolated = true}};
    auto outcome = run(ex->converge_networks(entries));
    ASSERT_TRUE(outcome) << *log_;
    EXPECT_EQ(*outcome, (NetworkOutcome{.refused = {id("a")}, .unconverged = {id("a"), id("b")}})) << *log_;

    // Both own networks were made, labelled as this Compute's.
    for (const auto& base : {"a", "b"}) {
        auto net = run(client_->inspect_network("torvex-inst-" + id(base)));
        ASSERT_TRUE(net) << net.error();
        ASSERT_TRUE(net->labels);
        EXPECT_EQ(net->labels->at("torvex.compute_id"), compute_id());
    }
    EXPECT_TRUE(networks_of(b).contains("torvex-inst-" + id("b")));
}

TEST_F(LiveBuilder, SlowTheChangeStreamSignalsAManagedContainerDying) {
    auto ex = build();
    ASSERT_NE(ex, nullptr) << *log_;
    auto stream = ex->container_events();
    ASSERT_NE(stream, nullptr);
    auto signals = std::make_shared<std::atomic<int>>(0);
    auto read = [](ChangeStream& s, std::shared_ptr<std::atomic<int>> n) -> Async<void> {
        while (co_await s.next()) ++*n;
    };
    auto reading = tb::rt::spawn(runtime_.executor(), read(*stream, signals));
    // The reader ends before the stream it reads, however the test ends.
    struct Stop {
        tb::rt::JoinHandle<void>& reading;
        ~Stop() {
            reading.abort();
            (void)reading.blocking_join();
        }
    } stop{reading};

    // The stream subscribes on its first read, from then on: a death before
    // the subscription is open goes unseen, so a container dies again until
    // one is signalled.
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        te::ContainerCreate create;
        create.config.image = "local/busybox:latest";
        create.config.cmd = std::vector<std::string>{"true"};
        create.config.labels = te::Labels{{"torvex.test", suffix_}, {std::string(kLabelManaged), "true"}};
        create.host_config.network_mode = "none";
        auto made = run(client_->create_container(create));
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(run(client_->start_container(made->id)));
        ASSERT_TRUE(run(client_->wait_container(made->id)));
        seen = torvex_testenv::wait_until([&] { return signals->load() > 0; }, 5s);
    }
    EXPECT_TRUE(seen) << *log_;
}

}  // namespace
}  // namespace torvex_compute_core::docker
