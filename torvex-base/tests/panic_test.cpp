#include "torvex_base/panic.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvex_base/log.hpp"

namespace torvex_base {
namespace {

using ::testing::HasSubstr;

struct Child {
    std::string output;  // its standard output and error
    int status = 0;
};

// Runs `body` in a forked child with the panic hook installed and returns
// what the child wrote and how it ended.
Child run_child(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        rlimit no_core{0, 0};  // keep the test's directory free of core files
        setrlimit(RLIMIT_CORE, &no_core);
        log::reset_sinks();
        install_panic_hook();
        body();
        _exit(0);
    }
    close(fds[1]);
    Child child;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        child.output.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The output ends before the process does; allow it to finish dying.
    while (waitpid(pid, &child.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "child did not end";
            kill(pid, SIGKILL);
            waitpid(pid, &child.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return child;
}

int killed_by(const Child& c) { return WIFSIGNALED(c.status) ? WTERMSIG(c.status) : 0; }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

TEST(PanicHook, UncaughtExceptionInANamedThread) {
    Child c = run_child([] {
        std::thread([] {
            name_thread("disk-worker");
            throw std::runtime_error("disk on fire");
        }).join();
    });
    EXPECT_EQ(killed_by(c), SIGABRT) << c.output;
    EXPECT_THAT(c.output, HasSubstr("error panic: uncaught exception; the process aborts thread=disk-worker "
                                    "payload=\"disk on fire\" location=unknown type=std::runtime_error backtrace="));
    // The stack is that of the throw (the thread's function is on it),
    // symbolised from the debug information.
    EXPECT_GE(count(c.output, "# "), 3u) << c.output;
    EXPECT_THAT(c.output, HasSubstr("PanicHook_UncaughtExceptionInANamedThread_Test"));
    EXPECT_THAT(c.output, HasSubstr("std_thread.h:"));
    // One record: the abort that follows is not reported a second time.
    EXPECT_EQ(count(c.output, "error panic:"), 1u) << c.output;
}

TEST(PanicHook, PanicLogsItsLocationAndAnUncaughtOneAborts) {
    SourceLocation where = SourceLocation::current();
    Child c = run_child([where] {
        std::thread([where] {
            name_thread("state-loader");
            panic("state is corrupt", where);
        }).join();
    });
    EXPECT_EQ(killed_by(c), SIGABRT) << c.output;
    const std::string location = fmt::format("{}:{}", where.file_name(), where.line());
    // One record: the thread, the message and the place on the first line,
    // then a line feed and the backtrace, from the panic down.
    EXPECT_THAT(c.output, HasSubstr("error panic: thread 'state-loader' panicked at 'state is corrupt': " + location +
                                    "\n 0# torvex_base::panic("));
    EXPECT_GE(count(c.output, "# "), 3u) << c.output;
    EXPECT_THAT(c.output, HasSubstr("error panic: uncaught panic; the process aborts thread=state-loader "
                                    "payload=\"state is corrupt\" location=" + location + "\n"));
}

TEST(PanicHook, TerminateWithoutAnException) {
    Child c = run_child([] { std::terminate(); });
    EXPECT_EQ(killed_by(c), SIGABRT) << c.output;
    EXPECT_THAT(c.output, HasSubstr("payload=\"terminate called without an active exception\""));
}

TEST(Panic, IsLoggedWhereItHappensAndCaughtOnlyByName) {
    auto out = std::make_shared<std::string>();
    log::capture_for_tests(out);
    // clang-format off
    const auto line = __LINE__; auto thrower = [] { panic("invariant broken"); };
    // clang-format on
    bool caught_as_std = false;
    std::optional<Panic> caught;
    try {
        try {
            thrower();
        } catch (const std::exception&) {
            caught_as_std = true;
        }
    } catch (const Panic& p) {
        caught = p;
    }
    log::reset_sinks();
    EXPECT_FALSE(caught_as_std);
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->message(), "invariant broken");
    EXPECT_THAT(caught->location(), ::testing::EndsWith(fmt::format("panic_test.cpp:{}", line)));
    EXPECT_THAT(*out, HasSubstr("panicked at 'invariant broken': " + caught->location() + "\n"));
}

// The thread's name in the record: its own, "main" for the main thread (not
// the process's name, which the kernel gives it), "<unnamed>" for a thread
// that was never named (and so carries the process's name too).
TEST(Panic, RecordNamesTheThread) {
    Child c = run_child([] {
        auto panic_caught = [] {
            try {
                panic("looked at");
            } catch (const Panic&) {
            }
        };
        panic_caught();
        std::thread(panic_caught).join();
        std::thread([&] {
            name_thread("importer");
            panic_caught();
        }).join();
    });
    EXPECT_EQ(c.status, 0) << c.output;
    for (const char* name : {"main", "<unnamed>", "importer"})
        EXPECT_THAT(c.output, HasSubstr(fmt::format("error panic: thread '{}' panicked at 'looked at': ", name)))
            << c.output;
    EXPECT_EQ(count(c.output, "panicked at"), 3u) << c.output;
}

// The line starts with the log's timestamp form, "2024-06-11T09:08:07.123456Z",
// of the current minute or the one before (a test that straddles a minute).
bool timestamp_is_current(const std::string& line) {
    const std::string form = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (line.size() < form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
    }
    for (std::time_t t : {std::time(nullptr), std::time(nullptr) - 60}) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char minute[32];
        std::strftime(minute, sizeof minute, "%Y-%m-%dT%H:%M:", &tm);
        if (line.starts_with(minute)) return true;
    }
    return false;
}

std::string record_line(const std::string& output) {
    auto p = output.find("error panic: fatal signal");
    if (p == std::string::npos) return {};
    auto start = output.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, output.find('\n', p) - start);
}

TEST(PanicHook, SegfaultInANamedThread) {
    // A page that every access faults on, mapped before the fork so that the
    // test knows the address the record must name.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Child c = run_child([page] {
        std::thread([page] {
            name_thread("segv-worker");
            *static_cast<volatile int*>(page) = 1;
        }).join();
    });
    munmap(page, 4096);
    EXPECT_EQ(killed_by(c), SIGSEGV) << c.output;
    std::string line = record_line(c.output);
    EXPECT_THAT(line, HasSubstr(fmt::format(" error panic: fatal signal; the process dies thread=segv-worker "
                                            "payload=\"SIGSEGV (invalid memory reference)\" address={} frames=",
                                            page)));
    EXPECT_TRUE(timestamp_is_current(line)) << line;
    EXPECT_GE(count(c.output, "[0x"), 3u) << c.output;
}

// Never true, but the compiler cannot know: keeps the recursion real.
volatile int g_never = 0;

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_never == depth) return frame[0];
    return recurse(depth + 1) + frame[0];
}

TEST(PanicHook, StackOverflowOnTheInstallingThreadIsReported) {
    g_never = -1;
    Child c = run_child([] {
        rlimit stack{8 << 20, 8 << 20};
        setrlimit(RLIMIT_STACK, &stack);
        std::printf("%d\n", recurse(0));
    });
    EXPECT_EQ(killed_by(c), SIGSEGV) << c.output.substr(0, 2000);
    EXPECT_THAT(record_line(c.output), HasSubstr("payload=\"SIGSEGV (invalid memory reference)\""));
}

TEST(PanicHook, OtherFatalSignalsKeepTheirExitStatus) {
    struct Case {
        int sig;
        const char* payload;
    };
    for (const Case& k : {Case{SIGBUS, "SIGBUS (bus error)"}, Case{SIGFPE, "SIGFPE (arithmetic fault)"},
                          Case{SIGILL, "SIGILL (illegal instruction)"}, Case{SIGABRT, "SIGABRT (aborted)"}}) {
        Child c = run_child([&k] {
            name_thread("sig-worker");
            if (k.sig == SIGABRT) std::abort();
            raise(k.sig);
        });
        EXPECT_EQ(killed_by(c), k.sig) << c.output;
        std::string line = record_line(c.output);
        EXPECT_THAT(line, HasSubstr(fmt::format("thread=sig-worker payload=\"{}\" frames=", k.payload)));
        EXPECT_EQ(line.find("address="), std::string::npos) << "a sent signal has no faulting address";
        EXPECT_GE(count(c.output, "[0x"), 2u) << c.output;
    }
}

}  // namespace
}  // namespace torvex_base
