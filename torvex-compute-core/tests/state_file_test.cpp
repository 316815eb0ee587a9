// "compute-state.json" is read only when it is a regular file of this user's
// alone: never through a link, never one that others own, may write or may
// reach through a second name.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "torvex_base/files.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace tcc = torvex_compute_core;
namespace tb = torvex_base;
namespace fs = std::filesystem;

namespace {

class FixedSeed : public tcc::MachineSeedStore {
public:
    tb::Result<std::optional<tb::Secret<std::string>>, tcc::ComputeStateError> load() override {
        return std::optional<tb::Secret<std::string>>(tb::Secret<std::string>("seed"));
    }
    tb::Result<void, tcc::ComputeStateError> store(const tb::Secret<std::string>&) override { return {}; }
    tb::Result<void, tcc::ComputeStateError> remove() override { return {}; }
    tb::Result<void, tcc::ComputeStateError> probe() override { return {}; }
};

std::string state_text(const std::string& compute_id) {
    tcc::PersistedComputeState s;
    s.api_public_origin = "https://api.example.test";
    s.compute_id = compute_id;
    return *tcc::encode_persisted_state(s);
}

void put_state(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

}  // namespace

TEST(IdentityStateFile, OnlyAFileOfThisUsersAloneIsRead) {
    torvex_testenv::TempDir t("statefile");
    const fs::path file = t / std::string(tcc::kStateFileName);
    const fs::path elsewhere = t / "elsewhere.json";
    put_state(elsewhere, state_text("compute-elsewhere"), 0600);

    struct Case {
        const char* what;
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
             put_state(f, state_text("compute-1"), 0600);
             ASSERT_EQ(::chown(f.c_str(), ::geteuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)), 0);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
        fs::remove_all(file);
        c.plant(file, elsewhere);
        tcc::ComputeStateStore store(file, std::make_shared<FixedSeed>());
        auto loaded = store.load_blocking();
        if (c.read) {
            ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : tcc::compute_state_error_text(loaded.error()));
            EXPECT_EQ((*loaded)->compute_id, "compute-1");
        } else {
            ASSERT_FALSE(loaded) << "read " << (*loaded ? (*loaded)->compute_id : "nothing");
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
    auto none = store.load_blocking();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}
