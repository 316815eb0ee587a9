// libFuzzer target: the platform client's readers of outside bytes, with the
// checks of client_readers.hpp.

#include <cstdio>
#include <cstdlib>

#include "client_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_client_core::client_fuzz::Outcome outcome;
    const std::string broke = torvex_client_core::client_fuzz::check_client_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
