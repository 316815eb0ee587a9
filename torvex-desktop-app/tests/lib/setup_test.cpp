#include "torvex_desktop_app_lib/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "torvex_base/log.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_desktop_app_lib {
namespace {

namespace compute = torvex_compute_core;
using Kinds = compute::ComputeStateErrorKinds;

TEST(SetupFiles, PreferencesFallBackToLaunchAtLoginWithAWarningOnlyForAFileThatExists) {
    torvex_testenv::TempDir dir;
    auto path = dir.path() / "app-preferences.json";
    struct Case {
        std::optional<std::string> content;  // nullopt: no file; "<dir>": a directory
        bool launch_at_login;
        bool warned;
    };
    const Case cases[] = {
        {std::nullopt, true, false},
        {"{}", true, false},
        {R"({"launch_at_login":false})", false, false},
        {"{not json", true, true},
        {"<dir>", true, true},
        {"[false]", true, true},
    };
    torvex_base::rt::Runtime runtime;
    runtime.start();
    auto executor = runtime.executor();
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        if (c.content == "<dir>")
            std::filesystem::create_directory(path);
        else if (c.content) {
            // As the program writes it: this user's alone.
            std::ofstream(path) << *c.content;
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        auto captured = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(captured);
        auto prefs = torvex_desktop_core::load_app_preferences_on_pool(executor, dir.path());
        torvex_base::log::reset_sinks();
        EXPECT_EQ(prefs.launch_at_login, c.launch_at_login) << c.content.value_or("(none)");
        EXPECT_EQ(captured->find("app preferences are unreadable; falling back to defaults") != std::string::npos,
                  c.warned)
            << *captured;
    }
}

TEST(SetupFiles, DataDirectoryAndTheAutostartArgument) {
    {
        torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}});
        EXPECT_EQ(*app_data_directory("io.torvex.desktop"), "/x/data/io.torvex.desktop");
    }
    {
        torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}});
        EXPECT_EQ(*app_data_directory("io.torvex.desktop"), "/home/u/.local/share/io.torvex.desktop");
    }
    EXPECT_TRUE(started_at_login({"/usr/bin/torvex-desktop", "--autostart"}));
    EXPECT_TRUE(started_at_login({"--autostart"}));
    EXPECT_FALSE(started_at_login({"/usr/bin/torvex-desktop", "--AUTOSTART", "--autostart=1", "-autostart"}));
}

// The application data directory is the owner's alone, as its files are:
// made so, or made so again when an earlier version left it open to others.
// A link at its path is not followed into what it points at.
TEST(SetupFiles, TheDataDirectoryIsTheOwnersAlone) {
    namespace fs = std::filesystem;
    torvex_testenv::TempDir home;
    auto mode_of = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
    const fs::path fresh = home.path() / "share" / "fresh" / "io.torvex.desktop";
    const fs::path open = home.path() / "open";
    const fs::path elsewhere = home.path() / "elsewhere";
    const fs::path linked = home.path() / "linked";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0755));
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directory_symlink(elsewhere, linked);
    const struct {
        fs::path dir;
        fs::path checked;
        unsigned mode;
    } cases[] = {
        {fresh, fresh, 0700},
        {open, open, 0700},
        {open, open, 0700},  // twice: nothing more to do
        {linked, elsewhere, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        auto made = make_data_directory_owner_only(c.dir);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(mode_of(c.checked), c.mode);
    }
    // A file in its place is left to the first write to report.
    std::ofstream(home.path() / "file") << "x";
    EXPECT_TRUE(make_data_directory_owner_only(home.path() / "file"));
    EXPECT_TRUE(fs::is_regular_file(home.path() / "file"));
}

// The start-up load's status, as the supervisor's start publishes it.
ComputeStatus status_after_load(const compute::LoadedState& loaded) {
    if (!loaded) return torvex_desktop_core::status_after_failed_load(loaded.error());
    if (!*loaded) return ComputeStatus::not_enrolled();
    return ComputeStatus::running(torvex_desktop_core::identity_of(**loaded));
}

TEST(SetupFiles, StatusAfterTheStartUpLoad) {
    compute::PersistedComputeState state;
    state.compute_id = "c";
    state.org_id = "o";
    state.workspace_id = "w";
    state.public_nkey = "N";
    state.api_public_origin = "https://api";
    struct Case {
        compute::LoadedState loaded;
        std::string json;
    };
    const Case cases[] = {
        {compute::LoadedState(std::optional<compute::PersistedComputeState>()), R"({"state":"not_enrolled"})"},
        {compute::LoadedState(std::optional<compute::PersistedComputeState>(state)),
         R"({"state":"running","identity":{"compute_id":"c","org_id":"o","workspace_id":"w","public_nkey":"N","api_origin":"https://api"}})"},
        {torvex_base::unexpected(compute::ComputeStateError(Kinds::MachineKeyMissing{"no seed", state})),
         R"("code":"machineKeyMissing")"},
        // A keyring that fails to answer is an unreadable state; only one
        // that cannot store is the secret store's.
        {torvex_base::unexpected(compute::ComputeStateError(Kinds::Backend{"locked", true})),
         R"("code":"stateUnreadable")"},
        {torvex_base::unexpected(compute::ComputeStateError(Kinds::NotStorable{"no keyring"})),
         R"("code":"secretStoreUnavailable")"},
        {torvex_base::unexpected(compute::ComputeStateError(Kinds::Corrupt{"bad json"})), R"("code":"stateUnreadable")"},
    };
    for (const auto& c : cases) {
        std::string out;
        serialize_compute_status(status_after_load(c.loaded), out);
        EXPECT_NE(out.find(c.json), std::string::npos) << out;
    }
    std::string out;
    serialize_compute_status(
        status_after_load(torvex_base::unexpected(compute::ComputeStateError(Kinds::MachineKeyMissing{"x", state}))), out);
    EXPECT_NE(out.find(R"("needs_recovery":true)"), std::string::npos) << out;
    out.clear();
    serialize_compute_status(status_after_load(torvex_base::unexpected(compute::ComputeStateError(Kinds::Corrupt{"x"}))), out);
    EXPECT_NE(out.find(R"("needs_recovery":false)"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvex_desktop_app_lib
