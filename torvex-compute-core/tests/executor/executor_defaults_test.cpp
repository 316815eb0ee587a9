// What an executor gets when it keeps the interface's default operations.

#include <gtest/gtest.h>

#include <atomic>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core {
namespace {

// Implements only what the interface leaves without a body; its capability
// list can change between calls and counts how often it was asked.
class MinimalExecutor final : public InstanceExecutor {
public:
    explicit MinimalExecutor(bool workloads) : workloads_(workloads) {}

    bool serves(bool host_access) const override { return host_access != workloads_; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override {
        ++reports;
        co_return std::vector<CapabilityEntry>{{"container_runtime", std::to_string(reports.load())},
                                               {"isolated_networks", "1"}};
    }
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry) override {
        co_return ContainerObservation{};
    }
    bool image_differs(const ContainerObservation&, const RuntimeContractEntry&) const override { return false; }
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override { return nullptr; }
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry, std::shared_ptr<WorkloadPlatformClient>,
                                            ContainerObservation) override {
        co_return ExecResult<void>{};
    }
    Async<ExecResult<void>> stop_container(std::string) override { co_return ExecResult<void>{}; }
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry&) const override {
        return std::nullopt;
    }
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override {
        co_return std::vector<std::string>{};
    }
    Async<ExecResult<void>> remove_agent_volume(std::string) override { co_return ExecResult<void>{}; }
    std::unique_ptr<ChangeStream> container_events() override { return nullptr; }
    std::optional<RuntimeStatus> runtime_status() const override { return std::nullopt; }
    std::shared_ptr<disk::DiskGuard> disk_guard() const override { return nullptr; }
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override { return nullptr; }

    std::atomic<int> reports{0};

private:
    bool workloads_;
};

class ExecutorDefaults : public ::testing::Test {
protected:
    void SetUp() override { runtime_.start(); }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return torvex_test::run_within(runtime_, std::move(task));
    }
    void run_void(boost::asio::awaitable<void> task) {
        run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }
    torvex_base::rt::Runtime runtime_;
};

TEST_F(ExecutorDefaults, RefreshAnswersTheReportOfThatMomentOnlyForAWorkloadExecutor) {
    auto workloads = std::make_shared<MinimalExecutor>(true);
    auto first = run(workloads->refresh_capabilities());
    auto second = run(workloads->refresh_capabilities());
    // Each refresh asks the report afresh and hands its list back unchanged.
    EXPECT_EQ(workloads->reports.load(), 2);
    EXPECT_EQ(first, (std::vector<CapabilityEntry>{{"container_runtime", "1"}, {"isolated_networks", "1"}}));
    EXPECT_EQ(second, (std::vector<CapabilityEntry>{{"container_runtime", "2"}, {"isolated_networks", "1"}}));

    // One that serves only host access answers nothing, and does not even
    // ask its report, though the report itself would list something.
    auto host = std::make_shared<MinimalExecutor>(false);
    EXPECT_TRUE(run(host->refresh_capabilities()).empty());
    EXPECT_EQ(host->reports.load(), 0);
    EXPECT_FALSE(run(host->report_capabilities()).empty());
}

TEST_F(ExecutorDefaults, OptionalOperationsAnswerEmptyResultsNotFailuresOrNothing) {
    auto executor = std::make_shared<MinimalExecutor>(true);
    RuntimeContractEntry entry{.instance_id = "i-1"};

    EXPECT_EQ(run(executor->storage_backend(entry)), std::nullopt);
    EXPECT_EQ(run(executor->running_image_digest(entry)), std::nullopt);

    // An outcome with two empty sets, not an absent outcome (which would mean
    // the pass could not judge the networks).
    auto outcome = run(executor->converge_networks({entry}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->refused.empty());
    EXPECT_TRUE(outcome->unconverged.empty());

    EXPECT_TRUE(run(executor->restart_container("i-1")));
    auto listed = run(executor->list_declared_volumes());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto removed = run(executor->remove_declared_volumes("i-1"));
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->empty());

    run_void(executor->set_access_token(torvex_base::Secret<std::string>("token")));
    run_void(executor->on_organization_suspended());
    run_void(executor->shutdown());
}

TEST(ExecutorTypes, TheKindFlagComesFromTheWorkloadAlone) {
    // An entry without a workload is host access whatever its kind says.
    RuntimeContractEntry desk{.instance_id = "a", .kind = InstanceKind::desk};
    RuntimeContractEntry service{.instance_id = "b", .kind = InstanceKind::service, .host_ports = {{80, PortProtocol::tcp}}};
    EXPECT_TRUE(is_host_access_entry(desk));
    EXPECT_TRUE(is_host_access_entry(service));
    desk.workload = WorkloadSpawn{.oci_reference = "registry.example/desk:1"};
    EXPECT_FALSE(is_host_access_entry(desk));
}

TEST(ExecutorTypes, AnErrorDisplaysWithItsPrefix) {
    ExecutorError e("no executor serves instance i-9");
    EXPECT_EQ(e.to_string(), "instance executor error: no executor serves instance i-9");
    EXPECT_EQ(e.reason, std::nullopt);
    EXPECT_EQ(fallback_cause_text(FallbackCause::platform_unsupported), "platform unsupported");
}

}  // namespace
}  // namespace torvex_compute_core
