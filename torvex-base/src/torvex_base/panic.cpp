#include "torvex_base/panic.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <backtrace.h>
#include <cxxabi.h>

#include <fmt/format.h>

#include "torvex_base/error.hpp"
#include "torvex_base/log.hpp"

namespace torvex_base {

namespace {

constexpr std::string_view kTarget = "panic";
constexpr std::size_t kMaxFrames = 64;

// The name the process started with, which every thread inherits until it is
// given one of its own (set by install_panic_hook).
char g_process_name[17] = {};

bool is_main_thread() { return gettid() == getpid(); }

// A thread that was never named still carries the process's name.
bool is_inherited_name(const char* name) {
    return !name[0] || (g_process_name[0] && std::strcmp(name, g_process_name) == 0);
}

// A thread's own name; "main" for the main thread and "<unnamed>" for any
// other thread that was never given one.
std::string thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = 0;
    if (is_inherited_name(name)) return is_main_thread() ? "main" : "<unnamed>";
    return name;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// libbacktrace reads the DWARF line tables (and the symbol tables of
// libraries without debug information) in process: no helper process, and
// functions inlined into a frame are listed as frames of their own.
backtrace_state* symbols() {
    static backtrace_state* state =
        backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    return state;
}

struct Frames {
    std::string text;
    std::size_t count = 0;
};

void describe_without_lines(Frames& f, std::uintptr_t pc) {
    std::string name;
    backtrace_syminfo(
        symbols(), pc,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
            if (symbol) *static_cast<std::string*>(data) = demangle(symbol);
        },
        [](void*, const char*, int) {}, &name);
    Dl_info dl{};
    const char* module = dladdr(reinterpret_cast<void*>(pc), &dl) && dl.dli_fname ? dl.dli_fname : "?";
    if (name.empty()) {
        f.text += fmt::format("{:#x} in {}", pc, module);
    } else {
        f.text += fmt::format("{} in {}", name, module);
    }
}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto& f = *static_cast<Frames*>(data);
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;
    f.text += fmt::format("{:>2}# ", f.count++);
    if (function) {
        f.text += demangle(function);
        if (file) f.text += fmt::format(" at {}:{}", file, line);
    } else {
        describe_without_lines(f, pc);
    }
    f.text += '\n';
    return f.count >= kMaxFrames ? 1 : 0;
}

// Function names and source lines of the stack below `skip` frames (this
// one counted), one frame a line without a line feed after the last; empty
// when no frame is known.
[[gnu::noinline]] std::string backtrace_frames(int skip) {
    try {
        backtrace_state* state = symbols();
        if (!state) return {};
        Frames f;
        backtrace_full(state, skip, on_frame, [](void*, const char*, int) {}, &f);
        while (!f.text.empty() && f.text.back() == '\n') f.text.pop_back();
        return f.text;
    } catch (...) {
        return {};
    }
}

[[gnu::noinline]] std::string backtrace_text() {
    std::string frames = backtrace_frames(2);
    return frames.empty() ? std::string("unavailable") : frames + "\n";
}

std::string location_text(const SourceLocation& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

// --- Terminate -------------------------------------------------------------

std::atomic<bool> g_terminating{false};

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// abort() without our SIGABRT handler, whose record would repeat the one
// just written.
[[noreturn]] void abort_quietly() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

void report_termination(const std::string& backtrace) {
    std::exception_ptr current = std::current_exception();
    if (!current) {
        log::error(kTarget, "terminate called; the process aborts",
                   {{"thread", thread_name()},
                    {"payload", "terminate called without an active exception"},
                    {"location", "unknown"},
                    {"backtrace", backtrace}});
        return;
    }
    try {
        std::rethrow_exception(current);
    } catch (const Panic& p) {
        // panic() logged the backtrace where it happened.
        log::error(kTarget, "uncaught panic; the process aborts",
                   {{"thread", thread_name()}, {"payload", p.message()}, {"location", p.location()}});
    } catch (const std::exception& e) {
        log::error(kTarget, "uncaught exception; the process aborts",
                   {{"thread", thread_name()},
                    {"payload", e.what()},
                    {"location", "unknown"},
                    {"type", demangle(typeid(e).name())},
                    {"backtrace", backtrace}});
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        log::error(kTarget, "uncaught exception; the process aborts",
                   {{"thread", thread_name()},
                    {"payload", "an exception of a type not derived from std::exception"},
                    {"location", "unknown"},
                    {"type", type ? demangle(type->name()) : std::string("unknown")},
                    {"backtrace", backtrace}});
    }
}

[[noreturn]] void on_terminate() noexcept {
    if (g_terminating.exchange(true)) {
        // Another thread is reporting; give it time to finish, then end anyway.
        sleep_ms(5000);
        abort_quietly();
    }
    // An exception that found no handler has not unwound the stack, so this
    // shows where it was thrown.
    std::string backtrace = backtrace_text();
    try {
        report_termination(backtrace);
        log::flush_all();
    } catch (...) {
        // Nothing more can be reported.
    }
    abort_quietly();
}

// --- Fatal signals ---------------------------------------------------------
// Everything below runs in a signal handler: no allocation, no locks, no
// stdio; only write(2), clock_gettime, prctl and backtrace_symbols_fd (whose
// unwinder was loaded at install time).

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<pid_t> g_crashing_thread{0};

// A fixed buffer that drops what does not fit.
class SignalLine {
public:
    void put(char c) {
        if (len_ < sizeof buf_) buf_[len_++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void put_dec(std::uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (int i = n; i < width; ++i) put('0');
        while (n) put(digits[--n]);
    }
    void put_hex(std::uintptr_t v) {
        put("0x");
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        while (n) put(digits[--n]);
    }
    // A field value, quoted the way log records quote theirs.
    void put_value(const char* s) {
        bool quote = !*s;
        for (const char* p = s; *p; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) quote = true;
        }
        if (!quote) return put(s);
        put('"');
        for (const char* p = s; *p; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                put('\\');
                put(*p);
            } else if (c < 0x20 || c == 0x7f) {
                put("\\x");
                put("0123456789abcdef"[c >> 4]);
                put("0123456789abcdef"[c & 0xf]);
            } else {
                put(*p);
            }
        }
        put('"');
    }
    void write_to(int fd) const {
        std::size_t done = 0;
        while (done < len_) {
            ssize_t n = write(fd, buf_ + done, len_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    char buf_[1024];
    std::size_t len_ = 0;
};

// The log's timestamp form, "2024-06-11T09:08:07.123456Z", without gmtime.
void put_timestamp(SignalLine& line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t secs = static_cast<std::uint64_t>(now.tv_sec);
    std::uint64_t days = secs / 86400, rem = secs % 86400;
    // Civil date from a day count (H. Hinnant's algorithm).
    std::uint64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    std::uint64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    line.put_dec(year, 4);
    line.put('-');
    line.put_dec(month, 2);
    line.put('-');
    line.put_dec(day, 2);
    line.put('T');
    line.put_dec(rem / 3600, 2);
    line.put(':');
    line.put_dec(rem / 60 % 60, 2);
    line.put(':');
    line.put_dec(rem % 60, 2);
    line.put('.');
    line.put_dec(static_cast<std::uint64_t>(now.tv_nsec) / 1000, 6);
    line.put('Z');
}

const char* signal_payload(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV (invalid memory reference)";
        case SIGBUS: return "SIGBUS (bus error)";
        case SIGFPE: return "SIGFPE (arithmetic fault)";
        case SIGILL: return "SIGILL (illegal instruction)";
        case SIGABRT: return "SIGABRT (aborted)";
        default: return "fatal signal";
    }
}

void write_signal_record(int sig, const siginfo_t* info) {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = 0;
    if (is_inherited_name(name)) {
        const char* plain = is_main_thread() ? "main" : "<unnamed>";
        std::memcpy(name, plain, std::strlen(plain) + 1);
    }
    void* frames[kMaxFrames];
    int depth = backtrace(frames, static_cast<int>(kMaxFrames));

    SignalLine line;
    put_timestamp(line);
    line.put(" error panic: fatal signal; the process dies thread=");
    line.put_value(name);
    line.put(" payload=");
    line.put_value(signal_payload(sig));
    // The faulting address, when the kernel raised the signal for a fault.
    if (sig != SIGABRT && info && info->si_code > 0) {
        line.put(" address=");
        line.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    line.put(" frames=");
    line.put_dec(static_cast<std::uint64_t>(depth > 0 ? depth : 0));
    line.put('\n');
    line.write_to(STDERR_FILENO);
    if (depth > 0) backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

void raise_with_default_action(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs: it is delivered, with the default
    // action, as soon as the handler returns (a fault would re-fault anyway).
    raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const pid_t self = gettid();
    pid_t first = 0;
    if (g_crashing_thread.compare_exchange_strong(first, self)) {
        write_signal_record(sig, info);
    } else if (first != self) {
        // Another thread is writing its record and will end the process.
        sleep_ms(3000);
    }
    raise_with_default_action(sig);
    errno = saved_errno;
}

void install_signal_stack() {
    long min_size = sysconf(_SC_MINSIGSTKSZ);
    std::size_t size = 64 * 1024;
    if (min_size > 0 && static_cast<std::size_t>(min_size) * 4 > size) size = static_cast<std::size_t>(min_size) * 4;

    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= size) return;

    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        log::warn(kTarget, "no alternate signal stack; a stack overflow will not be reported",
                  {{"error", Error::from_errno(errno).to_string()}});
        return;
    }
    stack_t alt{};
    alt.ss_sp = mem;
    alt.ss_size = size;
    if (sigaltstack(&alt, nullptr) != 0) {
        log::warn(kTarget, "no alternate signal stack; a stack overflow will not be reported",
                  {{"error", Error::from_errno(errno).to_string()}});
        munmap(mem, size);
    }
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // A second fatal signal while the record is written kills at once.
    for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

void panic(std::string_view message, SourceLocation where) {
    std::string location = location_text(where);
    std::string record = fmt::format("thread '{}' panicked at '{}': {}", thread_name(), message, location);
    if (std::string frames = backtrace_frames(1); !frames.empty()) {
        record += '\n';
        record += frames;
    }
    log::error(kTarget, record);
    throw Panic(std::string(message), std::move(location));
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        prctl(PR_GET_NAME, g_process_name, 0, 0, 0);
        g_process_name[sizeof g_process_name - 1] = 0;
        (void)log::logger(kTarget);
        std::set_terminate(on_terminate);
        // The first backtrace() loads libgcc's unwinder, which allocates:
        // do it here rather than in a signal handler.
        void* warm[4];
        (void)backtrace(warm, 4);
        install_signal_stack();
        install_signal_handlers();
    });
}

}  // namespace torvex_base
