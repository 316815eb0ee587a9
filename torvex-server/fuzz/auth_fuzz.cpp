// libFuzzer target: the grant check's decoders, with the checks of auth_decoders.hpp.

#include <cstdio>
#include <cstdlib>

#include "auth_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_server::auth::fuzz::Outcome outcome;
    const std::string broke = torvex_server::auth::fuzz::check_auth_decoders({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "decoder check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
