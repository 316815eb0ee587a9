/*
 * Supplies the tests' own messages with the field tables the codec works from, and builds
 * filled-in samples of them. Each table entry ties a struct member to a wire number and a name,
 * message_info bundles a table with the message name, and proto_info hands that bundle out.
 * kinds_samples then fills AllKinds with values chosen to sit on encoding boundaries and passes
 * each message to make_sample together with its full proto type name.
 */
#include "kinds_message.hpp"

#include <limits>

#include "torvex_proto/table.hpp"

namespace torvex_proto::test {

std::string_view proto_enum_name(Color c) {
    switch (c) {
        case Color::Unset: return "Unset";
        case Color::Red: return "Red";
        case Color::Green: return "Green";
    }
    // A number without a name, such as 99, yields an empty view. The readable form is expected to
    // print the bare number then, as in "[Green, 5]".
    return {};
}

namespace {

constexpr Field kInnerFields[] = {
    field<&Inner::a>(1, "a"),
    field<&Inner::s>(2, "s"),
};

using A = AllKinds;
// The member type alone cannot settle the encoding: std::int32_t serves int32, sint32 and sfixed32
// here. Entries without a kind use the default for their type, so leaving out kind::SInt32 on s32
// would turn -1 from one byte of value into ten.
constexpr Field kAllKindsFields[] = {
    field<&A::i32>(1, "i32"),
    field<&A::i64>(2, "i64"),
    field<&A::u32>(3, "u32"),
    field<&A::u64>(4, "u64"),
    field<&A::s32, kind::SInt32>(5, "s32"),
    field<&A::s64, kind::SInt64>(6, "s64"),
    field<&A::b>(7, "b"),
    field<&A::f32, kind::Fixed32>(8, "f32"),
    field<&A::f64, kind::Fixed64>(9, "f64"),
    field<&A::sf32, kind::SFixed32>(10, "sf32"),
    field<&A::sf64, kind::SFixed64>(11, "sf64"),
    field<&A::fl>(12, "fl"),
    field<&A::db>(13, "db"),
    field<&A::str>(14, "str"),
    field<&A::by>(15, "by"),
    field<&A::color>(16, "color"),
    field<&A::opt_i32>(17, "opt_i32"),
    field<&A::opt_str>(18, "opt_str", kSecret),
    field<&A::inner>(19, "inner"),
    field<&A::packed_i32>(20, "packed_i32"),
    field<&A::packed_s64, kind::SInt64>(21, "packed_s64"),
    field<&A::packed_db>(22, "packed_db"),
    field<&A::unpacked_i32>(23, "unpacked_i32", kUnpacked),
    field<&A::strs>(24, "strs"),
    field<&A::inners>(25, "inners"),
    field<&A::str_map>(26, "str_map"),
    field<&A::msg_map, kind::MapOf<kind::SInt32, kind::Msg<Inner>>>(27, "msg_map"),
    field<&A::colors>(28, "colors"),
    oneof<&A::choice,
          Alt<30, "Flag">,
          Alt<31, "Blob">,
          Alt<32, "InnerChoice">,
          Alt<33, "Zig", kind::SInt32>>("choice"),
    field<&A::bools>(40, "bools"),
    field<&A::fx32s, kind::Fixed32>(41, "fx32s"),
    field<&A::opt_f64, kind::Fixed64>(42, "opt_f64"),
    field<&A::opt_color>(43, "opt_color"),
    field<&A::blob_map>(44, "blob_map"),
};

constexpr MessageInfo kInner = message_info("Inner", kInnerFields);
constexpr MessageInfo kAllKinds = message_info("AllKinds", kAllKindsFields);

}  // namespace

const MessageInfo& Inner::proto_info() { return kInner; }
const MessageInfo& AllKinds::proto_info() { return kAllKinds; }

std::vector<Sample> kinds_samples() {
    std::vector<Sample> s;
    // corpus_field in the protoc test finds the type by exact comparison with this full name,
    // package included.
    const std::string type = "torvex.test.AllKinds";
    AllKinds a;
    a.i32 = -2;
    a.i64 = -3;
    a.u32 = 4000000000u;
    // Larger than the int64 maximum of about 9.22e18, so bit 63 is set and a signed detour would
    // show up as a negative number.
    a.u64 = 18000000000000000000ull;
    a.s32 = -5;
    a.s64 = -6000000000ll;
    a.b = true;
    a.f32 = 0xdeadbeef;
    a.f64 = 0x0102030405060708ull;
    a.sf32 = -7;
    a.sf64 = -8;
    a.fl = 1.5f;
    a.db = -2.25;
    a.str = "text ✓";
    // 0xff can't occur in UTF-8 and 0x00 would end a C string, so these bytes survive only if
    // handled as raw data with a length.
    a.by = {0x00, 0xff, 0xfe, 0x80};
    a.color = Color::Green;
    a.opt_i32 = 0;
    a.opt_str = "";
    a.inner = Inner{9, "nine"};
    a.packed_i32 = {1, -1, 300, 0};
    a.packed_s64 = {-1, 1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    a.packed_db = {0.0, -0.0, 1e300};
    a.unpacked_i32 = {7, -7};
    a.strs = {"a", "", "c"};
    a.inners = {Inner{}, Inner{1, "x"}};
    // Covers an entry with the default key and one with the default value; either half may be left
    // out on the wire.
    a.str_map = {{"", 5}, {"k", 0}, {"z", -1}};
    a.msg_map = {{-1, Inner{2, "two"}}, {0, Inner{}}, {5, Inner{0, "only s"}}};
    a.colors = {Color::Red, static_cast<Color>(99), Color::Unset};
    a.choice.emplace<AllKinds::Choice::Zig>(-100);
    a.bools = {true, false, true};
    a.fx32s = {1, 0xffffffffu};
    a.opt_f64 = 0;
    a.opt_color = Color::Unset;
    a.blob_map = {{0, {}}, {1, {1, 2}}, {std::numeric_limits<std::uint64_t>::max(), {3}}};
    s.push_back(make_sample("all kinds set", type, a));

    AllKinds extremes;
    extremes.i32 = std::numeric_limits<std::int32_t>::min();
    extremes.i64 = std::numeric_limits<std::int64_t>::min();
    extremes.u32 = std::numeric_limits<std::uint32_t>::max();
    extremes.u64 = std::numeric_limits<std::uint64_t>::max();
    // Zigzag maps the minimum to 0xffffffff, the largest 32-bit result.
    extremes.s32 = std::numeric_limits<std::int32_t>::min();
    extremes.s64 = std::numeric_limits<std::int64_t>::max();
    extremes.sf32 = std::numeric_limits<std::int32_t>::min();
    extremes.sf64 = std::numeric_limits<std::int64_t>::max();
    extremes.fl = -0.0f;
    extremes.db = std::numeric_limits<double>::infinity();
    extremes.color = static_cast<Color>(-3);
    extremes.choice.emplace<AllKinds::Choice::Flag>(false);
    s.push_back(make_sample("extreme values", type, extremes));

    AllKinds blob;
    // An empty Blob is still a chosen member, at variant index 2, and must not come back as
    // monostate.
    blob.choice.emplace<AllKinds::Choice::Blob>();
    s.push_back(make_sample("empty bytes member", type, blob));
    AllKinds inner_choice;
    inner_choice.choice.emplace<AllKinds::Choice::InnerChoice>(Inner{3, "three"});
    s.push_back(make_sample("message member", type, inner_choice));
    s.push_back(make_sample("all default", type, AllKinds{}));
    return s;
}

}  // namespace torvex_proto::test
