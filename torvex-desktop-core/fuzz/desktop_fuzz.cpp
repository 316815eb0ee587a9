// libFuzzer target: the desktop back end's readers of outside bytes and the
// command dispatcher's argument decoding, with the checks of desktop_readers.hpp.

#include <cstdio>
#include <cstdlib>

#include "desktop_readers.hpp"
#include "torvex_base/log.hpp"

// The readers warn of every unreadable settings file; millions of lines say
// nothing here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    torvex_base::log::set_level(torvex_base::log::Level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_desktop_core::desktop_fuzz::Outcome outcome;
    const std::string broke = torvex_desktop_core::desktop_fuzz::check_desktop_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
