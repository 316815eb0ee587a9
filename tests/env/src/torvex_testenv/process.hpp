#pragma once
// Child processes for tests: a service started in its own process group with
// its output in a log file, stopped (the whole group) when its owner goes out
// of scope; and run_command() for short tools whose output a test reads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvex_testenv {

using namespace std::chrono_literals;

// Variables a client of a service needs, e.g. {"PULSE_SERVER", "unix:/…"}.
using Environment = std::map<std::string, std::string>;

struct ProcessOptions {
    // argv[0] is the program; without a '/' it is looked up in PATH (the
    // child's PATH when `env` overrides it).
    std::vector<std::string> argv;
    // Changes on top of this process's environment; nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> env;
    // Working directory; empty keeps this process's.
    std::filesystem::path cwd;
    // stdout and stderr are appended here; empty sends them to /dev/null.
    std::filesystem::path log;
    // Written to the child's stdin, which is then closed (at most 64 KiB, the
    // pipe's capacity). Without it stdin is /dev/null.
    std::optional<std::string> stdin_data;
    // Descriptors of this process the child keeps open under the same number
    // (e.g. the write end of a pipe passed to `Xvfb -displayfd N`).
    std::vector<int> keep_fds;
};

// Adds `vars` to options.env.
void add_env(ProcessOptions& options, const Environment& vars);

// A running child. It leads its own process group; stop() and the destructor
// send SIGTERM to the group, then SIGKILL after the grace period, and reap it.
//
// The child also gets SIGKILL if this test process dies (a crash, or ctest's
// timeout kill), so a failed run leaves no services behind. Children are
// forked from one long-lived thread because that signal follows the forking
// thread's exit, not the process's.
class ChildProcess {
public:
    static constexpr std::chrono::milliseconds default_grace = 5s;

    // Starts the program; throws std::system_error when it cannot be executed
    // (not found, not executable, bad cwd).
    explicit ChildProcess(ProcessOptions options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // The child's pid, which is also its process group id.
    pid_t pid() const { return pid_; }
    // True until the child has exited (reaps it once it has).
    bool running();
    // The wait status (as from waitpid) once the child has exited and been reaped.
    std::optional<int> exit_status() const { return status_; }
    // Waits up to `timeout` for the child to exit on its own; its wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Stops the group as described above and returns the leader's wait status.
    // If the leader already exited on its own, SIGKILLs what it left in its
    // group (the first time only) and returns its status.
    int stop(std::chrono::milliseconds grace = default_grace);
    // Sends `sig` to the whole group.
    void signal_group(int sig) const;

    const std::filesystem::path& log_path() const { return log_; }
    // The last `max_bytes` of the log, for failure messages.
    std::string log_tail(std::size_t max_bytes = 4000) const;
    // argv[0] as given, for messages.
    const std::string& name() const { return name_; }

private:
    void release() noexcept;

    pid_t pid_ = -1;
    std::optional<int> status_;
    bool group_stopped_ = false;
    std::filesystem::path log_;
    std::string name_;
};

// "exited with status 1", "killed by signal 9".
std::string describe_wait_status(int status);

// The last `max_bytes` of a file ("" when it cannot be read).
std::string file_tail(const std::filesystem::path& path, std::size_t max_bytes = 4000);

struct CommandResult {
    int status = -1;  // wait status
    bool timed_out = false;
    std::string out;
    std::string err;

    // The exit code, or -1 when it did not exit normally.
    int exit_code() const;
    bool ok() const { return exit_code() == 0; }
    // A one-line account for assertion messages.
    std::string describe() const;
};

// Runs a short command to completion and collects stdout and stderr apart.
// `options.log` is ignored. After `timeout` the command's group is killed and
// the result says timed_out.
CommandResult run_command(ProcessOptions options, std::chrono::milliseconds timeout = 60s);
CommandResult run_command(std::vector<std::string> argv, const Environment& env = {},
                          std::chrono::milliseconds timeout = 60s);

// Sets variables in this process's environment for its lifetime and puts the
// previous values back afterwards. For tests whose code under test reads the
// environment (a client library looking for PULSE_SERVER). Not thread-safe,
// as setenv is not.
class ScopedEnv {
public:
    explicit ScopedEnv(const Environment& vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace torvex_testenv
