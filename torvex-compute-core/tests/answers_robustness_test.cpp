// The readers of the platform's answers, the state file and the provenance
// key over the fuzz target's seeds and every one-byte change and cut of them,
// with the checks the fuzz target makes: nothing crashes, every refusal has a
// reason, the state and key files that are accepted survive their writers.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/answer_readers.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace af = torvex_compute_core::answer_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> answer_seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) +
                                     "/torvex-compute-core/fuzz/answers_corpus");
}

std::string answer_check(const std::string& input, af::Outcome& outcome) {
    return af::check_answer_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(AnswerReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<af::Outcome>(answer_seeds(), 14, answer_check);
}

TEST(AnswerReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<af::Outcome>(answer_seeds(), {0x01, 0x20, 0x80},
                                                                 answer_check);
}

}  // namespace
