// The *-up.sh / *-down.sh scripts, as a script or a person uses them: start,
// use the service through what the script printed, stop, nothing left.

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

// Ends in a slash, so a case's script name can be appended as it stands.
const std::string scripts = std::string(torvex_test::paths::source_dir()) + "/tests/env/";

// Gone, or a zombie waiting for init to reap it (the scripts' services are
// not our children).
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the pid exists. A failure other than ESRCH,
    // such as EPERM, means that the process is there, so it counts as not gone.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. In "12 (nats) Z 1" the state letter is two characters after it. If
    // the process vanishes between kill and the read, the text is empty and this says false; the
    // caller polls, and the next kill then gives ESRCH.
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Gives 0 for a file that is missing or holds no number, which the caller's check for a positive
// pid turns into a failure.
pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The values of `export K=V` lines as the script printed them (our paths need
// no shell quoting).
tt::Environment parse_exports(const std::string& text) {
    tt::Environment env;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Other output of the script, such as plain lines without `export`, is passed over.
        if (line.rfind("export ", 0) != 0) continue;
        auto eq = line.find('=');
        // "export " is 7 characters long and the first '=' ends the key. So "export
        // A=unix:path=/x" has its '=' at 8 and gives the key "A" and the value "unix:path=/x",
        // with the later '=' kept.
        env[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    return env;
}

// One up/down pair and what to expect of it. Script names are relative to `scripts`, and pid files
// are relative to the DIR given to both scripts.
struct ScriptCase {
    const char* name;
    std::vector<std::string> up_args;  // before DIR
    const char* down;
    // These must exist once the up script has returned, as the test reads them straight away.
    std::vector<const char*> pid_files;
    // Checks the service through what `up` printed.
    std::function<void(const std::string& printed)> check;
};

// gtest finds this by argument-dependent lookup, so it has to stay in ScriptCase's namespace.
// Without it, failure messages would show the parameter as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

// The pids are read while the service runs, because they are needed after the stop to prove that
// the processes went away.
TEST_P(Scripts, StartAnswerAndStopCleanly) {
    const auto& c = GetParam();
    tt::TempDir tmp("script");
    // The test does not create this directory itself; the up script gets a path that does not
    // exist yet.
    auto dir = (tmp / "svc").string();
    std::vector<std::string> up = {scripts + c.name};
    up.insert(up.end(), c.up_args.begin(), c.up_args.end());
    up.push_back(dir);
    auto down = [&] { return tt::run_command({scripts + c.down, dir}, {}, 60s); };
    // Stops the service on every way out of the test, including the early return of a failed
    // ASSERT. It is declared after `tmp`, so it is destroyed first and `down` still finds the
    // directory. After a full pass this is one more stop of a stopped service, and its result is
    // ignored.
    struct Guard {
        std::function<tt::CommandResult()> f;
        ~Guard() { f(); }
    } guard{down};

    auto started = tt::run_command(up, {}, 120s);
    ASSERT_TRUE(started.ok()) << started.describe();
    std::vector<pid_t> pids;
    for (const char* f : c.pid_files) {
        pids.push_back(read_pid(std::filesystem::path(dir) / f));
        EXPECT_GT(pids.back(), 0) << f;
    }
    // A failed ASSERT inside the check returns from the check alone, so the steps below still run.
    c.check(started.out);

    // Has to come while the first service is still up, since the refusal is about a DIR in use.
    auto again = tt::run_command(up, {}, 60s);
    EXPECT_FALSE(again.ok()) << "a second start on the same DIR must refuse";

    auto stopped = down();
    EXPECT_TRUE(stopped.ok()) << stopped.describe();
    // The processes are not our children, so waitpid cannot be used and the test polls, for up to
    // 30 seconds per pid.
    for (pid_t pid : pids) EXPECT_TRUE(tt::wait_until([&] { return process_gone(pid); }, 30s)) << pid;
    EXPECT_TRUE(down().ok()) << "stopping twice is harmless";
}

// Text without a newline comes back whole, since find then gives npos.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

INSTANTIATE_TEST_SUITE_P(
    Env, Scripts,
    ::testing::Values(
        ScriptCase{"nats-up.sh", {"--websocket"}, "nats-down.sh", {"nats.pid"},
                   [](const std::string& out) {
                       auto url = first_line(out);
                       ASSERT_EQ(url.rfind("nats://127.0.0.1:", 0), 0u) << out;
                       auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
                       // A NATS server speaks first, sending its INFO line on connect, so five
                       // bytes can be read without sending anything. Bash's /dev/tcp saves the
                       // need for a NATS client.
                       auto info = tt::run_command(
                           {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; head -c 5 <&3"});
                       EXPECT_EQ(info.out, "INFO ");
                       // The second line of output is the WebSocket URL, present because of
                       // --websocket. Its prefix has 15 characters, and stoi stops at the newline
                       // after the port.
                       auto ws = out.substr(out.find('\n') + 1);
                       EXPECT_EQ(ws.rfind("ws://127.0.0.1:", 0), 0u) << out;
                       EXPECT_TRUE(tt::tcp_connects(static_cast<std::uint16_t>(std::stoi(ws.substr(15)))));
                   }},
        ScriptCase{"xvfb-up.sh", {"--no-shm", "--size", "800x600"}, "xvfb-down.sh", {"xvfb.pid"},
                   [](const std::string& out) {
                       auto display = first_line(out);
                       // A display that starts with ':' names no host, so it is local.
                       ASSERT_EQ(display.rfind(':', 0), 0u) << out;
                       auto info = tt::run_command({"xdpyinfo", "-display", display});
                       ASSERT_TRUE(info.ok()) << info.describe();
                       EXPECT_NE(info.out.find("800x600 pixels"), std::string::npos);
                       // --no-shm must really take the extension away, while XTEST has to remain.
                       EXPECT_EQ(info.out.find("MIT-SHM"), std::string::npos);
                       EXPECT_NE(info.out.find("XTEST"), std::string::npos);
                   }},
        ScriptCase{"xorg-dummy-up.sh", {}, "xorg-dummy-down.sh", {"xorg.pid"},
                   [](const std::string& out) {
                       auto r = tt::run_command({"xrandr", "-display", first_line(out)});
                       ASSERT_TRUE(r.ok()) << r.describe();
                       EXPECT_NE(r.out.find("DUMMY0 connected"), std::string::npos);
                   }},
        ScriptCase{"pulse-up.sh", {}, "pulse-down.sh", {"pulse.pid"},
                   [](const std::string& out) {
                       auto r = tt::run_command({"pactl", "info"}, parse_exports(out));
                       ASSERT_TRUE(r.ok()) << r.describe();
                       // The newline in the searched text makes the sink name match to its end;
                       // "nullsink2" would not pass.
                       EXPECT_NE(r.out.find("Default Sink: nullsink\n"), std::string::npos);
                   }},
        ScriptCase{"secret-up.sh", {}, "secret-down.sh", {"dbus.pid", "keyring.pid"},
                   [](const std::string& out) {
                       auto env = parse_exports(out);
                       tt::ProcessOptions st;
                       st.argv = {"secret-tool", "store", "--label=t", "app", "torvex-script"};
                       // secret-tool reads the secret from standard input, not from its arguments.
                       st.stdin_data = "v";
                       tt::add_env(st, env);
                       ASSERT_TRUE(tt::run_command(st).ok());
                       // The lookup is a separate process that shares just the printed environment
                       // with the store. The comparison is exact, so a trailing newline would fail
                       // it.
                       EXPECT_EQ(tt::run_command({"secret-tool", "lookup", "app", "torvex-script"}, env).out, "v");
                   }},
        ScriptCase{"secret-up.sh", {"--locked"}, "secret-down.sh", {"dbus.pid", "keyring.pid"},
                   [](const std::string& out) {
                       tt::ProcessOptions st;
                       st.argv = {"secret-tool", "store", "--label=t", "app", "torvex-script"};
                       st.stdin_data = "v";
                       tt::add_env(st, parse_exports(out));
                       auto r = tt::run_command(st);
                       EXPECT_FALSE(r.ok());
                       // Checking the message as well keeps a failure for another reason, such as
                       // a tool that cannot run, from passing as a locked keyring.
                       EXPECT_NE(r.err.find("locked"), std::string::npos) << r.describe();
                   }}),
    [](const auto& info) {
        // gtest wants unique names of letters, digits and underscores, so the name is cut at the
        // first '-': "secret-up.sh" gives "secret". The two secret cases would then clash, hence
        // the "_locked" suffix; other arguments do not show in the name.
        std::string n = std::string(info.param.name).substr(0, std::string(info.param.name).find('-'));
        for (const auto& a : info.param.up_args) {
            if (a == "--locked") n += "_locked";
        }
        return n;
    });

}  // namespace
