// Engine object names, the ownership test, the declared-volume check, RFC 3339
// times, image IDs and image-reference comparison.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/labels.hpp"

namespace d = torvex_compute_core::docker;
using Labels = d::Labels;

namespace {

// Rows start from this complete label set and change or erase one entry, so a wrong answer points
// at that entry. An id passed here must match the one handed to the check, or the object counts as
// someone else's.
Labels ours(const std::string& compute, const std::string& instance) {
    return {{"torvex.managed", "true"}, {"torvex.compute_id", compute}, {"torvex.instance_id", instance}};
}

}  // namespace

// An object is owned only when all three labels are present and match exactly; an absent map is
// treated like an empty one.
TEST(RecordsLabels, OwnershipTable) {
    struct Case {
        const char* what;
        std::optional<Labels> labels;
        bool owned;
    };
    Labels other_instance = ours("c1", "i2");
    Labels capital = ours("c1", "i1");
    // The value is compared as text, not read as a boolean, so neither "True" here nor "1" below
    // stands in for "true".
    capital["torvex.managed"] = "True";
    Labels one = ours("c1", "i1");
    one["torvex.managed"] = "1";
    Labels other_compute = ours("c2", "i1");
    Labels no_instance = ours("c1", "i1");
    no_instance.erase("torvex.instance_id");
    const Case cases[] = {
        {"all three", ours("c1", "i1"), true},
        {"another instance", other_instance, false},
        {"another compute", other_compute, false},
        {"managed True", capital, false},
        {"managed 1", one, false},
        {"no instance id", no_instance, false},
        {"empty map", Labels{}, false},
        {"no map", std::nullopt, false},
    };
    // The arguments are the compute id, then the labels, then the instance id. Streaming the row's
    // name makes a failure readable, since the loop gives each row the same source location.
    for (const auto& c : cases) EXPECT_EQ(d::is_instances_object("c1", c.labels, "i1"), c.owned) << c.what;
    EXPECT_EQ(d::instance_id_label(ours("c1", "i9")), "i9");
    EXPECT_FALSE(d::instance_id_label(std::nullopt));
    // The key alone decides, so an empty value is enough. The prefix includes the dot: "torvexx"
    // fails for lack of it, and a value of "torvex." is not looked at.
    EXPECT_TRUE(d::has_torvex_label(Labels{{"torvex.x", ""}}));
    EXPECT_FALSE(d::has_torvex_label(Labels{{"torvexx", ""}, {"other", "torvex."}}));
}

TEST(RecordsLabels, ObjectNamesRefuseUnsafeIds) {
    // The builders return an optional name, and comparing it with a string also requires that it
    // holds one. An accepted id is appended to the prefix unchanged.
    EXPECT_EQ(d::instance_container_name("0190a1b2-0000-7000-8000-000000000001"),
              "torvex-instance-0190a1b2-0000-7000-8000-000000000001");
    EXPECT_EQ(d::workspace_network_name("ws1"), "torvex-ws-ws1");
    EXPECT_EQ(d::instance_network_name("i1"), "torvex-inst-i1");
    EXPECT_EQ(d::agent_volume_name("i1"), "torvex-agent-i1");
    EXPECT_EQ(d::runtime_volume_name("c1"), "torvex-runtime-c1");
    // The ids cover an empty string, path steps and separators, blanks, a leading dash or dot, and
    // characters with a meaning in a URL. The last one ends in a newline, which a check that stops
    // at the end of a line would let through.
    for (const char* bad : {"", "../x", "a/b", "a b", "-x", ".x", "a?b", "a%2f", "i\n"}) {
        EXPECT_FALSE(d::instance_container_name(bad)) << bad;
        EXPECT_FALSE(d::instance_network_name(bad)) << bad;
    }
    // Every character here is allowed, so only the length of 129 can cause the refusal.
    EXPECT_FALSE(d::instance_container_name(std::string(129, 'a')));
    EXPECT_EQ(d::managed_filter(), "torvex.managed=true");
    EXPECT_EQ(d::compute_filter("c1"), "torvex.compute_id=c1");
    EXPECT_EQ(d::instance_filter("i1"), "torvex.instance_id=i1");
}

// Accepted times come out in UTC with exactly nine fraction digits, which lets two spellings of
// one instant be compared as text.
TEST(RecordsLabels, Rfc3339Table) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: no time
    };
    // The offset is subtracted from the local time: 12:00 at +02:00 becomes 10:00Z. In the third
    // row, 23:30 at -01:00 is 00:30Z, which carries into the next day, month and year. A leap
    // second stays at :60 and is not rolled over. A missing zone, a dot without digits, an
    // impossible date or text after the zone gives no time.
    const Case cases[] = {
        {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500000000Z"},
        {"2024-05-01T00:30:00-01:00", "2024-05-01T01:30:00.000000000Z"},
        {"2024-12-31T23:30:00.000001-01:00", "2025-01-01T00:30:00.000001000Z"},
        {"2024-01-01T00:00:00.123456789Z", "2024-01-01T00:00:00.123456789Z"},
        {"2024-01-01T00:00:00.120000000Z", "2024-01-01T00:00:00.120000000Z"},
        // Digits past the ninth are cut, not rounded.
        {"2024-01-01T00:00:00.1234567899Z", "2024-01-01T00:00:00.123456789Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60.000000000Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000000000Z"},
        {"", nullptr},
        {"2024-02-30T00:00:00Z", nullptr},
        {"2024-01-01T00:00:00", nullptr},
        {"2024-01-01T00:00:00.Z", nullptr},
        {"2024-01-01T00:00:00Zjunk", nullptr},
    };
    for (const auto& c : cases) {
        auto got = d::format_rfc3339_nanos(std::string_view(c.in));
        // A null expectation selects the refusal branch; it must not reach the comparison, which
        // would read it as a string.
        if (c.out) {
            EXPECT_EQ(got, c.out) << c.in;
        } else {
            EXPECT_FALSE(got) << c.in;
        }
    }
}

TEST(RecordsLabels, DeclaredVolumeCheck) {
    const std::string name = "torvex-vol-i1-abc";
    torvex_engine::Volume good;
    good.name = name;
    // The offset and short fraction are deliberate: the result then shows that the check hands
    // back the normalized time, not the engine's own text.
    good.created_at = "2024-05-01T12:00:00.5+02:00";
    good.labels = ours("c1", "i1");
    (*good.labels)["torvex.volume_path"] = "/data";
    auto ok = d::check_declared_volume("c1", good, "i1", name, "/data");
    // A fatal assertion is needed here because the next line dereferences the result.
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "2024-05-01T10:00:00.500000000Z");

    struct Case {
        const char* what;
        torvex_engine::Volume v;
    };
    // Each change is applied to a fresh copy of the accepted volume, so a row has a single defect
    // and rows cannot affect each other.
    auto with = [&](auto change) {
        torvex_engine::Volume v = good;
        change(v);
        return v;
    };
    // The path label is compared as text, so "/data/" is not "/data". A volume with every label
    // right is still refused without a creation time, since the caller would have nothing by which
    // to recognise the same volume later.
    const Case bad[] = {
        {"trailing slash", with([](auto& v) { (*v.labels)["torvex.volume_path"] = "/data/"; })},
        {"no creation time", with([](auto& v) { v.created_at.clear(); })},
        {"another name", with([](auto& v) { v.name = "torvex-vol-i1-abd"; })},
        {"another instance", with([](auto& v) { (*v.labels)["torvex.instance_id"] = "i2"; })},
        {"no labels", with([](auto& v) { v.labels.reset(); })},
    };
    for (const auto& c : bad) {
        auto r = d::check_declared_volume("c1", c.v, "i1", name, "/data");
        ASSERT_FALSE(r) << c.what;
        // All these defects give the same refusal, so a caller cannot tell an absent volume from
        // one that was replaced.
        EXPECT_EQ(r.error(), d::VolumeRefusal::Missing) << c.what;
    }
    EXPECT_EQ(d::volume_refusal_text(d::VolumeRefusal::Missing), "A recorded data volume is missing or was replaced");
}

TEST(RecordsLabels, ImageIdAndReferences) {
    // The image ID comes from the second argument. The reference is used only to name the image in
    // the error text.
    auto ok = d::image_id_of("ubuntu:22.04", std::string("sha256:abc"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, "sha256:abc");
    // An absent ID, an empty one and one without the "sha256:" prefix are refused with the same
    // text.
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("abc")}) {
        auto r = d::image_id_of("ubuntu:22.04", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "ubuntu:22.04 names no image ID");
    }

    // A Docker Hub host, a single "library/" and the tag are dropped. "library/a/b" keeps its
    // first part because two more follow it. In "localhost:5000/app:1" only the colon after the
    // last slash starts a tag; the earlier one belongs to the port. Another registry's host stays,
    // and so does the "library/" behind it.
    const std::pair<const char*, const char*> norm[] = {
        {"docker.io/library/ubuntu:22.04", "ubuntu"}, {"library/ubuntu", "ubuntu"},
        {"ubuntu:latest", "ubuntu"},                 {"index.docker.io/acme/tool:1", "acme/tool"},
        {"library/a/b", "library/a/b"},              {"localhost:5000/app:1", "localhost:5000/app"},
        {"ghcr.io/library/x", "ghcr.io/library/x"},
    };
    for (const auto& [in, out] : norm) EXPECT_EQ(d::normalize_image_reference(in), out) << in;

    // Both sides reduce to "ubuntu", one by losing its digest and the other its tag. The
    // comparison is therefore about the repository and does not notice a changed version.
    EXPECT_FALSE(d::image_differs("docker.io/library/ubuntu@sha256:1234", "ubuntu:22.04"));
    EXPECT_TRUE(d::image_differs("ghcr.io/ubuntu", "ubuntu"));
    EXPECT_TRUE(d::image_differs("acme/tool", "tool"));
}
