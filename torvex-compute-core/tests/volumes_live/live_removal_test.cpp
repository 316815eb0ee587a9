// The end of an Instance's volumes on the real engine: archived Instances'
// declared volumes removed only while still as recorded, the listing of the
// Instances that hold declared volumes or records, and the removal of an
// Instance's container and agent volume only where they are this Compute's.

#include <thread>

#include "../records/record_test_files.hpp"
#include "live_volumes_fixture.hpp"

namespace volumes_live {
namespace {

class LiveArchivedVolumes : public LiveVolumesTest {};
class LiveVolumeListing : public LiveVolumesTest {};
class LiveInstanceRemoval : public LiveVolumesTest {};

using Removed = torvex_base::Result<std::vector<std::string>, ExecutorError>;

TEST_F(LiveArchivedVolumes, VolumeInUseStaysWithTheRecordUntilANextPass) {
    const std::string instance = new_instance();
    const std::string image = make_image({"/a", "/b"});
    auto planned = plan(request(instance, image));
    ASSERT_TRUE(planned) << planned.error();
    const std::string a = v::declared_volume_name(instance, "/a"), b = v::declared_volume_name(instance, "/b");
    te::Mount use;
    use.type = "volume";
    use.source = b;
    use.target = "/b";
    // The holder writes at the volume's top, which moves the engine's time of it.
    const std::string holder = make_workload(instance, image, {"/bin/busybox", "sh", "-c", "echo x > /b/f"}, {use});
    ASSERT_FALSE(holder.empty());
    std::this_thread::sleep_for(1100ms);
    run_to_end(holder);

    Removed first = run(v::remove_declared_volumes(ctx_, instance));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::vector<std::string>{a});
    EXPECT_TRUE(engine(client_->inspect_volume(b)));
    EXPECT_TRUE(fs::exists(record_path(instance)));

    te::RemoveContainerOptions force;
    force.force = true;
    ASSERT_TRUE(engine(client_->remove_container(holder, force)));
    Removed second = run(v::remove_declared_volumes(ctx_, instance));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, std::vector<std::string>{b});
    for (const char* ext : {".json", ".lock", ".project"}) {
        EXPECT_FALSE(fs::exists(*ctx_.records_dir / (instance + ext))) << ext;
    }
    EXPECT_TRUE(compute_volumes().empty());

    Removed third = run(v::remove_declared_volumes(ctx_, instance));
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->empty());
}

// Each case leaves one volume that is no longer what the record says: it must
// survive, and so must the record.
TEST_F(LiveArchivedVolumes, VolumesNoLongerAsRecordedAreLeftInPlace) {
    const std::string image = make_image({"/data"});
    enum class Twist { recreated, other_compute, other_path };
    for (auto twist : {Twist::recreated, Twist::other_compute, Twist::other_path}) {
        SCOPED_TRACE(static_cast<int>(twist));
        const std::string instance = new_instance();
        auto planned = plan(request(instance, image));
        ASSERT_TRUE(planned) << planned.error();
        const std::string name = (*planned)[0].volume;
        auto labels = v::volume_label_map(ctx_.compute_id, instance, "/data");
        labels["torvex.test"] = suffix_;
        if (twist == Twist::other_compute) labels["torvex.compute_id"] = "c-someone-else";
        if (twist == Twist::other_path) labels["torvex.volume_path"] = "/elsewhere";
        ASSERT_TRUE(engine(client_->remove_volume(name)));
        auto remade = make_volume(name, labels);
        ASSERT_TRUE(remade);
        auto rec = record_of(instance);
        ASSERT_TRUE(rec);
        if (twist != Twist::recreated) {
            // The record names the remade volume's time, so that only its labels differ.
            rec->mappings[0].created_at = *d::volume_created_at(*remade);
            ASSERT_TRUE(v::write_volume_record(*ctx_.records_dir, *rec));
        }
        Removed r = run(v::remove_declared_volumes(ctx_, instance));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->empty());
        EXPECT_TRUE(engine(client_->inspect_volume(name)));
        EXPECT_TRUE(fs::exists(record_path(instance)));
    }
}

// A plan that failed after creating a volume leaves it labelled but
// unrecorded: the archive still finds it through its labels.
TEST_F(LiveArchivedVolumes, UnrecordedLabelledVolumeIsRemovedToo) {
    const std::string instance = new_instance();
    auto planned = plan(request(instance, make_image({"/data"})));
    ASSERT_TRUE(planned) << planned.error();
    fs::remove(record_path(instance));
    Removed r = run(v::remove_declared_volumes(ctx_, instance));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{(*planned)[0].volume});
    EXPECT_TRUE(compute_volumes().empty());
    EXPECT_FALSE(fs::exists(*ctx_.records_dir / (instance + ".lock")));
}

TEST_F(LiveArchivedVolumes, RecordOfAnotherEngineAndNoStateDirectory) {
    const std::string instance = new_instance();
    auto planned = plan(request(instance, make_image({"/data"})));
    ASSERT_TRUE(planned) << planned.error();
    auto rec = record_of(instance);
    ASSERT_TRUE(rec);
    rec->engine_id = "ANOTHER:ENGINE";
    ASSERT_TRUE(v::write_volume_record(*ctx_.records_dir, *rec));
    Removed refused = run(v::remove_declared_volumes(ctx_, instance));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ExecutorError::refusal(d::VolumeRefusal::RecordUnreadable));
    EXPECT_TRUE(engine(client_->inspect_volume((*planned)[0].volume)));

    // Without a records directory the call asks nothing of the engine: here
    // there is no engine at all behind the client.
    auto c = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = dir_ / "no-engine.sock"});
    ASSERT_TRUE(c);
    auto blind = context(std::nullopt);
    blind.engine = *c;
    Removed none = run(v::remove_declared_volumes(blind, instance));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST_F(LiveVolumeListing, InstancesFromVolumesAndRecordsSortedOnce) {
    const std::string image = make_image({"/data"});
    std::vector<std::string> with_volumes = {new_instance(), new_instance()};
    for (const auto& i : with_volumes) ASSERT_TRUE(plan(request(i, image)));
    // A volume record's lock alone still names its Instance.
    const std::string lock_only = new_instance();
    records_test::put(*ctx_.records_dir / (lock_only + ".lock"), "");
    // A volume with this Compute's labels whose name is not its declared name.
    const std::string by_hand = new_instance();
    auto labels = v::volume_label_map(ctx_.compute_id, by_hand, "/data");
    labels["torvex.test"] = suffix_;
    ASSERT_TRUE(make_volume("torvex-test-hand-" + suffix_, labels));
    // Volumes of the other Instance without a record: still listed through the engine.
    fs::remove(record_path(with_volumes[1]));

    auto listed = run(v::list_declared_volumes(ctx_));
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> expected = with_volumes;
    expected.push_back(lock_only);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*listed, expected);

    // A records directory that does not exist is an empty one.
    auto elsewhere = context(dir_ / "nothing-here.volumes");
    auto from_engine = run(v::list_declared_volumes(elsewhere));
    ASSERT_TRUE(from_engine) << from_engine.error();
    std::vector<std::string> engine_only = with_volumes;
    std::sort(engine_only.begin(), engine_only.end());
    EXPECT_EQ(*from_engine, engine_only);
}

TEST_F(LiveInstanceRemoval, RemovesOnlyWhatIsThisComputesAndRepeats) {
    const std::string image = make_image({});
    p::ProvenanceKey other_key;
    other_key.key.fill(9);
    auto agent_labels = [&](const std::string& instance, const std::string& compute) {
        return d::Labels{{"torvex.managed", "true"},
                         {"torvex.compute_id", compute},
                         {"torvex.instance_id", instance},
                         {"torvex.test", suffix_}};
    };

    // Ours: container (running) and agent volume both go; the tables forget it.
    const std::string ours = new_instance();
    const std::string agent = *d::agent_volume_name(ours);
    ASSERT_TRUE(make_volume(agent, agent_labels(ours, ctx_.compute_id)));
    const std::string container = make_workload(ours, "local/busybox:latest", te::testing::idle_command());
    ASSERT_TRUE(engine(client_->start_container(container)));
    d::runtime::forget_missing_device(*ctx_.missing_devices, ours);
    ctx_.accepted_containers->entries[ours] = container;
    ctx_.missing_devices->entries[ours] = std::chrono::steady_clock::now();
    auto removed = run(v::remove_instance(ctx_, ours));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(run(client_->inspect_container(container)).error().not_found());
    EXPECT_TRUE(run(client_->inspect_volume(agent)).error().not_found());
    EXPECT_FALSE(ctx_.accepted_containers->entries.contains(ours));
    EXPECT_FALSE(ctx_.missing_devices->entries.contains(ours));
    auto again = run(v::remove_instance(ctx_, ours));
    EXPECT_TRUE(again) << again.error();

    // Not ours: a container under another key with our managed labels, and an
    // agent volume of another Compute. Both stay; the call succeeds.
    const std::string foreign = new_instance();
    const std::string foreign_agent = *d::agent_volume_name(foreign);
    ASSERT_TRUE(make_volume(foreign_agent, agent_labels(foreign, "c-someone-else")));
    const std::string theirs = make_workload(foreign, image, {"true"}, {}, other_key);
    auto kept = run(v::remove_instance(ctx_, foreign));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(engine(client_->inspect_container(theirs)));
    EXPECT_TRUE(engine(client_->inspect_volume(foreign_agent)));

    // Our agent volume still used by another container: the engine refuses,
    // the call fails, and the Instance's own container is gone by then.
    const std::string busy = new_instance();
    const std::string busy_agent = *d::agent_volume_name(busy);
    ASSERT_TRUE(make_volume(busy_agent, agent_labels(busy, ctx_.compute_id)));
    const std::string workload = make_workload(busy, image, {"true"});
    te::Mount use;
    use.type = "volume";
    use.source = busy_agent;
    use.target = "/agent";
    ASSERT_FALSE(make_workload(new_instance(), image, {"true"}, {use}, {}, "torvex-test-user-" + suffix_).empty());
    auto refused = run(v::remove_instance(ctx_, busy));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("remove volume " + busy_agent + " failed: ")) << refused.error();
    EXPECT_FALSE(refused.error().reason);
    EXPECT_TRUE(run(client_->inspect_container(workload)).error().not_found());

    // An id that could name other objects names none.
    auto bad = run(v::remove_instance(ctx_, "../x"));
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace volumes_live
