// "compute-state.json": read only when it is a regular file of this user's
// alone (never through a link, never one that others own, may write or may
// reach through a second name); written in its pretty form; read in every
// form the file may take.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/files.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace tcc = torvex_compute_core;
namespace tb = torvex_base;
namespace fs = std::filesystem;

namespace {

// Holds the same seed whatever is stored or removed, so the outcome of a load depends on the state
// file alone. The value matches the seed in fixture_state(), which lets whole states be compared.
class FixedSeed : public tcc::MachineSeedStore {
public:
    tb::Result<std::optional<tb::Secret<std::string>>, tcc::ComputeStateError> load() override {
        return std::optional<tb::Secret<std::string>>(tb::Secret<std::string>("seed"));
    }
    tb::Result<void, tcc::ComputeStateError> store(const tb::Secret<std::string>&) override { return {}; }
    tb::Result<void, tcc::ComputeStateError> remove() override { return {}; }
    tb::Result<void, tcc::ComputeStateError> probe() override { return {}; }
};

// Fields not set here keep their defaults. The compute id is what tells one planted file from
// another.
std::string state_text(const std::string& compute_id) {
    tcc::PersistedComputeState s;
    s.api_public_origin = "https://api.example.test";
    s.compute_id = compute_id;
    return *tcc::encode_persisted_state(s);
}

// The mode is set with chmod after the write because the umask would alter a mode given at
// creation, and because a 0400 file could not be written by an ordinary user. ASSERT_EQ leaves
// just this function on failure; the calling test goes on.
void put_state(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Binary mode and stream iterators keep the bytes unchanged, as the tests compare whole files.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path fixture(const char* name) {
    return fs::path(torvex_test::paths::source_dir()) / "torvex-compute-core/tests/fixtures" / name;
}

// The state of fixtures/compute-state.json.
tcc::PersistedComputeState fixture_state() {
    tcc::PersistedComputeState s;
    s.api_public_origin = "https://api.example.test";
    s.nkey_seed = tb::Secret<std::string>("seed");
    // The quotation marks make the saved file depend on correct JSON escaping.
    s.owner_user_id = "user \"one\"";
    s.compute_id = "compute-1";
    s.org_id = "org-1";
    s.workspace_id = "ws-1";
    s.public_nkey = "UPUBLICKEY";
    s.session_id = "session-1";
    s.nats_servers = {"nats://a.example.test:4222", "tls://b.example.test:4443"};
    s.connection_epoch = 3;
    s.inventory_revision = 9;
    s.control_protocol_version = 1;
    return s;
}

}  // namespace

TEST(IdentityStateFile, OnlyAFileOfThisUsersAloneIsRead) {
    torvex_testenv::TempDir t("statefile");
    const fs::path file = t / std::string(tcc::kStateFileName);
    const fs::path elsewhere = t / "elsewhere.json";
    // A good file with an id of its own. If a link to it were followed, the failure message would
    // name "compute-elsewhere".
    put_state(elsewhere, state_text("compute-elsewhere"), 0600);

    struct Case {
        const char* what;
        // A plain function pointer, so the planting lambdas capture nothing and receive both paths
        // as arguments.
        void (*plant)(const fs::path& file, const fs::path& elsewhere);
        bool read;
    } cases[] = {
        {"0600", [](const fs::path& f, const fs::path&) { put_state(f, state_text("compute-1"), 0600); }, true},
        {"0400", [](const fs::path& f, const fs::path&) { put_state(f, state_text("compute-1"), 0400); }, true},
        {"0644", [](const fs::path& f, const fs::path&) { put_state(f, state_text("compute-1"), 0644); }, false},
        {"0620", [](const fs::path& f, const fs::path&) { put_state(f, state_text("compute-1"), 0620); }, false},
        {"a symbolic link to a good file", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }, false},
        {"a hard link", [](const fs::path& f, const fs::path& e) { fs::create_hard_link(e, f); }, false},
        {"a directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
        {"a FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
        {"another user's", [](const fs::path& f, const fs::path&) {
             // Content and mode are good, so the owner is the sole ground for refusal. Run as
             // root, the file goes to user 65534; the group argument of -1 leaves the group as it
             // is.
             put_state(f, state_text("compute-1"), 0600);
             ASSERT_EQ(::chown(f.c_str(), ::geteuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)), 0);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
        // The case before may have left a directory, a FIFO or a link under this name. Removing a
        // link does not touch its target, so elsewhere.json survives for the next case; writing
        // through a link left in place would overwrite it.
        fs::remove_all(file);
        c.plant(file, elsewhere);
        tcc::ComputeStateStore store(file, std::make_shared<FixedSeed>());
        // A plain blocking open of a FIFO without a writer would hang here, so the load has to
        // refuse it without waiting.
        auto loaded = store.load_blocking();
        if (c.read) {
            ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : tcc::compute_state_error_text(loaded.error()));
            EXPECT_EQ((*loaded)->compute_id, "compute-1");
        } else {
            ASSERT_FALSE(loaded) << "read " << (*loaded ? (*loaded)->compute_id : "nothing");
            // The refusal is a Backend error and not Corrupt: the file is turned down for what it
            // is, before its content counts. The text must name the path; the reason after it is
            // left open.
            EXPECT_TRUE(loaded.error().is<tcc::ComputeStateError::Backend>()) << loaded.error();
            EXPECT_EQ(tcc::compute_state_error_text(loaded.error()).rfind("compute state backend error: cannot read " +
                                                                              file.string() + ": ",
                                                                          0),
                      0u)
                << loaded.error();
        }
    }
    fs::remove_all(file);
    tcc::ComputeStateStore store(file, std::make_shared<FixedSeed>());
    // A missing file is a success with no state, even though the seed store still returns a seed.
    auto none = store.load_blocking();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(IdentityStateFile, SavedBytesAreThePrettyFormInTheFilesKeyOrder) {
    torvex_testenv::TempDir t("statefile");
    const fs::path file = t / std::string(tcc::kStateFileName);
    tcc::ComputeStateStore store(file, std::make_shared<FixedSeed>());

    auto state = fixture_state();
    ASSERT_TRUE(store.save_blocking(state));
    // Comparing bytes and not parsed values fixes the key order, the indentation and the escaping
    // as well as the content.
    EXPECT_EQ(read_bytes(file), read_bytes(fixture("compute-state.json")));

    // No owner is written as null, no servers as [], the widest numbers whole.
    state.owner_user_id.reset();
    state.compute_id = "compute-2";
    state.org_id = "org-2";
    state.workspace_id = "ws-2";
    state.session_id = "session-2";
    state.nats_servers.clear();
    // UINT64_MAX is 18446744073709551615, which neither a signed 64-bit integer nor a double can
    // hold exactly. A detour through either type would change the digits.
    state.connection_epoch = UINT64_MAX;
    state.inventory_revision = 0;
    state.control_protocol_version = UINT32_MAX;
    ASSERT_TRUE(store.save_blocking(state));
    EXPECT_EQ(read_bytes(file), read_bytes(fixture("compute-state-no-owner.json")));

    // Both read back as saved, the seed from the keyring.
    auto loaded = store.load_blocking();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : tcc::compute_state_error_text(loaded.error()));
    EXPECT_EQ(**loaded, state);
    // The file is replaced behind the store's back, so the same store must read it afresh and not
    // return the state it last saved.
    put_state(file, read_bytes(fixture("compute-state.json")), 0600);
    loaded = store.load_blocking();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : tcc::compute_state_error_text(loaded.error()));
    EXPECT_EQ(**loaded, fixture_state());
}

TEST(IdentityStateFile, EveryFormTheFileMayTakeAndWhatIsRefused) {
    torvex_testenv::TempDir t("statefile");
    const fs::path file = t / std::string(tcc::kStateFileName);
    using nlohmann::ordered_json;
    // ordered_json keeps the keys in file order where plain json would sort them. The array form
    // and the byte comparisons below both depend on that order.
    const ordered_json saved = ordered_json::parse(read_bytes(fixture("compute-state.json")));
    auto without = [&](const char* key) {
        auto o = saved;
        o.erase(key);
        return o.dump();
    };
    // An existing key is replaced in its place, so the order of the file stays; an unknown key
    // such as "future" is added at the end.
    auto with = [&](const char* key, ordered_json value) {
        auto o = saved;
        o[key] = std::move(value);
        return o.dump(2);
    };
    // Builds the array form: the first values in file order, filled up with zeros. With 13 fields
    // in the file, values(12) lacks the last one and values(14) has an extra 0 at the end.
    auto values = [&](std::size_t count) {
        ordered_json a = ordered_json::array();
        for (const auto& [key, value] : saved.items())
            if (a.size() < count) a.push_back(value);
        while (a.size() < count) a.push_back(0);
        return a;
    };
    auto owner_null_values = values(13);
    // Position decides the meaning in the array form: the owner is at index 3, and the version,
    // altered in a case below, is at index 0.
    owner_null_values[3] = nullptr;

    // The repeated key has to be made as text, since assigning through o[key] replaces the value.
    // That case cuts the closing brace off the compact form and appends a second org_id with a new
    // brace.
    struct Case {
        const char* what;
        std::string text;
        // The outer level says whether the text is accepted, the inner one whether there is an
        // owner. An accepted state without an owner is therefore written
        // std::optional<std::string>(), as a bare nullopt means refused.
        std::optional<std::optional<std::string>> owner;  // nullopt: refused as corrupt
        // Text that the error must contain, so a case cannot pass by being refused for some other
        // reason. Accepted cases leave it empty and do not use it.
        const char* refusal = "";
    } cases[] = {
        {"as saved", saved.dump(2), "user \"one\""},
        {"compact", saved.dump(), "user \"one\""},
        {"without owner_user_id", without("owner_user_id"), std::optional<std::string>()},
        {"owner_user_id null", with("owner_user_id", nullptr), std::optional<std::string>()},
        {"a key the file does not define", with("future", {{"nested", {1, 2, nullptr}}}), "user \"one\""},
        {"a seed in the file", with("nkey_seed", "SUFILESEED"), "user \"one\""},
        {"the thirteen values as an array", values(13).dump(), "user \"one\""},
        {"the array with a null owner", owner_null_values.dump(2), std::optional<std::string>()},
        {"twelve values", values(12).dump(), std::nullopt, "must have 13 elements, not 12"},
        {"fourteen values", values(14).dump(), std::nullopt, "must have 13 elements, not 14"},
        {"without compute_id", without("compute_id"), std::nullopt, "compute_id"},
        {"a key twice", saved.dump().substr(0, saved.dump().size() - 1) + R"(,"org_id":"org-9"})", std::nullopt,
         "repeated key"},
        {"a negative epoch", with("connection_epoch", -1), std::nullopt, "connection_epoch"},
        {"a fractional revision", with("inventory_revision", 1.5), std::nullopt, "inventory_revision"},
        {"servers not strings", with("nats_servers", ordered_json::array({1})), std::nullopt, "nats_servers"},
        {"an owner that is a number", with("owner_user_id", 7), std::nullopt, "owner_user_id"},
        {"text after the object", saved.dump() + " x", std::nullopt, "invalid JSON"},
        {"a string", R"("state")", std::nullopt, "must be an object or an array"},
        {"version 1", with("version", 1), std::nullopt, "unsupported compute state file version 1"},
        {"version 3 in the array", [&] { auto a = values(13); a[0] = 3; return a.dump(); }(), std::nullopt,
         "unsupported compute state file version 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_state(file, c.text, 0600);
        tcc::ComputeStateStore store(file, std::make_shared<FixedSeed>());
        auto loaded = store.load_blocking();
        if (c.owner) {
            ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : tcc::compute_state_error_text(loaded.error()));
            // Starting from the fixture's state means that unknown keys and a seed in the file
            // must leave no trace: "SUFILESEED" is ignored and "seed" is expected.
            auto expected = fixture_state();
            expected.owner_user_id = *c.owner;
            EXPECT_EQ(**loaded, expected) << "the keyring's seed, never the file's";
            // Saved again, in the one form this program writes.
            ASSERT_TRUE(store.save_blocking(**loaded));
            // The expected bytes come from the fixture and not from the case's own text. Compact
            // and array input must thus come out as the indented object, the unknown key must be
            // gone, and an owner that was left out must appear as null in its usual place.
            auto o = saved;
            o["owner_user_id"] = c.owner->has_value() ? ordered_json(**c.owner) : ordered_json(nullptr);
            EXPECT_EQ(read_bytes(file), o.dump(2));
        } else {
            ASSERT_FALSE(loaded);
            // These files pass the checks on owner and mode, so the refusal is about content and
            // must be Corrupt, unlike the Backend errors for files that may not be read.
            EXPECT_TRUE(loaded.error().is<tcc::ComputeStateError::Corrupt>()) << loaded.error();
            EXPECT_NE(tcc::compute_state_error_text(loaded.error()).find(c.refusal), std::string::npos)
                << loaded.error();
        }
    }
}
