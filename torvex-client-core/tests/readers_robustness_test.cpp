// The platform client's readers of outside bytes over the fuzz target's seeds
// and every one-byte change and cut of them, with the checks the fuzz target
// makes: nothing crashes, snippets stay bounded and clean, and a binary
// signed with the fixed key passes the self-update's check.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/client_readers.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace cf = torvex_client_core::client_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> client_seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) +
                                     "/torvex-client-core/fuzz/corpus");
}

std::string client_check(const std::string& input, cf::Outcome& outcome) {
    return cf::check_client_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(ClientReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<cf::Outcome>(client_seeds(), 7, client_check);
}

TEST(ClientReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<cf::Outcome>(client_seeds(), {0x01, 0x20, 0x80},
                                                                 client_check);
}

}  // namespace
