// The provenance key's set-up on real files: made once with its marker, used
// when the marker is missing, and never replaced when lost or unreadable.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_compute_core::docker::provenance {
namespace {

namespace fs = std::filesystem;

// Loads the provenance key from real files in temporary directories and checks both the returned
// value and what is left on disk. A load gives either a ProvenanceKey or a Failed with a text,
// told apart by holds_alternative. The tests put a key in place through create_provenance_key_file
// or by hand, call load_provenance_key, then read the key and the marker beside it back with slurp
// and mode_of. The cases go from an empty directory, through a key without its marker, to a marker
// without its key and keys that cannot be read.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// lstat looks at the entry itself, so a symlink would show its own mode and not its target's. The
// mask keeps the setuid, setgid and sticky bits, so a comparison with 0600 fails on those too.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class ProvenanceKeyFile : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early, so a log capture set by one test does not
    // reach the next.
    void TearDown() override { torvex_base::log::reset_sinks(); }

    // Must stay declared before key_ and marker_: members are initialised in declaration order,
    // and both paths are built from it.
    torvex_testenv::TempDir dir_{"provkey"};
    const fs::path key_ = dir_ / "compute-state.provenance.key";
    const fs::path marker_ = dir_ / "compute-state.provenance.made";
};

TEST_F(ProvenanceKeyFile, FirstStartMakesKeyAndMarkerOwnerOnlyWithOneCreationTime) {
    const auto before = std::time(nullptr);
    auto made = load_provenance_key(key_);
    // The streamed text is evaluated only when the assertion fails, which is when the variant
    // holds Failed, so std::get does not throw on success.
    ASSERT_TRUE(std::holds_alternative<ProvenanceKey>(made)) << std::get<Failed>(made).text;
    const auto& key = std::get<ProvenanceKey>(made);
    EXPECT_GE(key.created_at, before);
    EXPECT_LE(key.created_at, std::time(nullptr));

    // Kept in a named variable because the match results point into this string and are read
    // further down.
    const std::string text = slurp(key_);
    std::smatch m;
    // regex_match must cover the whole text, so a missing final newline or an extra line fails.
    // The 64 hex digits stand for a key of 32 bytes.
    ASSERT_TRUE(std::regex_match(text, m, std::regex("torvex-provenance-key v1\ncreated_at=([0-9]{10})\nkey=([0-9a-f]{64})\n")))
        << text;
    EXPECT_EQ(m[1].str(), std::to_string(key.created_at));
    EXPECT_EQ(m[2].str(), torvex_base::encode_hex(torvex_base::ByteView(key.key.data(), key.key.size())));
    EXPECT_EQ(slurp(marker_), "made " + std::to_string(key.created_at) + "\n");
    EXPECT_EQ(mode_of(key_), 0600u);
    EXPECT_EQ(mode_of(marker_), 0600u);
    // Nothing else is left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
    // The key and the marker make two; a leftover temporary file would make three.
    EXPECT_EQ(entries, 2u);
}

TEST_F(ProvenanceKeyFile, AKeyWithoutItsMarkerIsUsedAndTheMarkerTakesTheKeysOwnTime) {
    ProvenanceKey written;
    written.key.fill(7);
    // A time long past, so the marker text below can come only from the key file and not from the
    // clock at load time.
    written.created_at = 1234567890;
    ASSERT_TRUE(create_provenance_key_file(key_, written));
    auto loaded = load_provenance_key(key_);
    ASSERT_TRUE(std::holds_alternative<ProvenanceKey>(loaded)) << std::get<Failed>(loaded).text;
    EXPECT_EQ(std::get<ProvenanceKey>(loaded).key, written.key);
    EXPECT_EQ(slurp(marker_), "made 1234567890\n");
}

// A tmpfs of its own that can be made read-only after the key is in it.
class ReadOnlyAfter {
public:
    explicit ReadOnlyAfter(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        // Mounting needs privileges a test run may lack, so failure is stored and not thrown; the
        // test then skips itself.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "mode=0700,size=1m") == 0;
        // Read straight after mount, before another call can change errno.
        error_ = errno;
    }
    ~ReadOnlyAfter() {
        // The lazy unmount works even if a file there is still open. The object is local to the
        // test, so this happens before the fixture's directory is removed.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return std::strerror(error_); }
    // Remounting read-only stops writes by root as well, which permission bits would not do.
    bool seal() { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(ProvenanceKeyFile, AMarkerThatCannotBeWrittenLeavesTheKeyInUseWithOneWarning) {
    ReadOnlyAfter fs_(dir_ / "ro");
    if (!fs_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs_.why();
    const fs::path key = dir_ / "ro" / "compute-state.provenance.key";
    const fs::path marker = dir_ / "ro" / "compute-state.provenance.made";
    ProvenanceKey written;
    written.key.fill(9);
    written.created_at = 1700000000;
    ASSERT_TRUE(create_provenance_key_file(key, written));
    ASSERT_TRUE(fs_.seal());

    auto logs = std::make_shared<std::string>();
    // Capture begins after the key was written, so the text searched below comes from the load.
    torvex_base::log::capture_for_tests(logs);
    auto loaded = load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<ProvenanceKey>(loaded)) << std::get<Failed>(loaded).text;
    EXPECT_EQ(std::get<ProvenanceKey>(loaded).key, written.key);
    // symlink_status does not follow links, so even a dangling link would count as a marker here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    const std::string warning = "cannot record the provenance key";
    const auto at = logs->find(warning);
    ASSERT_NE(at, std::string::npos) << *logs;
    // Searching on from one past the first hit finds a second warning, if there is one.
    EXPECT_EQ(logs->find(warning, at + 1), std::string::npos) << *logs;
    EXPECT_NE(logs->find("torvex_compute_core::docker::provenance"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("path=" + marker.string()), std::string::npos) << *logs;
}

TEST_F(ProvenanceKeyFile, ALostOrUnreadableKeyIsNeverReplaced) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& key, const fs::path& marker)> arrange;
        std::string failure;  // with {key} and {marker}
    };
    const std::string missing =
        "the provenance key at {key} is missing, and this Compute made one ({marker} says so); nothing is created or "
        "started until it is restored";
    const std::vector<Case> cases = {
        {"a dangling link is a marker",
         [](const fs::path&, const fs::path& marker) { fs::create_symlink("nowhere", marker); }, missing},
        {"a directory at the key path",
         [](const fs::path& key, const fs::path&) { fs::create_directory(key); },
         "the provenance key at {key} is unreadable ("},
        {"another version of the key file",
         [](const fs::path& key, const fs::path&) {
             ProvenanceKey k;
             std::string text = format_provenance_key(k);
             // Only the version changes; the rest stays as the formatter wrote it.
             text.replace(text.find(" v1"), 3, " v2");
             std::ofstream(key) << text;
             // Gives the file the 0600 mode of a made key, so its mode is not what sets it apart.
             fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
         },
         "the provenance key at {key} is unreadable (not a provenance key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        torvex_testenv::TempDir dir("provlost");
        const fs::path key = dir / "compute-state.provenance.key";
        const fs::path marker = dir / "compute-state.provenance.made";
        c.arrange(key, marker);
        const bool had_marker = fs::exists(fs::symlink_status(marker));
        const bool had_key = fs::exists(fs::symlink_status(key));
        const std::string key_text = had_key && fs::is_regular_file(key) ? slurp(key) : "";
        // The second load shows that the first refusal left nothing behind that would change the
        // answer.
        for (int load = 0; load < 2; ++load) {
            auto loaded = load_provenance_key(key);
            ASSERT_TRUE(std::holds_alternative<Failed>(loaded));
            std::string expected = c.failure;
            // Every case must contain {key}, since replace throws on a position that was not
            // found; {marker} may be absent.
            expected.replace(expected.find("{key}"), 5, key.string());
            if (auto m = expected.find("{marker}"); m != std::string::npos) expected.replace(m, 8, marker.string());
            // Compared as a prefix because two of the texts stop inside a parenthesis, before the
            // detail.
            EXPECT_TRUE(std::get<Failed>(loaded).text.starts_with(expected)) << std::get<Failed>(loaded).text;
            // Nothing made, nothing overwritten, no marker written.
            EXPECT_EQ(fs::exists(fs::symlink_status(key)), had_key);
            EXPECT_EQ(fs::exists(fs::symlink_status(marker)), had_marker);
            if (had_key && fs::is_regular_file(key)) {
                EXPECT_EQ(slurp(key), key_text);
            }
        }
    }
}

}  // namespace
}  // namespace torvex_compute_core::docker::provenance
