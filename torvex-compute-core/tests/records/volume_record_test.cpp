// Volume records: round trips, every refused form, size bounds and removal.

#include "torvex_testenv/temp_dir.hpp"
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/volumes/records.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"

namespace v = torvex_compute_core::docker::volumes;
namespace fs = std::filesystem;

namespace {

const std::string kInst = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

using TempDir = torvex_testenv::TempDir;

void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

v::Record sample() {
    v::Record r{1, kInst, "c1", "e1", {}};
    r.mappings.push_back({"/data", v::declared_volume_name(kInst, "/data"), v::MappingKind::managed,
                          "2026-01-01T00:00:00.000000000Z", std::nullopt});
    r.mappings.push_back({"/var/lib/x", std::string(64, 'a'), v::MappingKind::adopted, "2026-01-01T00:00:00.500000000Z",
                          v::Origin{"cid", "sha256:img"}});
    return r;
}

}  // namespace

TEST(RecordsVolumeRecord, RoundTripAndFresh) {
    TempDir t;
    auto fresh = v::read_volume_record(t.path(), kInst, "c1", "e1");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, (v::Record{1, kInst, "c1", "e1", {}}));
    EXPECT_EQ(*v::volume_record_exists(t.path(), kInst), false);
    EXPECT_EQ(v::declared_volume_name(kInst, "/data").size(), 60u);

    ASSERT_TRUE(v::write_volume_record(t.path(), sample()));
    EXPECT_EQ(*v::volume_record_exists(t.path(), kInst), true);
    EXPECT_EQ(*v::read_volume_record(t.path(), kInst, "c1", "e1"), sample());
    const std::string json = v::serialize_volume_record(sample());
    EXPECT_TRUE(json.starts_with(R"({"version":1,"instanceId":")")) << json;
    EXPECT_EQ(json.find(' '), std::string::npos);
    // A managed mapping is written without "from", an adopted one with its origin.
    EXPECT_NE(json.find(R"({"path":"/data","volume":")" + v::declared_volume_name(kInst, "/data") +
                        R"(","kind":"managed","createdAt":"2026-01-01T00:00:00.000000000Z"})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("kind":"adopted","createdAt":"2026-01-01T00:00:00.500000000Z",)"
                        R"("from":{"containerId":"cid","imageId":"sha256:img"}})"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("null"), std::string::npos) << json;
    // Bound to its identities.
    for (auto [c, e] : {std::pair{"c2", "e1"}, std::pair{"c1", "e2"}}) {
        auto r = v::read_volume_record(t.path(), kInst, c, e);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), torvex_compute_core::docker::VolumeRefusal::RecordUnreadable);
    }
}

TEST(RecordsVolumeRecord, RefusedFilesTable) {
    TempDir t;
    const std::string managed = v::declared_volume_name(kInst, "/data");
    auto doc = [&](const std::string& version, const std::string& mapping, const std::string& extra = "") {
        return R"({"version":)" + version + R"(,"instanceId":")" + kInst +
               R"(","computeId":"c1","engineId":"e1","mappings":[)" + mapping + "]" + extra + "}";
    };
    const std::string good = R"({"path":"/data","volume":")" + managed + R"(","kind":"managed","createdAt":"t"})";
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        std::string p = "/p" + std::to_string(i);
        if (i) seventeen += ",";
        seventeen += R"({"path":")" + p + R"(","volume":")" + v::declared_volume_name(kInst, p) +
                     R"(","kind":"managed","createdAt":"t","from":null})";
    }
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"managed without from", doc("1", good), true},
        {"surrounding white space", " \n" + doc("1", good) + "\t\r\n", true},
        {"version 2", doc("2", good), false},
        {"unknown top key", doc("1", good, R"(,"x":1)"), false},
        {"unknown mapping key", doc("1", good.substr(0, good.size() - 1) + R"(,"x":1})"), false},
        {"repeated key", doc("1", good, R"(,"engineId":"e1")"), false},
        {"kind in capitals", doc("1", R"({"path":"/data","volume":")" + managed + R"(","kind":"Managed","createdAt":"t"})"), false},
        {"managed with from", doc("1", R"({"path":"/data","volume":")" + managed + R"(","kind":"managed","createdAt":"t","from":{"containerId":"a","imageId":"b"}})"), false},
        {"managed, wrong name", doc("1", R"({"path":"/other","volume":")" + managed + R"(","kind":"managed","createdAt":"t"})"), false},
        {"adopted upper hex", doc("1", R"({"path":"/data","volume":")" + std::string(64, 'A') + R"(","kind":"adopted","createdAt":"t","from":{"containerId":"a","imageId":"b"}})"), false},
        {"adopted without from", doc("1", R"({"path":"/data","volume":")" + std::string(64, 'a') + R"(","kind":"adopted","createdAt":"t"})"), false},
        {"same path twice", doc("1", good + "," + good), false},
        {"empty createdAt", doc("1", R"({"path":"/data","volume":")" + managed + R"(","kind":"managed","createdAt":""})"), false},
        {"relative path", doc("1", R"({"path":"data","volume":")" + v::declared_volume_name(kInst, "data") + R"(","kind":"managed","createdAt":"t"})"), false},
        {"17 mappings", doc("1", seventeen), false},
        {"negative version", doc("-1", good), false},
        {"trailing content", doc("1", good) + "x", false},
    };
    for (const auto& c : cases) {
        put(t.path() / (kInst + ".json"), c.text);
        auto r = v::read_volume_record(t.path(), kInst, "c1", "e1");
        EXPECT_EQ(bool(r), c.accepted) << c.what;
    }
}

// Records written before times took their fixed nine-digit form, and with
// "from":null on managed mappings, still read, as the same instants in
// today's form: they compare equal to the times the engine's volumes give now.
TEST(RecordsVolumeRecord, EarlierWrittenFormsReadAsTodaysForm) {
    TempDir t;
    const std::string managed = v::declared_volume_name(kInst, "/data");
    auto doc = [&](const std::string& created, const std::string& from) {
        return R"({"version":1,"instanceId":")" + kInst + R"(","computeId":"c1","engineId":"e1","mappings":[)" +
               R"({"path":"/data","volume":")" + managed + R"(","kind":"managed","createdAt":")" + created + "\"" +
               from + "}]}";
    };
    struct Case {
        const char* created;
        const char* from;
        const char* reads_as;
    } cases[] = {
        {"2026-01-01T00:00:00Z", R"(,"from":null)", "2026-01-01T00:00:00.000000000Z"},
        {"2026-01-01T00:00:00.500Z", R"(,"from":null)", "2026-01-01T00:00:00.500000000Z"},
        {"2026-01-01T00:00:00.000001Z", "", "2026-01-01T00:00:00.000001000Z"},
        {"2026-01-01T00:00:00.123456789Z", "", "2026-01-01T00:00:00.123456789Z"},
        // Not a time at all: kept as it was (the rules only ask for a text).
        {"t", "", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created);
        put(t.path() / (kInst + ".json"), doc(c.created, c.from));
        auto r = v::read_volume_record(t.path(), kInst, "c1", "e1");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->mappings.size(), 1u);
        EXPECT_EQ(r->mappings[0].created_at, c.reads_as);
        EXPECT_EQ(r->mappings[0].from, std::nullopt);
        // Written again, it is in the written form.
        ASSERT_TRUE(v::write_volume_record(t.path(), *r));
        std::ifstream in(t.path() / (kInst + ".json"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), v::serialize_volume_record(*r));
        EXPECT_EQ(*v::read_volume_record(t.path(), kInst, "c1", "e1"), *r);
    }
}

// The bound is measured on the written form: sixteen declared paths of 101
// characters fit, one more character on each does not.
TEST(RecordsVolumeRecord, SixteenLongPathsFitTheBound) {
    TempDir t;
    auto record_of = [](std::size_t length) {
        v::Record r{1, kInst, "c1", "e1", {}};
        for (int i = 0; i < 16; ++i) {
            std::string path = "/" + std::string(length - 3, 'p') + (i < 10 ? "0" : "") + std::to_string(i);
            r.mappings.push_back({path, v::declared_volume_name(kInst, path), v::MappingKind::managed,
                                  "2026-01-01T00:00:00.000000000Z", std::nullopt});
        }
        return r;
    };
    const v::Record fits = record_of(101);
    EXPECT_EQ(fits.mappings[15].path.size(), 101u);
    EXPECT_LE(v::serialize_volume_record(fits).size(), 4096u);
    ASSERT_TRUE(v::write_volume_record(t.path(), fits));
    EXPECT_EQ(*v::read_volume_record(t.path(), kInst, "c1", "e1"), fits);

    const v::Record too_long = record_of(104);
    EXPECT_GT(v::serialize_volume_record(too_long).size(), 4096u);
    EXPECT_FALSE(v::write_volume_record(t.path(), too_long));
    EXPECT_EQ(*v::read_volume_record(t.path(), kInst, "c1", "e1"), fits);
}

TEST(RecordsVolumeRecord, WriteRefusalsLeaveTheOldRecord) {
    TempDir t;
    ASSERT_TRUE(v::write_volume_record(t.path(), sample()));
    v::Record big = sample();
    big.mappings.resize(1);
    big.mappings[0].created_at = std::string(5000, '1');
    EXPECT_FALSE(v::write_volume_record(t.path(), big));
    v::Record dup = sample();
    dup.mappings[1].path = "/data";
    EXPECT_FALSE(v::write_volume_record(t.path(), dup));
    v::Record bad_id = sample();
    bad_id.instance_id = "../x";
    EXPECT_FALSE(v::write_volume_record(t.path(), bad_id));
    EXPECT_EQ(*v::read_volume_record(t.path(), kInst, "c1", "e1"), sample());
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "x.json"));
}

TEST(RecordsVolumeRecord, ExistsAndRemove) {
    TempDir t;
    EXPECT_EQ(*v::volume_record_exists(t.path(), "not-a-uuid"), false);
    fs::create_symlink("/nonexistent", t.path() / (kInst + ".json"));
    EXPECT_EQ(*v::volume_record_exists(t.path(), kInst), true);
    EXPECT_FALSE(v::read_volume_record(t.path(), kInst, "c1", "e1"));
    fs::remove(t.path() / (kInst + ".json"));
    fs::create_directory(t.path() / (kInst + ".json"));
    EXPECT_EQ(*v::volume_record_exists(t.path(), kInst), true);
    EXPECT_FALSE(v::read_volume_record(t.path(), kInst, "c1", "e1"));
    fs::remove(t.path() / (kInst + ".json"));

    put(t.path() / (kInst + ".lock"), "");
    ASSERT_TRUE(v::remove_volume_record_files(t.path(), kInst));
    EXPECT_TRUE(fs::is_empty(t.path()));
    ASSERT_TRUE(v::write_volume_record(t.path(), sample()));
    put(t.path() / (kInst + ".project"), "7");
    ASSERT_TRUE(v::remove_volume_record_files(t.path(), kInst));
    EXPECT_TRUE(fs::is_empty(t.path()));
    EXPECT_FALSE(v::remove_volume_record_files(t.path(), "../etc"));
}
