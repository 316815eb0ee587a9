#include "torvex_testenv/x_server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "torvex_testenv/wait.hpp"
#include "torvex_testenv/xorg_dummy_conf.hpp"

namespace torvex_testenv {

namespace {

// Starts an X server with `-displayfd`: the server itself picks a display
// number no other server holds (it claims the display's socket atomically) and
// writes it to the pipe once it accepts clients. Returns ":N".
std::string start_x_server_once(ProcessOptions options, std::optional<ChildProcess>& process,
                                const std::string& what, const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    options.argv.push_back("-displayfd");
    options.argv.push_back(std::to_string(fds[1]));
    options.keep_fds.push_back(fds[1]);
    try {
        process.emplace(std::move(options));
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + service_start_timeout;
    bool eof = false;
    while (text.find('\n') == std::string::npos && !eof && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            eof = true;
        }
    }
    ::close(fds[0]);

    auto fail = [&](const std::string& why) -> std::runtime_error {
        std::string status = process->running() ? std::string() : " (" + describe_wait_status(*process->exit_status()) + ")";
        std::string tail = file_tail(log);
        process.reset();
        return std::runtime_error(what + " " + why + status + "; log " + log.string() + ":\n" + tail);
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 6) throw fail("did not report a display");
    std::string display = ":" + text.substr(0, digits);
    if (!wait_until([&] { return x_display_answers(display) || !process->running(); }, service_start_timeout) ||
        !process->running()) {
        throw fail("did not answer on " + display);
    }
    return display;
}

// As start_x_server_once, tried again when the server exited at start-up
// because its keymap compile failed ("XKB: Failed to compile keymap"): seen
// once in a run of the whole suite with many X servers starting at once, and
// it took the test with it. Each try gets a fresh log; any other failure is
// the test's.
std::string start_x_server(const ProcessOptions& options, std::optional<ChildProcess>& process,
                           const std::string& what, const std::filesystem::path& log) {
    for (int attempt = 1;; ++attempt) {
        try {
            return start_x_server_once(options, process, what, log);
        } catch (const std::runtime_error& e) {
            if (attempt == 3 || std::string(e.what()).find("Failed to compile keymap") == std::string::npos) throw;
            std::error_code ec;
            std::filesystem::remove(log, ec);
        }
    }
}

}  // namespace

bool x_display_answers(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

std::vector<std::uint64_t> x_display_sockets(const std::string& display) {
    if (display.size() < 2 || display[0] != ':' || display.find_first_not_of("0123456789", 1) != std::string::npos) {
        throw std::invalid_argument("not a local display: " + display);
    }
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the header
    std::vector<std::uint64_t> inodes;
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::istringstream in(line);
        std::string num, refs, protocol, flags, type, state, name;
        std::uint64_t inode = 0;
        if (!(in >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
        constexpr unsigned long accepting = 0x10000;  // __SO_ACCEPTCON: a listening socket
        if ((std::stoul(flags, nullptr, 16) & accepting) == 0) continue;
        if (name == path || name == "@" + path) inodes.push_back(inode);
    }
    return inodes;
}

bool process_holds_socket(pid_t pid, std::uint64_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() == target) return true;
    }
    return false;
}

Xvfb::Xvfb(XvfbOptions options) : dir_("xvfb") {
    ProcessOptions o;
    o.argv = {"Xvfb"};
    if (options.display_number >= 0) o.argv.push_back(":" + std::to_string(options.display_number));
    o.argv.insert(o.argv.end(), {"-screen",
              "0",
              std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth),
              "-nolisten",
              "tcp",
              // Keep server state (selections, atoms, modes) when the last client leaves.
              "-noreset"});
    if (!options.shm) {
        o.argv.push_back("-extension");
        o.argv.push_back("MIT-SHM");
    }
    o.cwd = dir_.path();
    o.log = log_path();
    display_ = start_x_server(o, process_, "Xvfb", log_path());
}

Xvfb::~Xvfb() = default;

XorgDummy::XorgDummy() : dir_("xorg") {
    dir_.write_file("xorg.conf", kXorgDummyConf);
    auto empty = dir_.make_dir("xorg.conf.d");
    ProcessOptions o;
    o.argv = {"Xorg",        "-config",   config_path().string(), "-configdir", empty.string(),
              "-noreset",    "-nolisten", "tcp",
              // Never take or switch a virtual terminal of the machine running the tests.
              "-sharevts",   "-novtswitch",
              "-logfile",    log_path().string()};
    o.cwd = dir_.path();
    o.log = dir_ / "xorg.log";
    display_ = start_x_server(o, process_, "Xorg", log_path());
}

XorgDummy::~XorgDummy() = default;

}  // namespace torvex_testenv
