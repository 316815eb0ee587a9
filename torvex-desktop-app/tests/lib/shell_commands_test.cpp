// The shell's command path from a page's message on: the message read in
// JavaScriptCore as the webview hands it over, the call handed to the
// dispatcher with the shell's application behind it, and the opener's launch
// through GIO with the desktop's handlers in a private data directory.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <jsc/jsc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "torvex_base/log.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/script_message.hpp"
#include "torvex_desktop_app_lib/shell_commands.hpp"
#include "torvex_desktop_app_lib/shell_opener.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_desktop_app_lib {
namespace {

namespace tdc = torvex_desktop_core;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One call's answer as the page gets it.
struct Reply {
    bool answered = false;
    bool ok = false;
    std::string json;
    bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << (r.answered ? (r.ok ? "ok " : "rejected ") : "unanswered ") << r.json;
}

// A JSON string as the dispatcher writes one.
std::string quoted(const std::string& text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

class ShellCommands : public ::testing::Test {
protected:
    // GIO reads the handler tables once per process: they are set up before
    // anything here touches GIO. The https handler records the address it was
    // started with; nothing handles folders.
    static void SetUpTestSuite() {
        home_ = new torvex_testenv::TempDir("shell-commands");
        const auto data = home_->path() / "data";
        const auto config = home_->path() / "config";
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(config);
        std::ofstream(data / "applications" / "recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'printf %s \"$1\" > \""
            << (home_->path() / "opened.txt").string() << "\"' sh %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home_->path() / "no-system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (home_->path() / "no-system-config").c_str(), 1);
        ::unsetenv("GIO_USE_PORTALS");
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    ShellCommands() {
        runtime.start();
        app = std::make_shared<testing::FakeApp>(runtime.executor());
        tdc::SupervisorOptions options;
        options.executor = runtime.executor();
        options.preferences = std::make_shared<tdc::AppPreferencesHandle>(
            dir.path() / std::string(tdc::kPreferencesFileName), tdc::load_app_preferences(dir.path()));
        supervisor = tdc::ComputeSupervisor::create(std::move(options));
        app->manage(ManagedState{supervisor, SupervisorFeeds::of(*supervisor), nullptr, false});
        dispatcher_app = std::make_shared<DispatcherApp>(app, opener);
        js = jsc_context_new();
    }
    ~ShellCommands() override {
        g_object_unref(js);
        auto shut = runtime.block_on(supervisor->shutdown());
        EXPECT_TRUE(shut) << shut.error().to_string();
        runtime.stop();
        runtime.join();
    }

    // The page's message, as a JavaScript expression, through the shell's
    // reading and dispatch; the main loop turns while the answer is awaited
    // (the opener's launch ends there).
    Reply send(const std::string& message, std::chrono::milliseconds limit = 10s) {
        JSCValue* value = jsc_context_evaluate(js, ("(" + message + ")").c_str(), -1);
        EXPECT_EQ(jsc_context_get_exception(js), nullptr) << message;
        auto call = read_script_message(value);
        g_object_unref(value);
        if (!call) return Reply{true, false, call.error()};
        return dispatch(call->name, call->payload, limit);
    }

    Reply dispatch(const std::string& name, const tdc::CommandPayload& payload,
                   std::chrono::milliseconds limit = 10s) {
        auto reply = std::make_shared<std::optional<Reply>>();
        auto mu = std::make_shared<std::mutex>();
        dispatch_call(name, payload, tdc::Responder([reply, mu](bool ok, std::string json) {
                          std::lock_guard lock(*mu);
                          *reply = Reply{true, ok, std::move(json)};
                      }),
                      dispatcher_app);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            {
                std::lock_guard lock(*mu);
                if (*reply) return **reply;
            }
            std::this_thread::sleep_for(5ms);
        }
        return Reply{};
    }

    std::optional<int> exit_code() {
        std::lock_guard lock(app->mu);
        return app->exit_code;
    }

    static inline torvex_testenv::TempDir* home_ = nullptr;
    torvex_base::rt::Runtime runtime;
    torvex_testenv::TempDir dir{"shell-commands-app"};
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<tdc::ComputeSupervisor> supervisor;
    ShellOpener opener{home_->path() / "data" / "io.torvex.desktop" / "logs"};
    std::shared_ptr<DispatcherApp> dispatcher_app;
    JSCContext* js = nullptr;
};

// Only the whole name is a command: a name the page sent with a NUL and more
// after it is not cut there.
TEST_F(ShellCommands, NamesAreComparedWhole) {
    EXPECT_EQ(send(R"({cmd: "app_version", args: {}})"), (Reply{true, true, R"("1.1.0")"}));
    const std::string cut = std::string("app_version") + '\0' + "junk";
    auto call = [&] {
        JSCValue* v = jsc_context_evaluate(js, R"(({cmd: "app_version\u0000junk", args: {}}))", -1);
        auto c = read_script_message(v);
        g_object_unref(v);
        return c;
    }();
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, cut);
    EXPECT_EQ(send(R"({cmd: "app_version\u0000junk", args: {}})"),
              (Reply{true, false, quoted("Command " + cut + " not found")}));
    EXPECT_EQ(send(R"({cmd: "App_version"})"), (Reply{true, false, quoted("Command App_version not found")}));
    EXPECT_EQ(send(R"({cmd: "no_such_command", args: {}})"),
              (Reply{true, false, quoted("Command no_such_command not found")}));
    // Not a call at all.
    EXPECT_EQ(send(R"("app_version")"), (Reply{true, false, "a command is an object {cmd, args}"}));
    EXPECT_EQ(send(R"({cmd: "", args: {}})"), (Reply{true, false, "a command needs a name"}));
}

// The shell's own commands (the window, the version, the quit path, the
// autostart preference) decode like every other: the same refusals as JSON
// strings, a non-object as no keys, keys they do not take ignored whatever
// their size within the dispatcher's bound, and a payload the reader refuses
// as a whole refused with the reader's text, naming the key at fault.
TEST_F(ShellCommands, TheShellsCommandsDecodeLikeTheRest) {
    const std::string prefix = "invalid args `enabled` for command `set_launch_at_login`: ";
    EXPECT_EQ(send(R"({cmd: "set_launch_at_login", args: {}})"),
              (Reply{true, false, quoted(prefix + "command set_launch_at_login missing required key enabled")}));
    EXPECT_EQ(send(R"({cmd: "set_launch_at_login", args: 5})"),
              (Reply{true, false, quoted(prefix + "command set_launch_at_login missing required key enabled")}));
    EXPECT_EQ(send(R"({cmd: "set_launch_at_login"})"),
              (Reply{true, false, quoted(prefix + "command set_launch_at_login missing required key enabled")}));
    for (const char* wrong : {R"("no")", "null", "0"}) {
        SCOPED_TRACE(wrong);
        auto r = send(std::string(R"({cmd: "set_launch_at_login", args: {enabled: )") + wrong + "}}");
        EXPECT_TRUE(r.answered && !r.ok) << r;
        EXPECT_EQ(r.json.rfind("\"" + prefix, 0), 0u) << r;
        EXPECT_EQ(r.json.find("missing required key"), std::string::npos) << r;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-preferences.json"));

    // A key the command does not take, well over 64 KiB: ignored.
    const std::string pad = "pad: 'x'.repeat(200 * 1024)";
    EXPECT_EQ(send(R"({cmd: "set_launch_at_login", args: {enabled: false, )" + pad + "}}"),
              (Reply{true, true, "null"}));
    EXPECT_EQ(read_text(dir.path() / "app-preferences.json"), "{\n  \"launch_at_login\": false\n}");
    // Past the dispatcher's bound the payload is refused as such, naming
    // the key that made it too large.
    auto large = send(R"({cmd: "set_launch_at_login", args: {enabled: true, pad: 'x'.repeat(1100 * 1024)}})");
    EXPECT_TRUE(large.answered && !large.ok) << large.json.substr(0, 200);
    EXPECT_EQ(large.json.rfind("\"invalid args `pad` for command `set_launch_at_login`: JSON document of ", 0), 0u)
        << large.json.substr(0, 200);
    EXPECT_EQ(large.json.find("missing required key"), std::string::npos) << large.json.substr(0, 200);
    EXPECT_FALSE(supervisor->preferences()->current().launch_at_login);
    // Arguments JSON cannot write are refused, not run as no arguments.
    auto cyclic = send(R"((() => { const a = {enabled: true}; a.self = a; return {cmd: "set_launch_at_login", args: a}; })())");
    EXPECT_TRUE(cyclic.answered && !cyclic.ok) << cyclic;
    EXPECT_EQ(cyclic.json.rfind("the arguments of command set_launch_at_login cannot be read: ", 0), 0u) << cyclic;
    EXPECT_FALSE(supervisor->preferences()->current().launch_at_login);

    EXPECT_EQ(send(R"({cmd: "show_main", args: [1, 2]})"), (Reply{true, true, "null"}));
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"show main"});
    EXPECT_EQ(send(R"({cmd: "app_version", args: "x"})"), (Reply{true, true, R"("1.1.0")"}));

    // quit_app with a large extra key answers at once and takes the tray's
    // quit path: the supervisor shuts down, then the process exits with 0.
    EXPECT_EQ(send(R"({cmd: "quit_app", args: {)" + pad + "}}"), (Reply{true, true, "null"}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exit_code() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exit_code(), 0);
}

// The opening commands answer once GIO knows whether a handler started: its
// failure is the command's UiError, not a success with a warning logged.
TEST_F(ShellCommands, OpeningCommandsAnswerTheLaunchsOutcome) {
    const auto recorded = home_->path() / "opened.txt";
    std::filesystem::remove(recorded);
    EXPECT_EQ(send(R"({cmd: "open_engine_install"})"), (Reply{true, true, "null"}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_text(recorded).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_text(recorded), std::string(tdc::kEngineInstallUrl));

    // Nothing opens folders here. The page shows nothing of that: the log
    // says what failed and why.
    std::filesystem::create_directories(home_->path() / "data" / "io.torvex.desktop" / "logs");
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    auto folder = send(R"({cmd: "open_log_dir"})");
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    EXPECT_TRUE(folder.answered && !folder.ok) << folder;
    EXPECT_EQ(folder.json.rfind(R"({"code":"unexpected","detail":")", 0), 0u) << folder;
    EXPECT_GT(folder.json.size(), std::string(R"({"code":"unexpected","detail":""})").size()) << folder;
    const std::string cause = nlohmann::json::parse(folder.json)["detail"];
    EXPECT_NE(log->find("warning torvex_desktop_app_lib: could not open the log folder: " + cause), std::string::npos)
        << *log;

    // An address the shell does not open at all.
    std::optional<torvex_base::Status> refused;
    opener.open_url("file:///etc/passwd", std::nullopt, [&](torvex_base::Status s) { refused = std::move(s); });
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().to_string(), "the shell opens only http and https pages and the log folder");
}

// A run with folders of its own (the trial script's) opens pages with the
// person's own browser: the handler their "mimeapps.list" names, from their
// applications, before the process's own lookup (which has no http handler
// here). Without their choice for an address, the process's lookup serves.
TEST_F(ShellCommands, PagesOpenWithThePersonsOwnHandlerWhenTheirFoldersAreNamed) {
    namespace fs = std::filesystem;
    const auto person = home_->path() / "person";
    const auto recorded = person / "opened.txt";
    fs::create_directories(person / "data" / "applications");
    fs::create_directories(person / "config");
    std::ofstream(person / "data" / "applications" / "their-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Their browser\nExec=/bin/sh -c 'printf %s \"$1\" > \""
        << recorded.string() << "\"' sh %u\nMimeType=x-scheme-handler/http;\n";
    std::ofstream(person / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=gone.desktop;their-browser.desktop\n"
           "x-scheme-handler/https=gone.desktop\n";
    const HandlerFolders theirs{(person / "config").string(), (person / "data").string()};
    ShellOpener own_folders{home_->path() / "logs"};
    ShellOpener person_folders{home_->path() / "logs", theirs};
    auto open = [](ShellOpener& opener, const std::string& url) {
        std::optional<torvex_base::Status> outcome;
        opener.open_url(url, std::nullopt, [&](torvex_base::Status s) { outcome = std::move(s); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!outcome && std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
        return outcome;
    };
    auto wait_for = [](const fs::path& file, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_text(file) != text && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return read_text(file);
    };

    const std::string page = "http://127.0.0.1:9/activate";
    auto without = open(own_folders, page);
    ASSERT_TRUE(without);
    ASSERT_FALSE(*without) << "the process itself has no http handler";
    EXPECT_FALSE(without->error().to_string().empty());

    auto with = open(person_folders, page);
    ASSERT_TRUE(with);
    EXPECT_TRUE(*with) << with->error().to_string();
    EXPECT_EQ(wait_for(recorded, page), page);

    // Their table names no application that exists for https: the
    // process's own handler opens it.
    const auto process_recorded = home_->path() / "opened.txt";
    fs::remove(process_recorded);
    auto fallback = open(person_folders, "https://console.example/plans");
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(*fallback) << fallback->error().to_string();
    EXPECT_EQ(wait_for(process_recorded, "https://console.example/plans"), "https://console.example/plans");
}

}  // namespace
}  // namespace torvex_desktop_app_lib
