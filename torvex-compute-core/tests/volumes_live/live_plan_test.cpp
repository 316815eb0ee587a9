// Declared volumes planned from real images' volume paths and created on the
// real engine with their record: first start, a plan that changes nothing,
// path forms, bounds, takeover of an earlier container's anonymous volume
// only where safe, and refusals when recorded data cannot be shown intact.

#include <mutex>
#include <thread>

#include "live_volumes_fixture.hpp"

namespace volumes_live {
namespace {

struct FileId {
    ino_t ino = 0;
    std::string text;
    bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    std::ifstream in(p, std::ios::binary);
    return {st.st_ino, std::string(std::istreambuf_iterator<char>(in), {})};
}

class LiveDeclaredVolumes : public LiveVolumesTest {};
class LiveSlowDeclaredVolumes : public LiveVolumesTest {};

// Records each volume handed to the disk limits.
class TaggingSeen : public v::VolumeQuota {
public:
    void tag_new_volume(std::string_view instance, std::string_view volume, std::string_view mountpoint,
                        const fs::path& dir) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(instance) + " " + std::string(volume) + " " + std::string(mountpoint) + " " +
                       dir.string());
    }
    void release_project(const fs::path&, std::string_view) override {}
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST_F(LiveDeclaredVolumes, FirstStartCreatesLabelledRecordedVolumeAndDataOutlivesTheContainer) {
    const std::string instance = new_instance();
    const std::string image = make_image({"/var/lib/app"});
    ASSERT_FALSE(image.empty());
    auto tagging = std::make_shared<TaggingSeen>();
    ctx_.quota = tagging;

    auto planned = plan(request(instance, image));
    ASSERT_TRUE(planned) << planned.error();
    const std::string name = v::declared_volume_name(instance, "/var/lib/app");
    ASSERT_EQ(*planned, (std::vector<v::DeclaredMount>{{name, "/var/lib/app"}}));
    EXPECT_EQ(name.size(), std::string("torvex-vol-").size() + 36 + 1 + 12);

    auto volume = engine(client_->inspect_volume(name));
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->labels);
    const std::string made = (*volume->labels)["torvex.created_at"];
    EXPECT_TRUE(d::parse_rfc3339(made)) << made;
    EXPECT_EQ(volume->labels, (d::Labels{{"torvex.managed", "true"},
                                         {"torvex.compute_id", ctx_.compute_id},
                                         {"torvex.instance_id", instance},
                                         {"torvex.volume_path", "/var/lib/app"},
                                         {"torvex.created_at", made},
                                         {"torvex.test", suffix_}}));
    auto rec = record_of(instance);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->mappings.size(), 1u);
    EXPECT_EQ(rec->mappings[0].volume, name);
    EXPECT_EQ(rec->mappings[0].kind, v::MappingKind::managed);
    EXPECT_EQ(rec->mappings[0].created_at, made);
    // The new volume went to the disk limits once, with the engine's data directory.
    EXPECT_EQ(tagging->seen, (std::vector<std::string>{instance + " " + name + " " + volume->mountpoint + " " +
                                                       ctx_.records_dir->string()}));

    // A first container writes; the next plan (with it as the predecessor)
    // creates nothing and leaves the record file as it was. The write moves
    // the engine's own time of the volume (the change time of its top
    // directory), which must not count as a replaced volume.
    const std::string engine_time_before = volume->created_at;
    const std::string first =
        make_workload(instance, image, {"/bin/busybox", "sh", "-c", "echo kept > /var/lib/app/f; /bin/busybox mktemp -d -p /var/lib/app"}, mounts_of(*planned));
    ASSERT_FALSE(first.empty());
    run_to_end(first);
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(engine(client_->start_container(first)));
    engine(client_->wait_container(first));
    EXPECT_NE(engine(client_->inspect_volume(name))->created_at, engine_time_before);
    const FileId before = file_id(record_path(instance));
    auto again = plan(request(instance, image, true));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *planned);
    EXPECT_EQ(file_id(record_path(instance)), before);
    EXPECT_EQ(compute_volumes().size(), 1u);
    EXPECT_EQ(tagging->seen.size(), 1u);

    // The replacement sees the data.
    te::RemoveContainerOptions force;
    force.force = true;
    ASSERT_TRUE(engine(client_->remove_container(first, force)));
    const std::string second =
        make_workload(instance, image, {"/bin/busybox", "cat", "/var/lib/app/f"}, mounts_of(*again));
    EXPECT_EQ(run_to_end(second), "kept\n");
}

TEST_F(LiveDeclaredVolumes, ImageWithoutPathsAndRecordedData) {
    const std::string instance = new_instance();
    const std::string bare = make_image({});
    auto none = plan(request(instance, bare));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(record_path(instance)));

    // Once /data holds recorded data, an image that no longer declares it is refused…
    auto first = plan(request(instance, make_image({"/data"})));
    ASSERT_TRUE(first) << first.error();
    expect_refusal(plan(request(instance, bare)), d::VolumeRefusal::PathDropped);
    // …unless the executor mounts that path itself; the record is kept as it is.
    const FileId before = file_id(record_path(instance));
    auto own = plan(request(instance, bare, false, {"/data/"}));
    ASSERT_TRUE(own) << own.error();
    EXPECT_TRUE(own->empty());
    EXPECT_EQ(file_id(record_path(instance)), before);

    // Without a state directory nothing is planned at all.
    ctx_.records_dir.reset();
    auto no_dir = plan(request(new_instance(), bare));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), ExecutorError("declared volumes need this Compute's state directory"));
}

TEST_F(LiveDeclaredVolumes, PathFormsNestingAndBounds) {
    struct Case {
        const char* what;
        std::vector<std::string> declared;
        std::vector<std::string> own;
        std::optional<std::vector<std::string>> paths;  // planned paths, or a refusal
        d::VolumeRefusal refusal = d::VolumeRefusal::RecordUnreadable;
    };
    std::vector<std::string> many, long_paths;
    for (int i = 0; i < 17; ++i) many.push_back("/p" + std::to_string(i + 10));
    for (int i = 0; i < 16; ++i) long_paths.push_back("/" + std::string(200, char('a' + i)));
    const std::vector<Case> cases = {
        {"one path three spellings", {"/data", "/data/", "/x/../data"}, {}, std::vector<std::string>{"/data"}},
        {"inside the data volume", {"/data/cache"}, {"/data"}, std::nullopt, d::VolumeRefusal::Nested},
        {"around the data volume", {"/data"}, {"/data/cache"}, std::vector<std::string>{"/data"}},
        {"the data volume itself", {"/data", "/logs"}, {"/data"}, std::vector<std::string>{"/logs"}},
        {"nested declarations", {"/data", "/data/cache"}, {}, std::vector<std::string>{"/data", "/data/cache"}},
        {"the root", {"/", "/data"}, {}, std::nullopt, d::VolumeRefusal::Root},
        {"seventeen paths", many, {}, std::nullopt, d::VolumeRefusal::TooMany},
        {"a record too long", long_paths, {}, std::nullopt, d::VolumeRefusal::TooMany},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string instance = new_instance();
        const std::string image = make_image(c.declared);
        ASSERT_FALSE(image.empty());
        const std::size_t volumes_before = compute_volumes().size();
        auto r = plan(request(instance, image, false, c.own));
        if (!c.paths) {
            expect_refusal(r, c.refusal);
            // Refused before anything is created or recorded.
            EXPECT_EQ(compute_volumes().size(), volumes_before);
            EXPECT_FALSE(fs::exists(record_path(instance)));
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> got;
        for (const auto& m : *r) {
            got.push_back(m.path);
            EXPECT_EQ(m.volume, v::declared_volume_name(instance, m.path));
        }
        EXPECT_EQ(got, *c.paths);
        EXPECT_EQ(record_of(instance)->mappings.size(), c.paths->size());
    }
}

// The earlier container's anonymous volume is taken over only when that
// container is provably this Compute's and nothing else holds the volume.
TEST_F(LiveSlowDeclaredVolumes, AnonymousVolumeTakenOverOnlyWhereSafe) {
    const std::string image = make_image({"/data"});
    ASSERT_FALSE(image.empty());
    p::ProvenanceKey other_key;
    other_key.key.fill(9);
    enum class Twist { none, foreign_key, second_holder, bind_mount };
    struct Case {
        const char* what;
        Twist twist;
    };
    for (const Case c : {Case{"our own container", Twist::none}, Case{"another Compute's container", Twist::foreign_key},
                         Case{"volume held by a second container", Twist::second_holder},
                         Case{"a bind mount at the path", Twist::bind_mount}}) {
        SCOPED_TRACE(c.what);
        const std::string instance = new_instance();
        std::vector<te::Mount> mounts;
        torvex_testenv::TempDir bound("bind");
        if (c.twist == Twist::bind_mount) {
            te::Mount b;
            b.type = "bind";
            b.source = bound.path().string();
            b.target = "/data";
            mounts.push_back(b);
        }
        const std::string pred =
            make_workload(instance, image, {"/bin/busybox", "sh", "-c", "echo old > /data/f"}, mounts,
                          c.twist == Twist::foreign_key ? std::optional<p::ProvenanceKey>(other_key) : std::nullopt);
        ASSERT_FALSE(pred.empty());
        run_to_end(pred);
        auto inspected = engine(client_->inspect_container(pred));
        ASSERT_TRUE(inspected);
        ASSERT_EQ(inspected->mounts.size(), 1u);
        const std::string anon = inspected->mounts[0].name;
        if (c.twist == Twist::second_holder) {
            te::Mount share;
            share.type = "volume";
            share.source = anon;
            share.target = "/shared";
            ASSERT_FALSE(make_workload(new_instance(), image, {"true"}, {share}, {}, "torvex-test-holder-" + suffix_).empty());
        }

        auto r = plan(request(instance, image, true));
        if (c.twist != Twist::none) {
            expect_refusal(r, d::VolumeRefusal::NotAdoptable);
            EXPECT_FALSE(fs::exists(record_path(instance)));
            if (c.twist == Twist::second_holder) {
                te::RemoveContainerOptions force;
                force.force = true;
                force.volumes = true;
                // The next case makes a holder of the same name.
                EXPECT_TRUE(run(client_->remove_container("torvex-test-holder-" + suffix_, force)));
            }
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, (std::vector<v::DeclaredMount>{{anon, "/data"}}));
        ASSERT_TRUE(v::is_anonymous_volume_name(anon));
        volumes_.push_back(anon);
        auto rec = record_of(instance);
        ASSERT_TRUE(rec);
        ASSERT_EQ(rec->mappings.size(), 1u);
        EXPECT_EQ(rec->mappings[0].kind, v::MappingKind::adopted);
        EXPECT_EQ(rec->mappings[0].from, (v::Origin{inspected->id, inspected->image}));
        const auto entries = v::adopted_volume_entries(*r);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0], v::declared_volume_name("", "/data").substr(12) + "=" + anon);

        // The replacement gets the old data; the takeover happened once: a
        // later plan finds it recorded.
        te::RemoveContainerOptions keep_volumes;
        keep_volumes.force = true;
        ASSERT_TRUE(engine(client_->remove_container(pred, keep_volumes)));
        const std::string next = make_workload(
            instance, image, {"/bin/busybox", "sh", "-c", "/bin/busybox cat /data/f; echo new > /data/g"}, mounts_of(*r));
        EXPECT_EQ(run_to_end(next), "old\n");
        auto again = plan(request(instance, image, true));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *r);
        EXPECT_EQ(record_of(instance)->mappings, rec->mappings);
    }
}

TEST_F(LiveDeclaredVolumes, RecordedVolumeRemovedReplacedOrForeignIsRefused) {
    const std::string image = make_image({"/data"});
    const std::string instance = new_instance();
    auto first = plan(request(instance, image));
    ASSERT_TRUE(first) << first.error();
    const std::string name = (*first)[0].volume;
    const d::Labels labels = v::volume_label_map(ctx_.compute_id, instance, "/data");

    ASSERT_TRUE(engine(client_->remove_volume(name)));
    expect_refusal(plan(request(instance, image)), d::VolumeRefusal::Missing);
    // Made again by hand with the declared labels: not the volume that was recorded.
    auto labelled = labels;
    labelled["torvex.test"] = suffix_;
    ASSERT_TRUE(make_volume(name, labelled));
    expect_refusal(plan(request(instance, image)), d::VolumeRefusal::Missing);

    // A volume someone made at a new Instance's declared name is not taken, and stays as it is.
    const std::string other = new_instance();
    const std::string squatted = v::declared_volume_name(other, "/data");
    ASSERT_TRUE(make_volume(squatted, d::Labels{{"torvex.test", suffix_}}));
    expect_refusal(plan(request(other, image)), d::VolumeRefusal::Missing);
    auto left = engine(client_->inspect_volume(squatted));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->labels, (d::Labels{{"torvex.test", suffix_}}));
    EXPECT_FALSE(fs::exists(record_path(other)));
}

}  // namespace
}  // namespace volumes_live
