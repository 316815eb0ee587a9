#pragma once
// Running a short-lived child program and collecting what it printed. The call
// blocks its thread until the child has exited (or was killed at the time
// limit); callers on the runtime accept that or run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_base {

struct ChildExit {
    // Exited normally with `code`, or was ended by `signal`.
    bool exited = true;
    int code = 0;
    int signal = 0;

    bool success() const { return exited && code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

struct CapturedRun {
    ChildExit exit;
    // Each cut at `max_output_bytes`; the rest is read and dropped.
    std::string standard_output;
    std::string standard_error;
};

struct RunOptions {
    // The child is killed and the run fails with ETIMEDOUT once this passes.
    std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
    std::size_t max_output_bytes = 64 * 1024;
};

// Runs `program` (a path, not looked up in PATH) with `args`, standard input
// empty, standard output and error captured, and the caller's environment.
// A program that cannot be started is the OS error of the start.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const RunOptions& options = {});

}  // namespace torvex_base
