/*
 * Starts private PulseAudio servers and checks them from outside with the standard command-line
 * clients. Commands reach a given server through the environment that its object supplies, and the
 * audio check plays noise into the null sink while it records the sink's monitor. Pids and the
 * socket path are copied out first, so that shutdown can be checked after the server object is
 * gone.
 */
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pid_gone.hpp"

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/pulse_audio.hpp"
#include "torvex_testenv/wait.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

using torvex_testenv_tests::pid_gone;

tt::CommandResult pactl(const tt::Environment& env, std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return tt::run_command(args, env, 30s);
}

}  // namespace

TEST(PulseAudio, DefaultsToTheNullSinkAndItsMonitor) {
    pid_t pid = 0;
    std::filesystem::path socket;
    {
        tt::PulseAudio pulse;
        pid = pulse.pid();
        socket = pulse.socket_path();
        EXPECT_EQ(pulse.env().at("PULSE_SERVER"), "unix:" + socket.string());

        auto info = pactl(pulse.env(), {"info"});
        ASSERT_TRUE(info.ok()) << info.describe();
        EXPECT_NE(info.out.find("Default Sink: nullsink\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Default Source: nullsink.monitor\n"), std::string::npos) << info.out;

        // XDG_RUNTIME_DIR alone leads a client to the same server.
        tt::ProcessOptions o;
        o.argv = {"pactl", "info"};
        o.env["XDG_RUNTIME_DIR"] = pulse.runtime_dir().string();
        // PULSE_SERVER takes precedence over the runtime directory, so an inherited value has to
        // be removed for this check to mean anything.
        o.env["PULSE_SERVER"] = std::nullopt;
        auto by_runtime = tt::run_command(o);
        ASSERT_TRUE(by_runtime.ok()) << by_runtime.describe();
        EXPECT_NE(by_runtime.out.find("Default Sink: nullsink\n"), std::string::npos);

        // Sound played into the sink reaches the monitor. (An idle null sink's
        // monitor gives silence, so count the bytes that are not zero.)
        tt::ProcessOptions rec;
        // tr deletes the zero bytes and wc counts the rest. head stops the pipeline after 100000
        // bytes, and timeout ends the recording after 10 seconds if less arrives.
        rec.argv = {"sh", "-c",
                    "timeout 10 parec --latency-msec=20 --device=nullsink.monitor --raw | head -c 100000 | tr -d '\\000' | wc -c"};
        tt::add_env(rec, pulse.env());
        tt::ProcessOptions play;
        // At pacat's default of 44100 Hz, 16-bit stereo, 4000000 bytes last about 22 seconds,
        // longer than the recording may run.
        play.argv = {"sh", "-c", "head -c 4000000 /dev/urandom | pacat --raw --device=nullsink"};
        tt::add_env(play, pulse.env());
        // Declared after pulse, so the player is stopped before its server is.
        tt::ChildProcess player(play);
        auto recorded = tt::run_command(rec, 30s);
        EXPECT_GT(std::atoi(recorded.out.c_str()), 1000) << recorded.describe();
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_FALSE(tt::unix_socket_connects(socket));
}

TEST(PulseAudio, TwoInstancesRunSideBySide) {
    std::optional<tt::PulseAudio> a, b;
    std::thread ta([&] { a.emplace(); });
    std::thread tb([&] { b.emplace(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->socket_path(), b->socket_path());

    // A sink loaded into one server must not show up in the other, which proves that the two
    // clients do not talk to the same daemon.
    auto loaded = pactl(a->env(), {"load-module", "module-null-sink", "sink_name=only_in_a"});
    ASSERT_TRUE(loaded.ok()) << loaded.describe();
    auto in_a = pactl(a->env(), {"list", "short", "sinks"});
    auto in_b = pactl(b->env(), {"list", "short", "sinks"});
    ASSERT_TRUE(in_a.ok() && in_b.ok()) << in_a.describe() << in_b.describe();
    EXPECT_NE(in_a.out.find("only_in_a"), std::string::npos);
    EXPECT_EQ(in_b.out.find("only_in_a"), std::string::npos);
    EXPECT_NE(in_b.out.find("nullsink"), std::string::npos);

    pid_t pa = a->pid(), pb = b->pid();
    a.reset();
    EXPECT_TRUE(pid_gone(pa));
    // The second server must still answer after the first one has been stopped.
    EXPECT_TRUE(pactl(b->env(), {"info"}).ok());
    b.reset();
    EXPECT_TRUE(pid_gone(pb));
}
