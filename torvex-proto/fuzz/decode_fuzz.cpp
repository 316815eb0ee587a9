// libFuzzer target: every decoder on every input, with the checks of decoders.hpp.

#include <cstdio>
#include <cstdlib>

#include "decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_proto::fuzz::Outcome outcome;
    const std::string broke = torvex_proto::fuzz::check_all_decoders({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "decoder check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
