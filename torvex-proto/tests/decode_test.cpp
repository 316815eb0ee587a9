// Decoding of the signalling requests: field rules, oneofs, presence, merges
// and the error texts with their context.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"
#include "wire_builder.hpp"

namespace torvex_proto {
namespace {

using test::decode_error_text;
using test::decode_ok;
using test::kPrefix;
using test::Wire;
using WT = WireType;

// The expected texts in these tests start after kPrefix, so they show just the context chain and
// the description. The four-level UTF-8 case spells out the whole text once, which pins the prefix
// itself.
std::string prefixed(std::string_view description) { return std::string(kPrefix) + std::string(description); }

TEST(DecodeDefaults, EmptyPayloadsDecodeToDefaults) {
    const Wire empty;
    // Comparing whole values against a default-constructed one covers all compared fields at once,
    // without naming them here.
    EXPECT_EQ(decode_ok<SessionCreateRequest>(empty), SessionCreateRequest{});
    EXPECT_EQ(decode_ok<SessionStartRequest>(empty), SessionStartRequest{});
    EXPECT_EQ(decode_ok<SessionDeleteRequest>(empty), SessionDeleteRequest{});
    const auto message = decode_ok<SessionMessage>(empty);
    // Alternative 0 of the variant means that no member is set. The later tests rely on the same
    // rule when they check for index 0.
    EXPECT_EQ(message.msg.index(), 0u);
    EXPECT_FALSE(decode_ok<SessionStartRequest>(Wire().ld(1, "s")).reconnect);
}

TEST(DecodeScalars, IntegersKeepTheLow32BitsAndBoolsAnyNonZero) {
    // width: a varint above 32 bits; height: -1 as a ten-byte varint.
    const auto viewport = decode_ok<SetViewport>(
        Wire().vi(2, 0x1'0000'0005ull).vi(3, std::numeric_limits<std::uint64_t>::max()));
    // 0x1'0000'0005 loses bit 32 and leaves 5. The all-ones value keeps 0xffffffff, which is -1 as
    // a signed 32-bit number.
    EXPECT_EQ(viewport.width, 5);
    EXPECT_EQ(viewport.height, -1);
    // 0x80000000 read as a signed number.
    EXPECT_EQ(decode_ok<SetViewport>(Wire().vi(2, 0x8000'0000ull)).width, std::numeric_limits<std::int32_t>::min());

    // The same cut applies to unsigned fields: all ones leaves 0xffffffff, and 0x1'0000'003c
    // leaves 0x3c, which is 60.
    const auto conf = decode_ok<ScreenConf>(Wire().vi(1, 0xffff'ffff'ffff'ffffull).vi(2, 0x1'0000'003cull));
    EXPECT_EQ(conf.index, 0xffffffffu);
    EXPECT_EQ(conf.rate, 60u);

    EXPECT_TRUE(decode_ok<SessionStartRequest>(Wire().vi(3, 2)).reconnect);
    // Bit 40 lies outside the low 32 bits, so a bool has to be tested on the full 64-bit value.
    // Cutting it to 32 bits first, as for the integers above, would give false.
    EXPECT_TRUE(decode_ok<SessionStartRequest>(Wire().vi(3, std::uint64_t{1} << 40)).reconnect);
    // An explicit 0 after a 1 has to store false. Passing over the second occurrence because it
    // holds the default value would leave true behind.
    EXPECT_FALSE(decode_ok<SessionStartRequest>(Wire().vi(3, 1).vi(3, 0)).reconnect);

    // Later occurrences overwrite.
    const auto twice = decode_ok<SetViewport>(Wire().vi(2, 10).vi(2, 20));
    EXPECT_EQ(twice.width, 20);
}

TEST(DecodeScalars, VtencQualityIsADouble) {
    // The bits read as sign 0, exponent 0x3fe, which is a factor of 1/2, and a fraction of one
    // half, so the value is 1.5 / 2 = 0.75.
    const auto settings = decode_ok<VtencH264EncoderConf>(Wire().fixed64(7, 0x3fe8000000000000ull));  // 0.75
    EXPECT_EQ(settings.quality, 0.75);
    // The key is valid and the wire type fits, but seven bytes follow where a double needs eight.
    // The failure therefore happens while the value is read, and the error carries the field's
    // name.
    EXPECT_EQ(decode_error_text<VtencH264EncoderConf>(Wire().key(7, WT::SixtyFourBit).raw({0, 0, 0, 0, 0, 0, 0xe8})),
              prefixed("VtencH264EncoderConf.quality: buffer underflow"));
}

TEST(DecodeStrings, LaterOccurrenceReplacesRepeatedAppends) {
    // A plain string holds the last occurrence, so nothing of "first" remains and the two are not
    // joined.
    const auto start = decode_ok<SessionStartRequest>(Wire().ld(1, "first").ld(1, "second"));
    EXPECT_EQ(start.session_id, "second");

    // A repeated field adds one element per occurrence, and an empty string is still an element,
    // so three occurrences give three urls in wire order.
    const auto server = decode_ok<IceServer>(Wire().ld(1, "stun:a").ld(1, "turn:b").ld(1, ""));
    EXPECT_EQ(server.urls, (std::vector<std::string>{"stun:a", "turn:b", ""}));
}

TEST(DecodeStrings, OptionalStringsArePresentFromTheirFirstOccurrence) {
    // Presence depends on the key having been seen, not on the length: a zero-length username is
    // present and empty, while the credential that was never sent stays absent.
    const auto server = decode_ok<IceServer>(Wire().ld(2, ""));
    ASSERT_TRUE(server.username.has_value());
    EXPECT_EQ(*server.username, "");
    EXPECT_FALSE(server.credential.has_value());

    const auto ice = decode_ok<RemoteIce>(Wire().ld(1, "s").ld(2, ""));
    ASSERT_TRUE(ice.ice.has_value());
    EXPECT_EQ(*ice.ice, "");
    EXPECT_FALSE(decode_ok<RemoteIce>(Wire().ld(1, "s")).ice.has_value());
    // A second occurrence of an optional string replaces the first, just as it does for a plain
    // string.
    EXPECT_EQ(*decode_ok<RemoteIce>(Wire().ld(2, "a").ld(2, "b")).ice, "b");
}

TEST(DecodeStrings, InvalidUtf8NamesTheMessageAndFieldInnermostFirst) {
    // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8, so this string is invalid wherever
    // it is placed.
    const std::string bad = "\xff\xfe";
    EXPECT_EQ(decode_error_text<SessionDeleteRequest>(Wire().ld(1, bad)),
              prefixed("SessionDeleteRequest.session_id: invalid string value: data is not UTF-8 encoded"));
    // Field 3 is one of the members of the credentials oneof. The error names the oneof and not
    // the member, so fields 2, 3 and 5 all report as credentials.
    EXPECT_EQ(decode_error_text<SessionCreateRequest>(Wire().ld(3, bad)),
              prefixed("SessionCreateRequest.credentials: invalid string value: data is not UTF-8 encoded"));
    // The inner message adds its entry first and the enclosing one follows as the error travels
    // outwards, which is why IceServer stands before SessionCreateRequest.
    EXPECT_EQ(decode_error_text<SessionCreateRequest>(Wire().ld(4, Wire().ld(1, "stun:x").ld(3, bad))),
              prefixed("IceServer.credential: SessionCreateRequest.ice_servers: invalid string value: data is not "
                       "UTF-8 encoded"));
    // The four-level example: a preset inside the Nvh264 settings of a ConfigureScreen.
    const auto payload = Wire().ld(1, Wire().ld(1, "s").ld(4, Wire().vi(1, 5).ld(2, Wire().ld(8, bad))));
    // The path through the payload is field 1 of SessionMessage, field 4 of ConfigureScreen, field
    // 2 of EncoderConf and field 8 of the settings. The session id and the bitrate decoded on the
    // way add nothing to the context.
    EXPECT_EQ(decode_error_text<SessionMessage>(payload),
              "failed to decode Protobuf message: Nvh264encEncoderConf.preset: EncoderConf.encoder: "
              "ConfigureScreen.config: SessionMessage.msg: invalid string value: data is not UTF-8 encoded");

    // The same failure read through the structured accessors: the kind and the context entries are
    // available without parsing the text, and the entries have the same innermost-first order.
    const auto err = decode<SessionMessage>(payload);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind(), DecodeErrorKind::InvalidUtf8);
    const std::vector<DecodeError::ContextEntry> expected = {
        {"Nvh264encEncoderConf", "preset"}, {"EncoderConf", "encoder"}, {"ConfigureScreen", "config"},
        {"SessionMessage", "msg"}};
    EXPECT_EQ(err.error().context(), expected);
}

TEST(DecodeErrors, WrongWireTypesNameBothTypes) {
    // The label is printed when a row fails. The expected text leaves out the common prefix, which
    // is added at the comparison.
    struct Case {
        const char* what;
        Wire payload;
        std::string expected;
    };
    // Each row gives a known field a wire type it does not take. Group tags are covered too: on a
    // known number they are reported as a wrong wire type, whereas an end group on an unknown
    // number gives "unexpected end group tag", as a later test shows.
    const Case cases[] = {
        {"ice_servers as varint", Wire().vi(4, 1),
         "SessionCreateRequest.ice_servers: invalid wire type: Varint (expected LengthDelimited)"},
        {"username as fixed32", Wire().fixed32(1, 1),
         "SessionCreateRequest.username: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"session grant as varint", Wire().vi(5, 1),
         "SessionCreateRequest.credentials: invalid wire type: Varint (expected LengthDelimited)"},
        {"start group in a known field", Wire().key(1, WT::StartGroup).key(1, WT::EndGroup),
         "SessionCreateRequest.username: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"end group in a known field", Wire().key(4, WT::EndGroup),
         "SessionCreateRequest.ice_servers: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"urls as varint", Wire().ld(4, Wire().vi(1, 1)),
         "IceServer.urls: SessionCreateRequest.ice_servers: invalid wire type: Varint (expected LengthDelimited)"},
    };
    // The rows share this one line, so the streamed label is what tells them apart in a failure
    // report.
    for (const auto& c : cases) EXPECT_EQ(decode_error_text<SessionCreateRequest>(c.payload), prefixed(c.expected)) << c.what;

    // The roles are swapped for a scalar: reconnect is a bool and expects a varint, so a
    // length-delimited value is the wrong one.
    EXPECT_EQ(decode_error_text<SessionStartRequest>(Wire().ld(3, "x")),
              prefixed("SessionStartRequest.reconnect: invalid wire type: LengthDelimited (expected Varint)"));
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().vi(2, 1)),
              prefixed("SessionMessage.msg: invalid wire type: Varint (expected LengthDelimited)"));
    // Field 3 selects the SetViewport member and is itself well formed. The mismatch lies in
    // width, so both levels appear in the context.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(3, Wire().fixed64(2, 1))),
              prefixed("SetViewport.width: SessionMessage.msg: invalid wire type: SixtyFourBit (expected Varint)"));
    // The expected type comes from the member that the number selects, not from the oneof as a
    // whole. Field 3 of ConfigureScreen is an integer member, so a varint is expected although
    // fields 2 and 4 of the same oneof are messages.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(1, Wire().ld(3, "x"))),
              prefixed("ConfigureScreen.config: SessionMessage.msg: invalid wire type: LengthDelimited (expected Varint)"));
    // Fields 1, 4, 5 and 7 lead down to quality, the double, which is the case that expects
    // SixtyFourBit.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(1, Wire().ld(4, Wire().ld(5, Wire().vi(7, 1))))),
              prefixed("VtencH264EncoderConf.quality: EncoderConf.encoder: ConfigureScreen.config: "
                       "SessionMessage.msg: invalid wire type: Varint (expected SixtyFourBit)"));
    // codec is an enum, and enums travel as varints. It is a field of EncoderConf next to the
    // oneof, so encoder does not appear in the context.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(1, Wire().ld(4, Wire().ld(9, "x")))),
              prefixed("EncoderConf.codec: ConfigureScreen.config: SessionMessage.msg: invalid wire type: "
                       "LengthDelimited (expected Varint)"));
}

// Two errors are kept apart. "buffer underflow" means that a declared length asks for more bytes
// than the payload still holds. "delimited length exceeded" means that the bytes were there, but
// reading stopped behind the end of the enclosing message. The second is noticed after the inner
// field was read successfully, so it names the parent alone. In the two-level case the ScreenConf
// declares two bytes, 08 01, while its parent has one left: it decodes, and the parent then finds
// itself past its own end.
TEST(DecodeErrors, EmbeddedLengthsAreCheckedAgainstThePayloadAndTheirOwnEnd) {
    // Declared longer than what remains.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().key(2, WT::LengthDelimited).varint(10).ld(1, "ab")),
              prefixed("SessionMessage.msg: buffer underflow"));
    // A length of 2^30 with no data behind it gets the same error as a small shortfall.
    EXPECT_EQ(decode_error_text<SessionCreateRequest>(Wire().key(4, WT::LengthDelimited).varint(1u << 30)),
              prefixed("SessionCreateRequest.ice_servers: buffer underflow"));
    // Five bytes are declared and three follow. For a string the field itself is named, since the
    // failure happens while its value is read.
    EXPECT_EQ(decode_error_text<SessionDeleteRequest>(Wire().key(1, WT::LengthDelimited).varint(5).raw("abc")),
              prefixed("SessionDeleteRequest.session_id: buffer underflow"));
    // A field whose data runs past the declared end of its message: the varint
    // 0x96 0x01 starts inside the SetViewport and ends after it.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().key(3, WT::LengthDelimited).varint(2).raw({0x10, 0x96, 0x01})),
              prefixed("SessionMessage.msg: delimited length exceeded"));
    // A string inside RemoteIce that reaches beyond the RemoteIce.
    EXPECT_EQ(decode_error_text<SessionMessage>(
                  Wire().key(2, WT::LengthDelimited).varint(3).raw({0x0a, 0x03, 'a'}).raw("bc")),
              prefixed("SessionMessage.msg: delimited length exceeded"));
    // Two levels: the inner message is within the payload but beyond its parent.
    EXPECT_EQ(decode_error_text<SessionMessage>(
                  Wire().key(1, WT::LengthDelimited).varint(3).raw({0x12, 0x02, 0x08}).raw({0x01})),
              prefixed("SessionMessage.msg: delimited length exceeded"));
    // A string at the top level that reaches past the payload.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().key(2, WT::LengthDelimited).varint(3).raw({0x0a, 0x05, 'a'})),
              prefixed("RemoteIce.session_id: SessionMessage.msg: buffer underflow"));
}

TEST(DecodeErrors, ErrorsFromSkippedFieldsNameOnlyTheEnclosingFields) {
    // SetViewport has no field 9, so the tag goes to the skipping of unknown fields, where a group
    // end without a start is an error. No SetViewport field is involved, and the context begins
    // with the parent.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(3, Wire().key(9, WT::EndGroup))),
              prefixed("SessionMessage.msg: unexpected end group tag"));
    // A key of 0 would mean field number 0, which protobuf does not allow, so decoding fails
    // before a field can be chosen.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(3, Wire().varint(0))),
              prefixed("SessionMessage.msg: invalid tag value: 0"));
    // 0x0f splits into field 1 and wire type 7, as 1 * 8 + 7 = 15. The wire type is refused while
    // the key is read, so session_id is not named although 1 is its number.
    EXPECT_EQ(decode_error_text<SessionMessage>(Wire().ld(2, Wire().varint(0x0f))),
              prefixed("SessionMessage.msg: invalid wire type value: 7"));
}

TEST(DecodeCredentials, ALaterMemberReplacesTheEarlierOne) {
    using C = SessionCreateRequest::Credentials;
    // The access code is field 2 and the grant is field 5. The username is no member of the oneof
    // and keeps its value when the credentials change.
    const auto grant_last = decode_ok<SessionCreateRequest>(Wire().ld(1, "ann").ld(2, "code").ld(5, "grant"));
    ASSERT_EQ(grant_last.credentials.index(), C::SessionGrant);
    EXPECT_EQ(std::get<C::SessionGrant>(grant_last.credentials), "grant");
    EXPECT_EQ(grant_last.username, "ann");

    // The same two members in the opposite order: the position on the wire decides, not the higher
    // field number.
    const auto code_last = decode_ok<SessionCreateRequest>(Wire().ld(5, "grant").ld(2, "code"));
    ASSERT_EQ(code_last.credentials.index(), C::AccessCode);
    EXPECT_EQ(std::get<C::AccessCode>(code_last.credentials), "code");

    // For a string member, a repeat of the same member replaces the text and does not append to
    // it.
    const auto same_twice = decode_ok<SessionCreateRequest>(Wire().ld(3, "one").ld(3, "two"));
    ASSERT_EQ(same_twice.credentials.index(), C::BearerToken);
    EXPECT_EQ(std::get<C::BearerToken>(same_twice.credentials), "two");

    // Field 4 between the members does not disturb them.
    const auto around = decode_ok<SessionCreateRequest>(
        Wire().ld(2, "code").ld(4, Wire().ld(1, "stun:a")).ld(4, Wire().ld(1, "turn:b").ld(2, "u").ld(3, "p")));
    EXPECT_EQ(around.credentials.index(), C::AccessCode);
    // Two occurrences of field 4 give two separate servers. They are not merged into one, so the
    // first keeps its missing username while the second has its own.
    ASSERT_EQ(around.ice_servers.size(), 2u);
    EXPECT_EQ(around.ice_servers[0].urls, std::vector<std::string>{"stun:a"});
    EXPECT_FALSE(around.ice_servers[0].username);
    EXPECT_EQ(around.ice_servers[1].username, "u");
    EXPECT_EQ(around.ice_servers[1].credential, "p");

    // An empty IceServer is a valid element, and neither it nor the username counts as a
    // credential.
    EXPECT_EQ(decode_ok<SessionCreateRequest>(Wire().ld(1, "ann").ld(4, "")).credentials.index(), 0u);
}

TEST(DecodeSessionMessage, MembersReplaceOrMerge) {
    // RemoteIce then SetViewport: the viewport wins.
    const auto replaced = decode_ok<SessionMessage>(
        Wire().ld(2, Wire().ld(1, "s").ld(2, "{}")).ld(3, Wire().ld(1, "s").vi(2, 800)));
    ASSERT_TRUE(std::holds_alternative<SetViewport>(replaced.msg));
    // The height of 0 shows that the viewport starts from defaults once it replaces the RemoteIce.
    EXPECT_EQ(std::get<SetViewport>(replaced.msg), (SetViewport{"s", 800, 0}));

    // Two SetViewport parts combine field by field.
    const auto merged = decode_ok<SessionMessage>(
        Wire().ld(3, Wire().ld(1, "s").vi(2, 800)).ld(3, Wire().vi(3, 600)));
    // The second part carries neither session id nor width, so "s" and 800 must survive from the
    // first. Starting afresh on each occurrence would leave just the height of 600.
    EXPECT_EQ(std::get<SetViewport>(merged.msg), (SetViewport{"s", 800, 600}));

    // Two RemoteIce parts: the later candidate replaces, the session id stays.
    const auto ice = decode_ok<SessionMessage>(Wire().ld(2, Wire().ld(1, "s").ld(2, "a")).ld(2, Wire().ld(2, "b")));
    // Merging works per field: the part without a session id leaves "s" alone, and the candidate
    // sent twice takes the later text.
    EXPECT_EQ(std::get<RemoteIce>(ice.msg), (RemoteIce{"s", "b"}));
}

TEST(DecodeSessionMessage, UnknownFieldNumbersLeaveNoMember) {
    // Number 7 is tried with each wire type that can carry a value. The group has to be skipped up
    // to its matching end tag, including the varint inside it. Number 4 is the first one after the
    // members 1 to 3.
    const Wire unknown_fields[] = {
        Wire().vi(7, 1),
        Wire().fixed64(7, 1),
        Wire().ld(7, "whatever"),
        Wire().key(7, WT::StartGroup).vi(1, 2).key(7, WT::EndGroup),
        Wire().fixed32(7, 1),
        Wire().vi(4, 1),
    };
    // The payload's bytes are printed on failure, since they are what identifies the case.
    for (const auto& w : unknown_fields) EXPECT_EQ(decode_ok<SessionMessage>(w).msg.index(), 0u) << test::hex(w.bytes());
}

TEST(DecodeConfigureScreen, ConfigMembers) {
    using C = ConfigureScreen::Config;
    // Wraps the fields as member 1 of a SessionMessage, so the configuration is decoded through
    // its parent. std::get throws if another member was decoded, which fails the test. The result
    // is a copy, because the decoded message ends with the call.
    auto config_of = [](const Wire& inner) {
        const auto m = decode_ok<SessionMessage>(Wire().ld(1, inner));
        return std::get<ConfigureScreen>(m.msg);
    };
    // The monitor number is signed: the low 32 bits of the all-ones varint read as -1.
    const auto monitor = config_of(Wire().ld(1, "s").vi(3, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(monitor.session_id, "s");
    ASSERT_EQ(monitor.config.index(), C::ChangeMonitor);
    EXPECT_EQ(std::get<C::ChangeMonitor>(monitor.config), -1);

    // A negative int32 is sign-extended to 64 bits on the wire. Widening to int64 before the
    // conversion to unsigned builds that form, and the decoder's cut to 32 bits brings back -5.
    const auto framerate = config_of(Wire().vi(5, static_cast<std::uint64_t>(std::int64_t{-5})));
    ASSERT_EQ(framerate.config.index(), C::SetFramerate);
    EXPECT_EQ(std::get<C::SetFramerate>(framerate.config), -5);

    // Same member twice: the later int wins; a ScreenConf merges field by field.
    EXPECT_EQ(std::get<C::SetFramerate>(config_of(Wire().vi(5, 30).vi(5, 60)).config), 60);
    // The first part sets the index to 3 and the second the rate to 75. Both remain, because the
    // same message member continues with its existing value.
    const auto screen = config_of(Wire().ld(2, Wire().vi(1, 3)).ld(2, Wire().vi(2, 75)));
    EXPECT_EQ(std::get<C::ScreenConf>(screen.config), (ScreenConf{3, 75}));

    // Another member replaces: ChangeMonitor and SetFramerate share a type but
    // are different members.
    const auto switched = config_of(Wire().vi(3, 2).vi(5, 24));
    // The index has to be checked here, as the integer type alone would not tell which of the two
    // members was set.
    ASSERT_EQ(switched.config.index(), C::SetFramerate);
    EXPECT_EQ(std::get<C::SetFramerate>(switched.config), 24);
    // Replacement also works across kinds: an integer member displaces the ScreenConf decoded just
    // before it.
    const auto back = config_of(Wire().ld(2, Wire().vi(1, 1)).vi(3, 1));
    ASSERT_EQ(back.config.index(), C::ChangeMonitor);
}

TEST(DecodeEncoderConf, MembersMergeOrReplaceAndGapsAreSkipped) {
    using E = EncoderConf::Encoder;
    // The member with number 12 comes first and the one with number 2 last. The later one wins,
    // and its settings are those of its own occurrence.
    const auto nv_wins = decode_ok<EncoderConf>(Wire().ld(12, Wire().vi(1, 5)).ld(2, Wire().ld(8, "p1")));
    ASSERT_EQ(nv_wins.encoder.index(), E::Nvh264);
    EXPECT_EQ(std::get<E::Nvh264>(nv_wins.encoder).preset, "p1");

    const auto merged = decode_ok<EncoderConf>(
        Wire().ld(2, Wire().ld(8, "p1").vi(5, 60)).ld(2, Wire().ld(8, "p2").vi(22, 1)));
    // Both parts are for member 2, so they merge: preset takes the later "p2", gop_size keeps the
    // 60 from the first part, and zerolatency comes from the second.
    const auto& nv = std::get<E::Nvh264>(merged.encoder);
    EXPECT_EQ(nv.preset, "p2");
    EXPECT_EQ(nv.gop_size, 60);
    EXPECT_TRUE(nv.zerolatency);

    // 3, 7, 13 and 100 are no fields of EncoderConf and are skipped, whatever their wire type.
    // Bitrate and codec on either side are still read, and no encoder member gets set.
    const auto gaps = decode_ok<EncoderConf>(
        Wire().vi(1, 4000).ld(3, Wire().vi(1, 1)).vi(7, 9).vi(9, 2).ld(13, "x").fixed32(100, 1));
    EXPECT_EQ(gaps.bitrate, 4000u);
    EXPECT_EQ(gaps.codec, VideoCodec::Av1);
    EXPECT_EQ(gaps.encoder.index(), 0u);

    // An enum value without a name is kept as its number and is not an error, so it can be passed
    // on unchanged.
    const auto unnamed = decode_ok<EncoderConf>(Wire().vi(9, 7));
    EXPECT_EQ(static_cast<std::int32_t>(unnamed.codec), 7);
    // Enum values are cut to a signed 32-bit number like int32 fields, so 0xffffffff becomes -1.
    EXPECT_EQ(static_cast<std::int32_t>(decode_ok<EncoderConf>(Wire().vi(9, 0xffffffffull)).codec), -1);

    // The two VA members share their settings type but stay apart.
    const auto lp = decode_ok<EncoderConf>(Wire().ld(10, Wire().vi(8, 60)).ld(11, Wire().vi(2, 1)));
    ASSERT_EQ(lp.encoder.index(), E::Vah264lp);
    // The 60 was sent under field 10. It must not carry over to field 11, even though both members
    // hold the same settings type.
    EXPECT_EQ(std::get<E::Vah264lp>(lp.encoder).key_int_max, 0u);
    EXPECT_EQ(std::get<E::Vah264lp>(lp.encoder).b_frames, 1u);
    // With field 10 used twice the two parts do merge, which is the counterpart to the case above.
    const auto va = decode_ok<EncoderConf>(Wire().ld(10, Wire().vi(8, 60)).ld(10, Wire().vi(2, 1)));
    ASSERT_EQ(va.encoder.index(), E::Vah264);
    EXPECT_EQ(std::get<E::Vah264>(va.encoder).key_int_max, 60u);
    EXPECT_EQ(std::get<E::Vah264>(va.encoder).b_frames, 1u);
}

// Every settings message reads every field from its number with its declared type.
TEST(DecodeEncoderConf, SettingsFieldsByNumber) {
    // The numeric fields of this message get different values, so two numbers swapped in its table
    // would show up. The bools all carry 1, so for them the test shows that each one is read, but
    // not a swap between two bools.
    const auto nv = decode_ok<Nvh264encEncoderConf>(Wire()
                                                        .vi(1, 5).vi(2, 1).vi(3, 2).vi(4, 1).vi(5, 0xffffffffull)
                                                        .ld(6, "two-pass").vi(7, 1).ld(8, "p4").vi(9, 40).vi(10, 41)
                                                        .vi(11, 10).vi(12, 11).vi(13, 8).ld(14, "cbr").vi(15, 1)
                                                        .vi(16, 1).vi(17, 1).vi(18, 1).ld(19, "ultra-low-latency")
                                                        .vi(20, 2000).vi(21, 1).vi(22, 1));
    EXPECT_EQ(nv.aq_strength, 5u);
    EXPECT_TRUE(nv.aud);
    EXPECT_EQ(nv.bframes, 2u);
    EXPECT_TRUE(nv.cabac);
    // gop_size is signed, so 0xffffffff reads as -1 and not as a large count.
    EXPECT_EQ(nv.gop_size, -1);
    EXPECT_EQ(nv.multi_pass, "two-pass");
    EXPECT_TRUE(nv.nonref_p);
    EXPECT_EQ(nv.preset, "p4");
    EXPECT_EQ(nv.qp_max_i, 40);
    EXPECT_EQ(nv.qp_max_p, 41);
    EXPECT_EQ(nv.qp_min_i, 10);
    EXPECT_EQ(nv.qp_min_p, 11);
    EXPECT_EQ(nv.rc_lookahead, 8u);
    EXPECT_EQ(nv.rc_mode, "cbr");
    EXPECT_TRUE(nv.repeat_sequence_header && nv.spatial_aq && nv.strict_gop && nv.temporal_aq);
    EXPECT_EQ(nv.tune, "ultra-low-latency");
    EXPECT_EQ(nv.vbv_buffer_size, 2000u);
    EXPECT_TRUE(nv.weighted_pred && nv.zerolatency);

    const auto oh = decode_ok<OpenH264encEncoderConf>(Wire()
                                                          .vi(1, 1).vi(2, 1).ld(3, "low").ld(4, "on").vi(5, 1).vi(6, 1)
                                                          .vi(7, 60).vi(8, 9000).vi(9, 1500).vi(10, 4).vi(11, 2)
                                                          .vi(12, 10).vi(13, 51).ld(14, "bitrate").vi(15, 1)
                                                          .ld(16, "fixed").ld(17, "screen").vi(18, 1ull << 40).vi(19, 1));
    EXPECT_TRUE(oh.adaptive_quantization && oh.background_detection && oh.enable_denoise && oh.enable_frame_skip);
    EXPECT_EQ(oh.complexity, "low");
    EXPECT_EQ(oh.deblocking, "on");
    EXPECT_EQ(oh.gop_size, 60u);
    EXPECT_EQ(oh.max_bitrate, 9000u);
    EXPECT_EQ(oh.max_slice_size, 1500u);
    EXPECT_EQ(oh.multi_thread, 4u);
    EXPECT_EQ(oh.num_slices, 2u);
    EXPECT_EQ(oh.qp_min, 10u);
    EXPECT_EQ(oh.qp_max, 51u);
    EXPECT_EQ(oh.rate_control, "bitrate");
    EXPECT_TRUE(oh.scene_change_detection);
    EXPECT_EQ(oh.slice_mode, "fixed");
    EXPECT_EQ(oh.usage_type, "screen");
    // 1 << 40 would become 0 if cut to 32 bits, so this value proves that the field is 64 bits
    // wide.
    EXPECT_EQ(oh.min_force_key_unit_interval, 1ull << 40);
    EXPECT_TRUE(oh.qos);

    // The bits 0x3ff0000000000000 are the double 1.0, the quality expected below.
    const auto vt = decode_ok<VtencH264EncoderConf>(Wire()
                                                        .vi(1, 1).ld(2, "1000,1").vi(3, 120).vi(4, 1ull << 33)
                                                        .vi(5, 7).vi(6, 1).fixed64(7, 0x3ff0000000000000ull)
                                                        .ld(8, "abr").vi(9, 1));
    EXPECT_TRUE(vt.allow_frame_reordering && vt.qos && vt.realtime);
    EXPECT_EQ(vt.data_rate_limits, "1000,1");
    EXPECT_EQ(vt.max_keyframe_interval, 120);
    // 1 << 33 also has no bits in the lower half, so a 32-bit read would give 0 here.
    EXPECT_EQ(vt.max_keyframe_interval_duration, 1ull << 33);
    EXPECT_EQ(vt.min_force_key_unit_interval, 7u);
    EXPECT_EQ(vt.quality, 1.0);
    EXPECT_EQ(vt.rate_control, "abr");

    const auto mf = decode_ok<Mfh264encEncoderConf>(Wire()
                                                        .vi(1, 1).vi(2, 30).vi(3, 1).vi(4, 8000).vi(5, 50).vi(6, 9)
                                                        .vi(7, 5).vi(8, 20).vi(9, 21).vi(10, 22).vi(11, 70)
                                                        .ld(12, "cbr").vi(13, 2).vi(14, 3000));
    EXPECT_TRUE(mf.cabac && mf.low_latency);
    EXPECT_EQ(mf.gop_size, 30);
    EXPECT_EQ(mf.max_bitrate, 8000u);
    EXPECT_EQ(mf.max_qp, 50u);
    EXPECT_EQ(mf.min_force_key_unit_interval, 9u);
    EXPECT_EQ(mf.min_qp, 5u);
    EXPECT_EQ(mf.qp_b, 20u);
    EXPECT_EQ(mf.qp_i, 21u);
    EXPECT_EQ(mf.qp_p, 22u);
    EXPECT_EQ(mf.quality_vs_speed, 70u);
    EXPECT_EQ(mf.rc_mode, "cbr");
    EXPECT_EQ(mf.ref, 2u);
    EXPECT_EQ(mf.vbv_buffer_size, 3000u);

    const auto av = decode_ok<Av1encEncoderConf>(Wire()
                                                     .ld(1, "realtime").ld(2, "cbr").vi(3, 8).vi(4, 0).vi(5, 1000)
                                                     .vi(6, 600).vi(7, 800).vi(8, 4).vi(9, 56).vi(10, 0xfffffffeull)
                                                     .vi(11, 1).vi(12, 4).vi(13, 11));
    EXPECT_EQ(av.usage_profile, "realtime");
    EXPECT_EQ(av.end_usage, "cbr");
    EXPECT_EQ(av.cpu_used, 8u);
    // Sent as an explicit 0. Without presence this looks the same as a field that was not sent, so
    // the line shows just that the 0 is accepted.
    EXPECT_EQ(av.lag_in_frames, 0u);
    EXPECT_EQ(av.buf_sz, 1000u);
    EXPECT_EQ(av.buf_initial_sz, 600u);
    EXPECT_EQ(av.buf_optimal_sz, 800u);
    EXPECT_EQ(av.min_quantizer, 4u);
    EXPECT_EQ(av.max_quantizer, 56u);
    // 0xfffffffe is -2 in signed 32-bit form, unlike the unsigned fields around it.
    EXPECT_EQ(av.keyframe_max_dist, -2);
    EXPECT_TRUE(av.row_mt);
    EXPECT_EQ(av.threads, 4u);
    EXPECT_EQ(av.min_force_key_unit_interval, 11u);

    const auto va = decode_ok<Vah264encEncoderConf>(Wire()
                                                        .vi(1, 1).vi(2, 2).vi(3, 1).vi(4, 1).vi(5, 4000).vi(6, 1)
                                                        .vi(7, 3).vi(8, 60).vi(9, 51).ld(10, "enabled").vi(11, 1)
                                                        .vi(12, 4).vi(13, 26).ld(14, "cbr").vi(15, 2).vi(16, 7)
                                                        .vi(17, 1));
    EXPECT_TRUE(va.aud && va.b_pyramid && va.cabac && va.dct8x8 && va.trellis);
    EXPECT_EQ(va.b_frames, 2u);
    EXPECT_EQ(va.cpb_size, 4000u);
    EXPECT_EQ(va.i_frames, 3u);
    EXPECT_EQ(va.key_int_max, 60u);
    EXPECT_EQ(va.max_qp, 51u);
    EXPECT_EQ(va.mbbrc, "enabled");
    // Field 11 is an integer here, so its 1 is a quantizer value and not a flag as in the bools of
    // the same message.
    EXPECT_EQ(va.min_qp, 1u);
    EXPECT_EQ(va.num_slices, 4u);
    EXPECT_EQ(va.qpi, 26u);
    EXPECT_EQ(va.rate_control, "cbr");
    EXPECT_EQ(va.ref_frames, 2u);
    EXPECT_EQ(va.target_usage, 7u);

    const auto vp = decode_ok<Vp9encEncoderConf>(Wire()
                                                     .vi(1, static_cast<std::uint64_t>(std::int64_t{-1})).ld(2, "cbr")
                                                     .vi(3, static_cast<std::uint64_t>(std::int64_t{-8})).vi(4, 0)
                                                     .vi(5, 1000).vi(6, 500).vi(7, 600).vi(8, 4).vi(9, 52).vi(10, 300)
                                                     .vi(11, 1).vi(12, 8).vi(13, 2).vi(14, 100).vi(15, 12));
    EXPECT_EQ(vp.deadline, -1);
    EXPECT_EQ(vp.end_usage, "cbr");
    // cpu_used is signed in this message and takes -8, while the field of the same name in the Av1
    // settings is unsigned.
    EXPECT_EQ(vp.cpu_used, -8);
    EXPECT_EQ(vp.buffer_size, 1000);
    EXPECT_EQ(vp.buffer_initial_size, 500);
    EXPECT_EQ(vp.buffer_optimal_size, 600);
    EXPECT_EQ(vp.min_quantizer, 4);
    EXPECT_EQ(vp.max_quantizer, 52);
    EXPECT_EQ(vp.keyframe_max_dist, 300);
    EXPECT_TRUE(vp.row_mt);
    EXPECT_EQ(vp.threads, 8);
    EXPECT_EQ(vp.tile_columns, 2);
    EXPECT_EQ(vp.static_threshold, 100);
    EXPECT_EQ(vp.min_force_key_unit_interval, 12u);
    // deadline is int64: all 64 bits.
    EXPECT_EQ(decode_ok<Vp9encEncoderConf>(Wire().vi(1, 1ull << 40)).deadline, std::int64_t{1} << 40);
}

TEST(DecodeMerge, ExplicitMergeIntoAnExistingValue) {
    // The merge routine of an embedded message reads one occurrence into a value
    // that already holds fields.
    SetViewport target{"kept", 1, 2};
    // One occurrence as it stands behind its key: the length 2, then the key and value of field 3,
    // one byte each. The key itself is missing on purpose, because merge receives the wire type as
    // an argument.
    const auto occurrence = Wire().varint(2).vi(3, 9);
    Reader in(occurrence.bytes());
    // The last argument is the nesting depth still available. The occurrence holds no session id
    // and no width, so "kept" and 1 must remain in the target.
    ASSERT_TRUE(merge(WireType::LengthDelimited, target, in, kRecursionLimit - 1));
    EXPECT_EQ(target, (SetViewport{"kept", 1, 9}));

    // A Reader moves forward as it is read, so each attempt needs a new one over the same bytes.
    Reader again(occurrence.bytes());
    auto wrong = merge(WireType::Varint, target, again, kRecursionLimit - 1);
    ASSERT_FALSE(wrong);
    // description() gives the bare reason. The prefix and the context belong to the full text, and
    // in a direct call there is no enclosing message to add an entry.
    EXPECT_EQ(wrong.error().description(), "invalid wire type: Varint (expected LengthDelimited)");

    // The same valid bytes fail once the remaining depth is 0, so the error comes from the depth
    // and not from the data.
    Reader exhausted(occurrence.bytes());
    EXPECT_EQ(merge(WireType::LengthDelimited, target, exhausted, 0).error().kind(),
              DecodeErrorKind::RecursionLimitReached);
}

TEST(DecodeInput, StringViewPayloadsDecodeLikeBytes) {
    // The literal is split because a hex escape takes all hex digits that follow it, and "abc"
    // would otherwise become part of \x03. The size 5 counts the key, the length and three
    // characters.
    const std::string payload("\x0a\x03" "abc", 5);
    const auto r = decode<SessionDeleteRequest>(std::string_view(payload));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_id, "abc");
}

}  // namespace
}  // namespace torvex_proto
