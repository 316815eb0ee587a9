// libFuzzer target: the checks of checks.hpp on every input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string broke =
        torvex_engine::fuzz::check_all(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!broke.empty()) {
        std::fprintf(stderr, "engine answer check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
