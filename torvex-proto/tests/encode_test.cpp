// Encoding: exact bytes of the host's replies, default omission, oneof and map
// placement, and round trips of every message type.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "samples.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_proto/table.hpp"
#include "wire_builder.hpp"

namespace torvex_proto {
namespace {

using test::hex;
using test::Wire;

// Checks on each use that the length computed in advance equals the number of bytes written. The
// check does not stop the test, so the bytes are still compared after a mismatch.
template <Message T>
std::string encoded_hex(const T& msg) {
    const Bytes b = encode(msg);
    EXPECT_EQ(b.size(), encoded_len(msg));
    return hex(b);
}

TEST(EncodeReplies, ConfigureScreenReplyWritesOnlyNonDefaults) {
    // A message with nothing but defaults has an empty encoding, which is also what decodes back
    // to the defaults.
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{}), "");
    EXPECT_TRUE(encode_configure_screen_reply(ConfigureScreenReply{}).empty());
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{true, "", 0, false}), "08 01");
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{false, "no", 0, false}), "12 02 6e 6f");
    // 300 takes two varint bytes, lowest seven bits first: 44 with the continuation bit gives
    // 0xac, then 2, and 2 * 128 + 44 = 300.
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{false, "", 300, false}), "18 ac 02");
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{false, "", 0, true}), "20 01");
    EXPECT_EQ(encoded_hex(ConfigureScreenReply{true, "e", 30, true}), "08 01 12 01 65 18 1e 20 01");
}

TEST(EncodeReplies, SessionAckAndEnded) {
    EXPECT_EQ(encoded_hex(SessionAck{}), "");
    EXPECT_TRUE(encode_session_ack(SessionAck{}).empty());
    EXPECT_EQ(encoded_hex(SessionAck{"ab"}), "0a 02 61 62");
    // The keys are 0a, 10 and 1a for fields 1, 2 and 3: the field number times eight, plus 2 for
    // length-delimited data or 0 for a varint.
    EXPECT_EQ(encoded_hex(SessionEnded{"s", 2, "expired"}), "0a 01 73 10 02 1a 07 65 78 70 69 72 65 64");
    EXPECT_EQ(encoded_hex(SessionEnded{"", 0, ""}), "");
    // int32 -1: sign-extended, ten bytes of varint.
    EXPECT_EQ(encoded_hex(SessionEnded{"", -1, ""}), "10 ff ff ff ff ff ff ff ff ff 01");
}

TEST(EncodeReplies, RemoteIceWritesAPresentCandidateEvenWhenEmpty) {
    // The candidate is optional, so an empty one is written as key 12 with length 0. The session
    // id has no presence and is dropped when empty, as the last case shows.
    EXPECT_EQ(encoded_hex(RemoteIce{"s", ""}), "0a 01 73 12 00");
    EXPECT_EQ(encoded_hex(RemoteIce{"s", std::nullopt}), "0a 01 73");
    EXPECT_EQ(encoded_hex(RemoteIce{"", "c"}), "12 01 63");
}

// A map is written as one length-delimited entry per pair, with the key as field 1 and the value
// as field 2. In the last case the key -1 takes 11 bytes with its tag, the size holding -2 takes
// 11 as well, and its own tag and length add 2. That makes 24, the 0x18 in front of the entry.
TEST(EncodeReplies, SetViewportReplyAndSizeMaps) {
    // A present conf is written even when both fields are 0.
    EXPECT_EQ(encoded_hex(SetViewportReply{ScreenConf{}, {}}), "0a 00");
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {}}), "");
    // The conf takes four bytes: 08 01 for the index and 10 3c for the rate, as 0x3c is 60.
    EXPECT_EQ(encoded_hex(SetViewportReply{ScreenConf{1, 60}, {}}), "0a 04 08 01 10 3c");

    // Key 0 is left out of its entry; an empty size leaves the value out.
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {{0, ScreenSize{}}}}), "12 00");
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {{5, ScreenSize{}}}}), "12 02 08 05");
    // With the key left out, the entry starts directly with its value, 12 03. The width is 80 05,
    // since 5 * 128 = 640.
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {{0, ScreenSize{640, 0, {}}}}}), "12 05 12 03 08 80 05");
    // Rates entries follow the same rule: key 0 and rate 0 left out.
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {{1, ScreenSize{0, 0, {{0, 60}, {1, 0}}}}}}),
              "12 0c 08 01 12 08 1a 02 10 3c 1a 02 08 01");
    // A negative size key and width are sign-extended.
    EXPECT_EQ(encoded_hex(SetViewportReply{std::nullopt, {{-1, ScreenSize{-2, 0, {}}}}}),
              "12 18 08 ff ff ff ff ff ff ff ff ff 01 12 0b 08 fe ff ff ff ff ff ff ff ff 01");
}

TEST(EncodeEncoderConf, MemberSitsBetweenBitrateAndCodec) {
    using E = EncoderConf::Encoder;
    EncoderConf c;
    c.bitrate = 1000;
    // Setting a member is enough to have it written, even when all of its settings are defaults.
    c.encoder.emplace<E::Vp9>();
    c.codec = VideoCodec::Vp9;
    // bitrate (1), the Vp9 member (12) with a zero length, then codec (9).
    EXPECT_EQ(encoded_hex(c), "08 e8 07 62 00 48 03");

    // The second emplace builds a new value in place of the first, so key_int_max is the one
    // setting that differs from the defaults. It appears as 40 1e inside a member of two bytes,
    // under key 5a for field 11.
    c.encoder.emplace<E::Vah264lp>();
    c.encoder.emplace<E::Vah264lp>().key_int_max = 30;
    EXPECT_EQ(encoded_hex(c), "08 e8 07 5a 02 40 1e 48 03");
    // Field 10 has the same settings type as field 11, so the key 52 is what tells the decoder
    // which of the two was meant.
    c.encoder.emplace<E::Vah264>();
    EXPECT_EQ(encoded_hex(c), "08 e8 07 52 00 48 03");
    c.encoder.emplace<E::Nvh264>().preset = "p1";
    EXPECT_EQ(encoded_hex(c), "08 e8 07 12 04 42 02 70 31 48 03");
    // An empty variant leaves nothing between bitrate and codec.
    c.encoder = {};
    // Enum values without a name are written as plain numbers. A negative one is sign-extended to
    // ten bytes, like an int32.
    c.codec = static_cast<VideoCodec>(7);
    EXPECT_EQ(encoded_hex(c), "08 e8 07 48 07");
    c.codec = static_cast<VideoCodec>(-1);
    EXPECT_EQ(encoded_hex(c), "08 e8 07 48 ff ff ff ff ff ff ff ff ff 01");
    EXPECT_EQ(encoded_hex(EncoderConf{}), "");

    // Vtenc's quality is a double, little-endian.
    VtencH264EncoderConf vt;
    // Key 39 is field 7 with the 64-bit wire type, and the eight bytes of 0x3fe8000000000000
    // follow with the lowest first.
    vt.quality = 0.75;
    EXPECT_EQ(encoded_hex(vt), "39 00 00 00 00 00 00 e8 3f");
}

TEST(EncodeCreateReply, RefusalHoldsOnlyErrorAndCode) {
    SessionCreateReply r;
    r.error = "no credentials provided";
    r.error_code = 1;
    // The remaining fields, ok among them, are at their defaults and must not appear, so two
    // fields make up the whole message.
    const auto expected = Wire().ld(9, "no credentials provided").vi(10, 1);
    EXPECT_EQ(encode_session_create_reply(r), expected.bytes());
}

TEST(EncodeCreateReply, FieldsInOrderWithTheirParticulars) {
    SessionCreateReply r;
    r.session_id = "s";
    // Both map keys are 0. The size entry therefore holds just its value, and the rate entry just
    // its 60 as field 2.
    r.sizes = {{0, ScreenSize{1920, 1080, {{0, 60}}}}};
    // Present with default fields, so it is expected as field 3 with length 0.
    r.screen_conf = ScreenConf{};
    r.encoders.emplace_back().encoder.emplace<EncoderConf::Encoder::Openh264>();
    r.encoder_index = 1;
    // Not primary, at 0,0 with index 0: only width and height. At x -1920: ten bytes.
    r.monitors = {Monitor{false, 1920, 1080, 0, 0, 0}, Monitor{true, 1, 1, -1920, 0, 1}};
    r.monitor_index = 1;
    // An empty but present credential is expected as a zero-length field 3, while absent optionals
    // leave no bytes at all. The two urls of the second server become two occurrences of field 1.
    r.ice_servers = {IceServer{{"stun:a"}, std::nullopt, ""}, IceServer{{"turn:b", "turn:c"}, "u", std::nullopt}};
    r.platform = "linux";
    r.ok = true;

    const auto expected =
        Wire()
            .ld(1, "s")
            .ld(2, Wire().ld(2, Wire().vi(1, 1920).vi(2, 1080).ld(3, Wire().vi(2, 60))))
            .ld(3, "")
            .ld(4, Wire().ld(4, ""))
            .vi(5, 1)
            .ld(6, Wire().vi(2, 1920).vi(3, 1080))
            .ld(6, Wire().vi(1, 1).vi(2, 1).vi(3, 1).vi(4, static_cast<std::uint64_t>(std::int64_t{-1920})).vi(6, 1))
            .vi(7, 1)
            .ld(8, Wire().ld(1, "stun:a").ld(3, ""))
            .ld(8, Wire().ld(1, "turn:b").ld(1, "turn:c").ld(2, "u"))
            .ld(11, "linux")
            .vi(12, 1);
    // Comparing hex text makes a mismatch readable in the failure report.
    EXPECT_EQ(hex(encode(r)), hex(expected.bytes()));
    EXPECT_EQ(encoded_len(r), expected.bytes().size());
}

TEST(EncodeCreateRequest, OneofIsWrittenAtItsLowestNumber) {
    // The credentials oneof (2, 3, 5) is written before ice_servers (4)
    // whichever member is set.
    SessionCreateRequest r;
    r.username = "u";
    r.credentials.emplace<SessionCreateRequest::Credentials::SessionGrant>("g");
    r.ice_servers = {IceServer{{"x"}, std::nullopt, std::nullopt}};
    // The grant is key 2a, field 5, and still comes before key 22, the ice_servers field 4. The
    // order follows the place of the oneof, not the number of the member that is set.
    EXPECT_EQ(encoded_hex(r), "0a 01 75 2a 01 67 22 03 0a 01 78");
    // An empty member is still written.
    r.credentials.emplace<SessionCreateRequest::Credentials::AccessCode>("");
    r.ice_servers.clear();
    EXPECT_EQ(encoded_hex(r), "0a 01 75 12 00");
    // A set scalar member is written even at 0.
    ConfigureScreen cs;
    cs.config.emplace<ConfigureScreen::Config::ChangeMonitor>(0);
    // ChangeMonitor is field 3, so 18 00 is its key with the value 0. Leaving it out as a default
    // would lose which member was set.
    EXPECT_EQ(encoded_hex(cs), "18 00");
}

TEST(RoundTrip, EveryMessageDecodesToWhatWasEncoded) {
    // Each sample brings its own encoded bytes and a check that decodes them and compares with the
    // original, so this loop needs no knowledge of the message types.
    for (const auto& s : test::all_samples()) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(s.decodes_to_sample(s.encoded)) << hex(s.encoded);
    }
}

TEST(RoundTrip, EveryMessageTypeHasASample) {
    std::set<std::string> types;
    // Keeps the part after the last dot. For a name without a dot, rfind gives npos, and adding 1
    // wraps to 0, so the whole name is used.
    for (const auto& s : test::all_samples()) types.insert(s.full_type.substr(s.full_type.rfind('.') + 1));
    // The list is kept by hand: a new message type has to be added here for a missing sample to be
    // noticed, and to the table list below for its order to be checked.
    for (const char* name :
         {"IceServer", "SessionCreateRequest", "SessionStartRequest", "RemoteIce", "SetViewport", "SessionMessage",
          "SessionDeleteRequest", "SessionAck", "SessionEnded", "Monitor", "SessionCreateReply", "ScreenConf",
          "ScreenSize", "Nvh264encEncoderConf", "OpenH264encEncoderConf", "VtencH264EncoderConf",
          "Mfh264encEncoderConf", "Av1encEncoderConf", "Vah264encEncoderConf", "Vp9encEncoderConf", "EncoderConf",
          "ConfigureScreen", "ConfigureScreenReply", "SetViewportReply"})
        EXPECT_TRUE(types.count(name)) << name;
}

// Tables are in field-number order (a oneof at its lowest member) and no
// number is used twice; the encoding order and the dispatch rely on it.
TEST(Tables, AreOrderedAndUseEachNumberOnce) {
    const MessageInfo* infos[] = {
        &IceServer::proto_info(), &SessionCreateRequest::proto_info(), &SessionStartRequest::proto_info(),
        &RemoteIce::proto_info(), &SetViewport::proto_info(), &SessionMessage::proto_info(),
        &SessionDeleteRequest::proto_info(), &SessionAck::proto_info(), &SessionEnded::proto_info(),
        &Monitor::proto_info(), &SessionCreateReply::proto_info(), &ScreenConf::proto_info(),
        &ScreenSize::proto_info(), &Nvh264encEncoderConf::proto_info(), &OpenH264encEncoderConf::proto_info(),
        &VtencH264EncoderConf::proto_info(), &Mfh264encEncoderConf::proto_info(), &Av1encEncoderConf::proto_info(),
        &Vah264encEncoderConf::proto_info(), &Vp9encEncoderConf::proto_info(), &EncoderConf::proto_info(),
        &ConfigureScreen::proto_info(), &ConfigureScreenReply::proto_info(), &SetViewportReply::proto_info(),
    };
    for (const MessageInfo* info : infos) {
        SCOPED_TRACE(std::string(info->name));
        std::set<std::uint32_t> seen;
        // Starting from 0 makes the strict comparison below reject a field number of 0 as well.
        std::uint32_t previous = 0;
        for (const Field& f : info->field_list()) {
            EXPECT_GT(f.number, previous) << f.name;
            previous = f.number;
            if (f.oneof_numbers.empty()) {
                EXPECT_TRUE(seen.insert(f.number).second) << f.name;
            } else {
                // A oneof is ordered by its lowest number but claims all of them. The credentials
                // stand at 2 and cover 2, 3 and 5, so ice_servers at 4 may follow, while a plain
                // field 5 would be caught as a duplicate.
                for (auto n : f.oneof_numbers) {
                    EXPECT_TRUE(seen.insert(n).second) << f.name << " " << n;
                    EXPECT_GE(n, f.number);
                }
            }
        }
    }
}

TEST(Readable, ShowsStructureMembersAndPresence) {
    SessionMessage m;
    m.msg = RemoteIce{"s1", std::nullopt};
    // The oneof shows the member name, Ice, around the type name, RemoteIce. None stands for an
    // absent optional as well as for a oneof without a member.
    EXPECT_EQ(readable(m), R"(SessionMessage { msg: Some(Ice(RemoteIce { session_id: "s1", ice: None })) })");
    EXPECT_EQ(readable(SessionMessage{}), "SessionMessage { msg: None }");

    ConfigureScreen cs;
    cs.session_id = "q\"\n";
    cs.config.emplace<ConfigureScreen::Config::SetFramerate>(-5);
    // In the raw literal, \" and \n are two characters each, so a quote or line break in a value
    // comes out escaped and the text stays on one line.
    EXPECT_EQ(readable(cs), R"(ConfigureScreen { session_id: "q\"\n", config: Some(SetFramerate(-5)) })");

    EncoderConf e;
    e.bitrate = 5;
    e.encoder.emplace<EncoderConf::Encoder::Vah264lp>();
    e.codec = VideoCodec::Av1;
    const std::string text = readable(e);
    // rfind with position 0 can match at the start alone, which makes this a prefix test without
    // listing all the settings.
    EXPECT_EQ(text.rfind("EncoderConf { bitrate: 5, encoder: Some(Vah264lp(Vah264encEncoderConf { aud: false, ", 0), 0u)
        << text;
    EXPECT_NE(text.find(", codec: Av1 }"), std::string::npos) << text;
    // A codec without a name is shown as its number.
    e.codec = static_cast<VideoCodec>(9);
    EXPECT_NE(readable(e).find(", codec: 9 }"), std::string::npos);

    SetViewportReply reply{ScreenConf{1, 2}, {{3, ScreenSize{4, 5, {{0, 60}}}}}};
    EXPECT_EQ(readable(reply),
              "SetViewportReply { screen_conf: Some(ScreenConf { index: 1, rate: 2 }), sizes: {3: ScreenSize { width: "
              "4, height: 5, rates: {0: 60} }} }");
    VtencH264EncoderConf vt;
    vt.quality = 1;
    // A whole number is shown with ".0", so a double can be told from an integer in the text.
    EXPECT_NE(readable(vt).find("quality: 1.0,"), std::string::npos) << readable(vt);
}

TEST(Readable, KeepsCredentialsOutOfLogs) {
    SessionCreateRequest r;
    r.username = "ann";
    r.credentials.emplace<SessionCreateRequest::Credentials::SessionGrant>("eyJ.secret.grant");
    r.ice_servers = {IceServer{{"turn:t"}, "user", "turn-password"}};
    const std::string text = readable(r);
    // The secret values are replaced, but the member name and Some remain, so a log still shows
    // which credential was sent. User names are printed as they are.
    EXPECT_EQ(text,
              R"(SessionCreateRequest { username: "ann", credentials: Some(SessionGrant([redacted])), )"
              R"(ice_servers: [IceServer { urls: ["turn:t"], username: Some("user"), credential: Some([redacted]) }] })");
    // These two checks look for the secret text itself, so they still hold if the layout expected
    // above is changed.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    r.credentials.emplace<SessionCreateRequest::Credentials::AccessCode>("1234");
    EXPECT_NE(readable(r).find("Some(AccessCode([redacted]))"), std::string::npos);
    EXPECT_NE(readable(SessionCreateReply{}).find("ice_servers: [], error: \"\""), std::string::npos);
}

}  // namespace
}  // namespace torvex_proto
