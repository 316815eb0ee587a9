#pragma once
// X servers for tests: Xvfb (MIT-SHM, RANDR, XTEST, XFIXES; fixed screen
// size) and Xorg with the dummy video driver (an output "DUMMY0" whose modes
// RandR can add and switch). Each takes a free display number, lives in its
// own temp dir and is stopped by its destructor.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_testenv {

// Does a client connect to `display` (":N")?
bool x_display_answers(const std::string& display);

struct XvfbOptions {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    // false starts the server with `-extension MIT-SHM`, for the path
    // that works without shared memory.
    bool shm = true;
    // A display number to take instead of the lowest free one the server
    // picks (a server restarted on the same display); the start fails when
    // another server holds it.
    int display_number = -1;
};

class Xvfb {
public:
    // Returns once a client can connect.
    explicit Xvfb(XvfbOptions options = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N".
    const std::string& display() const { return display_; }
    // {"DISPLAY", ":N"}.
    Environment env() const { return {{"DISPLAY", display_}}; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() { return process_ && process_->running(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path log_path() const { return dir_ / "xvfb.log"; }

private:
    TempDir dir_;
    std::string display_;
    std::optional<ChildProcess> process_;
};

// Xorg with xserver-xorg-video-dummy: a 3840x2160 virtual screen starting at
// 2048x1536 on output DUMMY0, no input devices, its own config (nothing from
// /etc/X11), sharing the current VT without switching to it. Needs root (or an
// Xorg wrapper that lets this user start it).
class XorgDummy {
public:
    // Returns once a client can connect.
    XorgDummy();
    ~XorgDummy();
    XorgDummy(const XorgDummy&) = delete;
    XorgDummy& operator=(const XorgDummy&) = delete;

    const std::string& display() const { return display_; }
    Environment env() const { return {{"DISPLAY", display_}}; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() { return process_ && process_->running(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config_path() const { return dir_ / "xorg.conf"; }
    // The server's own log (-logfile); its stdout/stderr go to xorg.log.
    std::filesystem::path log_path() const { return dir_ / "xorg.server.log"; }

private:
    TempDir dir_;
    std::string display_;
    std::optional<ChildProcess> process_;
};

}  // namespace torvex_testenv
