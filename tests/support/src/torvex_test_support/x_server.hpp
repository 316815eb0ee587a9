#pragma once
// The capture tests' view of the shared X server launchers: Xvfb, and Xorg
// with the dummy driver where modes must change.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <optional>
#include <random>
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
        return s;
    }

    // Xvfb on a display number of its own, far above the lowest free ones
    // that other servers take, so that restart() can take it again.
    static std::unique_ptr<XServer> xvfb_restartable(const std::string& screen = "1920x1080x24") {
        torvex_testenv::XvfbOptions o;
        if (std::sscanf(screen.c_str(), "%dx%dx%d", &o.width, &o.height, &o.depth) != 3) {
            throw std::invalid_argument("screen " + screen);
        }
        std::random_device seed;
        std::uniform_int_distribution<int> pick(1000, 29999);
        for (int attempt = 0;; ++attempt) {
            o.display_number = pick(seed);
            auto s = std::unique_ptr<XServer>(new XServer);
            try {
                s->xvfb_.emplace(o);
            } catch (const std::exception&) {
                if (attempt == 4) throw;  // taken: try another number
                continue;
            }
            o.display_number = std::stoi(s->display().substr(1));
            s->restart_options_ = o;
            return s;
        }
    }

    // A server from xvfb_restartable: killed as a crash would, then started
    // anew with the same screen on the same display, as an X server restart.
    void restart() {
        if (!restart_options_) throw std::logic_error("restart needs a server from xvfb_restartable");
        kill_now();
        xvfb_.reset();
        xvfb_.emplace(*restart_options_);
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
    std::optional<torvex_testenv::XvfbOptions> restart_options_;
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
