// Every kind and shape the table offers, on the tests' own AllKinds message:
// zigzag, fixed-size and floating values, bytes, packed and unpacked repeated
// fields, maps, explicit presence and scalar oneof members.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kinds_message.hpp"
#include "wire_builder.hpp"

namespace torvex_proto::test {
namespace {

using WT = WireType;

// Lets the tests spell out just the part of an error text that follows the common prefix.
std::string prefixed(std::string_view description) { return std::string(kPrefix) + std::string(description); }

// Starts from a default message, whose fields write nothing, so the result holds just the bytes of
// what the setter changed. Each use also checks that encoded_len predicts the size encode really
// produces.
template <class Setter>
std::string hex_of(Setter&& set) {
    AllKinds a;
    set(a);
    const Bytes b = encode(a);
    EXPECT_EQ(b.size(), encoded_len(a));
    return hex(b);
}

// A key is the field number times 8 plus the wire type, itself a varint. Field 5 as a varint gives
// 40, or 28 in hex; field 16 gives 128, which no longer fits seven bits and becomes 80 01.
TEST(Kinds, ScalarEncodings) {
    EXPECT_EQ(hex_of([](AllKinds& a) { a.s32 = -1; }), "28 01");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.s32 = 1; }), "28 02");
    // Zigzag turns the minimum into 0xffffffff: four bytes carry 28 bits, and the last one, 0f,
    // carries the remaining four.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.s32 = std::numeric_limits<std::int32_t>::min(); }), "28 ff ff ff ff 0f");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.s64 = -2; }), "30 03");
    // Plain int64 has no zigzag, so -1 is 64 one bits: nine bytes of seven bits and a tenth for
    // the last bit.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.i64 = -1; }), "10 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.u32 = 0xffffffffu; }), "18 ff ff ff ff 0f");
    // Key 45 is 8 * 8 + 5, the four-byte wire type. The value follows in little-endian order,
    // whatever the host's own byte order.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.f32 = 0x01020304; }), "45 04 03 02 01");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.f64 = 1; }), "49 01 00 00 00 00 00 00 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.sf32 = -1; }), "55 ff ff ff ff");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.sf64 = -2; }), "59 fe ff ff ff ff ff ff ff");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.fl = 1.0f; }), "65 00 00 80 3f");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.db = -2.0; }), "69 00 00 00 00 00 00 00 c0");
    // -0.0 is not the default and is written; +0.0 is.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.db = -0.0; }), "69 00 00 00 00 00 00 00 80");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.db = 0.0; }), "");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.by = {0xff, 0x00}; }), "7a 02 ff 00");
    // Enums are sign-extended to 64 bits like int32, hence ten bytes of value for -1 after the
    // two-byte key.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.color = static_cast<Color>(-1); }),
              "80 01 ff ff ff ff ff ff ff ff ff 01");
}

TEST(Kinds, ScalarDecodings) {
    // Unzigzag halves the number and flips all bits if it was odd: 3 becomes 1, then -2. All 64
    // bits set therefore gives the int64 minimum.
    const auto a = decode_ok<AllKinds>(Wire()
                                           .vi(5, 3)                          // sint32 -2
                                           .vi(6, 0xffffffffffffffffull)      // sint64 min
                                           .fixed32(10, 0xfffffffe)           // sfixed32 -2
                                           .fixed32(12, 0x7fc00000)           // float NaN
                                           .fixed64(13, 0x7ff0000000000000ull)  // +inf
                                           .ld(15, "\xff\xfe")                // bytes need not be UTF-8
                                           .vi(16, 99));                      // unnamed enum number
    EXPECT_EQ(a.s32, -2);
    EXPECT_EQ(a.s64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(a.sf32, -2);
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(a.fl));
    EXPECT_EQ(a.db, std::numeric_limits<double>::infinity());
    EXPECT_EQ(a.by, (Bytes{0xff, 0xfe}));
    // A number without an enumerator is kept rather than rejected or reset to Unset.
    EXPECT_EQ(static_cast<int>(a.color), 99);
    // sint32 takes the low 32 bits before unzigzagging.
    EXPECT_EQ(decode_ok<AllKinds>(Wire().vi(5, 0x1'0000'0001ull)).s32, -1);
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().vi(12, 1)),
              prefixed("AllKinds.fl: invalid wire type: Varint (expected ThirtyTwoBit)"));
    // The key announces four bytes but two remain, so the read fails instead of padding the value.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().key(8, WT::ThirtyTwoBit).raw({1, 2})),
              prefixed("AllKinds.f32: buffer underflow"));
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().vi(15, 1)),
              prefixed("AllKinds.by: invalid wire type: Varint (expected LengthDelimited)"));
}

TEST(Kinds, RepeatedNumbersArePackedByDefaultAndReadInBothForms) {
    // Key a2 01 is 20 * 8 + 2. The length 0d is 13: one byte for 1, ten for -1 and two for 300,
    // which splits into 44 with the continuation bit (ac) and 2.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.packed_i32 = {1, -1, 300}; }),
              "a2 01 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.packed_s64 = {-1, 1}; }), "aa 01 02 01 02");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.packed_db = {1.0}; }), "b2 01 08 00 00 00 00 00 00 f0 3f");
    // With kUnpacked each value gets its own key, b8 01, and there is no length.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.unpacked_i32 = {1, 2}; }), "b8 01 01 b8 01 02");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.bools = {true, false}; }), "c2 02 02 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.fx32s = {1}; }), "ca 02 04 01 00 00 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.colors = {Color::Red, static_cast<Color>(-1)}; }),
              "e2 01 0b 01 ff ff ff ff ff ff ff ff ff 01");
    // An empty list writes nothing, packed or not; zeros inside a list are kept.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.packed_i32 = {}; a.unpacked_i32 = {}; }), "");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.packed_i32 = {0}; }), "a2 01 01 00");

    // Packed runs, single values and empty runs all append, in order.
    const auto a = decode_ok<AllKinds>(Wire()
                                           .ld(20, Wire().varint(1).varint(2))
                                           .vi(20, 3)
                                           .ld(20, "")
                                           .ld(23, Wire().varint(4))
                                           .vi(23, 5)
                                           .ld(41, Wire().raw({7, 0, 0, 0, 8, 0, 0, 0}))
                                           .fixed32(41, 9)
                                           .vi(28, 42));
    EXPECT_EQ(a.packed_i32, (std::vector<std::int32_t>{1, 2, 3}));
    // kUnpacked governs writing alone: the 4 arrived in a packed run and the 5 as a single value,
    // and both are accepted.
    EXPECT_EQ(a.unpacked_i32, (std::vector<std::int32_t>{4, 5}));
    EXPECT_EQ(a.fx32s, (std::vector<std::uint32_t>{7, 8, 9}));
    ASSERT_EQ(a.colors.size(), 1u);
    EXPECT_EQ(static_cast<int>(a.colors[0]), 42);
}

TEST(Kinds, MalformedPackedRuns) {
    // A varint that starts inside the run and ends after it.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().key(20, WT::LengthDelimited).varint(1).raw({0x80, 0x01})),
              prefixed("AllKinds.packed_i32: delimited length exceeded"));
    // A fixed32 run whose length is not a multiple of 4: the last value runs
    // past the run (and here past the payload).
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().key(41, WT::LengthDelimited).varint(5).raw({1, 0, 0, 0, 2})),
              prefixed("AllKinds.fx32s: buffer underflow"));
    // Same run as before, but now four more bytes follow. The second fixed32 takes its one byte
    // from the run and three from the next fields, so the read itself succeeds and the check
    // against the run's end has to catch it: 8 bytes used, 5 declared.
    EXPECT_EQ(decode_error_text<AllKinds>(
                  Wire().key(41, WT::LengthDelimited).varint(5).raw({1, 0, 0, 0, 2}).vi(1, 1).vi(1, 1)),
              prefixed("AllKinds.fx32s: delimited length exceeded"));
    // The declared length of 9 is more than the one byte left in the payload.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().key(20, WT::LengthDelimited).varint(9).raw({1})),
              prefixed("AllKinds.packed_i32: buffer underflow"));
    // The message names Varint as the expected type, although a length-delimited run is accepted
    // for this field as well.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().fixed64(20, 1)),
              prefixed("AllKinds.packed_i32: invalid wire type: SixtyFourBit (expected Varint)"));
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().vi(24, 1)),
              prefixed("AllKinds.strs: invalid wire type: Varint (expected LengthDelimited)"));
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().vi(25, 1)),
              prefixed("AllKinds.inners: invalid wire type: Varint (expected LengthDelimited)"));
}

TEST(Kinds, MapsInsertReplaceAndFillMissingParts) {
    // Both halves are default, so the entry has length 0. The entry itself must still be written
    // or the key "" would vanish from the map.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.str_map = {{"", 0}}; }), "d2 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.str_map = {{"k", 1}}; }), "d2 01 05 0a 01 6b 10 01");
    // The sint32 key -1 zigzags to 1, and the empty Inner is left out. In the next case the key 0
    // is left out and the value remains.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.msg_map = {{-1, Inner{}}}; }), "da 01 02 08 01");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.msg_map = {{0, Inner{0, "s"}}}; }), "da 01 05 12 03 12 01 73");

    const auto a = decode_ok<AllKinds>(Wire()
                                           .ld(26, Wire().ld(1, "a").vi(2, 1))
                                           .ld(26, Wire().vi(2, 2).ld(1, "b"))  // value before key
                                           .ld(26, Wire().ld(1, "a").vi(2, 3))  // replaces "a"
                                           .ld(26, Wire().ld(1, "c"))           // no value: 0
                                           .ld(26, Wire().vi(2, 4))             // no key: ""
                                           .ld(26, Wire().vi(9, 1).ld(1, "d").fixed32(7, 0).vi(2, 5))  // unknown fields
                                           .ld(27, Wire().vi(1, 3).ld(2, Wire().vi(1, 7)))
                                           .ld(27, Wire().vi(1, 3).ld(2, Wire().ld(2, "x"))));  // replaces, no merge
    const std::map<std::string, std::int64_t> expected = {{"a", 3}, {"b", 2}, {"c", 0}, {"", 4}, {"d", 5}};
    EXPECT_EQ(a.str_map, expected);
    // The wire key 3 is zigzagged, so the entry lands under -2. Reading it as a plain int32 would
    // put it under 3.
    ASSERT_EQ(a.msg_map.count(-2), 1u);
    // The a = 7 of the first entry is gone: a repeated map key replaces the whole message, unlike
    // a repeated embedded field, which merges.
    EXPECT_EQ(a.msg_map.at(-2), (Inner{0, "x"}));

    EXPECT_EQ(decode_error_text<AllKinds>(Wire().vi(26, 1)),
              prefixed("AllKinds.str_map: invalid wire type: Varint (expected LengthDelimited)"));
    // A wrong wire type inside the entry is reported under the map's name, with no separate name
    // for the key.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().ld(26, Wire().vi(1, 1))),
              prefixed("AllKinds.str_map: invalid wire type: Varint (expected LengthDelimited)"));
    // c0 80 is an overlong form of the zero character, which UTF-8 forbids. Map keys of type
    // string are checked like other strings.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().ld(26, Wire().ld(1, "\xc0\x80"))),
              prefixed("AllKinds.str_map: invalid string value: data is not UTF-8 encoded"));
    // The 12 05 announces a five-byte string where nothing is left. The text lists the innermost
    // field first and the enclosing map field after it.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().ld(27, Wire().ld(2, Wire().vi(1, 1).raw({0x12, 0x05})))),
              prefixed("Inner.s: AllKinds.msg_map: buffer underflow"));
    // The entry covers 10 80 only. The continuation bit in 80 pulls in the 01 beyond it, so the
    // value ends one byte past the entry.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().key(26, WT::LengthDelimited).varint(2).raw({0x10, 0x80}).raw({0x01})),
              prefixed("AllKinds.str_map: delimited length exceeded"));
}

// An optional that holds a zero is written, since leaving it out would read back as unset. A plain
// i32 of 0 writes nothing, while opt_i32 of 0 writes its key and 00.
TEST(Kinds, ExplicitPresenceAndEmbeddedMerges) {
    EXPECT_EQ(hex_of([](AllKinds& a) { a.opt_i32 = 0; }), "88 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.opt_str = ""; }), "92 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.inner = Inner{}; }), "9a 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.opt_f64 = 0; }), "d1 02 00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.opt_color = Color::Unset; }), "d8 02 00");

    // Field 19 comes twice with different parts set, and the second must add s without resetting a
    // to 0.
    const auto a = decode_ok<AllKinds>(Wire().vi(17, 0).ld(19, Wire().vi(1, 5)).ld(19, Wire().ld(2, "later")));
    // Comparing an empty optional with 0 gives false, so this checks presence as well as the
    // value.
    EXPECT_EQ(a.opt_i32, 0);
    EXPECT_EQ(a.inner, (Inner{5, "later"}));
    EXPECT_FALSE(a.opt_str);
    EXPECT_FALSE(a.opt_color);
}

TEST(Kinds, ScalarAndBytesOneofMembers) {
    using Ch = AllKinds::Choice;
    // A oneof member is written even at its default value, because the key is what tells which
    // member is set.
    EXPECT_EQ(hex_of([](AllKinds& a) { a.choice.emplace<Ch::Flag>(false); }), "f0 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.choice.emplace<Ch::Blob>(); }), "fa 01 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.choice.emplace<Ch::InnerChoice>(); }), "82 02 00");
    EXPECT_EQ(hex_of([](AllKinds& a) { a.choice.emplace<Ch::Zig>(-1); }), "88 02 01");

    // The last member on the wire wins: Flag is dropped for Zig, and 5 unzigzags to -3.
    const auto zig = decode_ok<AllKinds>(Wire().vi(30, 1).vi(33, 5));
    ASSERT_EQ(zig.choice.index(), Ch::Zig);
    EXPECT_EQ(std::get<Ch::Zig>(zig.choice), -3);
    // Bytes that repeat are replaced, not joined to "abc". A message member that repeats is
    // merged, as the Inner case after it shows.
    const auto blob = decode_ok<AllKinds>(Wire().ld(31, "a").ld(31, "bc"));
    EXPECT_EQ(std::get<Ch::Blob>(blob.choice), (Bytes{'b', 'c'}));
    const auto inner = decode_ok<AllKinds>(Wire().ld(32, Wire().vi(1, 1)).ld(32, Wire().ld(2, "s")));
    EXPECT_EQ(std::get<Ch::InnerChoice>(inner.choice), (Inner{1, "s"}));
    // The error names the oneof, choice, and not the member behind number 33.
    EXPECT_EQ(decode_error_text<AllKinds>(Wire().ld(33, "x")),
              prefixed("AllKinds.choice: invalid wire type: LengthDelimited (expected Varint)"));
}

TEST(Kinds, ReadableFormOfEveryShape) {
    AllKinds a;
    a.by = {1, 2, 3};
    a.color = Color::Red;
    // The field is marked kSecret: the text may reveal that a value is present, but not what it
    // is.
    a.opt_str = "hidden";
    a.packed_db = {0.5, -0.0};
    a.str_map = {{"k", -1}};
    a.colors = {Color::Green, static_cast<Color>(5)};
    a.choice.emplace<AllKinds::Choice::Zig>(-3);
    const std::string text = readable(a);
    // Searching for fragments leaves the order and layout of the fields open, so adding a field to
    // AllKinds does not break this test.
    for (const char* part : {"by: <3 bytes>", "color: Red", "opt_i32: None", "opt_str: Some([redacted])",
                             "inner: None", "packed_db: [0.5, -0.0]", "str_map: {\"k\": -1}", "colors: [Green, 5]",
                             "choice: Some(Zig(-3))", "bools: []"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    // The value must not appear anywhere in the text, not just be absent from its own field.
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace torvex_proto::test
