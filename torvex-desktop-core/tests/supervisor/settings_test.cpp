// The person's settings: the preferences file's own forms, and the policy and
// preference commands, which publish on the setting's watch first and write
// its file afterwards.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "supervisor_fixture.hpp"

namespace supervisor_test {
namespace {

namespace lp = compute::local_policy;

class SettingsTest : public SupervisorTest {
protected:
    std::filesystem::path policy_file = dir.path() / "local-policy.json";
    std::filesystem::path preferences_file = dir.path() / "app-preferences.json";
};

TEST_F(SettingsTest, PreferencesFileLoadsOrFallsBack) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        bool launch_at_login;
        bool warns;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, false},
        {"{}", true, false},
        {R"({"launch_at_login": false, "theme": {"dark": [1, 2]}})", false, false},
        {"  {\"launch_at_login\": true}\n", true, false},
        {R"({"launch_at_login": null})", true, true},
        {R"({"launch_at_login": "false"})", true, true},
        {R"({"launch_at_login": 0})", true, true},
        {R"({"launch_at_login": false, "launch_at_login": false})", true, true},
        {"", true, true},
        {R"({"launch_at_login": false} x)", true, true},
        {R"([false])", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)"));
        std::filesystem::remove(preferences_file);
        if (c.content) write_text(preferences_file, *c.content);
        LogLines logs;
        EXPECT_EQ(tdc::load_app_preferences(dir.path()).launch_at_login, c.launch_at_login);
        EXPECT_EQ(logs.count("app preferences are unreadable; falling back to defaults"), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(logs.count(preferences_file.string()), 1u) << logs.text();
        }
        // The file is not touched.
        if (c.content) {
            EXPECT_EQ(read_text(preferences_file), *c.content);
        }
    }
}

TEST_F(SettingsTest, APreferencesPathThatIsNoPlainFileOfOursGivesTheDefaultsAtOnce) {
    const std::string off = R"({"launch_at_login": false})";
    auto padded = [&](std::size_t size) {
        std::string text = R"({"launch_at_login": false, "pad": ")";
        text += std::string(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        bool launch_at_login;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, true},
        {"a link to an endless file", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, true,
         true},
        {"a link to a good file",
         [&](const auto& p) {
             write_text(dir.path() / "elsewhere.json", off);
             std::filesystem::create_symlink(dir.path() / "elsewhere.json", p);
         },
         true, true},
        {"a second name of a good file",
         [&](const auto& p) {
             write_text(dir.path() / "elsewhere.json", off);
             std::filesystem::create_hard_link(dir.path() / "elsewhere.json", p);
         },
         true, true},
        {"a file others may read",
         [&](const auto& p) {
             write_text(p, off);
             ::chmod(p.c_str(), 0644);
         },
         true, true},
        {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, true, true},
        {"64 KiB", [&](const auto& p) { write_text(p, padded(64 * 1024)); }, false, false},
        {"a byte more", [&](const auto& p) { write_text(p, padded(64 * 1024 + 1)); }, true, true},
    };
    // A reader stuck on a FIFO is let go after a while, so that a failure
    // here is a slow answer rather than a hung test.
    auto promptly = [&](auto load) {
        std::atomic<bool> done{false};
        std::thread release([&] {
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
            if (int fd = ::open(preferences_file.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        });
        const auto started = std::chrono::steady_clock::now();
        const tdc::AppPreferences loaded = load();
        const auto took = std::chrono::steady_clock::now() - started;
        done = true;
        release.join();
        EXPECT_LT(took, 2s);
        return loaded;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(preferences_file);
        std::filesystem::remove(dir.path() / "elsewhere.json");
        c.plant(preferences_file);
        LogLines logs;
        EXPECT_EQ(promptly([&] { return tdc::load_app_preferences(dir.path()); }).launch_at_login, c.launch_at_login);
        EXPECT_EQ(logs.count("app preferences are unreadable; falling back to defaults"), c.warns ? 1u : 0u);
    }

    // The set-up step's read, on the blocking pool: the same answers.
    auto on_pool = [&] { return tdc::load_app_preferences_on_pool(runtime.executor(), dir.path()); };
    std::filesystem::remove_all(preferences_file);
    ASSERT_EQ(::mkfifo(preferences_file.c_str(), 0600), 0);
    {
        LogLines logs;
        EXPECT_TRUE(promptly(on_pool).launch_at_login);
        EXPECT_EQ(logs.count("app preferences are unreadable; falling back to defaults"), 1u);
    }
    std::filesystem::remove(preferences_file);
    write_text(preferences_file, off);
    EXPECT_FALSE(promptly(on_pool).launch_at_login);
}

TEST_F(SettingsTest, PreferenceChangesArePublishedThenSaved) {
    auto sup = make();
    auto watcher = sup->preferences()->watch->subscribe();
    EXPECT_EQ(ok("set_launch_at_login", json{{"enabled", false}}), "null");
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(ok("app_preferences"), R"({"launch_at_login":false})");
    EXPECT_EQ(read_text(preferences_file), "{\n  \"launch_at_login\": false\n}");
    EXPECT_EQ(read_text(preferences_file).size(), 30u);
    struct stat st{};
    ASSERT_EQ(::stat(preferences_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same value again: a new version, the file written again.
    (void)watcher.borrow_and_update();
    std::filesystem::remove(preferences_file);
    EXPECT_EQ(ok("set_launch_at_login", json{{"enabled", false}}), "null");
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_TRUE(std::filesystem::exists(preferences_file));

    EXPECT_EQ(ok("set_launch_at_login", json{{"enabled", true}}), "null");
    EXPECT_EQ(read_text(preferences_file).size(), 29u);
    // And a start reads it back.
    EXPECT_TRUE(tdc::load_app_preferences(dir.path()).launch_at_login);
}

TEST_F(SettingsTest, PolicyChangesArePublishedThenSaved) {
    // No file yet: the start-up value is host access blocked, containers allowed.
    auto sup = make();
    auto watcher = sup->policy()->watch->subscribe();
    EXPECT_EQ(ok("set_container_execution", json{{"allowed", false}}), "null");
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(ok("local_policy"), R"({"host_access":"blocked","container_execution":"blocked"})");
    EXPECT_EQ(lp::load_local_policy(policy_file), (lp::LocalPolicy{lp::PolicyValue::blocked, lp::PolicyValue::blocked}));

    EXPECT_EQ(ok("set_host_access", json{{"allowed", true}}), "null");
    EXPECT_EQ(ok("local_policy"), R"({"host_access":"allowed","container_execution":"blocked"})");
    EXPECT_EQ(lp::load_local_policy(policy_file), (lp::LocalPolicy{lp::PolicyValue::allowed, lp::PolicyValue::blocked}));
    struct stat st{};
    ASSERT_EQ(::stat(policy_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Repeating the value in force still makes a new version.
    (void)watcher.borrow_and_update();
    EXPECT_EQ(ok("set_host_access", json{{"allowed", true}}), "null");
    EXPECT_TRUE(watcher.has_changed());
}

// Changes of one file never undo each other's field, and the file ends with
// the value published last.
TEST_F(SettingsTest, OverlappingPolicyChangesKeepBothFields) {
    auto sup = make();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const bool allow = round % 2 == 1;
        std::thread a([&] { EXPECT_EQ(ok("set_host_access", json{{"allowed", allow}}), "null"); });
        std::thread b([&] { EXPECT_EQ(ok("set_container_execution", json{{"allowed", allow}}), "null"); });
        a.join();
        b.join();
        const auto v = allow ? lp::PolicyValue::allowed : lp::PolicyValue::blocked;
        EXPECT_EQ(sup->policy()->current(), (lp::LocalPolicy{v, v}));
        EXPECT_EQ(lp::load_local_policy(policy_file), (lp::LocalPolicy{v, v}));
    }
}

// A failed write: notSaved, the new value in force, the file as it was, and
// the next start back at the file's value.
TEST_F(SettingsTest, AFailedWriteIsNotSavedButStaysInForce) {
    const auto blocked_dir = dir.path() / "not-a-dir";
    write_text(blocked_dir, "a file where the directory should be");
    auto o = options();
    o.policy = std::make_shared<tdc::LocalPolicyHandle>(blocked_dir / "local-policy.json", lp::kFallbackPolicy);
    o.preferences = std::make_shared<tdc::AppPreferencesHandle>(blocked_dir / "app-preferences.json", tdc::AppPreferences{});
    auto sup = make(std::move(o));
    auto policy_watcher = sup->policy()->watch->subscribe();

    auto a = call("set_host_access", json{{"allowed", true}});
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    auto e = json::parse(a.json);
    EXPECT_EQ(e["code"], "notSaved");
    EXPECT_EQ(e["detail"].get<std::string>().rfind("cannot persist local policy: ", 0), 0u) << a.json;
    EXPECT_GT(e["detail"].get<std::string>().size(), std::string("cannot persist local policy: ").size());
    EXPECT_TRUE(policy_watcher.has_changed());
    EXPECT_EQ(ok("local_policy"), R"({"host_access":"allowed","container_execution":"allowed"})");

    auto p = call("set_launch_at_login", json{{"enabled", false}});
    EXPECT_FALSE(p.ok);
    e = json::parse(p.json);
    EXPECT_EQ(e["code"], "notSaved");
    EXPECT_EQ(e["detail"].get<std::string>().rfind("cannot persist app preferences: ", 0), 0u) << p.json;
    EXPECT_EQ(ok("app_preferences"), R"({"launch_at_login":false})");
    EXPECT_EQ(lp::load_local_policy(blocked_dir / "local-policy.json"), lp::kFallbackPolicy);
}

}  // namespace
}  // namespace supervisor_test
