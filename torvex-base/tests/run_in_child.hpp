#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace torvex_base_tests {

// Runs `body` in a forked child and returns its exit code; -1 when it did not
// finish within `timeout` (the child is then killed).
inline int run_in_child(const std::function<int()>& body, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace torvex_base_tests
