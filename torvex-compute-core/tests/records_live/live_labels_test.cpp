// Ownership and provenance labels written on real containers and judged on
// what the engine reports back.

#include <gtest/gtest.h>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/provenance.hpp"

namespace dk = torvex_compute_core::docker;
namespace p = torvex_compute_core::docker::provenance;

class LiveRecordsLabels : public torvex_engine::testing::LiveEngine {};

TEST_F(LiveRecordsLabels, ProvenanceReadBackFromRealContainers) {
    auto image = ok(client_->inspect_image("local/busybox:latest"));
    ASSERT_TRUE(image);
    auto image_id = dk::image_id_of("local/busybox:latest", image->id);
    ASSERT_TRUE(image_id) << image_id.error().to_string();

    p::ProvenanceKey mine, theirs;
    mine.key.fill(3);
    theirs.key.fill(4);
    mine.created_at = theirs.created_at = 1700000000;

    auto create = [&](const std::string& base, const p::ProvenanceKey& key) -> std::optional<std::string> {
        const std::string cname = name(base);
        torvex_engine::ContainerCreate c;
        c.config.image = "local/busybox:latest";
        c.config.cmd = std::vector<std::string>{"true"};
        auto labels = labels_;
        labels["torvex.managed"] = "true";
        labels["torvex.compute_id"] = "c1";
        labels["torvex.instance_id"] = "i1";
        labels["torvex.expected_image"] = image_id->id;
        labels["torvex.pulled_digest"] = "";
        labels["torvex.provenance"] = *p::provenance_label(key, cname, image_id->id, "");
        c.config.labels = labels;
        auto created = ok(client_->create_container(std::move(c), cname));
        if (!created) return std::nullopt;
        remove_later_container(created->id);
        return created->id;
    };
    auto ours = create("prov-ours", mine);
    auto foreign = create("prov-foreign", theirs);
    ASSERT_TRUE(ours && foreign);

    const p::ProvenanceKeyState state = mine;
    auto a = ok(client_->inspect_container(*ours));
    ASSERT_TRUE(a);
    EXPECT_TRUE(dk::is_instances_object("c1", a->config.labels, "i1"));
    EXPECT_TRUE(std::holds_alternative<p::Verified>(p::judge_provenance(state, *a)));
    EXPECT_TRUE(std::holds_alternative<p::Accepted>(p::judge_container_image(state, *a)));
    EXPECT_TRUE(p::may_act_destructively(state, *a));

    // The same managed labels under another Compute's key: never ours to touch.
    auto b = ok(client_->inspect_container(*foreign));
    ASSERT_TRUE(b);
    EXPECT_TRUE(dk::is_instances_object("c1", b->config.labels, "i1"));
    auto verdict = p::judge_provenance(state, *b);
    ASSERT_TRUE(std::holds_alternative<p::Refused>(verdict));
    EXPECT_EQ(std::get<p::Refused>(verdict).reason, "its provenance does not verify under this Compute's key");
    EXPECT_FALSE(p::may_act_destructively(state, *b));
}
