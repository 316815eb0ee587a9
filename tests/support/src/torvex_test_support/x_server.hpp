#pragma once
// The capture tests' view of the shared X server launchers: Xvfb, and Xorg
// with the dummy driver where modes must change.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// Keep Xlib's catch-all macros out of the tests' own names.
#undef None
#undef Status

namespace torvex_test {

class XServer {
public:
    // Xvfb with one screen "WxHxD"; "-extension MIT-SHM" in `extra` turns
    // shared memory off.
    static std::unique_ptr<XServer> xvfb(const std::string& screen = "1920x1080x24",
                                         const std::vector<std::string>& extra = {}) {
        torvex_testenv::XvfbOptions o;
        if (std::sscanf(screen.c_str(), "%dx%dx%d", &o.width, &o.height, &o.depth) != 3) {
            throw std::invalid_argument("screen " + screen);
        }
        for (std::size_t i = 0; i + 1 < extra.size(); ++i) {
            if (extra[i] == "-extension" && extra[i + 1] == "MIT-SHM") o.shm = false;
        }
        auto s = std::unique_ptr<XServer>(new XServer);
        s->xvfb_.emplace(o);
        s->options_ = o;
        return s;
    }

    // Xvfb only: kills the server as a crash would and starts a new one with
    // the same screen on the same display, as an X server restart does.
    void restart() {
        const std::string d = display();
        kill_now();
        torvex_testenv::XvfbOptions o = options_;
        o.display_number = std::stoi(d.substr(1));
        xvfb_.reset();
        xvfb_.emplace(o);
    }

    // Xorg with the dummy driver: output DUMMY0 at 2048x1536, standard modes.
    static std::unique_ptr<XServer> xorg_dummy() {
        auto s = std::unique_ptr<XServer>(new XServer);
        s->xorg_.emplace();
        return s;
    }

    const std::string& display() const { return xvfb_ ? xvfb_->display() : xorg_->display(); }
    pid_t pid() const { return xvfb_ ? xvfb_->pid() : xorg_->pid(); }

    // Ends the server at once (SIGKILL), as a crash would, and waits until it is gone.
    void kill_now() {
        ::kill(pid(), SIGKILL);
        for (int i = 0; i < 200 && (xvfb_ ? xvfb_->running() : xorg_->running()); ++i) ::usleep(10000);
    }

    // Runs a shell command with DISPLAY set to this server; its exit code.
    int run(const std::string& command) const {
        auto r = torvex_testenv::run_command({"sh", "-c", command}, {{"DISPLAY", display()}});
        return r.exit_code();
    }

private:
    XServer() = default;
    std::optional<torvex_testenv::Xvfb> xvfb_;
    torvex_testenv::XvfbOptions options_;
    std::optional<torvex_testenv::XorgDummy> xorg_;
};

// Sets DISPLAY for the life of the object.
class ScopedDisplayEnv {
public:
    explicit ScopedDisplayEnv(const std::string& display) : env_({{"DISPLAY", display}}) {}

private:
    torvex_testenv::ScopedEnv env_;
};

}  // namespace torvex_test
