// The wire rules every message shares: varints, keys, skipping of unknown
// fields, fixed-size values, lengths and UTF-8.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "torvex_proto/session.hpp"
#include "torvex_proto/wire.hpp"
#include "wire_builder.hpp"

namespace torvex_proto {
namespace {

using test::kPrefix;
using test::Wire;

// Both parts are turned into strings first because a string and a string_view have no common
// operator+ before C++26.
std::string with_prefix(std::string_view description) { return std::string(kPrefix) + std::string(description); }

TEST(Varint, EncodesAndDecodesBoundaryValues) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> bytes;
    };
    // The values sit where the number of 7-bit groups changes: 127 fits one byte and 128 needs
    // two. For 300 the low seven bits are 44, written as 0xac with the continuation bit, and 300
    // >> 7 leaves 2 for the last byte.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {300, {0xac, 0x02}},
        {16383, {0xff, 0x7f}},
        {16384, {0x80, 0x80, 0x01}},
        {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
        {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {std::numeric_limits<std::uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes out;
        encode_varint(c.value, out);
        EXPECT_EQ(out, c.bytes) << c.value;
        // The computed size must agree with the bytes really written, or a length prefix worked
        // out from it would be wrong.
        EXPECT_EQ(varint_size(c.value), c.bytes.size()) << c.value;
        // Reads the table's bytes and not the encoder's output, so a mistake shared by encoder and
        // decoder can't cancel out.
        Reader in(c.bytes);
        auto v = decode_varint(in);
        ASSERT_TRUE(v) << c.value;
        EXPECT_EQ(*v, c.value);
        EXPECT_TRUE(in.empty());
    }
}

TEST(Varint, RejectsTruncatedOverlongAndOverflowingForms) {
    // Nine groups of seven bits cover bits 0 to 62, which leaves the tenth byte just bit 63: it
    // may be 0 or 1. Running out of input and exceeding this range are reported as the same kind
    // of error, the empty input included.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x80},
        {0xff, 0xff, 0xff},
        // nine continuation bytes, then nothing
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
        // tenth byte 2: above 64 bits
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f},
        // tenth byte with a continuation bit: more than 10 bytes
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00},
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
    };
    for (const auto& bytes : bad) {
        Reader in(bytes);
        auto v = decode_varint(in);
        ASSERT_FALSE(v) << test::hex(bytes);
        EXPECT_EQ(v.error().kind(), DecodeErrorKind::InvalidVarint);
        EXPECT_EQ(v.error().to_string(), with_prefix("invalid varint"));
    }
    // A varint may carry redundant zero groups as long as it stays within 10 bytes.
    const std::vector<std::uint8_t> padded = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    // The first byte gives 1 and the other nine add zero bits. The last is the tenth byte with no
    // continuation bit, so the form is longer than needed but still accepted.
    Reader in(padded);
    auto v = decode_varint(in);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1u);
}

TEST(Varint, InvalidVarintsFailWholeMessages) {
    // Inside a key, inside a value, inside a length, inside an unknown field.
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(Wire().raw({0x80})), with_prefix("invalid varint"));
    // 0x18 is the key of field 3 as a varint (3 << 3 | 0). That key reads well and the value after
    // it breaks off, so the error names the field, unlike the case above where the key itself is
    // broken.
    EXPECT_EQ(test::decode_error_text<SessionStartRequest>(Wire().raw({0x18, 0xff})),
              with_prefix("SessionStartRequest.reconnect: invalid varint"));
    EXPECT_EQ(test::decode_error_text<SessionStartRequest>(
                  Wire().raw({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})),
              with_prefix("SessionStartRequest.reconnect: invalid varint"));
    // 0x0a is the key of field 1 as LengthDelimited, and 0x80 starts a length that never finishes.
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(Wire().raw({0x0a, 0x80})),
              with_prefix("SessionDeleteRequest.session_id: invalid varint"));
    // 0x38 is the key of field 7, which this message doesn't know, so the error has no field name
    // to carry.
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(Wire().raw({0x38, 0x80, 0x80})), with_prefix("invalid varint"));
}

TEST(Key, ChecksValueWireTypeAndFieldNumberInThatOrder) {
    struct Case {
        Wire payload;
        std::string expected;
    };
    // Several payloads break more than one rule, and the text shows which check came first. 2^32 |
    // 7 is both too large and of wire type 7, yet is reported as an invalid key value, so the
    // 32-bit range comes before the wire type.
    const Case cases[] = {
        {Wire().varint(0), with_prefix("invalid tag value: 0")},
        {Wire().varint(2), with_prefix("invalid tag value: 0")},  // field 0, LengthDelimited
        {Wire().varint(0x0e), with_prefix("invalid wire type value: 6")},
        {Wire().varint(0x0f), with_prefix("invalid wire type value: 7")},
        {Wire().varint(0x07), with_prefix("invalid wire type value: 7")},  // field 0 too: the wire type is checked first
        {Wire().varint(std::uint64_t{1} << 32), with_prefix("invalid key value: 4294967296")},
        {Wire().varint((std::uint64_t{1} << 32) | 7), with_prefix("invalid key value: 4294967303")},
        {Wire().varint(std::numeric_limits<std::uint64_t>::max()), with_prefix("invalid key value: 18446744073709551615")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(c.payload), c.expected) << test::hex(c.payload.bytes());
        // A second message type must give the same text, since a bad key fails before it can be
        // matched to a field of either message.
        EXPECT_EQ(test::decode_error_text<SessionMessage>(c.payload), c.expected) << test::hex(c.payload.bytes());
    }
    // The largest key that fits 32 bits: field number 2^29 - 1, an unknown field, skipped.
    const auto max_key = Wire().varint(0xfffffff8u).varint(5);
    // 0xfffffff8 is (2^29 - 1) << 3 with wire type 0, and the 5 after it is the value that the
    // skip has to consume.
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(max_key), "ok");
    Reader in(max_key.bytes());
    auto key = decode_key(in);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->number, 0x1fffffffu);
    EXPECT_EQ(key->wire_type, WireType::Varint);
}

TEST(Key, ErrorKindsAreReported) {
    auto err = decode<SessionDeleteRequest>(Wire().varint(0x0e));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), DecodeErrorKind::InvalidWireTypeValue);
    EXPECT_EQ(err.error().description(), "invalid wire type value: 6");
    // The context lists the fields an error passed through; a bad key belongs to none, so it stays
    // empty.
    EXPECT_TRUE(err.error().context().empty());
    auto as_error = err.error().to_error();
    EXPECT_TRUE(as_error.is(DecodeErrorKind::InvalidWireTypeValue));
    EXPECT_EQ(as_error.to_string(), with_prefix("invalid wire type value: 6"));
}

// An unknown field between two known ones, of every wire type.
TEST(SkipField, SkipsUnknownFieldsOfEveryWireType) {
    struct Case {
        const char* what;
        Wire unknown;
    };
    // The groups hold fields numbered 1 and 2 on purpose. These numbers also exist in
    // SessionStartRequest, so a skip that let a group's contents leak out would try to read them
    // as session_id and offer.
    const Case cases[] = {
        {"varint", Wire().vi(9, 150)},
        {"ten-byte varint", Wire().vi(9, std::numeric_limits<std::uint64_t>::max())},
        {"sixty-four bit", Wire().fixed64(9, 0x0102030405060708ull)},
        {"thirty-two bit", Wire().fixed32(9, 0xdeadbeef)},
        {"length-delimited", Wire().ld(9, "\xff\xfe not UTF-8, not looked at")},
        {"empty length-delimited", Wire().ld(9, "")},
        {"empty group", Wire().key(9, WireType::StartGroup).key(9, WireType::EndGroup)},
        {"group with fields",
         Wire().key(9, WireType::StartGroup).vi(1, 5).ld(2, "x").fixed32(3, 1).fixed64(4, 2).key(9, WireType::EndGroup)},
        {"nested groups",
         Wire()
             .key(9, WireType::StartGroup)
             .key(1, WireType::StartGroup)
             .vi(1, 1)
             .key(2, WireType::StartGroup)
             .key(2, WireType::EndGroup)
             .key(1, WireType::EndGroup)
             .key(9, WireType::EndGroup)},
        {"large field number", Wire().vi(536870911, 1)},
    };
    for (const auto& c : cases) {
        // The unknown field has to be consumed to its exact end: one byte too few or too many
        // would make the key of field 2 unreadable or wrong.
        const auto payload = Wire().ld(1, "first").raw(c.unknown.bytes()).ld(2, "second").vi(3, 1);
        auto start = decode<SessionStartRequest>(payload);
        ASSERT_TRUE(start) << c.what << ": " << start.error().to_string();
        EXPECT_EQ(start->session_id, "first") << c.what;
        EXPECT_EQ(start->offer, "second") << c.what;
        EXPECT_TRUE(start->reconnect) << c.what;

        // Alone in a message whose field numbers it does not use.
        auto message = decode<SessionMessage>(Wire().raw(c.unknown.bytes()));
        ASSERT_TRUE(message) << c.what;
        // Index 0 is what msg holds when no known field has been read.
        EXPECT_EQ(message->msg.index(), 0u) << c.what;
    }
}

TEST(SkipField, ReportsMalformedUnknownFields) {
    struct Case {
        Wire payload;
        std::string expected;
    };
    // The fixed-size cases are one byte short, and so is the length of 4 before three bytes. An
    // end key must match the innermost open group: with 9 and then 1 open, an end of 9 fails
    // although group 9 is open too.
    const Case cases[] = {
        {Wire().key(9, WireType::SixtyFourBit).raw({1, 2, 3, 4, 5, 6, 7}), "buffer underflow"},
        {Wire().key(9, WireType::ThirtyTwoBit).raw({1, 2, 3}), "buffer underflow"},
        {Wire().key(9, WireType::LengthDelimited).varint(4).raw({1, 2, 3}), "buffer underflow"},
        {Wire().key(9, WireType::LengthDelimited).varint(std::uint64_t{1} << 62), "buffer underflow"},
        {Wire().key(9, WireType::EndGroup), "unexpected end group tag"},
        {Wire().key(9, WireType::StartGroup).key(8, WireType::EndGroup), "unexpected end group tag"},
        {Wire().key(9, WireType::StartGroup).key(1, WireType::StartGroup).key(9, WireType::EndGroup),
         "unexpected end group tag"},
        // A group that never ends runs into the end of the payload while reading a key.
        {Wire().key(9, WireType::StartGroup).vi(1, 1), "invalid varint"},
        {Wire().key(9, WireType::StartGroup).varint(0), "invalid tag value: 0"},
        {Wire().key(9, WireType::StartGroup).varint(0x0e), "invalid wire type value: 6"},
        {Wire().key(9, WireType::StartGroup).key(1, WireType::ThirtyTwoBit).raw({1}), "buffer underflow"},
    };
    for (const auto& c : cases) {
        // The expected texts have no field name, because an error inside a skipped field has no
        // known field to point to.
        EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(c.payload), with_prefix(c.expected))
            << test::hex(c.payload.bytes());
    }
}

// Opens depth groups and closes them again under the same number, so each end matches its start;
// depth 2 with number 9 gives 4b 4b 4c 4c. The number must be unknown to the message around it, or
// the groups would not be skipped. The optional varint sits in the innermost group.
Wire nested_groups(int depth, bool with_varint_inside, std::uint32_t number = 9) {
    Wire w;
    for (int i = 0; i < depth; ++i) w.key(number, WireType::StartGroup);
    if (with_varint_inside) w.vi(1, 1);
    for (int i = 0; i < depth; ++i) w.key(number, WireType::EndGroup);
    return w;
}

TEST(SkipField, NestingBudgetOfTopLevelMessages) {
    // The top-level budget is 100: each group level spends one, and the fields
    // inside the innermost group spend one more.
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(nested_groups(100, false)), "ok");
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(nested_groups(99, true)), "ok");
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(nested_groups(101, false)),
              with_prefix("recursion limit reached"));
    EXPECT_EQ(test::decode_error_text<SessionDeleteRequest>(nested_groups(100, true)),
              with_prefix("recursion limit reached"));
}

TEST(SkipField, NestingBudgetShrinksWithEveryEmbeddedLevel) {
    // SetViewport is read with 99, ConfigureScreen's EncoderConf with 98, its settings with 97.
    auto in_viewport = [](int depth) {
        // The groups follow field 1 inside the embedded message, so they are skipped there with
        // the budget that is left, not the top-level one.
        return Wire().ld(3, Wire().ld(1, "s").raw(nested_groups(depth, false).bytes()));
    };
    EXPECT_EQ(test::decode_error_text<SessionMessage>(in_viewport(99)), "ok");
    // 100 groups pass at the top level but fail here, as entering field 3 has already spent one
    // level.
    EXPECT_EQ(test::decode_error_text<SessionMessage>(in_viewport(100)),
              with_prefix("SessionMessage.msg: recursion limit reached"));

    auto in_settings = [](int depth) {
        // Three embedded messages deep, so 100 - 3 = 97 groups remain.
        return Wire().ld(1, Wire().ld(4, Wire().ld(12, nested_groups(depth, false, 99))));
    };
    EXPECT_EQ(test::decode_error_text<SessionMessage>(in_settings(97)), "ok");
    // Field names come innermost first, since each level puts its own name after those already in
    // the text.
    EXPECT_EQ(test::decode_error_text<SessionMessage>(in_settings(98)),
              with_prefix("EncoderConf.encoder: ConfigureScreen.config: SessionMessage.msg: recursion limit reached"));
}

TEST(SkipField, DirectCallsHonourTheBudget) {
    // Just the end key is given: skip_field expects its caller to have read the start key already.
    const auto group = Wire().key(1, WireType::EndGroup);
    Reader in(group.bytes());
    EXPECT_TRUE(skip_field(WireType::StartGroup, 1, in, 1));
    EXPECT_TRUE(in.empty());

    const auto varint = Wire().varint(5);
    Reader none(varint.bytes());
    // Even a plain varint fails with a budget of 0, so the budget is checked whatever the wire
    // type, not just for groups.
    auto r = skip_field(WireType::Varint, 1, none, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DecodeErrorKind::RecursionLimitReached);
}

TEST(Fixed, ReadsLittleEndianAndNeedsAllBytes) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    Reader a(bytes);
    EXPECT_EQ(*decode_fixed32(a), 0x04030201u);
    // Each read moves its reader forward, so the second one starts over with a fresh reader on the
    // same bytes.
    Reader b(bytes);
    EXPECT_EQ(*decode_fixed64(b), 0x0807060504030201ull);
    // One byte short of the size needed, here and for the eight-byte read below.
    Reader short32{std::span(bytes).first(3)};
    EXPECT_EQ(decode_fixed32(short32).error().kind(), DecodeErrorKind::BufferUnderflow);
    Reader short64{std::span(bytes).first(7)};
    EXPECT_EQ(decode_fixed64(short64).error().kind(), DecodeErrorKind::BufferUnderflow);
}

TEST(Length, LengthsPastTheEndFailWithoutTouchingTheData) {
    // Five bytes follow the length, so 6 is the smallest value that must fail. The huge ones would
    // wrap or be cut off if they were added to a position or narrowed before the comparison with
    // the bytes left.
    const std::uint64_t lengths[] = {6, 1u << 20, std::uint64_t{1} << 31, std::uint64_t{1} << 40,
                                     std::numeric_limits<std::uint64_t>::max()};
    for (auto len : lengths) {
        const auto w = Wire().varint(len).raw({'a', 'b', 'c', 'd', 'e'});
        Reader in(w.bytes());
        auto r = decode_length(in);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().kind(), DecodeErrorKind::BufferUnderflow);
    }
    // The other side of the limit: a length equal to the bytes left is accepted.
    const auto exact = Wire().varint(5).raw({'a', 'b', 'c', 'd', 'e'});
    Reader in(exact.bytes());
    EXPECT_EQ(*decode_length(in), 5u);
}

TEST(MergeString, ReplacesTheTargetAndLeavesItEmptyOnFailure) {
    std::string target = "old";
    const auto good = Wire().varint(3).raw("new");
    Reader in(good.bytes());
    ASSERT_TRUE(merge_string(WireType::LengthDelimited, target, in));
    EXPECT_EQ(target, "new");

    const auto not_utf8 = Wire().varint(2).raw({0xff, 0xfe});
    Reader bad(not_utf8.bytes());
    // The target still holds "new" from the merge above, so finding it empty afterwards shows that
    // the failure cleared it.
    auto r = merge_string(WireType::LengthDelimited, target, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");
    EXPECT_TRUE(target.empty());

    // Filled again because the last failure emptied it; without this the emptiness check below
    // would prove nothing.
    target = "old";
    const auto truncated = Wire().varint(9).raw("abc");
    Reader trunc(truncated.bytes());
    EXPECT_EQ(merge_string(WireType::LengthDelimited, target, trunc).error().kind(), DecodeErrorKind::BufferUnderflow);
    EXPECT_TRUE(target.empty());

    target = "old";
    // The bytes are a valid string and the reader is fresh, so the wire type is the one thing
    // wrong. The target is emptied in this case as well.
    Reader any(good.bytes());
    EXPECT_EQ(merge_string(WireType::Varint, target, any).error().description(),
              "invalid wire type: Varint (expected LengthDelimited)");
    EXPECT_TRUE(target.empty());
}

TEST(Zigzag, MapsSignedValuesToSmallVarints) {
    // A value v from 0 up maps to 2v and a negative one to -2v - 1, so 1 gives 2 and -2 gives 3.
    // The extremes use the full unsigned range: the minimum becomes all ones, which a plain signed
    // doubling could not reach without overflow.
    const std::pair<std::int32_t, std::uint32_t> cases32[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2147483647, 4294967294u}, {std::numeric_limits<std::int32_t>::min(), 4294967295u},
    };
    for (auto [v, z] : cases32) {
        EXPECT_EQ(zigzag_encode32(v), z);
        EXPECT_EQ(zigzag_decode32(z), v);
    }
    const std::pair<std::int64_t, std::uint64_t> cases64[] = {
        {0, 0}, {-1, 1}, {1, 2}, {std::numeric_limits<std::int64_t>::max(), 0xfffffffffffffffeull},
        {std::numeric_limits<std::int64_t>::min(), 0xffffffffffffffffull},
    };
    // The same mapping at 64 bits, checked in both directions so that encoding and decoding stay
    // exact inverses at the limits.
    for (auto [v, z] : cases64) {
        EXPECT_EQ(zigzag_encode64(v), z);
        EXPECT_EQ(zigzag_decode64(z), v);
    }
}

TEST(WireTypeNames, AreTheNamesErrorsUse) {
    // These names end up in error texts such as "invalid wire type: Varint (expected
    // LengthDelimited)", so renaming one changes messages that other tests compare word for word.
    EXPECT_EQ(wire_type_name(WireType::Varint), "Varint");
    EXPECT_EQ(wire_type_name(WireType::SixtyFourBit), "SixtyFourBit");
    EXPECT_EQ(wire_type_name(WireType::LengthDelimited), "LengthDelimited");
    EXPECT_EQ(wire_type_name(WireType::StartGroup), "StartGroup");
    EXPECT_EQ(wire_type_name(WireType::EndGroup), "EndGroup");
    EXPECT_EQ(wire_type_name(WireType::ThirtyTwoBit), "ThirtyTwoBit");
}

}  // namespace
}  // namespace torvex_proto
