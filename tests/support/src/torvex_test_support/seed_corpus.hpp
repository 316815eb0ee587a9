#pragma once
// A fuzz target's seed corpus replayed as a test: every seed passes the
// target's checks and each reader (picked by a seed's first byte) accepts at
// least one; so does every one-byte change and cut of every seed.
//
// `check(input, outcome)` returns what broke ("" when nothing did) and counts
// in `outcome.accepted` / `outcome.refused`.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvex_test {

inline std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

template <class Outcome, class Check>
void expect_every_seed_passes(const std::vector<std::string>& seeds, int readers, Check check) {
    ASSERT_GE(seeds.size(), static_cast<std::size_t>(readers));
    std::map<int, std::size_t> accepted;
    for (const auto& s : seeds) {
        ASSERT_FALSE(s.empty());
        Outcome o;
        ASSERT_EQ(check(s, o), "") << "seed for reader " << int(s[0]);
        accepted[s[0]] += o.accepted;
    }
    for (int reader = 0; reader < readers; ++reader) EXPECT_GT(accepted[reader], 0u) << "reader " << reader;
}

template <class Outcome, class Check>
void expect_changes_and_cuts_break_nothing(const std::vector<std::string>& seeds,
                                           std::initializer_list<unsigned char> flips, Check check) {
    Outcome o;
    for (const auto& s : seeds) {
        for (std::size_t at = 1; at < s.size(); ++at) {
            for (unsigned char flip : flips) {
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

}  // namespace torvex_test
