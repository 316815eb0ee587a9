// libFuzzer target: the readers of the platform's answers, the state file and
// the provenance key, with the checks of answer_readers.hpp.

#include <cstdio>
#include <cstdlib>

#include "answer_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvex_compute_core::answer_fuzz::Outcome outcome;
    const std::string broke = torvex_compute_core::answer_fuzz::check_answer_readers({data, size}, outcome);
    if (!broke.empty()) {
        std::fprintf(stderr, "reader check failed: %s\n", broke.c_str());
        std::abort();
    }
    return 0;
}
