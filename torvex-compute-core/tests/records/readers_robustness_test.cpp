// The record and image-config readers over the fuzz target's seeds and every
// one-byte change and cut of them, with the checks the fuzz target makes:
// nothing crashes, what is accepted survives its writer and a second read.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/record_readers.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace rf = torvex_compute_core::record_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) + "/torvex-compute-core/fuzz/corpus");
}

std::string check(const std::string& input, rf::Outcome& outcome) {
    return rf::check_record_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(RecordReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<rf::Outcome>(seeds(), 6, check);
}

TEST(RecordReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<rf::Outcome>(seeds(), {0x01, 0x20, 0x80}, check);
}

}  // namespace
