// libFuzzer target: the desktop shell's readers of outside bytes, with the
// checks of shell_readers.hpp.

#include <cstdio>
#include <cstdlib>

#include "shell_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_desktop_app_lib::shell_fuzz::Outcome outcome;
    const std::string broke = torvex_desktop_app_lib::shell_fuzz::check_shell_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
