#pragma once
// Panics: faults that no caller can handle (a broken invariant, corrupt state
// of our own). Every panic is logged where it happens, at error level with
// the target "panic": the thread's name, the payload (the message), the
// location and a backtrace. A panic then unwinds as a Panic, so that the task
// or job it ends can be reported as failed; nothing else catches it, and an
// uncaught one ends the process through the panic hook.

#include <string>
#include <string_view>
#include <utility>

namespace torvex_base {

// Where panic() was called. std::source_location in shape; our own because
// clang 14 (the fuzzing builds) has no std::source_location over libstdc++ 12.
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
    const char* file_;
    unsigned line_;
};

// Not derived from std::exception on purpose: code that turns a library's
// exceptions into error values (catch (const std::exception&)) must not
// swallow a panic. Task runners catch it by name, or with catch (...).
class Panic {
public:
    Panic(std::string message, std::string location)
        : message_(std::move(message)), location_(std::move(location)) {}

    const std::string& message() const noexcept { return message_; }
    // "file:line" of the panic() call.
    const std::string& location() const noexcept { return location_; }
    const char* what() const noexcept { return message_.c_str(); }

private:
    std::string message_;
    std::string location_;
};

// Logs the panic (see above) and throws Panic.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// Installs the process's panic hook; call it first thing in main. Later calls
// do nothing.
//  - std::terminate (an uncaught exception, an uncaught Panic, or terminate
//    called directly) logs a record (thread, payload = what(), location when
//    it is a Panic, the exception's type and a backtrace, which for a Panic
//    its own record already holds), flushes the logs and aborts (SIGABRT).
//  - SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write a record to standard
//    error with async-signal-safe calls only (the thread, the signal, the
//    faulting address and the raw frames), then the signal is raised again
//    with its default action, so the exit status and core dump stay the
//    signal's. The handlers run on an alternate stack on the calling thread,
//    so that a stack overflow there is reported as well; on other threads
//    they run on the thread's own stack.
void install_panic_hook();

}  // namespace torvex_base
