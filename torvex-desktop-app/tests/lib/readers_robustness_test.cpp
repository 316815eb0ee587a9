// The desktop shell's readers of outside bytes over the fuzz target's seeds
// and every one-byte change and cut of them, with the checks the fuzz target
// makes: nothing crashes, the manifest gives an offer or a failure, and a
// page's invoke message is a call only from the application's own pages.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/shell_readers.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace sf = torvex_desktop_app_lib::shell_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> shell_seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) +
                                     "/torvex-desktop-app/fuzz/corpus");
}

std::string shell_check(const std::string& input, sf::Outcome& outcome) {
    return sf::check_shell_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(ShellReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<sf::Outcome>(shell_seeds(), 3, shell_check);
}

TEST(ShellReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<sf::Outcome>(shell_seeds(), {0x01, 0x20, 0x80},
                                                                 shell_check);
}

}  // namespace
