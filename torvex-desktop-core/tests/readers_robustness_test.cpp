// The desktop back end's readers and the command dispatcher over the fuzz
// target's seeds and every one-byte change and cut of them, with the checks
// the fuzz target makes: nothing crashes, every known command is answered
// once with JSON, and open_plans opens only billing pages.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/desktop_readers.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace df = torvex_desktop_core::desktop_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> desktop_seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) +
                                     "/torvex-desktop-core/fuzz/corpus");
}

std::string desktop_check(const std::string& input, df::Outcome& outcome) {
    return df::check_desktop_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(DesktopReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<df::Outcome>(desktop_seeds(), 8, desktop_check);
}

TEST(DesktopReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<df::Outcome>(desktop_seeds(), {0x01, 0x20, 0x80},
                                                                 desktop_check);
}

}  // namespace
