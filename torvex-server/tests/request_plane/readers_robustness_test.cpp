// The host's readers of outside bytes (request plane messages and act checks,
// signalling JSON) over the fuzz target's seeds and every one-byte change and
// cut of them, with the checks the fuzz target makes: nothing crashes, what is
// accepted survives its writer, bounds hold.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/host_decoders.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/seed_corpus.hpp"

namespace {

namespace hf = torvex_server::host_fuzz;

// Read in the tests, so that a missing corpus fails them rather than the start.
std::vector<std::string> seeds() {
    return torvex_test::read_corpus(std::string(torvex_test::paths::source_dir()) + "/torvex-server/fuzz/host_corpus");
}

std::string check(const std::string& input, hf::Outcome& outcome) {
    return hf::check_host_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(HostReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    torvex_test::expect_every_seed_passes<hf::Outcome>(seeds(), 7, check);
}

TEST(HostReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    torvex_test::expect_changes_and_cuts_break_nothing<hf::Outcome>(seeds(), {0x01, 0x20, 0x80, 0xFF}, check);
}

}  // namespace
