// The desktop application as a person meets it: the real torvex-desktop
// under Xvfb with a private session bus and keyring, against the fake
// platform process, its WebKitGTK pages driven through the shell's test hook;
// a headless browser at the fake's viewer page plays the person who asks to
// view the desktop. Each step leaves a screenshot in the build tree
// (e2e-artefacts/desktop/).
//
// Then the same from the other side: scripts/run-local.sh, as a new user
// runs it, with a headless browser at the viewer address it prints, stopped
// with Ctrl-C.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "desktop_session.hpp"
#include "torvex_test_support/own_network.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/x_server.hpp"

namespace desktop_e2e {
namespace {

using torvex_testenv::ChildProcess;
using torvex_testenv::Environment;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

std::filesystem::path artefacts(const std::string& group) {
    auto dir = std::filesystem::path(torvex_test::paths::e2e_artefacts()) / group;
    std::filesystem::create_directories(dir);
    return dir;
}

// The browser of a run: a desktop entry, the default for http and https
// pages, that appends each address it is given to a file (and opens
// nothing), so that no browser of this machine starts.
class RecordingBrowser {
public:
    explicit RecordingBrowser(const std::filesystem::path& dir) : dir_(dir) {
        auto apps = dir / "share" / "applications";
        std::filesystem::create_directories(apps);
        auto script = dir / "open-page.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(apps / "torvex-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        std::ofstream(apps / "mimeapps.list") << "[Default Applications]\n"
                                                 "x-scheme-handler/http=torvex-test-browser.desktop\n"
                                                 "x-scheme-handler/https=torvex-test-browser.desktop\n";
    }
    std::string data_dirs() const { return (dir_ / "share").string() + ":/usr/local/share:/usr/share"; }
    // Registered as a person registers their browser: in their own data
    // folder, their choice in their configuration folder.
    void register_for(const std::filesystem::path& home) const {
        auto apps = home / ".local" / "share" / "applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(home / ".config");
        std::filesystem::copy_file(dir_ / "share" / "applications" / "torvex-test-browser.desktop",
                                   apps / "torvex-test-browser.desktop");
        std::filesystem::copy_file(dir_ / "share" / "applications" / "mimeapps.list", home / ".config" / "mimeapps.list");
    }
    std::filesystem::path opened_file() const { return dir_ / "opened.txt"; }
    std::string opened() const { return read_all(opened_file()); }

private:
    std::filesystem::path dir_;
};

// What every process of a run shares: the display, a home whose files the
// run may change and the run's own browser. The container engine address
// leads nowhere: the workloads switch needs no engine, and the machine's one
// engine is not ours.
Environment base_env(const torvex_testenv::Xvfb& x, const std::filesystem::path& home,
                     const RecordingBrowser& browser) {
    Environment e = x.env();
    e["HOME"] = home.string();
    e["XDG_CONFIG_HOME"] = (home / ".config").string();
    e["XDG_CACHE_HOME"] = (home / ".cache").string();
    e["XDG_DATA_DIRS"] = browser.data_dirs();
    e["GDK_BACKEND"] = "x11";
    e["NO_AT_BRIDGE"] = "1";
    e["LIBGL_ALWAYS_SOFTWARE"] = "1";
    e["DOCKER_HOST"] = "unix://" + (home / "no-engine.sock").string();
    e["WAYLAND_DISPLAY"] = "";
    e["XDG_SESSION_TYPE"] = "x11";
    return e;
}

// The screen once the main page has drawn what its document holds: two
// animation frames after the check, and a moment for the X server. (Taken
// at once, the screen can still show the window before its page painted.)
void drawn_shot(Pages& pages, const std::string& display, const std::filesystem::path& png) {
    pages.eval("main", "window.__drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => "
                       "window.__drawn = true)); true");
    EXPECT_TRUE(pages.eventually("main", "window.__drawn === true", 10s)) << png;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(screenshot(display, png)) << png;
    std::cout << "screenshot: " << png.string() << "\n";
}

class DesktopAcceptance : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gdk_set_allowed_backends("x11"); }

    void SetUp() override {
        torvex_testenv::ProcessOptions o;
        o.argv = {torvex_test::paths::fake_platform_binary()};
        o.log = home_.path() / "platform.log";
        platform_.emplace(std::move(o));
        ASSERT_TRUE(torvex_testenv::wait_until(
            [&] {
                for (const auto& j : json_lines(platform_->log_path()))
                    if (j.contains("origin")) {
                        info_ = j;
                        return true;
                    }
                return !platform_->running();
            },
            30s))
            << platform_->log_tail();
        ASSERT_TRUE(info_.contains("origin")) << platform_->log_tail();
        origin_ = info_["origin"].get<std::string>();
    }

    Environment env() const {
        Environment e = base_env(x_, home_.path(), browser_);
        for (auto& [k, v] : bus_.env()) e[k] = v;
        e["TORVEX_DESKTOP_TEST_HOOK"] = hook_.string();
        e["TORVEX_API_ORIGIN"] = origin_;
        return e;
    }
    std::filesystem::path data_dir() const {
        return std::filesystem::path(bus_.env().at("XDG_DATA_HOME")) / "io.torvex.desktop";
    }
    std::unique_ptr<ChildProcess> start_desktop(const std::string& log) {
        torvex_testenv::ProcessOptions o;
        o.argv = {torvex_test::paths::desktop_binary()};
        torvex_testenv::add_env(o, env());
        o.log = home_.path() / log;
        return std::make_unique<ChildProcess>(std::move(o));
    }
    void shot(Pages& pages, const std::string& name) { drawn_shot(pages, x_.display(), artefacts("desktop") / (name + ".png")); }
    Json platform() { return platform_state(origin_); }

    torvex_testenv::Xvfb x_{torvex_testenv::XvfbOptions{kWidth, kHeight}};
    torvex_testenv::SecretService bus_;
    torvex_testenv::TempDir home_;
    RecordingBrowser browser_{home_.path() / "browser"};
    std::filesystem::path hook_ = home_.path() / "hook.txt";
    std::optional<ChildProcess> platform_;
    Json info_;
    std::string origin_;
};

TEST_F(DesktopAcceptance, SignInEnrollSettingsRestartConsentLiveSessionEndAndQuit) {
    MainLoopThread loop;
    TrayHost tray(bus_.bus_address());
    auto app = start_desktop("desktop-1.log");
    Pages pages(bus_.bus_address(), hook_);
    XWindows windows(x_.display());

    // The wizard: sign in with the device flow. The code waits for approval
    // at the platform; only then come the organisation and workspace.
    ASSERT_TRUE(pages.ready("main")) << app->log_tail();
    ASSERT_TRUE(pages.eventually("main", "document.body.innerText.includes('Connect this machine')"))
        << pages.text("main");
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Torvex"); }, 10s));
    shot(pages, "01-wizard");
    ASSERT_TRUE(pages.click_when_ready("main", "Continue")) << pages.text("main");
    ASSERT_TRUE(pages.eventually("main", "document.querySelector('[data-testid=user-code]')?.textContent.trim() === " +
                                             Json(info_["user_code"]).dump()))
        << pages.text("main");
    shot(pages, "02-device-code");
    std::this_thread::sleep_for(2500ms);  // two of the flow's 1 s polls
    EXPECT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=user-code]')", 3s))
        << "still waiting for approval: " << pages.text("main");
    EXPECT_FALSE(platform().value("approved", true));
    ASSERT_FALSE(platform_call("POST", origin_ + "/fake/approve").empty());
    ASSERT_TRUE(pages.eventually("main", "[...document.querySelectorAll('select option')].some(o => "
                                         "o.textContent.trim() === 'Analytical / Engines')"))
        << pages.text("main");
    EXPECT_NE(pages.text("main").find("Signed in as ada@example.com"), std::string::npos) << pages.text("main");
    pages.eval("main", "(() => { const f = document.querySelector('#machine-name'); f.value = ' Studio '; "
                       "f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
    shot(pages, "03-workspace");
    ASSERT_TRUE(pages.click_when_ready("main", "Join"));

    // Enrolled: Home with the running status, and the platform holds the
    // machine in the chosen workspace, owned by the person who signed in.
    ASSERT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=headline]')", 60s))
        << pages.text("main") << app->log_tail();
    EXPECT_EQ(pages.invoke("main", "compute_status")["ok"]["state"], "running");
    auto enrolled = platform()["computes"];
    ASSERT_EQ(enrolled.size(), 1u) << enrolled;
    EXPECT_EQ(enrolled[0]["workspace_id"], "ws-1");
    EXPECT_EQ(enrolled[0]["org_id"], "org-a");
    EXPECT_EQ(enrolled[0]["owner_user_id"], "user-ada");
    // The keyring was written without a complaint from GLib or libsecret.
    EXPECT_EQ(read_all(app->log_path()).find("-CRITICAL **"), std::string::npos) << app->log_tail();
    // The platform names the machine as the person did (without the spaces).
    EXPECT_TRUE(pages.eventually("main", "document.querySelector('[data-testid=machine-name]')?.textContent.trim() === 'Studio' && "
                                         "document.querySelector('[data-testid=machine-place]')?.textContent.trim() === 'Analytical / Engines'"))
        << pages.text("main");
    shot(pages, "04-home");

    // The two settings, as they start: remote access off, workloads offered.
    // Flipped, each reaches the platform in the machine's next inventory.
    ASSERT_EQ(pages.switch_state("main", "Allow remote access"), "false");
    ASSERT_EQ(pages.switch_state("main", "Run workspace apps"), "true");
    ASSERT_TRUE(pages.flip("main", "Allow remote access"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return pages.switch_state("main", "Allow remote access") == "true"; }, 10s));
    ASSERT_TRUE(pages.flip("main", "Run workspace apps"));
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return pages.switch_state("main", "Run workspace apps") == "false"; }, 10s));
    Json reported;
    EXPECT_TRUE(torvex_testenv::wait_until(
        [&] {
            reported = platform()["last_inventory"]["localPolicy"];
            return reported == Json{{"hostAccess", 1}, {"containerExecution", 2}};
        },
        30s))
        << reported;
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return platform().value("signaling_credentials_issued", 0) > 0; }, 30s))
        << "remote access allowed: the machine fetches its signalling credentials";
    shot(pages, "05-switches");
    // The settings page names the machine's place; Home is one link away.
    ASSERT_TRUE(pages.eval("main", "(() => { const a = [...document.querySelectorAll('nav a')].find(a => "
                                   "a.textContent.trim() === 'Settings'); a.click(); return true; })()"));
    EXPECT_TRUE(pages.eventually("main", "document.body.innerText.includes('Start at login')")) << pages.text("main");
    shot(pages, "06-settings");
    pages.eval("main", "(() => { const a = [...document.querySelectorAll('nav a')].find(a => "
                       "a.textContent.trim() === 'Home'); a.click(); return true; })()");
    ASSERT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=headline]')")) << pages.text("main");

    // The choice survives a restart of the application.
    pages.fire("main", "quit_app");
    ASSERT_EQ(exit_code(app->wait_exit(30s)), 0) << app->log_tail();
    app = start_desktop("desktop-2.log");
    ASSERT_TRUE(pages.ready("main")) << app->log_tail();
    ASSERT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=headline]')", 60s)) << pages.text("main");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return pages.switch_state("main", "Allow remote access") == "true"; }, 10s));
    EXPECT_EQ(pages.switch_state("main", "Run workspace apps"), "false");
    EXPECT_EQ(pages.invoke("main", "compute_status")["ok"]["state"], "running");
    shot(pages, "07-after-restart");

    // A viewer asks; the consent dialog shows who, and until the owner
    // answers the viewer gets no picture.
    Browser viewer(info_["viewer"].get<std::string>(), home_.path());
    ASSERT_TRUE(pages.eventually("main", "document.body.innerText.includes('Test Viewer wants to view this desktop')", 60s))
        << pages.text("main") << viewer.log();
    EXPECT_TRUE(viewer.reaches("asking", 10s)) << viewer.log();
    shot(pages, "08-consent");
    std::this_thread::sleep_for(600ms);  // Allow is locked for a moment after the dialog opens
    ASSERT_TRUE(pages.click_when_ready("main", "Allow", 10s));
    ASSERT_TRUE(viewer.reaches("playing", 60s)) << viewer.log() << app->log_tail();
    EXPECT_TRUE(viewer.save(artefacts("desktop") / "09-viewer.png")) << viewer.log();

    // The live session: on Home, in the indicator window and in the tray.
    EXPECT_TRUE(pages.eventually("main", "document.body.innerText.includes('Test Viewer is viewing this desktop')"))
        << pages.text("main");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.viewable("Being viewed"); }, 15s));
    EXPECT_TRUE(pages.eventually("indicator", "document.body.textContent.includes('Test Viewer')")) << pages.text("indicator");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return tray.newest_title() == "Torvex: being viewed (1)"; }, 15s)) << tray.newest_title();
    shot(pages, "10-live-session");

    // Ending it from Home ends it for the viewer too.
    ASSERT_TRUE(pages.click_when_ready("main", "End this session", 10s)) << pages.text("main");
    EXPECT_TRUE(viewer.reaches("ended", 30s)) << viewer.log();
    EXPECT_TRUE(pages.eventually("main", "document.body.innerText.includes('Nobody is viewing this desktop')"))
        << pages.text("main");
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return !windows.viewable("Being viewed"); }, 15s));
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return tray.newest_title() == "Torvex"; }, 15s)) << tray.newest_title();
    shot(pages, "11-session-ended");

    // A viewer the owner turns away gets no session.
    {
        Browser refused(info_["viewer"].get<std::string>(), home_.path() / "second");
        ASSERT_TRUE(pages.eventually("main", "document.body.innerText.includes('Test Viewer wants to view this desktop')", 60s))
            << pages.text("main") << refused.log();
        EXPECT_TRUE(refused.reaches("asking", 10s)) << refused.log();
        shot(pages, "12-second-consent");
        ASSERT_TRUE(pages.click_when_ready("main", "Deny", 10s));
        EXPECT_TRUE(refused.reaches("refused", 30s)) << refused.log();
        EXPECT_TRUE(refused.save(artefacts("desktop") / "13-viewer-refused.png")) << refused.log();
        EXPECT_TRUE(pages.eventually("main", "!document.body.innerText.includes('wants to view this desktop')"))
            << pages.text("main");
        EXPECT_TRUE(pages.eventually("main", "document.body.innerText.includes('Nobody is viewing this desktop')"));
    }

    // Quit, as a person does it: Settings, then Quit.
    ASSERT_TRUE(pages.eval("main", "(() => { const a = [...document.querySelectorAll('nav a')].find(a => "
                                   "a.textContent.trim() === 'Settings'); a.click(); return true; })()"));
    ASSERT_TRUE(pages.eventually("main", "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Quit')"))
        << pages.text("main");
    shot(pages, "14-quit");
    ASSERT_TRUE(pages.click_when_ready("main", "Quit", 10s)) << pages.text("main");
    EXPECT_EQ(exit_code(app->wait_exit(30s)), 0) << app->log_tail();
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return !windows.exists("Torvex") && !windows.exists("Being viewed"); }, 10s))
        << "no window of the application is left";
    EXPECT_TRUE(screenshot(x_.display(), artefacts("desktop") / "15-after-quit.png"));
}

// At logout the desktop session sends SIGTERM (a terminal's Ctrl-C, SIGINT):
// the application leaves as through the tray's Quit, so the platform hears
// the machine's goodbye instead of waiting out its presence lease.
TEST_F(DesktopAcceptance, SigtermWhileServingQuitsAsTheTrayDoes) {
    MainLoopThread loop;
    auto app = start_desktop("desktop-sigterm.log");
    Pages pages(bus_.bus_address(), hook_);
    ASSERT_TRUE(pages.ready("main")) << app->log_tail();
    ASSERT_TRUE(pages.invoke("main", "begin_sign_in").contains("ok")) << app->log_tail();
    ASSERT_FALSE(platform_call("POST", origin_ + "/fake/approve").empty());
    ASSERT_TRUE(pages.invoke("main", "complete_sign_in").contains("ok")) << app->log_tail();
    auto joined = pages.invoke("main", "enroll_in_workspace",
                               R"({"orgId":"org-a","workspaceId":"ws-1","machineName":"Studio"})");
    ASSERT_TRUE(joined.contains("ok")) << joined << app->log_tail();
    Json presences;
    ASSERT_TRUE(torvex_testenv::wait_until(
        [&] {
            presences = platform()["presences"];
            return presences.value("regular", 0) > 0;
        },
        60s))
        << presences << app->log_tail();
    EXPECT_EQ(presences.value("disconnect", 0), 0);

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    auto status = app->wait_exit(30s);
    ASSERT_TRUE(status) << app->log_tail();
    EXPECT_EQ(exit_code(status), 0) << app->log_tail();
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return platform()["presences"].value("disconnect", 0) == 1; }, 10s))
        << platform()["presences"] << app->log_tail();
    EXPECT_NE(read_all(app->log_path()).find("asked to stop by a signal; quitting"), std::string::npos);
}

// The same, on a machine with nothing but loopback (a namespace of its own):
// there is no address for workload containers to advertise, and the daemon
// looks for one for a minute; host access does not need one, so Join still
// reaches Home within seconds.
constexpr const char* kInsideLoopbackOnly = "TORVEX_DESKTOP_E2E_LOOPBACK_ONLY";

class DesktopWithOnlyLoopback : public DesktopAcceptance {
protected:
    static void SetUpTestSuite() {
        DesktopAcceptance::SetUpTestSuite();
        // Before the fixture's display, bus and platform are made in it.
        if (std::getenv(kInsideLoopbackOnly)) torvex_test::bring_up_loopback();
    }
    void SetUp() override {
        if (std::getenv(kInsideLoopbackOnly)) DesktopAcceptance::SetUp();
    }
};

TEST_F(DesktopWithOnlyLoopback, JoinReachesHomeWithinSeconds) {
    if (!std::getenv(kInsideLoopbackOnly)) {
        EXPECT_EQ(torvex_test::run_in_own_network_namespace(kInsideLoopbackOnly, 240s), 0);
        return;
    }
    auto routes = torvex_testenv::run_command({"ip", "-o", "route", "show", "table", "all"});
    ASSERT_EQ(routes.out.find("default"), std::string::npos) << routes.out;
    MainLoopThread loop;
    auto app = start_desktop("desktop-loopback.log");
    Pages pages(bus_.bus_address(), hook_);
    ASSERT_TRUE(pages.ready("main")) << app->log_tail();
    ASSERT_TRUE(pages.click_when_ready("main", "Continue")) << pages.text("main");
    ASSERT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=user-code]')")) << pages.text("main");
    ASSERT_FALSE(platform_call("POST", origin_ + "/fake/approve").empty());
    ASSERT_TRUE(pages.eventually("main", "[...document.querySelectorAll('select option')].some(o => "
                                         "o.textContent.trim() === 'Analytical / Engines')"))
        << pages.text("main");
    const auto joined = std::chrono::steady_clock::now();
    ASSERT_TRUE(pages.click_when_ready("main", "Join"));
    EXPECT_TRUE(pages.eventually("main", "!!document.querySelector('[data-testid=headline]')", 15s))
        << pages.text("main") << app->log_tail();
    EXPECT_LT(std::chrono::steady_clock::now() - joined, 15s);
    EXPECT_EQ(pages.invoke("main", "compute_status")["ok"]["state"], "running");
    EXPECT_TRUE(pages.eventually("main", "!!document.querySelector('[role=switch][aria-label=\"Allow remote access\"]')", 5s))
        << pages.text("main");
    shot(pages, "loopback-only-home");
    pages.fire("main", "quit_app");
    EXPECT_TRUE(app->wait_exit(30s)) << app->log_tail();
}

// scripts/run-local.sh as a new user runs it: the sign-in code approved at
// the page the script names, with a headless browser, after comparing it
// with the one the Torvex window shows; the person's clicks in the Torvex
// window made through the test hook; a headless browser at the viewer
// address the script prints; Ctrl-C stops all it started. (--approve makes
// the same request to the fake as the acceptance test above.)
TEST(RunLocal, StandInPlatformViewerInTheBrowserAndCtrlC) {
    gdk_set_allowed_backends("x11");
    torvex_testenv::Xvfb x{torvex_testenv::XvfbOptions{kWidth, kHeight}};
    torvex_testenv::TempDir home;
    auto tmp = home.path() / "tmp";
    std::filesystem::create_directories(tmp);
    auto hook = home.path() / "hook.txt";
    // The person's own home, where their browser is registered: the script
    // keeps everything of the run in its own directory, so nothing is
    // written there.
    auto user_home = home.path() / "user";
    std::filesystem::create_directories(user_home);
    auto runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    RecordingBrowser browser(home.path() / "browser");
    browser.register_for(user_home);
    std::vector<std::string> users_files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user_home))
        users_files.push_back(entry.path().string());
    std::sort(users_files.begin(), users_files.end());
    auto script_options = [&](const std::string& log) {
        torvex_testenv::ProcessOptions o;
        o.argv = {std::string(torvex_test::paths::source_dir()) + "/scripts/run-local.sh"};
        torvex_testenv::add_env(o, base_env(x, user_home, browser));
        o.env["XDG_CONFIG_HOME"] = std::nullopt;  // the script names its own
        o.env["XDG_CACHE_HOME"] = std::nullopt;
        o.env["XDG_DATA_HOME"] = std::nullopt;
        // The browser is the person's alone, not the system's.
        o.env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
        o.env["XDG_RUNTIME_DIR"] = runtime_dir.string();
        o.env["TMPDIR"] = tmp.string();
        o.env["TORVEX_BUILD_DIR"] = torvex_test::paths::build_dir();
        // The program with the hook the test drives the pages through.
        o.env["TORVEX_DESKTOP_BIN"] = torvex_test::paths::desktop_binary();
        o.env["TORVEX_DESKTOP_TEST_HOOK"] = hook.string();
        o.log = home.path() / log;
        return o;
    };
    ChildProcess script(script_options("run-local.log"));
    auto said = [&](const std::string& text) {
        return torvex_testenv::wait_until(
            [&] { return read_all(script.log_path()).find(text) != std::string::npos || !script.running(); }, 90s) &&
               read_all(script.log_path()).find(text) != std::string::npos;
    };
    // The rest of the script's line that starts with `text`.
    auto after = [&](const std::string& text) {
        auto log = read_all(script.log_path());
        auto at = log.find(text);
        if (at == std::string::npos) return std::string();
        at += text.size();
        return log.substr(at, log.find('\n', at) - at);
    };
    ASSERT_TRUE(said("choose Continue to sign in")) << script.log_tail();
    std::filesystem::path work;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        if (entry.path().filename().string().starts_with("torvex-local.")) work = entry.path();
    ASSERT_FALSE(work.empty());
    // The stand-in's nats-server: listening now, gone after Ctrl-C.
    auto nats = after("(NATS nats://127.0.0.1:");
    ASSERT_FALSE(nats.empty()) << script.log_tail();
    auto nats_port = static_cast<std::uint16_t>(std::stoi(nats));
    EXPECT_TRUE(torvex_testenv::tcp_connects(nats_port)) << nats;
    pid_t nats_pid = -1;
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
        auto cmdline = read_all(p.path() / "cmdline");
        // By name from PATH, or by its path where PATH lacks it (/usr/sbin, for a person who is not root).
        const auto program = std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename();
        if (program == "nats-server" &&
            cmdline.find(std::string("\0-p\0", 4) + std::to_string(nats_port) + '\0') != std::string::npos)
            nats_pid = std::stoi(p.path().filename().string());
    }
    EXPECT_GT(nats_pid, 0) << "the nats-server on port " << nats_port;

    // Started again while it runs, the script says so and starts nothing.
    {
        ChildProcess second(script_options("run-local-2.log"));
        auto status = second.wait_exit(30s);
        ASSERT_TRUE(status) << second.log_tail();
        EXPECT_NE(exit_code(status), 0) << second.log_tail();
        EXPECT_NE(read_all(second.log_path()).find("run-local.sh: one is already running"), std::string::npos)
            << second.log_tail();
        int runs = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with("torvex-local.")) ++runs;
        EXPECT_EQ(runs, 1) << "no second stand-in or window";
    }
    XWindows windows(x.display());
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return windows.exists("Torvex"); }, 30s));

    Pages pages("unix:path=" + (work / "secret/bus").string(), hook);
    ASSERT_TRUE(pages.ready("main")) << script.log_tail();
    ASSERT_TRUE(pages.click_when_ready("main", "Continue")) << pages.text("main");

    // The script says which code to approve and where; the Torvex window
    // shows the same code, and so does the page.
    ASSERT_TRUE(said("approve the sign-in code ")) << script.log_tail();
    auto told = after("approve the sign-in code ");
    auto at = told.find(" at ");
    ASSERT_NE(at, std::string::npos) << told;
    auto code = told.substr(0, at);
    auto activate = told.substr(at + 4);
    EXPECT_FALSE(code.empty()) << told;
    EXPECT_TRUE(activate.starts_with("http://127.0.0.1:")) << activate;
    // "Your browser is open at …": the sign-in page went to the browser.
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return browser.opened().starts_with(activate); }, 15s))
        << "opened: " << browser.opened() << script.log_tail();
    ASSERT_TRUE(pages.eventually("main", "document.querySelector('[data-testid=user-code]')?.textContent.trim() === " +
                                             Json(code).dump()))
        << code << " / " << pages.text("main");
    drawn_shot(pages, x.display(), artefacts("run-local") / "device-code.png");
    {
        Browser approver(activate, home.path() / "approve");
        ASSERT_TRUE(approver.shows("with the code " + code + ".", 60s)) << approver.log();
        EXPECT_TRUE(approver.save(artefacts("run-local") / "approve.png")) << approver.log();
        approver.click("Approve");
        EXPECT_TRUE(approver.shows("Approved", 30s)) << approver.log();
    }
    ASSERT_TRUE(said("the sign-in code is approved")) << script.log_tail();
    ASSERT_TRUE(pages.click_when_ready("main", "Join", 60s)) << pages.text("main");
    ASSERT_TRUE(said("the machine is enrolled as")) << script.log_tail();
    ASSERT_TRUE(pages.eventually("main", "!!document.querySelector('[role=switch][aria-label=\"Allow remote access\"]')", 60s))
        << pages.text("main");
    ASSERT_TRUE(pages.flip("main", "Allow remote access"));
    ASSERT_TRUE(said("viewer: http://127.0.0.1:")) << script.log_tail();
    auto url = after("viewer: ");
    url = url.substr(0, url.find(' '));
    EXPECT_TRUE(url.ends_with("/viewer")) << url;
    auto origin = url.substr(0, url.size() - std::string("/viewer").size());

    {
        Browser viewer(url, home.path());
        ASSERT_TRUE(pages.click_when_ready("main", "Allow", 60s)) << pages.text("main") << viewer.log();
        EXPECT_TRUE(viewer.reaches("playing", 60s)) << viewer.log() << script.log_tail();
        EXPECT_TRUE(viewer.save(artefacts("run-local") / "viewer.png")) << viewer.log();
        drawn_shot(pages, x.display(), artefacts("run-local") / "desktop.png");
    }
    // The session looked up no server beyond the machine: the ICE servers
    // the host handed the viewer are the stand-in's loopback STUN server.
    {
        auto state = platform_state(origin);
        ASSERT_TRUE(state["viewer_sessions"].is_array() && !state["viewer_sessions"].empty()) << state.dump();
        for (const auto& s : state["viewer_sessions"]) {
            ASSERT_TRUE(s["ice_urls"].is_array() && !s["ice_urls"].empty()) << s.dump();
            for (const auto& u : s["ice_urls"])
                EXPECT_TRUE(u.get<std::string>().starts_with("stun:127.0.0.1:")) << s.dump();
        }
    }

    // The application's folder is the owner's alone, as its files are.
    EXPECT_EQ(std::filesystem::status(work / "secret/data/io.torvex.desktop").permissions() &
                  std::filesystem::perms::mask,
              std::filesystem::perms::owner_all);
    // The update checks asked the stand-in, which has no newer release.
    auto app_log = work / "secret/data/io.torvex.desktop/logs/Torvex.log";
    EXPECT_TRUE(torvex_testenv::wait_until(
        [&] { return read_all(app_log).find("no update available, this is the published version") != std::string::npos; },
        130s))
        << read_all(app_log);
    EXPECT_EQ(read_all(app_log).find("update check failed"), std::string::npos) << read_all(app_log);

    // Ctrl-C: the terminal signals the script's whole process group.
    script.signal_group(SIGINT);
    auto status = script.wait_exit(60s);
    ASSERT_TRUE(status) << script.log_tail();
    EXPECT_EQ(exit_code(status), 130) << script.log_tail();
    EXPECT_NE(read_all(script.log_path()).find("run-local.sh: stopping"), std::string::npos);
    EXPECT_FALSE(windows.exists("Torvex")) << "the desktop is gone";
    EXPECT_TRUE(platform_call("GET", origin + "/fake/state").empty()) << "the platform stand-in is gone";
    EXPECT_FALSE(torvex_testenv::tcp_connects(nats_port)) << "its nats-server is gone: port " << nats_port;
    if (nats_pid > 0) {
        EXPECT_TRUE(read_all("/proc/" + std::to_string(nats_pid) + "/cmdline").empty()) << "nats-server " << nats_pid;
    }
    EXPECT_FALSE(std::filesystem::exists(work)) << "its files are gone";
    // But not the desktop's log: the script said where it is, at the start
    // and at the end.
    auto kept = after("torvex-desktop's log is kept in ");
    EXPECT_EQ(std::filesystem::path(kept).parent_path(), tmp) << script.log_tail();
    EXPECT_NE(read_all(script.log_path()).find("its log: " + kept + ")"), std::string::npos) << script.log_tail();
    EXPECT_NE(read_all(kept).find("][INFO] "), std::string::npos) << kept;
    // Nothing it started lives on: no process names its directory.
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
        auto cmdline = read_all(p.path() / "cmdline");
        EXPECT_EQ(cmdline.find(work.string()), std::string::npos) << p.path() << ": " << cmdline;
    }
    // And nothing was written to the person's home (a launch-at-login entry
    // among them: the run's configuration directory is the script's).
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user_home)) left.push_back(entry.path().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, users_files);
}

// Without the programs the script says how to build them into the build
// directory it looked in.
TEST(RunLocal, NotBuiltNamesItsBuildDirectory) {
    torvex_testenv::TempDir home;
    auto build = home.path() / "other build";
    torvex_testenv::ProcessOptions o;
    o.argv = {std::string(torvex_test::paths::source_dir()) + "/scripts/run-local.sh"};
    o.env["HOME"] = home.path().string();
    o.env["TORVEX_BUILD_DIR"] = build.string();
    auto r = torvex_testenv::run_command(std::move(o), 30s);
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_NE(r.err.find("is not built"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-B '" + build.string() + "' -G Ninja && cmake --build '" + build.string() + "' --target"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace desktop_e2e
