#include "torvex_desktop_app_lib/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_app.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_desktop_app_lib {
namespace {

std::string read_entry(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AutostartEntry, TheDesktopEntryInItsOrder) {
    EXPECT_EQ(autostart_entry_text("Torvex", "/usr/bin/torvex-desktop", {"--autostart"}),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Torvex\nComment=Torvex startup script\n"
              "Exec=/usr/bin/torvex-desktop --autostart\nStartupNotify=false\nTerminal=false\n");
    // A path the entry's parser would split or expand is quoted.
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        {"/home/a b/Torvex.AppImage", "Exec=\"/home/a b/Torvex.AppImage\" --autostart\n"},
        {"/opt/$x/t", "Exec=\"/opt/\\$x/t\" --autostart\n"},
        {"/opt/100%/t", "Exec=\"/opt/100%%/t\" --autostart\n"},
    };
    for (const auto& c : cases)
        EXPECT_NE(autostart_entry_text("Torvex", c.program, {"--autostart"}).find(c.exec), std::string::npos) << c.program;
}

TEST(AutostartEntry, TheAppImageIsTheProgramWhenThereIsOne) {
    {
        torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"APPIMAGE", "/home/u/Apps/Torvex.AppImage"}});
        EXPECT_EQ(autostart_program_path(), "/home/u/Apps/Torvex.AppImage");
    }
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(autostart_program_path(), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(AutostartManager, TheDirectoryIsXdgConfigHomesAutostartElseTheHomeConfig) {
    struct Case {
        const char* config_home;  // nullptr: unset
        const char* directory;
    };
    const Case cases[] = {
        {nullptr, "/home/u/.config/autostart"},
        {"", "/home/u/.config/autostart"},
        {"relative/config", "/home/u/.config/autostart"},
        {"/tmp/run/config", "/tmp/run/config/autostart"},
    };
    // Restores the variable as the test found it.
    torvex_testenv::ScopedEnv keep(torvex_testenv::Environment{{"XDG_CONFIG_HOME", ""}});
    for (const auto& c : cases) {
        if (c.config_home)
            ::setenv("XDG_CONFIG_HOME", c.config_home, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(autostart_directory("/home/u"), c.directory) << (c.config_home ? c.config_home : "unset");
    }
}

TEST(AutostartManager, WritesAndRemovesTheEntryInItsDirectory) {
    torvex_testenv::TempDir home;
    AutostartManager m(home.path() / ".config/autostart", "Torvex", "/opt/t/torvex-desktop", {"--autostart"});
    EXPECT_EQ(m.entry_path(), home.path() / ".config/autostart/Torvex.desktop");
    EXPECT_FALSE(*m.is_enabled());
    ASSERT_TRUE(m.enable());
    EXPECT_TRUE(*m.is_enabled());
    EXPECT_NE(read_entry(m.entry_path()).find("Exec=/opt/t/torvex-desktop --autostart\n"), std::string::npos);
    std::ofstream(m.entry_path()) << "stale";
    ASSERT_TRUE(m.enable());
    EXPECT_TRUE(read_entry(m.entry_path()).starts_with("[Desktop Entry]\n")) << "an existing file is overwritten";
    ASSERT_TRUE(m.disable());
    EXPECT_FALSE(std::filesystem::exists(m.entry_path()));
}

TEST(ApplyLaunchAtLogin, EntryFollowsPreferenceAndEnrollment) {
    struct Case {
        bool preference;
        ComputeStatus status;
        bool entry_before;
        bool entry_after;
    };
    const Case cases[] = {
        {true, Running{}, false, true},
        {true, Running{}, true, true},
        {true, Failed{}, false, true},
        {true, NotEnrolled{}, true, false},
        {true, NotEnrolled{}, false, false},
        {false, Running{}, true, false},
        {false, Failed{}, false, false},
    };
    torvex_base::rt::Runtime runtime;
    for (const auto& c : cases) {
        torvex_testenv::TempDir home;
        testing::FakeApp app(runtime.executor(), home.path());
        auto feeds = SupervisorFeeds::create({}, "", AppPreferences{c.preference}, "");
        feeds->status->send(c.status);
        if (c.entry_before) {
            ASSERT_TRUE(app.autostart().enable());
        }
        apply_launch_at_login(app, *feeds);
        EXPECT_EQ(std::filesystem::exists(app.autostart().entry_path()), c.entry_after)
            << "preference " << c.preference << " status " << c.status.value.index();
    }
}

}  // namespace
}  // namespace torvex_desktop_app_lib
