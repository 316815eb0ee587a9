// The host's readers of outside bytes (request plane messages and act checks,
// signalling JSON) over the fuzz target's seeds and every one-byte change and
// cut of them, with the checks the fuzz target makes: nothing crashes, what is
// accepted survives its writer, bounds hold.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/host_decoders.hpp"

namespace {

namespace hf = torvex_server::host_fuzz;

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(TORVEX_SOURCE_DIR "/torvex-server/fuzz/host_corpus")) {
        std::ifstream in(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

std::string check(const std::string& input, hf::Outcome& outcome) {
    return hf::check_host_readers({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, outcome);
}

TEST(HostReaders, EverySeedPassesAndEachReaderAcceptsOne) {
    const auto all = seeds();
    ASSERT_GE(all.size(), 7u);
    std::map<int, std::size_t> accepted;
    for (const auto& s : all) {
        ASSERT_FALSE(s.empty());
        hf::Outcome o;
        ASSERT_EQ(check(s, o), "") << "seed for reader " << int(s[0]);
        accepted[s[0]] += o.accepted;
    }
    for (int reader = 0; reader < 7; ++reader) EXPECT_GT(accepted[reader], 0u) << "reader " << reader;
}

TEST(HostReaders, OneByteChangesAndCutsOfTheSeedsBreakNoCheck) {
    hf::Outcome o;
    for (const auto& s : seeds()) {
        for (std::size_t at = 1; at < s.size(); ++at) {
            for (unsigned char flip : {0x01, 0x20, 0x80, 0xFF}) {
                std::string m = s;
                m[at] = static_cast<char>(m[at] ^ flip);
                ASSERT_EQ(check(m, o), "") << "reader " << int(s[0]) << ", byte " << at << " ^ " << int(flip);
            }
            ASSERT_EQ(check(s.substr(0, at), o), "") << "reader " << int(s[0]) << ", cut at " << at;
        }
    }
    EXPECT_GT(o.accepted, 0u);
    EXPECT_GT(o.refused, 0u);
}

}  // namespace
