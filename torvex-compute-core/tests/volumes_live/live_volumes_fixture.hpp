#pragma once
// The fixture of the declared-volume tests on the real engine that the CTest
// fixture started: a runtime with its blocking pool, an engine client, a
// volume context of a Compute of its own (unique id, records directory in a
// temporary directory, its provenance key), images built from busybox with
// the volume paths a test needs, and the removal of everything made here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "../live_engine_fixture.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/volumes/declared_paths.hpp"
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"
#include "torvex_compute_core/docker/volumes/removal.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"
#include "torvex_engine/archive.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace volumes_live {

namespace d = torvex_compute_core::docker;
namespace v = torvex_compute_core::docker::volumes;
namespace p = torvex_compute_core::docker::provenance;
namespace te = torvex_engine;
namespace fs = std::filesystem;
using torvex_compute_core::ExecutorError;
using torvex_compute_core::ErrorReason;
using namespace std::chrono_literals;

inline std::string busybox_tar() {
    static const std::string tar = [] {
        std::ifstream in("/bin/busybox", std::ios::binary);
        te::TarMember m;
        m.name = "bin/busybox";
        m.content.assign(std::istreambuf_iterator<char>(in), {});
        m.mode = 0755;
        auto t = te::make_tar(m);
        return t ? *t : std::string();
    }();
    return tar;
}

class LiveVolumesTest : public compute_live::LiveEngineTest {
protected:
    void SetUp() override {
        LiveEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        key_.key.fill(7);
        key_.created_at = 1700000000;
        ctx_ = context(dir_ / "compute-state.volumes");
        auto info = engine(client_->info());
        ASSERT_TRUE(info);
        engine_id_ = info->id;
    }

    v::VolumeContext context(std::optional<fs::path> records) {
        v::VolumeContext ctx;
        ctx.engine = client_;
        ctx.compute_id = "c-" + suffix_;
        ctx.provenance = std::make_shared<const p::ProvenanceKeyState>(key_);
        ctx.records_dir = std::move(records);
        ctx.common_labels = {{"torvex.test", suffix_}};
        ctx.missing_devices = std::make_shared<d::runtime::MissingDeviceTable>();
        ctx.accepted_containers = std::make_shared<d::runtime::AcceptedContainerTable>();
        return ctx;
    }

    static std::string new_instance() { return torvex_base::Uuid::new_v4()->to_string(); }

    // An image of busybox declaring `paths`; gives its ID.
    std::string make_image(const std::vector<std::string>& paths) {
        const std::string repo = "local/torvex-vol-test-" + suffix_;
        const std::string tag = "t" + std::to_string(images_.size());
        te::ImportOptions o;
        o.repository = repo;
        o.tag = tag;
        o.changes = {"ENV PATH=/bin", "CMD [\"/bin/busybox\", \"true\"]"};
        for (const auto& path : paths) o.changes.push_back("VOLUME [\"" + path + "\"]");
        auto imported = engine(client_->import_image(busybox_tar(), o));
        if (!imported) return {};
        images_.push_back(repo + ":" + tag);
        auto inspected = engine(client_->inspect_image(repo + ":" + tag));
        return inspected ? inspected->id : std::string();
    }

    // A workload container of the Instance as this Compute (or the holder
    // of `key`) creates it, with `mounts`.
    std::string make_workload(const std::string& instance, const std::string& image, std::vector<std::string> cmd,
                              std::vector<te::Mount> mounts = {}, std::optional<p::ProvenanceKey> key = {},
                              std::optional<std::string> name = {}) {
        const std::string cname = name.value_or(*d::instance_container_name(instance));
        te::ContainerCreate c;
        c.config.image = image;
        c.config.cmd = std::move(cmd);
        d::Labels labels = {{"torvex.test", suffix_},
                            {std::string(d::kLabelManaged), "true"},
                            {std::string(d::kLabelComputeId), ctx_.compute_id},
                            {std::string(d::kLabelInstanceId), instance},
                            {std::string(d::kLabelExpectedImage), image},
                            {std::string(d::kLabelPulledDigest), ""}};
        labels[std::string(d::kLabelProvenance)] = *p::provenance_label(key.value_or(key_), cname, image, "");
        c.config.labels = labels;
        if (!mounts.empty()) c.host_config.mounts = std::move(mounts);
        auto created = engine(client_->create_container(std::move(c), cname));
        return created ? created->id : std::string();
    }

    // Runs a created container to its end and gives its output.
    std::string run_to_end(const std::string& id) {
        if (!engine(client_->start_container(id))) return {};
        engine(client_->wait_container(id));
        auto logs = engine(client_->container_logs(id));
        return logs ? logs->all() : std::string();
    }

    static std::vector<te::Mount> mounts_of(const std::vector<v::DeclaredMount>& planned) {
        std::vector<te::Mount> out;
        for (const auto& m : planned) {
            te::Mount mount;
            mount.type = "volume";
            mount.source = m.volume;
            mount.target = m.path;
            out.push_back(std::move(mount));
        }
        return out;
    }

    v::PlanRequest request(const std::string& instance, const std::string& image, bool observed = false,
                           std::vector<std::string> own = {}) {
        v::PlanRequest r;
        r.instance_id = instance;
        r.predecessor_name = *d::instance_container_name(instance);
        r.predecessor_observed = observed;
        r.image_id = image;
        r.executor_mount_paths = std::move(own);
        return r;
    }

    torvex_base::Result<std::vector<v::DeclaredMount>, ExecutorError> plan(v::PlanRequest r) {
        return run(v::plan_declared_volumes(ctx_, std::move(r)));
    }

    static void expect_refusal(const torvex_base::Result<std::vector<v::DeclaredMount>, ExecutorError>& r,
                               d::VolumeRefusal refusal) {
        ASSERT_FALSE(r) << "planned " << r->size() << " mounts";
        EXPECT_EQ(r.error().message, d::volume_refusal_text(refusal));
        EXPECT_EQ(r.error().reason, ErrorReason::volume_refused);
    }

    std::optional<v::Record> record_of(const std::string& instance) {
        auto r = v::read_volume_record(*ctx_.records_dir, instance, ctx_.compute_id, engine_id_);
        if (!r) return std::nullopt;
        return *r;
    }
    fs::path record_path(const std::string& instance) const { return *ctx_.records_dir / (instance + ".json"); }

    // The engine's volumes labelled as this Compute's.
    std::vector<te::Volume> compute_volumes() {
        te::Filters f;
        f["label"] = {d::compute_filter(ctx_.compute_id)};
        auto listed = engine(client_->list_volumes(f));
        return listed ? listed->volumes : std::vector<te::Volume>{};
    }

    // A volume made by hand (removed at the end).
    std::optional<te::Volume> make_volume(const std::string& name, std::optional<d::Labels> labels) {
        te::VolumeCreate c;
        c.name = name;
        c.labels = labels;
        volumes_.push_back(name);
        return engine(client_->create_volume(c));
    }

    torvex_testenv::TempDir dir_{"vol"};
    std::string engine_id_;
    p::ProvenanceKey key_;
    v::VolumeContext ctx_;
};

}  // namespace volumes_live
