#pragma once
// A message of the tests' own that uses every kind and shape the table
// supports, so the codec is exercised beyond what the signalling messages use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "samples.hpp"
#include "torvex_proto/message.hpp"

namespace torvex_proto::test {

enum class Color : std::int32_t { Unset = 0, Red = 1, Green = 2 };
std::string_view proto_enum_name(Color c);

struct Inner {
    std::int32_t a = 0;
    std::string s;

    static const MessageInfo& proto_info();
    bool operator==(const Inner&) const = default;
};

struct AllKinds {
    std::int32_t i32 = 0;                       // 1 int32
    std::int64_t i64 = 0;                       // 2 int64
    std::uint32_t u32 = 0;                      // 3 uint32
    std::uint64_t u64 = 0;                      // 4 uint64
    std::int32_t s32 = 0;                       // 5 sint32
    std::int64_t s64 = 0;                       // 6 sint64
    bool b = false;                             // 7 bool
    std::uint32_t f32 = 0;                      // 8 fixed32
    std::uint64_t f64 = 0;                      // 9 fixed64
    std::int32_t sf32 = 0;                      // 10 sfixed32
    std::int64_t sf64 = 0;                      // 11 sfixed64
    float fl = 0;                               // 12 float
    double db = 0;                              // 13 double
    std::string str;                            // 14 string
    Bytes by;                                   // 15 bytes
    Color color = Color::Unset;                 // 16 enum
    std::optional<std::int32_t> opt_i32;        // 17 optional int32
    std::optional<std::string> opt_str;         // 18 optional string
    std::optional<Inner> inner;                 // 19 message
    std::vector<std::int32_t> packed_i32;       // 20 repeated int32 (packed)
    std::vector<std::int64_t> packed_s64;       // 21 repeated sint64 (packed)
    std::vector<double> packed_db;              // 22 repeated double (packed)
    std::vector<std::int32_t> unpacked_i32;     // 23 repeated int32 [packed = false]
    std::vector<std::string> strs;              // 24 repeated string
    std::vector<Inner> inners;                  // 25 repeated message
    std::map<std::string, std::int64_t> str_map;  // 26 map<string, int64>
    std::map<std::int32_t, Inner> msg_map;      // 27 map<sint32, Inner>
    std::vector<Color> colors;                  // 28 repeated enum (packed)
    struct Choice {
        static constexpr std::size_t Flag = 1;
        static constexpr std::size_t Blob = 2;
        static constexpr std::size_t InnerChoice = 3;
        static constexpr std::size_t Zig = 4;
    };
    std::variant<std::monostate, bool, Bytes, Inner, std::int32_t> choice;  // oneof: 30 bool, 31 bytes, 32 Inner, 33 sint32
    std::vector<bool> bools;                    // 40 repeated bool (packed)
    std::vector<std::uint32_t> fx32s;           // 41 repeated fixed32 (packed)
    std::optional<std::uint64_t> opt_f64;       // 42 optional fixed64
    std::optional<Color> opt_color;             // 43 optional enum
    std::map<std::uint64_t, Bytes> blob_map;    // 44 map<uint64, bytes>

    static const MessageInfo& proto_info();
    bool operator==(const AllKinds&) const = default;
};

std::vector<Sample> kinds_samples();

}  // namespace torvex_proto::test
