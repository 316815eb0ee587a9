// The container executor's image check over the observations reconcile gives.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/primitives.hpp"

namespace torvex_compute_core::docker {
namespace {

using Obs = ContainerObservation;

// No engine: the check asks none.
class OfflineExecutor final : public DockerExecutor {
public:
    using DockerExecutor::DockerExecutor;
    Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry>) override {
        co_return std::nullopt;
    }
    std::unique_ptr<ChangeStream> container_events() override { return nullptr; }
};

TEST(ImageDiffers, TheObservedIdentityAgainstTheWantedOne) {
    DockerExecutorSettings s;
    s.compute_id = "c";
    s.workspace_id = "w";
    auto ex = std::make_shared<OfflineExecutor>(std::move(s));
    RuntimeContractEntry entry{.instance_id = "i"};
    entry.workload = WorkloadSpawn{"reg/desk:1"};
    entry.env_revision = "3";
    const std::string wanted = format_workload_identity(entry, "reg/desk:1");
    ASSERT_EQ(wanted, "reg/desk:1 network env=3");
    const std::string held = "reg/other:9 provenance=held";
    const HardwareDrift recreate{HardwareDrift::Recreate{"x"}};
    const HardwareDrift waiting{HardwareDrift::Waiting{"/dev/kvm"}};
    struct Case {
        Obs observation;
        bool differs;
    };
    const Case cases[] = {
        {Obs{Obs::Absent{}}, true},
        {Obs{Obs::Unserved{}}, true},
        {Obs{Obs::ExecutionOff{}}, true},
        {Obs{Obs::Running{wanted}}, false},
        {Obs{Obs::Unhealthy{wanted}}, false},
        {Obs{Obs::Running{held}}, false},
        {Obs{Obs::Running{"reg/desk:0 network env=3"}}, true},
        {Obs{Obs::Running{std::nullopt}}, true},
        {Obs{Obs::Stopped{HardwareDrift{}, wanted, false}}, false},
        {Obs{Obs::Stopped{waiting, wanted, false}}, false},
        {Obs{Obs::Stopped{recreate, wanted, false}}, true},
        {Obs{Obs::Stopped{HardwareDrift{}, wanted, true}}, true},
        {Obs{Obs::Stopped{recreate, held, true}}, false},
        {Obs{Obs::Stopped{HardwareDrift{}, wanted + " provenance=leftover", false}}, true},
        {Obs{Obs::Stopped{HardwareDrift{}, std::nullopt, false}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ex->image_differs(c.observation, entry), c.differs) << c.observation.value.index();

    // Without a workload nothing differs, whatever was observed.
    RuntimeContractEntry host_access{.instance_id = "h"};
    for (const auto& c : cases) EXPECT_FALSE(ex->image_differs(c.observation, host_access));
}

}  // namespace
}  // namespace torvex_compute_core::docker
