#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "torvex_base/encoding.hpp"
#include "torvex_base/text.hpp"

namespace tb = torvex_base;

namespace {

std::string hex(std::string_view s) { return tb::encode_hex(tb::as_bytes(s)); }

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsWellFormedTextOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9t\xc3\xa9", true},             // été
        {"\xe2\x82\xac", true},                  // €
        {"\xf0\x9f\x98\x80", true},              // U+1F600
        {"\xf4\x8f\xbf\xbf", true},              // U+10FFFF
        {"\xed\x9f\xbf", true},                  // U+D7FF
        {"\xee\x80\x80", true},                  // U+E000
        {"\xc2\x80", true},                      // U+0080, the first two-byte character
        {"\xe0\xa0\x80", true},                  // U+0800
        {"\xf0\x90\x80\x80", true},              // U+10000
        {"\xef\xbf\xbd", true},                  // U+FFFD itself
        {std::string("nul\0inside", 10), true},  // NUL is a character
        {"\xff\xfe", false},
        {"\x80", false},                         // lone continuation
        {"\xc3", false},                         // truncated
        {"\xe2\x82", false},
        {"\xf0\x9f\x98", false},
        {"ab\xe2\x82", false},                   // truncated at the end of longer text
        {"\xc0\x80", false},                     // overlong NUL
        {"\xc0\xaf", false},                     // overlong '/'
        {"\xc1\xbf", false},
        {"\xe0\x80\xaf", false},                 // overlong
        {"\xe0\x9f\xbf", false},
        {"\xf0\x80\x80\xaf", false},             // overlong
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},                 // surrogate U+D800
        {"\xed\xbf\xbf", false},                 // surrogate U+DFFF
        {"\xed\xa0\xbd\xed\xb8\x80", false},     // a surrogate pair spelt out (CESU-8)
        {"\xf4\x90\x80\x80", false},             // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false},
        {"\xc3\x28", false},                     // bad continuation
        {"\xe2\x28\xa1", false},
        {"\xe2\x82\x28", false},
        {"\xf0\x9f\x98\x28", false},
        {"ok\xf0\x9f\x98\x80then\xff", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(tb::is_utf8(text), valid) << hex(text);
        // The lossy decode leaves exactly the well-formed texts as they are.
        EXPECT_EQ(tb::utf8_decode_lossy(text) == text, valid) << hex(text);
        EXPECT_TRUE(tb::is_utf8(tb::utf8_decode_lossy(text))) << hex(text);
    }
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD, as the
// Encoding Standard's decoder (and so a browser) delivers it.
TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
    const auto r = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += kReplacement;
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"a\xe2\x82\xac" "b", "a\xe2\x82\xac" "b"},
        {"\xff", r(1)},
        {"\xe2\x82", r(1)},                        // one truncated character
        {"\xf0\x9f\x98" "a", r(1) + "a"},
        {"\xe2\x82\xe2\x82\xac", r(1) + "\xe2\x82\xac"},
        {"\xc0\xaf", r(2)},                        // C0 is never a lead byte
        {"\xe0\x80\xaf", r(3)},                    // 80 cannot follow E0
        {"\xed\xa0\x80", r(3)},                    // nor A0 follow ED
        {"\xf4\x90\x80\x80", r(4)},
        {"\x80\x80" "x", r(2) + "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(hex(tb::utf8_decode_lossy(in)), hex(out)) << hex(in);
}

TEST(WhiteSpace, UnicodeWhiteSpaceProperty) {
    EXPECT_EQ(tb::trim_white_space(" \t\n\r\v\f a b \xC2\x85\xC2\xA0\xE3\x80\x80"), "a b");
    EXPECT_EQ(tb::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not White_Space
    EXPECT_EQ(tb::trim_white_space(""), "");
    EXPECT_EQ(tb::trim_white_space("\xE2\x80\x80\xE2\x80\x8A"), "");  // U+2000..U+200A
    // Trimming stops at a byte that is not part of a character.
    EXPECT_EQ(tb::trim_white_space(" \xff x \xff "), "\xff x \xff");
    EXPECT_EQ(tb::trim_white_space("\xA0 x"), "\xA0 x");  // a lone continuation byte, not U+00A0
    EXPECT_TRUE(tb::is_blank("\xE2\x80\xA8\xE2\x80\xA9 "));
    EXPECT_TRUE(tb::is_blank(""));
    EXPECT_FALSE(tb::is_blank(" x "));
    EXPECT_TRUE(tb::contains_white_space("a\xE1\x9A\x80" "b"));
    EXPECT_TRUE(tb::contains_white_space("\xff\xC2\xA0"));  // found past an ill-formed byte
    EXPECT_FALSE(tb::contains_white_space("ab"));
    EXPECT_FALSE(tb::contains_white_space("\xC0\xA0"));  // an overlong space is no space
}

}  // namespace
