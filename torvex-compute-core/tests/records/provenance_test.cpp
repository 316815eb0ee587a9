// The provenance key file and the keyed container label: made, verified,
// tampered with and checked under another Compute's key.

#include "torvex_testenv/temp_dir.hpp"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "torvex_base/panic.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/provenance.hpp"

namespace p = torvex_compute_core::docker::provenance;
namespace fs = std::filesystem;

namespace {

// A key is written as 64 hexadecimal digits, two for each of its 32 bytes. No two bytes are equal
// here, so a parser that mixed up positions would be noticed.
const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using TempDir = torvex_testenv::TempDir;

// Different fill values give different keys, which is how the tests stand in for two Computes. The
// default creation time matters only to containers without a provenance label, which are judged by
// age.
p::ProvenanceKey key_of(std::uint8_t fill, std::int64_t created_at = 1700000000) {
    p::ProvenanceKey k;
    k.key.fill(fill);
    k.created_at = created_at;
    return k;
}

// Builds a container that verifies under the given key. The provenance label is computed from the
// same name, expected image and pulled digest that the container carries; change one of these
// literals in only one place and every test built on it is refused.
torvex_engine::ContainerInspect labelled(const p::ProvenanceKey& key, const std::string& name = "/torvex-instance-a") {
    torvex_engine::ContainerInspect c;
    c.name = name;
    c.image = "sha256:aaaa";
    c.created = "2024-01-01T00:00:00Z";
    c.state.status = "running";
    c.config.labels = torvex_engine::Labels{{"torvex.expected_image", "sha256:aaaa"},
                                            {"torvex.pulled_digest", "sha256:dddd"}};
    (*c.config.labels)["torvex.provenance"] = *p::provenance_label(key, name, "sha256:aaaa", "sha256:dddd");
    return c;
}

// Returns a marker text for any other verdict, so a failed comparison shows that nothing was
// refused instead of throwing from the variant access.
std::string refused(const p::ProvenanceVerdict& v) {
    const auto* r = std::get_if<p::Refused>(&v);
    return r ? r->reason : "<not refused>";
}

}  // namespace

TEST(RecordsProvenance, KeyFileTable) {
    // The leading newline ends the creation-time line, so a row can put any text directly after
    // "created_at=".
    const std::string body = "\nkey=" + kHexKey + "\n";
    struct Case {
        std::string text;
        std::optional<std::int64_t> created;  // nullopt: not a key file
    };
    std::string upper = kHexKey;
    // Key digits are accepted in either case, and this copy must parse to the same bytes.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // The three lines have a fixed order, and each needs its line end, either LF or CRLF; whatever
    // follows them is ignored. One sign is allowed before the time, but a sign alone or two signs
    // are not. The 20-digit time exceeds the 64-bit limit of 9223372036854775807 and is refused,
    // not clamped. The three bad keys after it have 62, 66 and 65 digits.
    const Case cases[] = {
        {"torvex-provenance-key v1\ncreated_at=5" + body, 5},
        {"torvex-provenance-key v1\r\ncreated_at=5\r\nkey=" + kHexKey + "\r\n", 5},
        {"torvex-provenance-key v1\ncreated_at=+7" + body, 7},
        {"torvex-provenance-key v1\ncreated_at=-7" + body, -7},
        {"torvex-provenance-key v1\ncreated_at=5\nkey=" + upper + "\n", 5},
        {"torvex-provenance-key v1\ncreated_at=5" + body + "anything at all", 5},
        {"torvex-provenance-key v1\ncreated_at=" + body, std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=-" + body, std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=+-1" + body, std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=99999999999999999999" + body, std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=5 " + body, std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=5\nkey=" + kHexKey.substr(2) + "\n", std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=5\nkey=" + kHexKey + "0a\n", std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=5\nkey=" + kHexKey + "0\n", std::nullopt},
        {"torvex-provenance-key v1\ncreated_at=5\nkey=" + kHexKey, std::nullopt},
        {"torvex-provenance-key v1\n\ncreated_at=5" + body, std::nullopt},
        {"torvex-provenance-key v2\ncreated_at=5" + body, std::nullopt},
        {"torvex-provenance-key v1\nkey=" + kHexKey + "\ncreated_at=5\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = p::parse_provenance_key(c.text);
        if (c.created) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->created_at, *c.created);
            // Index 31 is the last byte and comes from the final two digits, "1f". It shows that
            // the whole key was read, whichever case it was written in.
            EXPECT_EQ(got->key[31], 0x1f);
        } else {
            ASSERT_FALSE(got) << c.text;
            // Every malformed file gives the same text, so the error does not tell which line was
            // wrong.
            EXPECT_EQ(got.error().to_string(), "not a provenance key file");
        }
    }
}

TEST(RecordsProvenance, KeyFileWrittenOnceAndReadBack) {
    TempDir dir;
    const fs::path path = dir.path() / "compute-state.provenance.key";
    EXPECT_FALSE(*p::read_provenance_key(path));  // missing: no key, no error
    // The negative time checks that the sign survives being written and read back.
    const auto key = key_of(9, -3);
    ASSERT_TRUE(p::create_provenance_key_file(path, key));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = p::read_provenance_key(path);
    // There are two layers: the read must succeed, and it must also have found a key. A missing
    // file passes the first and fails the second.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->key, key.key);
    EXPECT_EQ((*back)->created_at, -3);
    // Never rewritten: a second creation fails and leaves the first key.
    EXPECT_FALSE(p::create_provenance_key_file(path, key_of(1)));
    // Creating the file again with another key must not touch the first one, because labels
    // already made with it could no longer be verified.
    EXPECT_EQ((*p::read_provenance_key(path))->key, key.key);

    const fs::path marker = p::made_marker_path(path);
    // The marker sits beside the key file, with ".key" replaced by ".made". It records that a key
    // was once made here, even after the key itself is gone.
    EXPECT_EQ(marker.filename(), "compute-state.provenance.made");
    ASSERT_TRUE(p::write_made_marker(marker, 42));
    std::ifstream in(marker);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "made 42\n");
    // The marker is also written only once; a second attempt is an error and not an update.
    auto again = p::write_made_marker(marker, 43);
    ASSERT_FALSE(again);
    EXPECT_TRUE(p::provenance_key_record_error(marker, again.error())
                    .starts_with("cannot record the provenance key at " + marker.string() + ": "));

    // A key file open to others is not trusted to hold the key.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The read fails outright instead of reporting that there is no key. That difference matters,
    // because "no key" could lead a caller to make a new one.
    EXPECT_FALSE(p::read_provenance_key(path));
}

TEST(RecordsProvenance, MessageIgnoresLeadingSlashes) {
    // The engine reports container names with a leading slash, while names used for creation have
    // none. Both must give the same message, or a label would not verify on the container it was
    // made for.
    EXPECT_EQ(p::provenance_message("/x", "img", "d"), p::provenance_message("x", "img", "d"));
    EXPECT_EQ(p::provenance_message("//x", "img", "d"), p::provenance_message("x", "img", "d"));
    // A zero byte follows the version text, the name and the image, so text cannot shift from one
    // field to the next unnoticed. The length is passed because a plain C string would end at the
    // first zero: 20 + 1 + 1 + 1 + 3 + 1 = 27. The empty digest adds nothing at the end.
    const std::string expected = std::string("torvex.provenance.v1\0x\0img\0", 27);
    EXPECT_EQ(p::provenance_message("x", "img", ""), torvex_base::Bytes(expected.begin(), expected.end()));
    auto label = p::provenance_label(key_of(1), "x", "img", "");
    ASSERT_TRUE(label);
    // The prefix "v1:" takes 3 characters and the 32-byte tag 64 hexadecimal digits, which makes
    // 67.
    EXPECT_EQ(label->size(), 67u);
    EXPECT_TRUE(label->starts_with("v1:"));
}

TEST(RecordsProvenance, VerdictTable) {
    const p::ProvenanceKeyState mine = key_of(1);
    const auto good = labelled(key_of(1));
    // On success the verdict carries the image and digest from the labels, which the key has now
    // vouched for, so callers can take them from here.
    auto v = p::judge_provenance(mine, good);
    ASSERT_TRUE(std::holds_alternative<p::Verified>(v));
    EXPECT_EQ(std::get<p::Verified>(v).expected_image, "sha256:aaaa");
    EXPECT_EQ(std::get<p::Verified>(v).pulled_digest, "sha256:dddd");
    EXPECT_TRUE(p::may_act_destructively(mine, good));

    // One text serves every failed verification, whether the key, the name, a label or the tag is
    // at fault.
    const std::string bad = "its provenance does not verify under this Compute's key";
    // Works on a copy, so the verified container stays intact for the next row.
    auto tweak = [&](auto change) {
        auto c = good;
        change(c);
        return c;
    };
    // The explicit return type is needed: without it the lambda would return a copy, and the edits
    // would be lost.
    auto L = [](torvex_engine::ContainerInspect& c) -> torvex_engine::Labels& { return *c.config.labels; };
    struct Case {
        const char* what;
        p::ProvenanceKeyState state;
        torvex_engine::ContainerInspect c;
        std::string reason;
    };
    std::string flipped = good.config.labels->at("torvex.provenance");
    // A last digit of '0' becomes '1' and any other becomes '0', so the digit always changes. The
    // tag keeps its length and remains valid hexadecimal, which leaves the comparison itself as
    // the only ground for refusal.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // The short tag keeps 35 - 3 = 32 digits, a correct first half that must still not count as a
    // match. A missing image label has its own text, so it is noticed before the tag is compared.
    // The last two rows use an unchanged container: without a usable key, even a correct label is
    // refused, and a failed set-up passes its own text on.
    const Case cases[] = {
        {"another Compute's key", key_of(2), good, bad},
        {"another name", mine, tweak([](auto& c) { c.name = "/torvex-instance-b"; }), bad},
        {"another image label", mine, tweak([&](auto& c) { L(c)["torvex.expected_image"] = "sha256:bbbb"; }), bad},
        {"digest removed", mine, tweak([&](auto& c) { L(c).erase("torvex.pulled_digest"); }), bad},
        {"one hex digit flipped", mine, tweak([&](auto& c) { L(c)["torvex.provenance"] = flipped; }), bad},
        {"upper-case prefix", mine, tweak([&](auto& c) { L(c)["torvex.provenance"][0] = 'V'; }), bad},
        {"bare prefix", mine, tweak([&](auto& c) { L(c)["torvex.provenance"] = "v1:"; }), bad},
        {"short tag", mine, tweak([&](auto& c) { L(c)["torvex.provenance"].resize(35); }), bad},
        {"not hex", mine, tweak([&](auto& c) { L(c)["torvex.provenance"].back() = 'z'; }), bad},
        {"no image label", mine, tweak([&](auto& c) { L(c).erase("torvex.expected_image"); }),
         "its provenance names no image"},
        {"key not loaded", p::NotLoaded{}, good, "this Compute's provenance key is not loaded"},
        {"key set-up failed", p::Failed{"the key is gone"}, good, "the key is gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refused(p::judge_provenance(c.state, c.c)), c.reason) << c.what;
        // Destructive actions need a verified label, so every refusal above must also rule them
        // out.
        EXPECT_FALSE(p::may_act_destructively(c.state, c.c)) << c.what;
    }
}

TEST(RecordsProvenance, UnlabelledContainersAndTheManagedLabel) {
    // The creation time 1700000000 is 2023-11-14T22:13:20Z, the boundary used below.
    const p::ProvenanceKeyState mine = key_of(1, 1700000000);
    torvex_engine::ContainerInspect c;
    c.name = "/torvex-instance-a";
    // The managed label alone is no proof of origin. Without a provenance label, the container's
    // age decides.
    c.config.labels = torvex_engine::Labels{{"torvex.managed", "true"}};
    const std::string no = "it carries no provenance and was not created before this Compute bound its containers";
    // The container must be strictly older than the key, so the same second is already too late.
    // From then on a container is expected to carry a label.
    c.created = "2023-11-14T22:13:20Z";  // exactly created_at
    EXPECT_EQ(refused(p::judge_provenance(mine, c)), no);
    // One second earlier is enough.
    c.created = "2023-11-14T22:13:19Z";
    EXPECT_TRUE(std::holds_alternative<p::Predates>(p::judge_provenance(mine, c)));
    EXPECT_TRUE(std::holds_alternative<p::Accepted>(p::judge_container_image(mine, c)));
    // Accepted for keeping, never for anything destructive.
    EXPECT_FALSE(p::may_act_destructively(mine, c));
    // With no creation time there is no evidence that the container is older, so it is refused.
    c.created.clear();
    EXPECT_EQ(refused(p::judge_provenance(mine, c)), no);
}

TEST(RecordsProvenance, ImageCheck) {
    const p::ProvenanceKeyState mine = key_of(1);
    auto c = labelled(key_of(1));
    EXPECT_TRUE(std::holds_alternative<p::Accepted>(p::judge_container_image(mine, c)));
    // The image the container runs is not part of the signed message; only the expected-image
    // label is. The provenance still verifies, and it takes the separate image comparison to
    // notice the difference.
    c.image = "sha256:bbbb";
    const std::string other = "it runs another image than sha256:aaaa, the one this daemon created it to run";
    // An empty status is treated like a running or exited container, not like one that has never
    // started.
    for (const char* status : {"running", "exited", ""}) {
        c.state.status = status;
        auto v = p::judge_container_image(mine, c);
        ASSERT_TRUE(std::holds_alternative<p::Refused>(v)) << status;
        EXPECT_EQ(std::get<p::Refused>(v).reason, other);
    }
    // A container that was created but not started has not run the other image yet. It gets its
    // own verdict, so a caller can handle it differently from a refusal.
    c.state.status = "created";
    EXPECT_TRUE(std::holds_alternative<p::CreatedWithAnotherImage>(p::judge_container_image(mine, c)));
}

// The binding needs a verified provenance, the runtime volume mounted read-only at the expected
// place, and the two runtime labels. Each variant below breaks one of these on a copy of the
// accepted container.
TEST(RecordsProvenance, RuntimeBinding) {
    const p::ProvenanceKeyState mine = key_of(1);
    auto c = labelled(key_of(1));
    (*c.config.labels)["torvex.runtime.record"] = "1";
    (*c.config.labels)["torvex.runtime_version"] = "1.2.3";
    torvex_engine::MountPoint m;
    m.name = "torvex-runtime-c1";
    m.destination = "/opt/torvex";
    m.rw = false;
    c.mounts.push_back(m);
    // No value means no objection; otherwise the result is the reason for refusal.
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, c), std::nullopt);
    // The volume name is derived from the compute id, so asking for "c2" looks for a volume this
    // container does not have.
    EXPECT_EQ(p::judge_runtime_binding("c2", mine, c), "it does not mount torvex-runtime-c2 read-only");
    auto rw = c;
    rw.mounts[0].rw = true;
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, rw), "it does not mount torvex-runtime-c1 read-only");
    // A mount reported without the flag is not known to be read-only.
    auto unflagged = c;
    unflagged.mounts[0].rw.reset();
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, unflagged), "it does not mount torvex-runtime-c1 read-only");
    // Another read-only mount of the volume elsewhere, or of another volume there, does not count.
    auto elsewhere = c;
    // The destination is compared as text, so the trailing slash makes it another place.
    elsewhere.mounts[0].destination = "/opt/torvex/";
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, elsewhere), "it does not mount torvex-runtime-c1 read-only");
    // This label must be exactly "1"; "true", the value used for the managed label, does not count
    // here.
    auto norec = c;
    (*norec.config.labels)["torvex.runtime.record"] = "true";
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, norec),
              "its image does not read the start-time record (torvex.runtime.record)");
    // The version label is how the check knows that the runtime volume had been filled when the
    // container was created.
    auto nover = c;
    nover.config.labels->erase("torvex.runtime_version");
    EXPECT_EQ(p::judge_runtime_binding("c1", mine, nover), "it was created before any fill");
    // The mount and runtime labels are all correct, but they count for nothing when the provenance
    // belongs to another key.
    EXPECT_EQ(p::judge_runtime_binding("c1", key_of(2), c), "it is not this Compute's by its provenance binding");
}

TEST(RecordsProvenance, CreationTimeIsWholeSecondsAndNoneBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(p::key_created_at(epoch), 0);
    // Fractions are cut, not rounded: 1999 milliseconds give 1.
    EXPECT_EQ(p::key_created_at(epoch + milliseconds(1999)), 1);
    EXPECT_EQ(p::key_created_at(epoch + seconds(1700000000) + nanoseconds(999999999)), 1700000000);
    // Cutting -1 nanosecond to whole seconds would give 0, which looks like a valid time. The
    // check for a time before the epoch must therefore come before the conversion.
    EXPECT_THROW(p::key_created_at(epoch - nanoseconds(1)), torvex_base::Panic);

    // On the blocking pool, as the key set-up runs, the job fails with the text.
    torvex_base::rt::Runtime runtime;
    auto job = []() -> boost::asio::awaitable<torvex_base::Result<std::int64_t, torvex_base::Error>> {
        co_return co_await torvex_base::rt::spawn_blocking(&p::key_created_at,
                                                           system_clock::time_point{} - seconds(5));
    };
    auto outcome = runtime.block_on(job());
    // The outer result says that the job ran to its end; the inner one holds the job's own
    // failure. The panic becomes an ordinary error with "task panicked: " in front of its text, so
    // it does not escape through the runtime.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().to_string(),
              "task panicked: the system clock is before the Unix epoch; no provenance key can be made");
}

TEST(RecordsProvenance, KeySetUpMakesOnceAndRefusesALostKey) {
    TempDir dir;
    const fs::path key = dir.path() / "compute-state.provenance.key";
    const fs::path marker = dir.path() / "compute-state.provenance.made";
    // With neither key nor marker present, the first call makes both.
    auto first = p::load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<p::ProvenanceKey>(first));
    EXPECT_TRUE(fs::exists(marker));
    auto again = p::load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<p::ProvenanceKey>(again));
    // The second call must read the stored key. A fresh one would refuse every container labelled
    // before the restart.
    EXPECT_EQ(std::get<p::ProvenanceKey>(again).key, std::get<p::ProvenanceKey>(first).key);

    // Lost key with the marker present: no new key, containers refused with the text.
    fs::remove(key);
    // The marker turns a missing key file from a first start into a loss. Making a new key here
    // would cut the Compute off from the containers it labelled with the old one.
    auto lost = p::load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<p::Failed>(lost));
    EXPECT_EQ(std::get<p::Failed>(lost).text, "the provenance key at " + key.string() +
                                                  " is missing, and this Compute made one (" + marker.string() +
                                                  " says so); nothing is created or started until it is restored");
    EXPECT_FALSE(fs::exists(key));
    torvex_engine::ContainerInspect c = labelled(key_of(1));
    // The set-up failure becomes the reason given for each container, so the operator sees which
    // file to restore.
    EXPECT_EQ(refused(p::judge_provenance(lost, c)), std::get<p::Failed>(lost).text);

    // A damaged key file is never replaced.
    std::ofstream(key) << "garbage\n";
    // Owner-only permissions rule out a refusal because of the mode, so the failure below must
    // come from the content.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    auto damaged = p::load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<p::Failed>(damaged));
    EXPECT_NE(std::get<p::Failed>(damaged).text.find("not a provenance key file"), std::string::npos);
    std::ifstream in(key);
    // The damaged bytes are still in place, which leaves the owner something to examine or repair.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "garbage\n");
}
