#include "torvex_testenv/pulse_audio.hpp"

#include <stdexcept>

#include "torvex_testenv/wait.hpp"

namespace torvex_testenv {

PulseAudio::PulseAudio() : dir_("pulse") {
    runtime_ = dir_.make_dir("run");
    dir_.make_dir("run/pulse");
    socket_ = runtime_ / "pulse" / "native";
    server_ = "unix:" + socket_.string();

    ProcessOptions o;
    // -n: no default script, only the modules named here. Root gets a warning
    // but runs as a per-user daemon like anyone else.
    o.argv = {"pulseaudio",
              "-n",
              "--daemonize=no",
              "--exit-idle-time=-1",
              "--use-pid-file=no",
              "--realtime=no",
              "--high-priority=no",
              "--log-target=stderr",
              "--load=module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1",
              std::string("--load=module-null-sink sink_name=") + sink_name};
    auto home = dir_.make_dir("home");
    o.env["HOME"] = home.string();
    o.env["XDG_RUNTIME_DIR"] = runtime_.string();
    o.env["XDG_CONFIG_HOME"] = (home / ".config").string();
    o.env["XDG_STATE_HOME"] = (home / ".local/state").string();
    o.env["PULSE_RUNTIME_PATH"] = std::nullopt;
    o.env["PULSE_STATE_PATH"] = std::nullopt;
    o.env["PULSE_SERVER"] = std::nullopt;
    // Nothing to talk to over D-Bus; a reachable DISPLAY would otherwise make
    // libdbus autolaunch a session bus that outlives the daemon.
    o.env["DISPLAY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
    o.cwd = dir_.path();
    o.log = log_path();
    process_.emplace(o);

    if (!wait_until([&] { return unix_socket_connects(socket_) || !process_->running(); }, service_start_timeout) ||
        !process_->running()) {
        std::string status = process_->running() ? std::string("did not answer") : describe_wait_status(process_->stop());
        process_.reset();
        throw std::runtime_error("pulseaudio " + status + "; log " + log_path().string() + ":\n" +
                                 file_tail(log_path()));
    }
}

PulseAudio::~PulseAudio() = default;

Environment PulseAudio::env() const { return {{"PULSE_SERVER", server_}, {"XDG_RUNTIME_DIR", runtime_.string()}}; }

}  // namespace torvex_testenv
