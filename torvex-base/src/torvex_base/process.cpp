#include "torvex_base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace torvex_base {

std::string ChildExit::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* abbrev = sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Status make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(Error::from_errno(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return ok();
}

ChildExit exit_of(int status) {
    ChildExit e;
    if (WIFEXITED(status)) {
        e.code = WEXITSTATUS(status);
    } else {
        e.exited = false;
        e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return e;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const RunOptions& options) {
    Fd out_r, out_w, err_r, err_w;
    TORVEX_TRY(make_pipe(out_r, out_w));
    TORVEX_TRY(make_pipe(err_r, err_w));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

    std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> owned(args);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    // A file just written may still be open for writing in a child that
    // another thread forked at that moment (until its exec closes it): ETXTBSY
    // passes within moments.
    for (int attempt = 0; attempt < 50; ++attempt) {
        rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return unexpected(Error::from_errno(rc));
    out_w.reset();
    err_w.reset();

    CapturedRun run;
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    std::string* sinks[2] = {&run.standard_output, &run.standard_error};
    Fd* sources[2] = {&out_r, &err_r};
    char buffer[4096];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            wait_child(pid);
            return unexpected(Error::from_errno(ETIMEDOUT));
        }
        pollfd fds[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (sources[i]->fd < 0) continue;
            fds[n] = {sources[i]->fd, POLLIN, 0};
            which[n++] = i;
        }
        int ready = ::poll(fds, n, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            int e = errno;
            ::kill(pid, SIGKILL);
            wait_child(pid);
            return unexpected(Error::from_errno(e));
        }
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                sources[which[i]]->reset();
                continue;
            }
            auto& sink = *sinks[which[i]];
            if (sink.size() < options.max_output_bytes) {
                sink.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                          options.max_output_bytes - sink.size()));
            }
        }
    }
    // Both streams closed; the child may still be running (it closed them itself).
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.exit = exit_of(status);
            return run;
        }
        if (done < 0 && errno != EINTR) return unexpected(Error::from_errno(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            wait_child(pid);
            return unexpected(Error::from_errno(ETIMEDOUT));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace torvex_base
