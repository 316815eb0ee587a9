// Declared volume paths: normal forms, refusals, which mounts of an earlier
// container hold an Instance's data, and the chain of uncovered paths.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/volumes/declared_paths.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"

namespace v = torvex_compute_core::docker::volumes;
using torvex_compute_core::docker::VolumeRefusal;

namespace {

constexpr const char* kDeclaredInstance = "6f1c2a34-8b7d-4e2f-9a10-3c5d7e9f1b2a";
const std::string kAnon(64, 'a');

v::PredecessorMount mount(std::string dest, std::string type, std::optional<std::string> name) {
    v::PredecessorMount m;
    m.destination = std::move(dest);
    m.type = std::move(type);
    m.name = std::move(name);
    return m;
}

}  // namespace

TEST(VolumePaths, NormalFormsAndRefusals) {
    struct Case {
        const char* path;
        std::optional<std::string> normal;
        std::optional<VolumeRefusal> refusal;
    };
    const Case cases[] = {
        {"/data//./logs/../cache/", "/data/cache", std::nullopt},
        {"/data", "/data", std::nullopt},
        {"/data/", "/data", std::nullopt},
        {"/x/../data", "/data", std::nullopt},
        // ".." never climbs above the root: the path stays inside the container's tree.
        {"/../../etc/shadow", "/etc/shadow", std::nullopt},
        {"/a/b/../../..", "/", VolumeRefusal::Root},
        {"/..", "/", VolumeRefusal::Root},
        {"/./", "/", VolumeRefusal::Root},
        {"//", "/", VolumeRefusal::Root},
        {"/", "/", VolumeRefusal::Root},
        {"data", std::nullopt, VolumeRefusal::NotAbsolute},
        {"./data", std::nullopt, VolumeRefusal::NotAbsolute},
        {"../data", std::nullopt, VolumeRefusal::NotAbsolute},
        {"", std::nullopt, VolumeRefusal::NotAbsolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(v::volume_path_components(c.path), c.normal);
        auto declared = v::normalize_declared_path(c.path);
        if (c.refusal) {
            ASSERT_FALSE(declared);
            EXPECT_EQ(declared.error(), *c.refusal);
        } else {
            ASSERT_TRUE(declared);
            EXPECT_EQ(*declared, *c.normal);
        }
    }
}

TEST(VolumePaths, ImageDeclarationsInByteOrderUntilTheFirstBadPath) {
    auto ok = v::declared_paths_of_image({"/var/lib/app", "/data/", "/data", "/cache"});
    EXPECT_FALSE(ok.refusal);
    // Sorted by the declared texts; "/data" and "/data/" are one path once merged by the caller.
    EXPECT_EQ(ok.paths, (std::vector<std::string>{"/cache", "/data", "/data", "/var/lib/app"}));

    // "/" sorts first and ends the list even though good paths follow.
    auto root = v::declared_paths_of_image({"/data", "/", "/logs"});
    EXPECT_EQ(root.refusal, VolumeRefusal::Root);
    EXPECT_TRUE(root.paths.empty());

    // A relative path sorts after the absolute ones: those before it are kept, it ends the list.
    auto rel = v::declared_paths_of_image({"data", "/logs"});
    EXPECT_EQ(rel.refusal, VolumeRefusal::NotAbsolute);
    EXPECT_EQ(rel.paths, (std::vector<std::string>{"/logs"}));
}

TEST(VolumePaths, NestingIsJudgedByComponents) {
    EXPECT_TRUE(v::path_inside("/data/cache", "/data"));
    EXPECT_FALSE(v::path_inside("/data", "/data"));
    EXPECT_FALSE(v::path_inside("/data", "/data/cache"));
    EXPECT_FALSE(v::path_inside("/database", "/data"));
    EXPECT_TRUE(v::path_inside("/anything", "/"));
}

TEST(VolumePaths, DataMountsOfAnEarlierContainer) {
    const std::string declared = v::declared_volume_name(kDeclaredInstance, "/srv");
    std::string upper = kAnon;
    upper[0] = 'A';
    const std::vector<v::PredecessorMount> mounts = {
        mount("/data", "volume", kAnon),                     // anonymous: data
        mount("/srv", "volume", declared),                   // the Instance's own name for /srv
        mount("/other", "volume", declared),                 // that name at another path: not its declared volume
        mount("/up", "volume", upper),                       // upper-case hex is no anonymous name
        mount("/named", "volume", std::string("by-hand")),   // a named volume of someone else
        mount("/bound", "bind", kAnon),                      // a bind mount, whatever its source
        mount("/noname", "volume", std::nullopt),
    };
    EXPECT_EQ(v::adoptable_mount_destinations(kDeclaredInstance, {}, mounts), (std::vector<std::string>{"/data", "/srv"}));
    EXPECT_EQ(v::adoptable_mount_destinations(kDeclaredInstance, {"/data"}, mounts), (std::vector<std::string>{"/srv"}));
    EXPECT_TRUE(v::holds_instance_volume_mount(kDeclaredInstance, mounts));
    EXPECT_FALSE(v::holds_instance_volume_mount(kDeclaredInstance, {mounts[3], mounts[4], mounts[5], mounts[6]}));

    // The uncovered data paths: records first, then labelled volumes, then mounts.
    EXPECT_EQ(v::undeclared_data_paths({"/r1", "/data"}, {"/l1"}, mounts, kDeclaredInstance, {"/data"}),
              (std::vector<std::string>{"/r1", "/l1", "/srv"}));
    EXPECT_EQ(v::plan_volume_mapping({"/a", "/b"}, {"/c"}, {"/b"}, {"/d"}),
              (std::vector<std::string>{"/a", "/c", "/d"}));
}
