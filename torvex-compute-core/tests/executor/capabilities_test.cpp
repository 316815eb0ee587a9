// The image store classification from the engine's answers.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/capabilities.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;

TEST(StorageClass, FromTheEnginesInformation) {
    struct Case {
        std::string driver;
        std::vector<std::vector<std::string>> status;
        std::vector<std::string> components;
        StorageBackend expected;
    };
    const std::vector<Case> cases = {
        {"overlay2", {}, {"Engine"}, StorageBackend::GraphDriver},
        {"fuse-overlayfs", {{"Backing Filesystem", "extfs"}}, {}, StorageBackend::GraphDriver},
        {"overlay", {}, {}, StorageBackend::UnknownStore},
        {"OVERLAY2", {}, {}, StorageBackend::UnknownStore},
        {"", {}, {}, StorageBackend::UnknownStore},
        // The containerd image store, whatever the driver says.
        {"overlay2", {{"driver-type", "io.containerd.snapshotter.v1"}}, {}, StorageBackend::Snapshotter},
        {"overlay2", {{"driver-type", "other"}}, {}, StorageBackend::UnknownStore},
        // A driver-type entry without its value: the driver decides.
        {"overlay2", {{"driver-type"}}, {}, StorageBackend::GraphDriver},
        // Podman in any letter case, even on overlay2.
        {"overlay2", {}, {"pODMAN Engine"}, StorageBackend::UnknownStore},
    };
    for (const auto& c : cases) {
        te::SystemInfo info;
        info.driver = c.driver;
        info.driver_status = c.status;
        te::Version version;
        for (const auto& name : c.components) version.components.push_back({name, "1"});
        EXPECT_EQ(classify_storage(info, version), c.expected) << c.driver;
    }
    te::SystemInfo plain;
    plain.driver = "vfs";
    EXPECT_EQ(classify_storage(plain, std::nullopt), StorageBackend::GraphDriver);
}

}  // namespace
}  // namespace torvex_compute_core::docker
