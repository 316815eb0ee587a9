// Per-Instance projects on real directories: the proof that the directory is
// the engine's volume data under the measured root, the project record, the
// draws, the limit cache, the release and the refusal path of a kernel
// without quota support.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "disk_test_support.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"
#include "torvex_compute_core/docker/volumes/volume_context.hpp"

using namespace disk_test;
using d::TagOutcome;
namespace fs = std::filesystem;
namespace dv = torvex_compute_core::docker::volumes;

namespace {

constexpr const char* kInstance = "5f0c2b9e-3a1d-4c7e-9b8a-2d6f1e0a4c3b";
constexpr const char* kCompute = "c-1";
constexpr const char* kEngine = "E:1";

std::string slurp_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void put_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), 0600);
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

}  // namespace

class VolumesProjects : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(volumes_.mounted()) << "mounting a tmpfs needs root";
        records_ = records_tmp_.path() / "records";
        ctx_.readings = guard_.readings();
        ctx_.quota = std::make_shared<FakeBackend>(quota_);
        ctx_.volume_override = d::DiskFloor::absolute(32 * MiB);
        wanted_ = {{volumes_.path(), d::DiskItems{d::DiskItem::volumes}}};
        ctx_.roots = std::make_shared<d::WatchedRoots>(d::open_watched_roots(wanted_));
        guard_.publish(std::make_shared<const d::DiskSnapshot>(d::measure(*ctx_.roots, wanted_)));
    }
    fs::path make_volume(const std::string& name) {
        fs::create_directories(volumes_.path() / name / "_data");
        return volumes_.path() / name / "_data";
    }
    TagOutcome tag(const std::string& volume, std::string mountpoint = "") {
        if (mountpoint.empty()) mountpoint = "/var/lib/engine/volumes/" + volume + "/_data";
        return d::tag_new_volume(ctx_, kInstance, volume, mountpoint, records_);
    }
    fs::path project_file() const { return records_ / (std::string(kInstance) + ".project"); }

    SmallFs volumes_{64 * MiB};
    torvex_testenv::TempDir records_tmp_{"records"};
    fs::path records_;
    d::DiskGuard guard_{d::DiskFloor::default_floor()};
    std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
    d::SamplerContext ctx_;
    std::vector<std::pair<fs::path, d::DiskItems>> wanted_;
};

TEST_F(VolumesProjects, NewVolumesOfAnInstanceJoinOneProject) {
    const auto data_a = make_volume("vol-a");
    auto first = tag("vol-a");
    ASSERT_EQ(first.kind, TagOutcome::Kind::Tagged) << first.why;
    EXPECT_GE(first.project, 0x80000000u);
    EXPECT_LE(first.project, 0xFFFFFFFEu);
    EXPECT_EQ(slurp_file(project_file()), std::to_string(first.project));
    struct stat st {};
    ASSERT_EQ(::stat(project_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(quota_->tagged.size(), 1u);
    EXPECT_EQ(quota_->tagged[0].ino, inode_of(data_a)) << "the backend was not given the volume's _data";
    EXPECT_EQ(quota_->claimed.size(), 1u);
    EXPECT_EQ(quota_->limits, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{first.project, 32 * MiB}}));

    // The second volume reuses the recorded id without a claim, and the
    // unchanged limit is not sent again.
    const auto data_b = make_volume("vol-b");
    auto second = tag("vol-b");
    ASSERT_EQ(second.kind, TagOutcome::Kind::Tagged) << second.why;
    EXPECT_EQ(second.project, first.project);
    EXPECT_EQ(quota_->claimed.size(), 1u);
    EXPECT_EQ(quota_->tagged.at(1).ino, inode_of(data_b));
    EXPECT_EQ(quota_->limits.size(), 1u);

    // A new budget is a new limit.
    ctx_.volume_override = d::DiskFloor::absolute(40 * MiB);
    make_volume("vol-c");
    ASSERT_EQ(tag("vol-c").kind, TagOutcome::Kind::Tagged);
    EXPECT_EQ(quota_->limits.back(), std::make_pair(first.project, 40 * MiB));
}

TEST_F(VolumesProjects, ProjectRecordForms) {
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 0700);
    make_volume("vol-a");
    struct Case {
        std::string text;
        std::optional<std::uint32_t> id;
    };
    const std::vector<Case> cases{
        {"2147483648", 2147483648u}, {"+2147483648", 2147483648u}, {"4294967295", 4294967295u},
        {"-1", std::nullopt},        {"", std::nullopt},           {"12a", std::nullopt},
        {"4294967296", std::nullopt}, {"2147483648\n", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d::parse_project_record(c.text), c.id) << c.text;
        put_file(project_file(), c.text);
        quota_->claimed.clear();
        auto out = tag("vol-a");
        if (c.id) {
            EXPECT_EQ(out.kind, TagOutcome::Kind::Tagged) << c.text;
            EXPECT_EQ(out.project, *c.id) << c.text;
        } else {
            EXPECT_EQ(out.kind, TagOutcome::Kind::CountedOnly) << c.text;
            EXPECT_EQ(out.why, "the project id cannot be recorded") << c.text;
        }
        EXPECT_TRUE(quota_->claimed.empty()) << c.text;
    }
    // Open to others: not trusted.
    put_file(project_file(), "2147483648");
    ::chmod(project_file().c_str(), 0644);
    EXPECT_EQ(tag("vol-a").why, "the project id cannot be recorded");
}

TEST_F(VolumesProjects, OnlyTheEnginesDataDirectoryUnderTheMeasuredRootIsTagged) {
    make_volume("vol-a");
    fs::create_directories(volumes_.path() / "real" / "_data");
    fs::create_symlink(volumes_.path() / "real", volumes_.path() / "vol-link");
    fs::create_directories(volumes_.path() / "vol-datalink");
    fs::create_directory_symlink(volumes_.path() / "real" / "_data", volumes_.path() / "vol-datalink" / "_data");
    fs::create_directories(volumes_.path() / "vol-file");
    { std::ofstream(volumes_.path() / "vol-file" / "_data") << "x"; }
    // A data directory on another filesystem.
    const auto other = make_volume("vol-mounted");
    ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0);

    struct Case {
        std::string volume, mountpoint, why;
    };
    const std::string proved = "its _data is not under the proved root";
    const std::vector<Case> cases{
        {"vol-a", "/var/lib/engine/volumes/vol-a/data", "the engine placed it elsewhere"},
        {"vol-a", "/var/lib/engine/volumes/vol-b/_data", "the engine placed it elsewhere"},
        {"vol-a", "/_data", "the engine placed it elsewhere"},
        {"vol-b", "/srv/vol-b/_data", proved},  // no such volume under the root
        {".", "/var/lib/engine/volumes/./_data", proved},
        {"..", "/var/lib/engine/volumes/../_data", proved},
        {"a/b", "/var/lib/engine/volumes/a/b/_data", proved},
        {"vol-link", "/v/vol-link/_data", proved},
        {"vol-datalink", "/v/vol-datalink/_data", proved},
        {"vol-file", "/v/vol-file/_data", proved},
        {"vol-mounted", "/v/vol-mounted/_data", proved},
    };
    for (const auto& c : cases) {
        auto out = tag(c.volume, c.mountpoint);
        EXPECT_EQ(out.kind, TagOutcome::Kind::CountedOnly) << c.volume << " " << c.mountpoint;
        EXPECT_EQ(out.why, c.why) << c.volume << " " << c.mountpoint;
    }
    ::umount2(other.c_str(), MNT_DETACH);
    EXPECT_TRUE(quota_->tagged.empty());
    EXPECT_TRUE(quota_->claimed.empty());
    EXPECT_FALSE(fs::exists(project_file()));

    // Any mountpoint that ends in the name and _data passes when that very
    // directory is the one under the root.
    auto out = tag("vol-a", "/srv/vol-a/_data");
    EXPECT_EQ(out.kind, TagOutcome::Kind::Tagged) << out.why;
}

TEST_F(VolumesProjects, DrawsTagsAndLimitFailures) {
    make_volume("vol-a");
    quota_->claim_answers.assign(16, d::Claim::Taken);
    auto out = tag("vol-a");
    EXPECT_EQ(out.why, "no free project id in 16 draws");
    EXPECT_EQ(quota_->claimed.size(), 16u);
    for (auto id : quota_->claimed) EXPECT_TRUE(id >= 0x80000000u && id != 0xFFFFFFFFu) << id;
    EXPECT_FALSE(fs::exists(project_file()));

    // Fifteen taken, the sixteenth free.
    quota_->claimed.clear();
    quota_->claim_answers.assign(15, d::Claim::Taken);
    out = tag("vol-a");
    ASSERT_EQ(out.kind, TagOutcome::Kind::Tagged);
    EXPECT_EQ(out.project, quota_->claimed.back());

    make_volume("vol-b");
    quota_->tag_fails = true;
    EXPECT_EQ(tag("vol-b").why, "its _data is not empty, or cannot be tagged");
    quota_->tag_fails = false;

    // A refused limit leaves the cache as it was, so the next tagging sends it again.
    d::SamplerContext fresh = ctx_;
    fresh.limit_cache = std::make_shared<d::ProjectLimitCache>();
    quota_->set_limit_fails = true;
    quota_->limits.clear();
    EXPECT_EQ(d::tag_new_volume(fresh, kInstance, "vol-b", "/v/vol-b/_data", records_).kind, TagOutcome::Kind::Tagged);
    EXPECT_TRUE(fresh.limit_cache->limits.empty());
    quota_->set_limit_fails = false;
    EXPECT_EQ(d::tag_new_volume(fresh, kInstance, "vol-b", "/v/vol-b/_data", records_).kind, TagOutcome::Kind::Tagged);
    EXPECT_EQ(quota_->limits.size(), 1u);
}

TEST_F(VolumesProjects, BudgetsThatSetNoLimitTagNothing) {
    make_volume("vol-a");
    struct Case {
        const char* what;
        d::DiskFloor volume_override;
        bool enforces;
        std::string manage_error = {};
    };
    // An agent run as the desktop user meets a filesystem that enforces
    // quotas it may not set: its volumes are left alone without a draw (the
    // monitor says so once for the machine), not failed one by one.
    for (const Case& c : {Case{"unlimited", d::DiskFloor::off(), true},
                          Case{"too small", d::DiskFloor::default_floor(), true},
                          Case{"backend does not enforce", d::DiskFloor::absolute(32 * MiB), false},
                          Case{"this agent may not set quotas", d::DiskFloor::absolute(32 * MiB), true,
                               "setting project quotas takes CAP_SYS_ADMIN"}}) {
        ctx_.volume_override = c.volume_override;
        quota_->enforces = c.enforces;
        quota_->manage_error = c.manage_error;
        EXPECT_EQ(tag("vol-a").kind, TagOutcome::Kind::NotLimited) << c.what;
        if (auto budget = d::sample_disk(ctx_); c.volume_override == d::DiskFloor::absolute(32 * MiB)) {
            ASSERT_TRUE(budget) << c.what;
            EXPECT_EQ(budget->fs_enforces, c.enforces) << c.what;
            EXPECT_FALSE(budget->enforces) << c.what;
            EXPECT_EQ(budget->not_managed, c.manage_error) << c.what;
        }
    }
    quota_->manage_error.clear();
    EXPECT_TRUE(quota_->claimed.empty());
    EXPECT_TRUE(quota_->tagged.empty());
    EXPECT_FALSE(fs::exists(records_)) << "nothing recorded";

    // Records directory open to others: refused.
    ctx_.volume_override = d::DiskFloor::absolute(32 * MiB);
    quota_->enforces = true;
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 0755);
    EXPECT_EQ(tag("vol-a").why, "the project id cannot be recorded");
}

TEST_F(VolumesProjects, ThisKernelsBackendEnforcesNothingSoVolumesAreOnlyCounted) {
    // The host kernel has no quota support: the real backend says so, and a
    // new volume is left as it is, without a project.
    ctx_.quota = d::linux_quota_backend();
    auto budget = d::sample_disk(ctx_);
    ASSERT_TRUE(budget);
    ASSERT_TRUE(budget->handle);
    auto enforces = budget->handle->enforces();
    ASSERT_TRUE(enforces) << enforces.error().to_string();
    EXPECT_FALSE(*enforces);
    EXPECT_FALSE(budget->enforces);
    const auto data = make_volume("vol-a");
    d::UniqueFd data_fd(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(budget->handle->tag(data_fd.get(), 0x80000001u));
    EXPECT_EQ(tag("vol-a").kind, TagOutcome::Kind::NotLimited);
    EXPECT_FALSE(fs::exists(records_));
}

TEST_F(VolumesProjects, DeclaredVolumeCodeTagsThroughTheProjectQuota) {
    torvex_base::rt::Runtime runtime;
    const auto data = make_volume("vol-a");
    dv::VolumeContext vc;
    vc.records_dir = records_;
    vc.quota = std::make_shared<d::ProjectQuota>(std::make_shared<const d::SamplerContext>(ctx_));
    ASSERT_TRUE(runtime.block_on(dv::run_volume_tagging(vc, kInstance, "vol-a", "/v/vol-a/_data")));
    ASSERT_EQ(quota_->tagged.size(), 1u);
    EXPECT_EQ(quota_->tagged[0].ino, inode_of(data));
    EXPECT_TRUE(fs::exists(project_file()));
}

TEST_F(VolumesProjects, ReleaseLiftsTheProjectAndRemovesUnchangedRecords) {
    make_volume("vol-a");
    auto tagged = tag("vol-a");
    ASSERT_EQ(tagged.kind, TagOutcome::Kind::Tagged);
    dv::Record record;
    record.instance_id = kInstance;
    record.compute_id = kCompute;
    record.engine_id = kEngine;
    ASSERT_TRUE(dv::write_volume_record(records_, record));
    const auto json = records_ / (std::string(kInstance) + ".json");
    const auto lock = records_ / (std::string(kInstance) + ".lock");
    ASSERT_TRUE(fs::exists(json) && fs::exists(lock));

    // A record that changed since it was read: kept, refused.
    dv::Record other = record;
    other.engine_id = "E:2";
    d::ProjectQuota projects(std::make_shared<const d::SamplerContext>(ctx_));
    auto refused = dv::release_instance_records(records_, kEngine, kInstance, kCompute, other, &projects);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), torvex_compute_core::docker::VolumeRefusal::RecordUnreadable);
    EXPECT_TRUE(fs::exists(json));
    // The project was lifted and forgotten all the same.
    EXPECT_EQ(quota_->limits.back(), std::make_pair(tagged.project, std::uint64_t{0}));
    EXPECT_FALSE(ctx_.limit_cache->limits.count(tagged.project));
    EXPECT_FALSE(fs::exists(project_file()));

    // Unchanged, with the project record already gone.
    ASSERT_TRUE(dv::release_instance_records(records_, kEngine, kInstance, kCompute, record, &projects));
    EXPECT_FALSE(fs::exists(json));
    EXPECT_FALSE(fs::exists(lock));

    // A project record that cannot be read stops nothing else.
    put_file(project_file(), "12a");
    d::release_project(ctx_, records_, kInstance);
    EXPECT_EQ(slurp_file(project_file()), "12a");
}

TEST(VolumesLayerVerdict, OneEntryComparedByteForByte) {
    d::LayerVerdictCache cache;
    EXPECT_FALSE(cache.cached_layer_verdict("a|b|c"));
    cache.store_layer_verdict("a|b|c", 1);
    EXPECT_EQ(cache.cached_layer_verdict("a|b|c"), std::optional<std::uint8_t>(1));
    EXPECT_FALSE(cache.cached_layer_verdict("A|b|c"));
    cache.store_layer_verdict("x|y|z", 0);
    EXPECT_FALSE(cache.cached_layer_verdict("a|b|c"));
    EXPECT_EQ(cache.cached_layer_verdict("x|y|z"), std::optional<std::uint8_t>(0));
}
