// libFuzzer target: the compute agent's record and image-config readers,
// with the checks of record_readers.hpp.

#include <cstdio>
#include <cstdlib>

#include "record_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_compute_core::record_fuzz::Outcome outcome;
    const std::string broke = torvex_compute_core::record_fuzz::check_record_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
