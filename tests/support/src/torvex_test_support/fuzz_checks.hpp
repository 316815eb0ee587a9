#pragma once
// What the fuzz targets' checks have in common, for the libFuzzer targets and
// the robustness tests that replay their seeds alike (so nothing here may
// need GoogleTest): the count of what a reader accepted and refused, the
// check that a refusal says why, and a private directory for the readers of
// files.

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace torvex_test {

struct Outcome {
    std::size_t accepted = 0;
    std::size_t refused = 0;
};

// Counts a reader's result: accepted, or refused with a reason (an empty
// text when it held, else what broke).
template <class R>
std::string tally(const R& read, Outcome& outcome) {
    if (read) {
        ++outcome.accepted;
        return {};
    }
    ++outcome.refused;
    return read.error().to_string().empty() ? "refused without a reason" : std::string();
}

// One private directory per process, removed at exit; in memory when the
// machine has /dev/shm, as the writers under test flush every file they
// write.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "torvex-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        static const fs::path made = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return made;
    }();
    return dir;
}

}  // namespace torvex_test
