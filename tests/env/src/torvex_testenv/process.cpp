#include "torvex_testenv/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace torvex_testenv {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Runs tasks on one thread that lives as long as the process: children forked
// there keep PR_SET_PDEATHSIG tied to the process, whichever test thread asked.
class Spawner {
public:
    static Spawner& instance() {
        // Leaked on purpose: the thread must outlive every static destructor
        // that may still stop a child.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    void run(const std::function<void()>& task) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            task();
            return;
        }
        Job job{&task, false, nullptr};
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(&job);
        }
        cv_.notify_all();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return job.done; });
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    struct Job {
        const std::function<void()>* task;
        bool done = false;
        std::exception_ptr error;
    };

    Spawner() : thread_([this] { loop(); }) { thread_.detach(); }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            try {
                (*job->task)();
            } catch (...) {
                job->error = std::current_exception();
            }
            lock.lock();
            job->done = true;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;
    std::thread thread_;
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

std::string find_program(const std::string& name, const std::optional<std::string>& path_override) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    if (path_override) {
        path = *path_override;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::system_error(ENOENT, std::generic_category(), "program not found in PATH: " + name);
}

// Everything the child needs, built before fork: after it only
// async-signal-safe calls are allowed.
struct Prepared {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    std::vector<int> keep;  // sorted
};

Prepared prepare(const ProcessOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    Prepared p;
    std::optional<std::string> path_override;
    if (auto it = options.env.find("PATH"); it != options.env.end()) path_override = it->second;
    p.program = find_program(options.argv[0], path_override);
    p.args = options.argv;

    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    for (const auto& [k, v] : env) p.env_strings.push_back(k + "=" + v);

    for (auto& a : p.args) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_strings) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.cwd = options.cwd.string();
    p.keep = options.keep_fds;
    std::sort(p.keep.begin(), p.keep.end());
    return p;
}

[[noreturn]] void child_fail(int report_fd) {
    int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Forks and execs; returns the pid once exec has succeeded.
pid_t spawn(const Prepared& p, int in_fd, int out_fd, int err_fd) {
    Fd report_read, report_write;
    make_pipe(report_read, report_write);
    if (report_write.fd <= 2) {
        // Only when this process runs with 0..2 closed: keep it clear of dup2's targets.
        Fd moved(::fcntl(report_write.fd, F_DUPFD_CLOEXEC, 3));
        if (moved.fd < 0) throw_errno(errno, "fcntl");
        std::swap(report_write.fd, moved.fd);
    }
    std::vector<int> open_fds;
    for (int fd : p.keep) {
        if (fd > 2 && fd != report_write.fd) open_fds.push_back(fd);
    }
    open_fds.push_back(report_write.fd);
    std::sort(open_fds.begin(), open_fds.end());
    open_fds.erase(std::unique(open_fds.begin(), open_fds.end()), open_fds.end());
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw_errno(errno, "fork");
    if (pid == 0) {
        int report = report_write.fd;
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);

        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);

        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(report);
        for (int fd : p.keep) {
            if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(report);
        }
        // Close everything else above 2; `open_fds` is sorted, holds the kept
        // descriptors and the report pipe (close-on-exec), nothing below 3.
        unsigned lo = 3;
        for (int fd : open_fds) {
            if (static_cast<unsigned>(fd) > lo) ::close_range(lo, static_cast<unsigned>(fd) - 1, 0);
            lo = static_cast<unsigned>(fd) + 1;
        }
        ::close_range(lo, UINT_MAX, 0);

        if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(report);
        ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
        child_fail(report);
    }

    // Also set the group here, so signal_group() cannot race the child's own setpgid.
    ::setpgid(pid, pid);
    report_write.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.fd, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw_errno(child_errno, "cannot start " + p.args[0] + " (" + p.program + ")");
    }
    return pid;
}

int reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// True once `pid` has exited; leaves it a zombie so its pid (and the group id)
// stays reserved until reaped.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

Fd open_stdin_with(const std::optional<std::string>& data) {
    if (!data) {
        Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null.fd < 0) throw_errno(errno, "open /dev/null");
        return null;
    }
    if (data->size() > 65536) throw std::invalid_argument("ChildProcess: stdin_data over 64 KiB");
    Fd r, w;
    make_pipe(r, w);
    ::fcntl(w.fd, F_SETPIPE_SZ, 65536);
    std::size_t off = 0;
    while (off < data->size()) {
        ssize_t n = ::write(w.fd, data->data() + off, data->size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write stdin pipe");
        }
        off += static_cast<std::size_t>(n);
    }
    return r;
}

}  // namespace

void add_env(ProcessOptions& options, const Environment& vars) {
    for (const auto& [k, v] : vars) options.env[k] = v;
}

ChildProcess::ChildProcess(ProcessOptions options) : log_(options.log), name_(options.argv.empty() ? "" : options.argv[0]) {
    Prepared p = prepare(options);
    Fd in = open_stdin_with(options.stdin_data);
    Fd out;
    if (log_.empty()) {
        out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        out.fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (out.fd < 0) throw_errno(errno, "open log " + log_.string());
    Spawner::instance().run([&] { pid_ = spawn(p, in.fd, out.fd, out.fd); });
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      group_stopped_(other.group_stopped_),
      log_(std::move(other.log_)),
      name_(std::move(other.name_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        group_stopped_ = other.group_stopped_;
        log_ = std::move(other.log_);
        name_ = std::move(other.name_);
    }
    return *this;
}

void ChildProcess::release() noexcept {
    if (pid_ > 0) stop();
    pid_ = -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    if (r < 0 && errno == ECHILD) {
        status_ = -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (status_) {
        // The leader exited on its own; anything it left in its group goes too
        // (once: later the group id may belong to someone else).
        if (!group_stopped_) ::kill(-pid_, SIGKILL);
        group_stopped_ = true;
        return *status_;
    }
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!has_exited(pid_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The leader is a zombie (or overdue): its group id cannot have been reused.
    ::kill(-pid_, SIGKILL);
    status_ = reap_blocking(pid_);
    group_stopped_ = true;
    return *status_;
}

void ChildProcess::signal_group(int sig) const {
    if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::string ChildProcess::log_tail(std::size_t max_bytes) const { return file_tail(log_, max_bytes); }

std::string file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::size_t>(in.tellg());
    std::size_t start = size > max_bytes ? size - max_bytes : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string out(size - start, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

std::string describe_wait_status(int status) {
    if (status < 0) return "status unknown";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

int CommandResult::exit_code() const {
    if (timed_out || status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string CommandResult::describe() const {
    std::string s = timed_out ? std::string("timed out") : describe_wait_status(status);
    if (!out.empty()) s += "; stdout: " + out;
    if (!err.empty()) s += "; stderr: " + err;
    return s;
}

CommandResult run_command(ProcessOptions options, std::chrono::milliseconds timeout) {
    Prepared p = prepare(options);
    Fd in = open_stdin_with(options.stdin_data);
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    pid_t pid = -1;
    Spawner::instance().run([&] { pid = spawn(p, in.fd, out_w.fd, err_w.fd); });
    out_w.reset();
    err_w.reset();
    in.reset();

    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string* sinks[2] = {&result.out, &result.err};
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (result.timed_out) ::kill(-pid, SIGKILL);
    // Output closed: the command has exited or is about to; something it left
    // behind in its group must not outlive it.
    while (!has_exited(pid)) {
        if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
        }
        std::this_thread::sleep_for(2ms);
    }
    ::kill(-pid, SIGKILL);
    result.status = reap_blocking(pid);
    return result;
}

CommandResult run_command(std::vector<std::string> argv, const Environment& env, std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.argv = std::move(argv);
    add_env(options, env);
    return run_command(std::move(options), timeout);
}

ScopedEnv::ScopedEnv(const Environment& vars) {
    for (const auto& [k, v] : vars) {
        const char* old = std::getenv(k.c_str());
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

}  // namespace torvex_testenv
