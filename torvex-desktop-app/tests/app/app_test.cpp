// The real torvex-desktop under Xvfb with a private session bus (and a
// Secret Service on it): windows, single instance, the pages' commands and
// events, navigation refusal, the tray read over D-Bus the way a tray host
// reads it, and quitting.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib's macros that clash with the C++ names below.
#undef None
#undef Bool
#undef Status

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_pages.hpp"
#include "desktop_windows.hpp"
#include "torvex_fakes/tls_hello_recorder.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"
#include "torvex_testenv/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using torvex_testenv::ChildProcess;
using torvex_testenv::Environment;

using desktop_test_support::MainLoopThread;
using desktop_test_support::read_all;
using desktop_test_support::StatusNotifierWatcher;
using desktop_test_support::XWindows;

class Desktop : public ::testing::Test {
protected:
    Desktop() : x_(torvex_testenv::XvfbOptions{1280, 900}), bus_() {}

    static void SetUpTestSuite() { gdk_set_allowed_backends("x11"); }

    Environment env() const {
        Environment e = bus_.env();
        for (auto& [k, v] : x_.env()) e[k] = v;
        e["HOME"] = home_.path().string();
        e["XDG_DATA_HOME"] = (home_.path() / ".local/share").string();
        e["XDG_CONFIG_HOME"] = (home_.path() / ".config").string();
        e["XDG_CACHE_HOME"] = (home_.path() / ".cache").string();
        e["TORVEX_DESKTOP_TEST_HOOK"] = hook_.string();
        e["GDK_BACKEND"] = "x11";
        e["NO_AT_BRIDGE"] = "1";
        e["LIBGL_ALWAYS_SOFTWARE"] = "1";
        return e;
    }
    std::filesystem::path data_dir() const { return home_.path() / ".local/share/io.torvex.desktop"; }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, const std::string& log = "desktop.log",
                                        std::vector<std::string> wrapper = {}) {
        torvex_testenv::ProcessOptions o;
        o.argv = wrapper;
        o.argv.push_back(torvex_test::paths::desktop_binary());
        for (auto& a : args) o.argv.push_back(a);
        torvex_testenv::add_env(o, env());
        o.log = home_.path() / log;
        return std::make_unique<ChildProcess>(std::move(o));
    }
    torvex_testenv::CommandResult second_start(std::vector<std::string> args) {
        torvex_testenv::ProcessOptions o;
        o.argv = {torvex_test::paths::desktop_binary()};
        for (auto& a : args) o.argv.push_back(a);
        torvex_testenv::add_env(o, env());
        return torvex_testenv::run_command(std::move(o), 30s);
    }

    void screenshot(const std::filesystem::path& png) {
        ASSERT_TRUE(desktop_test_support::screenshot(x_.display(), png)) << png;
    }
    int exit_code_within(ChildProcess& p, std::chrono::milliseconds t) {
        auto status = p.wait_exit(t);
        if (!status) return -1000;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    }

    torvex_testenv::Xvfb x_;
    torvex_testenv::SecretService bus_;
    torvex_testenv::TempDir home_;
    std::filesystem::path hook_ = home_.path() / "hook.txt";
    desktop_test_support::Pages pages_{bus_.bus_address(), hook_};
};

TEST_F(Desktop, MainWindowSecondStartCloseAndQuit) {
    auto app = start();
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s)) << "the main window shows";
    EXPECT_FALSE(windows.viewable("Being viewed")) << "the indicator stays hidden without a session";
    auto size = windows.size("Torvex");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<int, int>{560, 700}));
    // The window manager may offer every control but maximize.
    EXPECT_EQ(windows.offers("Torvex", "maximize"), std::optional<bool>(false));
    for (const char* kept : {"minimize", "resize", "close"})
        EXPECT_EQ(windows.offers("Torvex", kept), std::optional<bool>(true)) << kept;

    // The page rendered the set-up wizard for a machine that is not enrolled.
    EXPECT_TRUE(pages_.eventually("main", "document.body.innerText.includes('Connect this machine')"))
        << pages_.eval("main", "document.body.innerText").value_or("?").dump();
    auto shot = std::filesystem::path(torvex_test::paths::screenshot_dir()) / "main-window.png";
    std::this_thread::sleep_for(3s);
    // The style sheets apply (the body loses the user agent's margin).
    EXPECT_EQ(pages_.eval("main", "getComputedStyle(document.body).marginTop"), nlohmann::json("0px"));
    screenshot(shot);
    std::cout << "screenshot: " << shot << "\n";

    // A close request hides the window; the process goes on.
    ASSERT_TRUE(windows.request_close("Torvex"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Torvex"); }, 10s));
    EXPECT_TRUE(app->running());

    // A later start with "--autostart" among its arguments changes nothing
    // and ends with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--autostart"}, {"--verbose", "--autostart"}}) {
        auto quiet = second_start(args);
        EXPECT_EQ(quiet.exit_code(), 0) << quiet.describe();
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(windows.viewable("Torvex")) << testing::PrintToString(args);
    }
    // Letter case, anything appended or prepended is not the argument.
    for (const auto& arg : std::vector<std::vector<std::string>>{
             {"--AUTOSTART"}, {"--autostartx"}, {"--autostart=1"}, {"--autostartx", " --autostart"}}) {
        auto loud = second_start(arg);
        EXPECT_EQ(loud.exit_code(), 0) << loud.describe();
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s))
            << testing::PrintToString(arg) << "\n" << loud.describe();
        ASSERT_TRUE(windows.request_close("Torvex"));
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Torvex"); }, 10s));
    }
    // A plain second start brings the window back.
    auto handed = second_start({});
    EXPECT_EQ(handed.exit_code(), 0) << handed.describe();
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    EXPECT_TRUE(app->running());

    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();

    // One log file, owner-only, with the shell's line form.
    auto log = data_dir() / "logs" / "Torvex.log";
    ASSERT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(log.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// A window destroyed from outside (as a window manager may destroy a
// hidden one) is made anew, with its page, the next time it is shown.
TEST_F(Desktop, AMainWindowDestroyedFromOutsideIsMadeAnewWhenShown) {
    auto app = start();
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    // Closed first, so nothing draws into the window while it goes.
    ASSERT_TRUE(windows.request_close("Torvex"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Torvex"); }, 10s));
    ASSERT_TRUE(windows.destroy("Torvex"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.exists("Torvex"); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app->running()) << app->log_tail();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto handed = second_start({});
        EXPECT_EQ(handed.exit_code(), 0) << handed.describe();
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 15s)) << app->log_tail();
        ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
        EXPECT_TRUE(pages_.eventually("main", "document.body.innerText.includes('Connect this machine')"));
        auto size = windows.size("Torvex");
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (std::pair<int, int>{560, 700}));
        ASSERT_TRUE(windows.request_close("Torvex"));
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Torvex"); }, 10s));
    }

    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
    auto log = read_all(home_.path() / "desktop.log");
    EXPECT_EQ(log.find("invalid unclassed pointer"), std::string::npos) << log;
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
}

// The test hook is built into the test build alone: the shipped program,
// started with the hook's variable set, exports no action on the session bus
// and writes nothing to the hook's file.
TEST_F(Desktop, OnlyTheTestBuildHasTheTestHook) {
    struct Case {
        const char* binary;
        bool hook;
    };
    const Case cases[] = {{torvex_test::paths::shipped_desktop_binary(), false},
                          {torvex_test::paths::desktop_binary(), true}};
    XWindows windows(x_.display());
    for (const auto& c : cases) {
        std::filesystem::remove(hook_);
        torvex_testenv::ProcessOptions o;
        o.argv = {c.binary};
        torvex_testenv::add_env(o, env());
        o.log = home_.path() / (c.hook ? "test-build.log" : "shipped.log");
        ChildProcess app(std::move(o));
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 90s))
            << c.binary << "\n" << app.log_tail();
        std::optional<std::vector<std::string>> listed;
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return (listed = pages_.actions()).has_value(); }, 10s))
            << c.binary;
        auto has = [&](const char* name) { return std::find(listed->begin(), listed->end(), name) != listed->end(); };
        EXPECT_EQ(has("test-eval"), c.hook) << c.binary;
        EXPECT_EQ(has("test-feed"), c.hook) << c.binary;
        if (c.hook) {
            EXPECT_TRUE(pages_.ready("main")) << app.log_tail();
            pages_.fire("main", "quit_app");
            EXPECT_EQ(exit_code_within(app, 20s), 0) << app.log_tail();
        } else {
            EXPECT_NE(pages_.activate("test-eval", "r1|main|1 + 1"), "") << "the action is refused";
            EXPECT_NE(pages_.activate("test-feed", "reachability|\"unreachable\""), "");
            std::this_thread::sleep_for(1s);
            EXPECT_FALSE(std::filesystem::exists(hook_)) << "nothing answered through the hook's file";
            app.stop();
        }
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.exists("Torvex"); }, 10s)) << c.binary;
    }
}

// The main window is the pages' dark colour from its first frame, not light
// until the page has painted: the screen is read from the moment the window
// shows until the page is drawn.
TEST_F(Desktop, TheMainWindowIsDarkFromItsFirstFrame) {
    auto app = start();
    XWindows windows(x_.display());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 90s, 5ms)) << app->log_tail();
    // The lightest moment is kept as a picture.
    auto dir = std::filesystem::path(torvex_test::paths::screenshot_dir());
    double lightest = -1;
    int reads = 0;
    auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto share = windows.light_share("Torvex")) {
            if (*share > lightest) screenshot(dir / "main-window-lightest-moment.png");
            lightest = std::max(lightest, *share);
            ++reads;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    EXPECT_GT(reads, 20);
    EXPECT_LT(lightest, 0.2) << "at one moment " << lightest * 100 << " % of the window was light";
    screenshot(dir / "main-window-drawn.png");
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

// The process's TLS connections (here the update check's, pointed at a
// server of the test's own) offer the built-in provider's nine AEAD suites
// and three groups, in its order.
TEST_F(Desktop, TlsConnectionsOfferTheBuiltInProvider) {
    torvex_fakes::HelloRecorder server;
    auto e = env();
    torvex_testenv::ProcessOptions o;
    o.argv = {torvex_test::paths::desktop_binary()};
    torvex_testenv::add_env(o, e);
    o.env["TORVEX_DESKTOP_TEST_UPDATER"] =
        "https://127.0.0.1:" + std::to_string(server.port()) + "/client/updater/{{target}}/latest.json";
    o.log = home_.path() / "desktop.log";
    ChildProcess app(std::move(o));
    ASSERT_TRUE(pages_.ready("main")) << app.log_tail();
    // The main window's focus starts a check; so does the schedule, later.
    auto hello = server.hello(150s);
    ASSERT_TRUE(hello) << app.log_tail();
    std::vector<unsigned> suites;
    for (unsigned s : hello->suites)
        if (s != 0x00ff) suites.push_back(s);  // the renegotiation marker is no suite
    EXPECT_EQ(suites, (std::vector<unsigned>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}));
    EXPECT_EQ(hello->groups, (std::vector<unsigned>{0x001d, 0x0017, 0x0018}));
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(app, 20s), 0) << app.log_tail();
}

// The consent dialog gives "Deny" the focus, and the webview draws the ring
// that shows where a key press would land, also when the person's last
// input was a click on a button (the browser's own rule then draws none for
// a focus the page gives).
TEST_F(Desktop, TheConsentDialogsFocusedDenyShowsItsRing) {
    auto app = start();
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    auto at = windows.position("Torvex");
    ASSERT_TRUE(at);
    {
        Display* d = XOpenDisplay(x_.display().c_str());
        ASSERT_TRUE(d);
        // The wizard's "Restore a machine that was connected before".
        XTestFakeMotionEvent(d, -1, at->first + 280, at->second + 457, 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
        XCloseDisplay(d);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(pages_.feed("consent", R"([{"session_id":"s2","viewer_name":"Bo"}])"), "");
    ASSERT_TRUE(pages_.eventually("main", "document.activeElement?.textContent.trim() === 'Deny'"))
        << pages_.text("main");
    auto ring = pages_.eval("main", "(() => { const s = getComputedStyle(document.activeElement); "
                                    "return [s.outlineStyle, s.outlineWidth]; })()");
    ASSERT_TRUE(ring);
    EXPECT_NE((*ring)[0], "none") << ring->dump();
    EXPECT_NE((*ring)[1], "0px") << ring->dump();
    std::this_thread::sleep_for(300ms);
    screenshot(std::filesystem::path(torvex_test::paths::screenshot_dir()) / "consent-deny-focused.png");
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

TEST_F(Desktop, AutostartKeepsTheWindowHidden) {
    auto app = start({"--autostart"});
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(windows.viewable("Torvex"));
    EXPECT_FALSE(windows.viewable("Being viewed"));
    // The indicator's page, there while a session is live, asks for the main window.
    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1}])"), "");
    ASSERT_TRUE(pages_.ready("indicator")) << app->log_tail();
    EXPECT_FALSE(windows.viewable("Torvex"));
    EXPECT_EQ(pages_.invoke("indicator", "show_main"), (nlohmann::json{{"ok", nullptr}}));
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

TEST_F(Desktop, PagesReachTheDispatcherAndEventsReachThePages) {
    auto app = start();
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    // The indicator's page exists while a session is live.
    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1}])"), "");
    ASSERT_TRUE(pages_.ready("indicator")) << app->log_tail();

    struct Case {
        const char* window;
        const char* cmd;
        const char* args;
        nlohmann::json answer;
    };
    const Case cases[] = {
        {"main", "app_version", "{}", {{"ok", "1.1.0"}}},
        {"indicator", "app_version", "{}", {{"ok", "1.1.0"}}},
        {"main", "compute_status", "{}", {{"ok", {{"state", "not_enrolled"}}}}},
        {"main", "local_policy", "{}", {{"ok", {{"host_access", "blocked"}, {"container_execution", "allowed"}}}}},
        // The supervisor's own dispatcher.
        {"main", "sign_in_prompt", "{}", {{"ok", nullptr}}},
        {"main", "cancel_sign_in", "{}", {{"ok", nullptr}}},
        // A name that is no command, and the shell's own commands refusing a
        // bad argument: JSON strings, as every refusal of a call.
        {"main", "no_such_command", "{}", {{"error", "\"Command no_such_command not found\""}}},
        {"main", "set_launch_at_login", "{enabled: 'no'}",
         {{"error", "\"invalid args `enabled` for command `set_launch_at_login`: key \\\"enabled\\\" must be a "
                    "boolean, not a string in set_launch_at_login\""}}},
        // Shell operations the capability does not grant never run.
        {"main", "plugin:window|set_size", "{}", {{"error", "Command plugin:window|set_size not allowed by ACL"}}},
        {"indicator", "plugin:window|show", "{}", {{"error", "Command plugin:window|show not allowed by ACL"}}},
        {"main", "plugin:opener|open_url", "{\"url\":\"https://example.com\"}",
         {{"error", "Command plugin:opener|open_url not allowed by ACL"}}},
        {"main", "plugin:Event|listen", "{}", {{"error", "Command plugin:Event|listen not allowed by ACL"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pages_.invoke(c.window, c.cmd, c.args), c.answer) << c.window << " " << c.cmd;
    // The focused main window made the checker try the (unreachable) endpoint:
    // a failure and no answer time.
    auto update = pages_.invoke("main", "update_state");
    ASSERT_TRUE(update.contains("ok")) << update.dump();
    EXPECT_TRUE(update["ok"]["lastCheckedUnixMs"].is_null()) << update.dump();
    EXPECT_TRUE(update["ok"]["version"].is_null()) << update.dump();

    // Events reach every page that listens: record what the pages receive.
    for (const char* w : {"main", "indicator"})
        pages_.eval(w, "window.__seen = []; const orig = window.__nativeEvent; "
                "window.__nativeEvent = (n, j) => { window.__seen.push([n, j]); return orig(n, j); }; true");
    EXPECT_EQ(pages_.invoke("main", "set_launch_at_login", "{\"enabled\": false}"), (nlohmann::json{{"ok", nullptr}}));
    for (const char* w : {"main", "indicator"})
        EXPECT_TRUE(pages_.eventually(w, "window.__seen.some(e => e[0] === 'compute://preferences' && "
                                  "e[1] === '{\"launch_at_login\":false}')"))
            << w;
    EXPECT_EQ(read_all(data_dir() / "app-preferences.json"), "{\n  \"launch_at_login\": false\n}");
    EXPECT_EQ(pages_.invoke("main", "app_preferences"), (nlohmann::json{{"ok", {{"launch_at_login", false}}}}));

    // Navigation away from the application and new windows are refused.
    pages_.eval("main", "location.href = 'https://example.com/'; true");
    auto opened = pages_.eval("main", "window.open('https://example.com/') === null");
    EXPECT_EQ(opened, nlohmann::json(true));
    std::this_thread::sleep_for(1s);
    auto where = pages_.eval("main", "location.href");
    ASSERT_TRUE(where);
    EXPECT_TRUE(where->get<std::string>().starts_with("torvex://localhost/")) << where->dump();

    // Pages come with the content security policy: an injected inline script does not run.
    pages_.eval("main", "var s = document.createElement('script'); s.textContent = 'window.__injected = true'; "
                 "document.head.appendChild(s); true");
    EXPECT_EQ(pages_.eval("main", "window.__injected === undefined"), nlohmann::json(true));

    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

TEST_F(Desktop, TrayReadOverDBusAndItsMenuActivated) {
    MainLoopThread loop;
    StatusNotifierWatcher watcher(bus_.bus_address());
    auto app = start({"--autostart"});
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !watcher.items().empty(); }, 30s)) << app->log_tail();
    auto item = watcher.items()[0];
    auto slash = item.find('/');
    ASSERT_NE(slash, std::string::npos) << item;
    std::string name = item.substr(0, slash), path = item.substr(slash);

    auto property = [&](const char* prop) -> GVariant* {
        GError* error = nullptr;
        auto r = g_dbus_connection_call_sync(watcher.connection(), name.c_str(), path.c_str(),
                                             "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop),
                                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) {
            ADD_FAILURE() << prop << ": " << error->message;
            g_clear_error(&error);
            return nullptr;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    };
    auto text = [&](const char* prop) {
        GVariant* v = property(prop);
        std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return s;
    };
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return text("Title") == "Torvex"; }, 10s)) << text("Title");
    auto icon = text("IconName");
    EXPECT_TRUE(icon.ends_with("/tray/torvex.png")) << icon;
    EXPECT_TRUE(std::filesystem::exists(icon)) << icon;
    EXPECT_EQ(text("Status"), "Active");

    // The menu as the host reads it (dbusmenu): labels and enabled states.
    GVariant* menu_path = property("Menu");
    ASSERT_TRUE(menu_path);
    std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);
    struct Entry {
        int id;
        std::string label;
        bool enabled;
        std::string type;
    };
    auto layout = [&] {
        std::vector<Entry> entries;
        GError* error = nullptr;
        auto r = g_dbus_connection_call_sync(watcher.connection(), name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!r) {
            ADD_FAILURE() << error->message;
            g_clear_error(&error);
            return entries;
        }
        GVariant* root = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Entry e{0, "", true, ""};
            g_variant_get_child(child, 0, "i", &e.id);
            GVariant* props = g_variant_get_child_value(child, 1);
            GVariantDict dict;
            g_variant_dict_init(&dict, props);
            const gchar* label = nullptr;
            if (g_variant_dict_lookup(&dict, "label", "&s", &label)) e.label = label;
            gboolean enabled = TRUE;
            if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) e.enabled = enabled;
            const gchar* type = nullptr;
            if (g_variant_dict_lookup(&dict, "type", "&s", &type)) e.type = type;
            g_variant_dict_clear(&dict);
            bool visible = TRUE;
            gboolean v = TRUE;
            GVariantDict d2;
            g_variant_dict_init(&d2, props);
            if (g_variant_dict_lookup(&d2, "visible", "b", &v)) visible = v;
            g_variant_dict_clear(&d2);
            if (visible) entries.push_back(e);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(r);
        return entries;
    };
    std::vector<Entry> entries;
    ASSERT_TRUE(torvex_testenv::wait_until([&] { entries = layout(); return entries.size() == 6; }, 10s))
        << entries.size();
    const std::pair<std::string, bool> expected[] = {{"Open Torvex", true}, {"Settings", false}, {"", true},
                                                     {"Checking for updates", false}, {"", true}, {"Quit", true}};
    for (std::size_t i = 0; i < 6; ++i) {
        if (expected[i].first.empty()) {
            EXPECT_EQ(entries[i].type, "separator") << i;
            continue;
        }
        EXPECT_EQ(entries[i].label, expected[i].first) << i;
        EXPECT_EQ(entries[i].enabled, expected[i].second) << expected[i].first;
    }

    // The tooltip (the item's title) and the image follow sessions and reachability.
    struct Step {
        const char* feed;
        const char* value;
        const char* title;
        const char* icon;
    };
    const Step steps[] = {
        {"sessions", R"([{"session_id":"s1","viewer":null,"since_unix_ms":1}])", "Torvex: being viewed (1)", "/tray/torvex-viewed.png"},
        {"reachability", R"("unreachable")", "Torvex: being viewed (1), cannot reach the platform", "/tray/torvex-viewed.png"},
        {"sessions", "[]", "Torvex: cannot reach the platform", "/tray/torvex-unreachable.png"},
        {"reachability", R"("reachable")", "Torvex", "/tray/torvex.png"},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(pages_.feed(step.feed, step.value), "");
        EXPECT_TRUE(torvex_testenv::wait_until([&] { return text("Title") == step.title; }, 10s))
            << step.title << " / " << text("Title");
        EXPECT_TRUE(text("IconName").ends_with(step.icon)) << text("IconName");
    }
    auto click = [&](int id) {
        GError* error = nullptr;
        auto r = g_dbus_connection_call_sync(watcher.connection(), name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                             "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (r) g_variant_unref(r);
        g_clear_error(&error);
    };
    XWindows windows(x_.display());
    EXPECT_FALSE(windows.viewable("Torvex"));
    click(entries[0].id);  // "Open Torvex"
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    click(entries[5].id);  // "Quit"
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

// Without the tray library the agent runs on, without a tray. The library is
// hidden from the process in a mount namespace of its own.
TEST_F(Desktop, NoTrayLibraryIsNotFatal) {
    MainLoopThread loop;
    StatusNotifierWatcher watcher(bus_.bus_address());
    const char* library = "/usr/lib/x86_64-linux-gnu/libayatana-appindicator3.so.1";
    auto real = std::filesystem::canonical(library);
    std::string hide = "mount --bind /dev/null " + real.string() + " && exec \"$@\"";
    if (torvex_testenv::run_command({"unshare", "-m", "sh", "-c", hide, "sh", "true"}).exit_code() != 0)
        GTEST_SKIP() << "no mount namespace to hide the library in (needs root)";
    auto app = start({}, "desktop.log", {"unshare", "-m", "sh", "-c", hide, "sh"});
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    EXPECT_EQ(pages_.invoke("main", "app_version"), (nlohmann::json{{"ok", "1.1.0"}}));
    EXPECT_TRUE(watcher.items().empty()) << "no tray item without the library";
    auto log = read_all(data_dir() / "logs" / "Torvex.log");
    auto first = log.find("running without a tray icon");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("running without a tray icon", first + 1), std::string::npos) << "said once";
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

// Without a session bus there is no single-instance detection: each start runs.
TEST_F(Desktop, WithoutASessionBusEachStartRunsItsOwn) {
    auto e = env();
    torvex_testenv::ProcessOptions o;
    o.argv = {torvex_test::paths::desktop_binary()};
    torvex_testenv::add_env(o, e);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
    o.log = home_.path() / "first.log";
    ChildProcess first(o);
    o.log = home_.path() / "second.log";
    ChildProcess second(o);
    XWindows windows(x_.display());
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(first.running()) << first.log_tail();
    EXPECT_TRUE(second.running()) << second.log_tail() << "the second start ran an application of its own";
}

// A live session: the pages get the list, the indicator floats in the
// bottom-right corner of the 1280x900 screen (12 px in), collapses after 6 s,
// and goes when the session ends; a consent request brings the main window
// forward.
TEST_F(Desktop, LiveSessionsDriveTheIndicatorAndConsentShowsTheMainWindow) {
    auto app = start({"--autostart"});
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    EXPECT_FALSE(windows.viewable("Being viewed"));

    // The indicator's page starts with the session and reads the list; the
    // list's later changes reach it as events.
    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s0","viewer":"Ann","since_unix_ms":1700000000000}])"), "");
    ASSERT_TRUE(pages_.ready("indicator")) << app->log_tail();
    pages_.eval("indicator", "window.__seen = []; const orig = window.__nativeEvent; "
                      "window.__nativeEvent = (n, j) => { window.__seen.push([n, j]); return orig(n, j); }; true");
    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1700000000000}])"), "");
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Being viewed"); }, 10s));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.size("Being viewed") == std::pair<int, int>{340, 56}; }, 5s))
        << windows.size("Being viewed")->first << "x" << windows.size("Being viewed")->second;
    EXPECT_TRUE(torvex_testenv::wait_until(
        [&] { return windows.position("Being viewed") == std::pair<int, int>{1280 - 340 - 12, 900 - 56 - 12}; }, 5s))
        << windows.position("Being viewed")->first << "," << windows.position("Being viewed")->second;
    EXPECT_TRUE(pages_.eventually("indicator", "window.__seen.some(e => e[0] === 'compute://sessions' && "
                                        "e[1] === '[{\"session_id\":\"s1\",\"viewer\":\"Ann\",\"since_unix_ms\":1700000000000}]')"));
    EXPECT_FALSE(windows.viewable("Torvex")) << "a session alone does not show the main window";

    // Six seconds without a change: a 44x44 square in the same corner.
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.size("Being viewed") == std::pair<int, int>{44, 44}; }, 12s));
    EXPECT_TRUE(torvex_testenv::wait_until(
        [&] { return windows.position("Being viewed") == std::pair<int, int>{1280 - 44 - 12, 900 - 44 - 12}; }, 5s));
    EXPECT_TRUE(windows.viewable("Being viewed"));

    ASSERT_EQ(pages_.feed("sessions", "[]"), "");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Being viewed"); }, 10s));

    ASSERT_EQ(pages_.feed("consent", R"([{"request_id":1,"session_id":"s2","viewer_name":"Bo","expires_at_unix_ms":1}])"), "");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s))
        << "a pending request brings the main window forward";

    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}


// At each session start the indicator appears with its content: its page is
// made as the session starts and the window comes on screen once that page
// has drawn who is viewing. From the window's map on, its place on screen
// shows what lies under it (the root, painted green here) and then the red
// pill saying who is viewing, never an empty (black) window waiting for its
// page.
TEST_F(Desktop, TheIndicatorAppearsShowingWhoIsViewingAtEachSessionStart) {
    auto app = start({"--autostart"});
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    constexpr unsigned long kRoot = 0x00ff00;
    windows.paint_root(kRoot);
    auto dir = std::filesystem::path(torvex_test::paths::screenshot_dir());
    struct Start {
        const char* sessions;
        const char* shows;
    };
    const Start starts[] = {
        {R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1}])", "Ann is viewing your screen"},
        {R"([{"session_id":"s2","viewer":null,"since_unix_ms":2},{"session_id":"s3","viewer":"Bo","since_unix_ms":3}])",
         "2 people are viewing your screen"},
        {R"([{"session_id":"s4","viewer":null,"since_unix_ms":4}])", "Someone is viewing your screen"},
    };
    int n = 0;
    for (const auto& s : starts) {
        SCOPED_TRACE(s.shows);
        ++n;
        ASSERT_EQ(pages_.feed("sessions", s.sessions), "");
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Being viewed"); }, 30s, 2ms))
            << app->log_tail();
        // Every look from the map until the pill: the root under it, or an
        // empty window (neither the root nor the pill).
        auto mapped = std::chrono::steady_clock::now();
        int looks = 0, empty = 0;
        bool pill = false;
        while (!pill && std::chrono::steady_clock::now() < mapped + 8s) {
            auto shares = windows.red_and("Being viewed", kRoot);
            if (!shares) continue;
            ++looks;
            pill = shares->first > 0.3;
            if (!pill && shares->second < 0.5 && ++empty == 1)
                screenshot(dir / ("indicator-empty-at-start-" + std::to_string(n) + ".png"));
        }
        ASSERT_TRUE(pill) << "no pill on screen within 8 s of the map";
        screenshot(dir / ("indicator-first-frame-" + std::to_string(n) + ".png"));
        auto pill_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mapped);
        std::cout << "the pill on screen " << pill_after.count() << " ms after the map, " << empty << " of " << looks
                  << " looks before it an empty window\n";
        // The moment the window is given its shape and drawn from what the
        // page drew can fall between two looks; a page still loading is many.
        EXPECT_LE(empty, 2) << "an empty window on screen in " << empty << " of " << looks << " looks";

        auto text = pages_.eval("indicator", "document.body.innerText");
        EXPECT_TRUE(text && text->is_string() && text->get<std::string>().find(s.shows) != std::string::npos)
            << "with the pill on screen its page showed " << (text ? text->dump() : "nothing");

        ASSERT_EQ(pages_.feed("sessions", "[]"), "");
        ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Being viewed"); }, 10s));
    }
    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

// The application's own cost while it is looked at: the indicator's page
// exists only while a session is live, both pages share one WebKit web
// process, the pulsing stripe and dot are drawn in held values, 16 a cycle
// (the web process stays near idle while they pulse), and a closed window's
// page learns that it is hidden.
// The WebKit web processes below `root`, and the CPU they used (clock ticks).
std::vector<pid_t> web_processes(pid_t root) {
    std::vector<pid_t> all{root}, web;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::ifstream kids("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) + "/children");
        pid_t kid;
        while (kids >> kid) all.push_back(kid);
    }
    for (pid_t p : all)
        if (read_all("/proc/" + std::to_string(p) + "/comm").starts_with("WebKitWebProces")) web.push_back(p);
    return web;
}
long cpu_ticks(const std::vector<pid_t>& pids) {
    long sum = 0;
    for (pid_t p : pids) {
        auto stat = read_all("/proc/" + std::to_string(p) + "/stat");
        auto rest = stat.substr(stat.rfind(')') + 2);
        std::istringstream in(rest);
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && in >> field; ++i) {
            if (i == 12) utime = std::stol(field);
            if (i == 13) stime = std::stol(field);
        }
        sum += utime + stime;
    }
    return sum;
}
// Their CPU over `window`, in % of one core.
double web_cpu(pid_t root, std::chrono::milliseconds window) {
    auto pids = web_processes(root);
    long before = cpu_ticks(pids);
    std::this_thread::sleep_for(window);
    return 100.0 * (cpu_ticks(pids) - before) / sysconf(_SC_CLK_TCK) / (window.count() / 1000.0);
}

TEST_F(Desktop, PagesCostLittleWhileTheyPulseAndTheIndicatorsPageLivesWithTheSession) {
    auto app = start();
    ASSERT_TRUE(pages_.ready("main")) << app->log_tail();
    XWindows windows(x_.display());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pages_.eval("indicator", "1"), (nlohmann::json{{"error", "no such window"}}))
        << "no indicator page without a session";
    EXPECT_EQ(web_processes(app->pid()).size(), 1u);

    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1}])"), "");
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Being viewed"); }, 10s));
    ASSERT_TRUE(pages_.ready("indicator")) << app->log_tail();
    EXPECT_TRUE(pages_.eventually("indicator", "document.body.innerText.includes('Ann is viewing your screen')"))
        << pages_.text("indicator");
    EXPECT_EQ(web_processes(app->pid()).size(), 1u) << "both pages in one web process";

    // The pulsing dot as it is on screen, looked at every 25 ms for 2.5 s
    // (one whole cycle at least): its growth in many held steps, not in a
    // few jumps. (The same list again keeps the window expanded for the next
    // 6 s.)
    ASSERT_EQ(pages_.feed("sessions", R"([{"session_id":"s1","viewer":"Ann","since_unix_ms":1}])"), "");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.size("Being viewed") == std::pair<int, int>{340, 56}; }, 5s));
    std::set<std::uint64_t> pictures;
    int looks = 0;
    for (auto end = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < end; ++looks) {
        if (auto p = windows.picture("Being viewed")) pictures.insert(*p);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_GE(pictures.size(), 8u) << "it eases in steps, over " << looks << " looks";

    // Both windows shown, the dot pulsing: the web process stays near idle.
    // (Software rendering under Xvfb: a frame each display refresh took
    // over half a core.)
    double shown = web_cpu(app->pid(), 3s);
    EXPECT_LT(shown, 12.0) << "% of a core";

    // Closed, the main window's page is hidden (WebKit stops its rendering).
    ASSERT_TRUE(windows.request_close("Torvex"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Torvex"); }, 10s));
    EXPECT_TRUE(pages_.eventually("main", "document.visibilityState === 'hidden'", 10s));

    // The session ends: the indicator's page goes with it; the process stays for the main window.
    ASSERT_EQ(pages_.feed("sessions", "[]"), "");
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Being viewed"); }, 10s));
    EXPECT_TRUE(torvex_testenv::wait_until(
        [&] { return pages_.eval("indicator", "1") == nlohmann::json{{"error", "no such window"}}; }, 10s));
    EXPECT_EQ(web_processes(app->pid()).size(), 1u);
    std::cout << "web process CPU with both windows shown: " << shown << "% of a core; " << pictures.size()
              << " pictures of the indicator in " << looks << " looks\n";

    pages_.fire("main", "quit_app");
    EXPECT_EQ(exit_code_within(*app, 20s), 0) << app->log_tail();
}

}  // namespace
