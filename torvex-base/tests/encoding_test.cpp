/*
 * Checks base64 in both alphabets, base32, lower-case hex and percent-encoding. Published vectors
 * are run through encoder and decoder, and the decoders are also held to strictness: a spelling
 * the encoder would not produce must be refused, so that bytes have one accepted text per form. A
 * decoder must be given the same alphabet and padding as the encoder. It returns either the bytes
 * or an error with a code, and for base64 and hex the tests check which code it is.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "torvex_base/encoding.hpp"

namespace tb = torvex_base;
using tb::Base64Alphabet;
using tb::EncodingError;
using tb::Padding;

namespace {

// The encoded text is the padded form. Unpadded expectations are made from it with unpadded(),
// which saves a second table.
struct Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648 section 10.
const std::vector<Vector> base64_vectors = {
    {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},       {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};
const std::vector<Vector> base32_vectors = {
    {"", ""},
    {"f", "MY======"},
    {"fo", "MZXQ===="},
    {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======"},
};
const std::vector<Vector> hex_vectors = {
    {"", ""}, {"f", "66"}, {"fo", "666f"}, {"foo", "666f6f"}, {"foobar", "666f6f626172"},
};

// Drops the trailing "=" signs: "Zg==" becomes "Zg" and "Zm9v" stays as it is. The empty check has
// to come first, because back() on an empty string is undefined.
std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Dereferences the result without a check, so callers must assert success first.
std::string decoded_text(const tb::Result<tb::Bytes>& r) { return tb::bytes_to_string(*r); }

TEST(Base64, PublishedVectorsInAllFourForms) {
    for (const auto& v : base64_vectors) {
        SCOPED_TRACE(v.plain);
        const auto bytes = tb::as_bytes(v.plain);
        EXPECT_EQ(tb::encode_base64(bytes), v.encoded);
        EXPECT_EQ(tb::encode_base64(bytes, Base64Alphabet::Standard, Padding::Unpadded), unpadded(v.encoded));
        // None of the vectors encodes to "+" or "/", so the URL alphabet gives the same text here.
        // The next test covers the two characters that differ.
        EXPECT_EQ(tb::encode_base64(bytes, Base64Alphabet::Url, Padding::Padded), v.encoded);
        EXPECT_EQ(tb::encode_base64url(bytes), unpadded(v.encoded));

        auto padded = tb::decode_base64(v.encoded);
        ASSERT_TRUE(padded) << padded.error().to_string();
        EXPECT_EQ(decoded_text(padded), v.plain);
        // The url pair of functions leaves padding out by default, while encode_base64 and
        // decode_base64 expect it.
        auto bare = tb::decode_base64url(unpadded(v.encoded));
        ASSERT_TRUE(bare) << bare.error().to_string();
        EXPECT_EQ(decoded_text(bare), v.plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
    // In groups of six bits these bytes read 62, 63, 62, 63, so the text uses only the two
    // characters in which the alphabets differ.
    const tb::Bytes bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(tb::encode_base64(bytes), "+/+/");
    EXPECT_EQ(tb::encode_base64url(bytes), "-_-_");
    EXPECT_EQ(*tb::decode_base64("+/+/"), bytes);
    EXPECT_EQ(*tb::decode_base64url("-_-_"), bytes);
    EXPECT_FALSE(tb::decode_base64("-_-_"));
    EXPECT_FALSE(tb::decode_base64url("+/+/"));
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    tb::Bytes bytes;
    // Each pass checks the buffer before adding a byte, so lengths 0 to 299 are covered, with
    // every remainder modulo 3 and hence every amount of padding.
    for (int n = 0; n < 300; ++n) {
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
            for (auto padding : {Padding::Padded, Padding::Unpadded}) {
                auto text = tb::encode_base64(bytes, alphabet, padding);
                auto back = tb::decode_base64(text, alphabet, padding);
                ASSERT_TRUE(back) << text << ": " << back.error().to_string();
                ASSERT_EQ(*back, bytes);
            }
        }
        // 37 is odd, so n * 37 + 11 modulo 256 takes all 256 byte values in the first 256 steps:
        // 11, 48, 85 and so on.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// A text can break several rules at once. The expected code is the one the decoder must report, so
// the table also fixes the order of its checks.
struct BadInput {
    std::string text;
    Base64Alphabet alphabet;
    Padding padding;
    EncodingError expected;
};

TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
    const auto S = Base64Alphabet::Standard;
    const auto U = Base64Alphabet::Url;
    const auto P = Padding::Padded;
    const auto N = Padding::Unpadded;
    // With padding the length is judged first: "Zm9v\n" has five characters and gives
    // InvalidLength despite the newline. Without padding a bad character wins: "Zm9v YmFy" has
    // nine characters, a length no byte count encodes to, yet gives InvalidCharacter. The text
    // with a NUL is built with an explicit length of 4, since a plain literal would end at "Zm".
    const std::vector<BadInput> cases = {
        // characters outside the alphabet
        {"Zm9v\n", S, P, EncodingError::InvalidLength},
        {"Zm9v YmFy", U, N, EncodingError::InvalidCharacter},
        {"Zm9\x80", S, P, EncodingError::InvalidCharacter},
        {"Zm9vYmF*", S, P, EncodingError::InvalidCharacter},
        {"ab+c", U, N, EncodingError::InvalidCharacter},
        {"ab_c", S, P, EncodingError::InvalidCharacter},
        {std::string("Zm\0v", 4), S, P, EncodingError::InvalidCharacter},
        // padding
        {"Zg", S, P, EncodingError::InvalidLength},
        {"Zg=", S, P, EncodingError::InvalidLength},
        {"Zg==", U, N, EncodingError::InvalidPadding},
        {"Zm8=", S, N, EncodingError::InvalidPadding},
        {"Z===", S, P, EncodingError::InvalidPadding},
        {"====", S, P, EncodingError::InvalidPadding},
        {"Zm9v====", S, P, EncodingError::InvalidPadding},
        {"Zg==Zm9v", S, P, EncodingError::InvalidPadding},
        {"Z=g=", S, P, EncodingError::InvalidPadding},
        // lengths no byte count encodes to
        {"Z", U, N, EncodingError::InvalidLength},
        {"Zm9vY", U, N, EncodingError::InvalidLength},
        // non-zero unused bits: "Zh" and "Zm9=" decode to the same bytes as "Zg" and "Zm8="
        {"Zh==", S, P, EncodingError::NonCanonical},
        {"Zh", U, N, EncodingError::NonCanonical},
        {"Zm9=", S, P, EncodingError::NonCanonical},
        {"Zm9", U, N, EncodingError::NonCanonical},
        {"AB", U, N, EncodingError::NonCanonical},
    };
    // For the non-canonical cases, "g" is 100000 and "h" is 100001 in six bits. Only the top two
    // bits of the second character belong to the byte, so "Zh" leaves a 1 in the four unused bits
    // and must be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = tb::decode_base64(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.expected)) << r.error().to_string();
    }
}

TEST(Base64, ErrorNamesTheOffsetOfABadCharacter) {
    // Four characters are a valid length, so the bad character is what gets reported. Offsets
    // count from zero, and the exact wording is checked, including the name of the form.
    auto r = tb::decode_base64url("abc$");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "base64url text has an invalid character at offset 3");
}

// Five bytes become eight characters. "f" has 8 bits and fills two characters with two zero bits
// to spare, 01100 11000, which gives "MY" and six "=" signs.
TEST(Base32, PublishedVectorsPaddedAndUnpadded) {
    for (const auto& v : base32_vectors) {
        SCOPED_TRACE(v.plain);
        const auto bytes = tb::as_bytes(v.plain);
        EXPECT_EQ(tb::encode_base32(bytes), v.encoded);
        EXPECT_EQ(tb::encode_base32(bytes, Padding::Unpadded), unpadded(v.encoded));
        auto padded = tb::decode_base32(v.encoded);
        ASSERT_TRUE(padded) << padded.error().to_string();
        EXPECT_EQ(decoded_text(padded), v.plain);
        auto bare = tb::decode_base32(unpadded(v.encoded), Padding::Unpadded);
        ASSERT_TRUE(bare) << bare.error().to_string();
        EXPECT_EQ(decoded_text(bare), v.plain);
    }
}

TEST(Base32, StrictDecodingRefusesOtherSpellings) {
    // Unpadded lengths of 1, 3 and 6 cannot occur: three characters hold 15 bits, still only one
    // byte, which two characters already carry. "MZ" ends in the bits 01 where "MY" ends in 00.
    const std::vector<std::pair<std::string, Padding>> cases = {
        {"my======", Padding::Padded},          // lower case
        {"MY1=====", Padding::Padded},          // 1 is not in the alphabet
        {"MY", Padding::Padded},                // padding missing
        {"MY======", Padding::Unpadded},        // padding present
        {"MZXW6===MY======", Padding::Padded},  // padding inside
        {"M=======", Padding::Padded},          // one character carries no byte
        {"M", Padding::Unpadded},
        {"MZX", Padding::Unpadded},
        {"MZXW6Y", Padding::Unpadded},
        {"MZ", Padding::Unpadded},  // non-zero unused bits
        {"========", Padding::Padded},
    };
    for (const auto& [text, padding] : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(tb::decode_base32(text, padding));
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
    for (const auto& v : hex_vectors) {
        EXPECT_EQ(tb::encode_hex(tb::as_bytes(v.plain)), v.encoded);
        auto back = tb::decode_hex(v.encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(decoded_text(back), v.plain);
    }
    const tb::Bytes all = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(tb::encode_hex(all), "00017f80abcdefff");
    EXPECT_EQ(*tb::decode_hex("00017f80abcdefff"), all);

    // An odd length is reported before the characters are looked at, so "12\n" gives
    // InvalidLength. The other malformed texts have an even length and fail on a character;
    // capitals count as such, which leaves one text per value.
    const std::vector<std::pair<std::string, EncodingError>> bad = {
        {"0", EncodingError::InvalidLength},
        {"abc", EncodingError::InvalidLength},
        {"AB", EncodingError::InvalidCharacter},
        {"0g", EncodingError::InvalidCharacter},
        {"0x12", EncodingError::InvalidCharacter},
        {" 12 ", EncodingError::InvalidCharacter},
        {"12\n", EncodingError::InvalidLength},
        {"-1", EncodingError::InvalidCharacter},
    };
    for (const auto& [text, code] : bad) {
        SCOPED_TRACE(text);
        auto r = tb::decode_hex(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(code)) << r.error().to_string();
    }
}

}  // namespace

// Each set against every byte value: which bytes it encodes is the whole of its meaning.
TEST(PercentEncode, SetsEncodeExactlyTheirBytes) {
    // A set holds the bytes that get encoded, so without() lets more through and with() lets less
    // through.
    const auto c0 = tb::PercentEncodeSet::c0_control();
    const auto unreserved = tb::PercentEncodeSet::all_but_unreserved();
    struct Case {
        const char* name;
        tb::PercentEncodeSet set;
        std::string printable_kept;  // every printable ASCII character the set leaves alone
    };
    std::string all_printable;
    for (int c = 0x20; c <= 0x7E; ++c) all_printable += static_cast<char>(c);
    // Position 3 is "#", so the cut drops the space, the exclamation mark and the double quote.
    // The next line puts the exclamation mark back, leaving out just the two characters added to
    // the set.
    std::string but_space_and_quote = all_printable.substr(0x23 - 0x20);
    but_space_and_quote.insert(0, 1, '!');
    const Case cases[] = {
        {"c0 control", c0, all_printable},
        {"all but unreserved", unreserved,
         "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~"},
        {"unreserved and /", unreserved.without("/"),
         "-./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~"},
        {"c0 control with space and quote", c0.with(" \""), but_space_and_quote},
    };
    for (const auto& c : cases) {
        for (int b = 0; b < 256; ++b) {
            auto byte = static_cast<unsigned char>(b);
            bool printable = b >= 0x20 && b <= 0x7E;
            bool kept = printable && c.printable_kept.find(static_cast<char>(b)) != std::string::npos;
            EXPECT_EQ(c.set.contains(byte), !kept) << c.name << " byte " << b;
            // Built by count and character, so byte 0 gives a string of length one and not an
            // empty one.
            std::string one(1, static_cast<char>(b));
            // An encoded byte is "%" and two upper-case hex digits: byte 9 gives "%09" and "/"
            // gives "%2F". The int b is formatted, so bytes from 0x80 up do not turn negative.
            EXPECT_EQ(tb::percent_encode(one, c.set), kept ? one : fmt::format("%{:02X}", b)) << c.name;
        }
    }
    // No set lets a control byte, DEL or a non-ASCII byte through, whatever is taken out.
    const auto stripped = c0.without(std::string("\0\t\x7f\x80\xff", 5));
    // The removed bytes were passed with an explicit length of 5, as the text starts with a NUL.
    // The set must still contain all five.
    for (unsigned char b : {0x00, 0x09, 0x7f, 0x80, 0xff}) EXPECT_TRUE(stripped.contains(b)) << int(b);
}

TEST(PercentEncode, TextsAndSpaces) {
    const auto unreserved = tb::PercentEncodeSet::all_but_unreserved();
    EXPECT_EQ(tb::percent_encode("aZ09-._~", unreserved), "aZ09-._~");
    // A literal "+" is encoded as %2B, so it cannot be confused with a space written as "+".
    EXPECT_EQ(tb::percent_encode("/?#%& +=", unreserved), "%2F%3F%23%25%26%20%2B%3D");
    // Encoding works byte by byte: one character of two UTF-8 bytes becomes two escapes.
    EXPECT_EQ(tb::percent_encode("\xc3\xa9", unreserved), "%C3%A9");
    EXPECT_EQ(tb::percent_encode(std::string_view("\0", 1), unreserved), "%00");
    EXPECT_EQ(tb::percent_encode("a/b:c", unreserved.without("/")), "a/b%3Ac");
    EXPECT_EQ(tb::percent_encode("", unreserved), "");
    // A space becomes "+" only when asked and only when the set holds it.
    EXPECT_EQ(tb::percent_encode("a b", unreserved, tb::PercentSpace::plus), "a+b");
    EXPECT_EQ(tb::percent_encode("a b", unreserved), "a%20b");
    // The space is not in this set, so it stays a space even though plus was asked for.
    EXPECT_EQ(tb::percent_encode("a b", tb::PercentEncodeSet::c0_control(), tb::PercentSpace::plus), "a b");
}
