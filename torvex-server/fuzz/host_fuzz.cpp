// libFuzzer target: the host's readers of outside bytes, with the checks of
// host_decoders.hpp.

#include <cstdio>
#include <cstdlib>

#include "host_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_server::host_fuzz::Outcome outcome;
    const std::string broke = torvex_server::host_fuzz::check_host_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
