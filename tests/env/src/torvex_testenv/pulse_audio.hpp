#pragma once
// A private PulseAudio daemon whose only device is a null sink "nullsink":
// what is played into it comes out of its monitor source "nullsink.monitor",
// which is also the default source. It runs under its own XDG_RUNTIME_DIR
// (0700) and never exits on idle.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_testenv {

class PulseAudio {
public:
    static constexpr const char* sink_name = "nullsink";
    static constexpr const char* monitor_source = "nullsink.monitor";

    // Returns once the server accepts clients on its socket.
    PulseAudio();
    ~PulseAudio();
    PulseAudio(const PulseAudio&) = delete;
    PulseAudio& operator=(const PulseAudio&) = delete;

    // "unix:<socket>"; clients need no cookie (the socket's directory is private).
    const std::string& server() const { return server_; }
    // PULSE_SERVER and XDG_RUNTIME_DIR for clients (either alone finds the server).
    Environment env() const;
    const std::filesystem::path& socket_path() const { return socket_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() { return process_ && process_->running(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path log_path() const { return dir_ / "pulse.log"; }

private:
    TempDir dir_;
    std::filesystem::path runtime_;
    std::filesystem::path socket_;
    std::string server_;
    std::optional<ChildProcess> process_;
};

}  // namespace torvex_testenv
