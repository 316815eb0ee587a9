#pragma once
// How a message's field table is written. A message is a struct with a
// `static const MessageInfo& proto_info()` that returns a table built from the
// helpers below; no message has reading or writing code of its own.
//
//   const Field kRemoteIceFields[] = {
//       field<&RemoteIce::session_id>(1, "session_id"),
//       field<&RemoteIce::ice>(2, "ice"),
//   };
//
// The shape of a field follows from its member's type:
//   T                       plain (implicit presence): written when not default
//   std::optional<T>        explicit presence; embedded messages are always this
//   std::vector<T>          repeated; numeric kinds are written packed and read
//                           in either form (flag kUnpacked writes them unpacked)
//   std::map<K, V>          map field, entries with the key at 1, value at 2
//   std::variant<std::monostate, A...>  a oneof, declared with oneof<>
// and the wire kind from the element type (int32_t is int32, std::string is
// string, Bytes is bytes, an enum is an int32 enumeration, a struct with a table
// is a message). Kinds that share a C++ type with another one (sint32, fixed32,
// sfixed64, ...) are named explicitly: field<&CursorData::x, kind::SInt32>(...).
//
// Include this header only where tables are defined.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "torvex_proto/message.hpp"

namespace torvex_proto {

// Field flags.
inline constexpr unsigned kSecret = 1;    // the readable form shows [redacted]
inline constexpr unsigned kUnpacked = 2;  // a repeated numeric field written one key per element

struct Field {
    using MergeFn = DecodeStatus (*)(const Field&, void* msg, std::uint32_t number, WireType, Reader&, int budget);
    using SizeFn = std::size_t (*)(const Field&, const void* msg);
    using EncodeFn = void (*)(const Field&, const void* msg, Writer&);
    using PrintFn = void (*)(const Field&, const void* msg, std::string&);

    std::uint32_t number;  // a oneof's lowest member number
    std::string_view name;  // the field's or the oneof's name
    unsigned flags;
    std::span<const std::uint32_t> oneof_numbers;  // empty unless this is a oneof
    MergeFn merge;
    SizeFn size;
    EncodeFn encode;
    PrintFn print;

    bool reads(std::uint32_t n) const {
        if (oneof_numbers.empty()) return n == number;
        for (auto m : oneof_numbers)
            if (m == n) return true;
        return false;
    }
};

namespace detail {

void print_string(std::string& out, std::string_view s);
void print_double(std::string& out, double v);
inline void print_redacted(std::string& out) { out += "[redacted]"; }

template <class T>
void print_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

using torvex_base::unexpected;

}  // namespace detail

// Wire kinds. Each knows its wire type and how to read, size, write, test for
// the default and print one value; `read` runs after the wire type was checked.
namespace kind {

template <class V, class Self>
struct VarintBase {
    using value_type = V;
    static constexpr WireType wire = WireType::Varint;
    static DecodeStatus read(Reader& in, V& v, int) {
        auto raw = decode_varint(in);
        if (!raw) return detail::unexpected(std::move(raw).error());
        v = Self::from_wire(*raw);
        return {};
    }
    static std::size_t size(const V& v) { return varint_size(Self::to_wire(v)); }
    static void write(Writer& w, const V& v) { w.varint(Self::to_wire(v)); }
    static bool is_default(const V& v) { return v == V{}; }
    static void print(std::string& out, const V& v) { detail::print_integer(out, v); }
};

// int32: the low 32 bits of the varint when read, sign-extended to 64 bits when written.
struct Int32 : VarintBase<std::int32_t, Int32> {
    static std::int32_t from_wire(std::uint64_t w) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(w)); }
    static std::uint64_t to_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
};
struct UInt32 : VarintBase<std::uint32_t, UInt32> {
    static std::uint32_t from_wire(std::uint64_t w) { return static_cast<std::uint32_t>(w); }
    static std::uint64_t to_wire(std::uint32_t v) { return v; }
};
struct Int64 : VarintBase<std::int64_t, Int64> {
    static std::int64_t from_wire(std::uint64_t w) { return static_cast<std::int64_t>(w); }
    static std::uint64_t to_wire(std::int64_t v) { return static_cast<std::uint64_t>(v); }
};
struct UInt64 : VarintBase<std::uint64_t, UInt64> {
    static std::uint64_t from_wire(std::uint64_t w) { return w; }
    static std::uint64_t to_wire(std::uint64_t v) { return v; }
};
struct SInt32 : VarintBase<std::int32_t, SInt32> {
    static std::int32_t from_wire(std::uint64_t w) { return zigzag_decode32(static_cast<std::uint32_t>(w)); }
    static std::uint64_t to_wire(std::int32_t v) { return zigzag_encode32(v); }
};
struct SInt64 : VarintBase<std::int64_t, SInt64> {
    static std::int64_t from_wire(std::uint64_t w) { return zigzag_decode64(w); }
    static std::uint64_t to_wire(std::int64_t v) { return zigzag_encode64(v); }
};
struct Bool : VarintBase<bool, Bool> {
    static bool from_wire(std::uint64_t w) { return w != 0; }
    static std::uint64_t to_wire(bool v) { return v ? 1 : 0; }
    static void print(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// An enumeration is held as its own enum type over int32; numbers without a
// name are kept as they came. `proto_enum_name(E)`, found by argument-dependent
// lookup, gives the readable name (empty for numbers without one).
template <class E>
struct Enum : VarintBase<E, Enum<E>> {
    static_assert(std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, std::int32_t>,
                  "enumerations are held as an enum over int32_t");
    static E from_wire(std::uint64_t w) { return static_cast<E>(Int32::from_wire(w)); }
    static std::uint64_t to_wire(E v) { return Int32::to_wire(static_cast<std::int32_t>(v)); }
    static void print(std::string& out, E v) {
        std::string_view name = proto_enum_name(v);
        if (name.empty()) detail::print_integer(out, static_cast<std::int32_t>(v));
        else out += name;
    }
};

template <class V, WireType W>
struct FixedBase {
    using value_type = V;
    static constexpr WireType wire = W;
    static constexpr std::size_t width = W == WireType::ThirtyTwoBit ? 4 : 8;
    static_assert(sizeof(V) == width);
    static DecodeStatus read(Reader& in, V& v, int) {
        if constexpr (width == 4) {
            auto raw = decode_fixed32(in);
            if (!raw) return detail::unexpected(std::move(raw).error());
            std::memcpy(&v, &*raw, 4);
        } else {
            auto raw = decode_fixed64(in);
            if (!raw) return detail::unexpected(std::move(raw).error());
            std::memcpy(&v, &*raw, 8);
        }
        return {};
    }
    static std::size_t size(const V&) { return width; }
    static void write(Writer& w, const V& v) {
        if constexpr (width == 4) {
            std::uint32_t raw;
            std::memcpy(&raw, &v, 4);
            w.fixed32(raw);
        } else {
            std::uint64_t raw;
            std::memcpy(&raw, &v, 8);
            w.fixed64(raw);
        }
    }
    // Floating-point defaults are +0.0 only, by bit pattern (so -0.0 is written).
    static bool is_default(const V& v) {
        V zero{};
        return std::memcmp(&v, &zero, sizeof(V)) == 0;
    }
    static void print(std::string& out, const V& v) {
        if constexpr (std::is_floating_point_v<V>) detail::print_double(out, static_cast<double>(v));
        else detail::print_integer(out, v);
    }
};

struct Fixed32 : FixedBase<std::uint32_t, WireType::ThirtyTwoBit> {};
struct SFixed32 : FixedBase<std::int32_t, WireType::ThirtyTwoBit> {};
struct Float : FixedBase<float, WireType::ThirtyTwoBit> {};
struct Fixed64 : FixedBase<std::uint64_t, WireType::SixtyFourBit> {};
struct SFixed64 : FixedBase<std::int64_t, WireType::SixtyFourBit> {};
struct Double : FixedBase<double, WireType::SixtyFourBit> {};

struct String {
    using value_type = std::string;
    static constexpr WireType wire = WireType::LengthDelimited;
    static DecodeStatus read(Reader& in, std::string& v, int) { return merge_string(wire, v, in); }
    static std::size_t size(const std::string& v) { return varint_size(v.size()) + v.size(); }
    static void write(Writer& w, const std::string& v) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    }
    static bool is_default(const std::string& v) { return v.empty(); }
    static void print(std::string& out, const std::string& v) { detail::print_string(out, v); }
};

struct ByteString {
    using value_type = Bytes;
    static constexpr WireType wire = WireType::LengthDelimited;
    static DecodeStatus read(Reader& in, Bytes& v, int) { return merge_bytes(wire, v, in); }
    static std::size_t size(const Bytes& v) { return varint_size(v.size()) + v.size(); }
    static void write(Writer& w, const Bytes& v) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    }
    static bool is_default(const Bytes& v) { return v.empty(); }
    static void print(std::string& out, const Bytes& v) {
        out += '<';
        detail::print_integer(out, v.size());
        out += " bytes>";
    }
};

template <Message M>
struct Msg {
    using value_type = M;
    static constexpr WireType wire = WireType::LengthDelimited;
    static DecodeStatus read(Reader& in, M& v, int budget) { return merge_nested(M::proto_info(), &v, in, budget); }
    static std::size_t size(const M& v) {
        const std::size_t n = encoded_len(M::proto_info(), &v);
        return varint_size(n) + n;
    }
    static void write(Writer& w, const M& v) {
        w.varint(encoded_len(M::proto_info(), &v));
        encode_fields(M::proto_info(), &v, w);
    }
    static bool is_default(const M& v) { return v == M{}; }
    static void print(std::string& out, const M& v) { append_readable(M::proto_info(), &v, out); }
};

// Deduce the kind from the element type.
struct Auto {};

// The kinds of a map's key and value when they cannot be deduced.
template <class K, class V>
struct MapOf {};

}  // namespace kind

namespace detail {

template <class T>
struct AutoKind {
    static_assert(sizeof(T) == 0, "no wire kind for this type; name one explicitly");
};
template <> struct AutoKind<std::int32_t> { using type = kind::Int32; };
template <> struct AutoKind<std::uint32_t> { using type = kind::UInt32; };
template <> struct AutoKind<std::int64_t> { using type = kind::Int64; };
template <> struct AutoKind<std::uint64_t> { using type = kind::UInt64; };
template <> struct AutoKind<bool> { using type = kind::Bool; };
template <> struct AutoKind<float> { using type = kind::Float; };
template <> struct AutoKind<double> { using type = kind::Double; };
template <> struct AutoKind<std::string> { using type = kind::String; };
template <> struct AutoKind<Bytes> { using type = kind::ByteString; };
template <class T>
    requires std::is_enum_v<T>
struct AutoKind<T> { using type = kind::Enum<T>; };
template <Message T>
struct AutoKind<T> { using type = kind::Msg<T>; };

template <class K, class T>
using resolve_kind = std::conditional_t<std::is_same_v<K, kind::Auto>, typename AutoKind<T>::type, K>;

template <class>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
    using owner = C;
    using type = T;
};

template <auto P>
using owner_of = typename MemberPointer<decltype(P)>::owner;
template <auto P>
using member_type = typename MemberPointer<decltype(P)>::type;

template <auto P>
member_type<P>& member(void* msg) {
    return static_cast<owner_of<P>*>(msg)->*P;
}
template <auto P>
const member_type<P>& member(const void* msg) {
    return static_cast<const owner_of<P>*>(msg)->*P;
}

template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;
template <class T> inline constexpr bool is_vector = false;
template <class T> inline constexpr bool is_vector<std::vector<T>> = !std::is_same_v<T, std::uint8_t>;
template <class T> inline constexpr bool is_map = false;
template <class K, class V> inline constexpr bool is_map<std::map<K, V>> = true;
template <class T> inline constexpr bool is_variant = false;
template <class... T> inline constexpr bool is_variant<std::variant<T...>> = true;
template <class T> inline constexpr bool is_msg_kind = false;
template <class M> inline constexpr bool is_msg_kind<kind::Msg<M>> = true;

inline DecodeError wrong(WireType actual, WireType expected) { return DecodeError::wrong_wire_type(actual, expected); }

// A plain, implicit-presence field: written only when it differs from the default.
template <auto P, class K>
struct PlainField {
    static DecodeStatus merge(const Field&, void* m, std::uint32_t, WireType wt, Reader& in, int budget) {
        if (wt != K::wire) return unexpected(wrong(wt, K::wire));
        return K::read(in, member<P>(m), budget);
    }
    static std::size_t size(const Field& f, const void* m) {
        const auto& v = member<P>(m);
        return K::is_default(v) ? 0 : key_size(f.number) + K::size(v);
    }
    static void encode(const Field& f, const void* m, Writer& w) {
        const auto& v = member<P>(m);
        if (K::is_default(v)) return;
        w.key(f.number, K::wire);
        K::write(w, v);
    }
    static void print(const Field& f, const void* m, std::string& out) {
        if (f.flags & kSecret) print_redacted(out);
        else K::print(out, member<P>(m));
    }
};

// An explicit-presence field (proto3 `optional`, or an embedded message): created
// at its first occurrence, later occurrences merge into it; written whenever present.
template <auto P, class K>
struct OptionalField {
    static DecodeStatus merge(const Field&, void* m, std::uint32_t, WireType wt, Reader& in, int budget) {
        auto& v = member<P>(m);
        if (wt != K::wire) return unexpected(wrong(wt, K::wire));
        if (!v) v.emplace();
        return K::read(in, *v, budget);
    }
    static std::size_t size(const Field& f, const void* m) {
        const auto& v = member<P>(m);
        return v ? key_size(f.number) + K::size(*v) : 0;
    }
    static void encode(const Field& f, const void* m, Writer& w) {
        const auto& v = member<P>(m);
        if (!v) return;
        w.key(f.number, K::wire);
        K::write(w, *v);
    }
    static void print(const Field& f, const void* m, std::string& out) {
        const auto& v = member<P>(m);
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        if (f.flags & kSecret) print_redacted(out);
        else K::print(out, *v);
        out += ')';
    }
};

// A repeated field. Each occurrence appends; numeric kinds also accept a packed
// run (one length-delimited occurrence holding several values).
template <auto P, class K>
struct RepeatedField {
    using V = typename K::value_type;
    static constexpr bool packable = K::wire != WireType::LengthDelimited;

    static DecodeStatus merge(const Field&, void* m, std::uint32_t, WireType wt, Reader& in, int budget) {
        auto& list = member<P>(m);
        if constexpr (packable) {
            if (wt == WireType::LengthDelimited) {
                return read_delimited(in, [&](Reader& r) -> DecodeStatus {
                    V v{};
                    auto res = K::read(r, v, budget);
                    if (!res) return res;
                    list.push_back(v);
                    return {};
                });
            }
        }
        if (wt != K::wire) return unexpected(wrong(wt, K::wire));
        V v{};
        auto res = K::read(in, v, budget);
        if (!res) return res;
        list.push_back(std::move(v));
        return {};
    }
    static bool packed(const Field& f) { return packable && !(f.flags & kUnpacked); }
    static std::size_t payload(const member_type<P>& list) {
        std::size_t n = 0;
        for (const auto& v : list) n += K::size(v);
        return n;
    }
    static std::size_t size(const Field& f, const void* m) {
        const auto& list = member<P>(m);
        if (list.empty()) return 0;
        if (packed(f)) {
            const std::size_t n = payload(list);
            return key_size(f.number) + varint_size(n) + n;
        }
        return key_size(f.number) * list.size() + payload(list);
    }
    static void encode(const Field& f, const void* m, Writer& w) {
        const auto& list = member<P>(m);
        if (list.empty()) return;
        if (packed(f)) {
            w.key(f.number, WireType::LengthDelimited);
            w.varint(payload(list));
            for (const auto& v : list) K::write(w, v);
            return;
        }
        for (const auto& v : list) {
            w.key(f.number, K::wire);
            K::write(w, v);
        }
    }
    static void print(const Field& f, const void* m, std::string& out) {
        out += '[';
        bool first = true;
        for (const auto& v : member<P>(m)) {
            if (!first) out += ", ";
            first = false;
            if (f.flags & kSecret) print_redacted(out);
            else K::print(out, v);
        }
        out += ']';
    }
};

// A map field: each occurrence is one entry message (key 1, value 2) that is
// inserted, replacing an earlier entry of the same key. Written one entry per
// element; inside an entry a default key and a default value are left out.
template <auto P, class KK, class VK>
struct MapField {
    using Key = typename KK::value_type;
    using Value = typename VK::value_type;

    static DecodeStatus merge(const Field&, void* m, std::uint32_t, WireType wt, Reader& in, int budget) {
        if (wt != WireType::LengthDelimited) return unexpected(wrong(wt, WireType::LengthDelimited));
        if (budget <= 0) return unexpected(DecodeError::recursion_limit_reached());
        Key key{};
        Value value{};
        auto res = read_delimited(in, [&](Reader& r) -> DecodeStatus {
            auto k = decode_key(r);
            if (!k) return unexpected(std::move(k).error());
            if (k->number == 1) {
                if (k->wire_type != KK::wire) return unexpected(wrong(k->wire_type, KK::wire));
                return KK::read(r, key, budget - 1);
            }
            if (k->number == 2) {
                if (k->wire_type != VK::wire) return unexpected(wrong(k->wire_type, VK::wire));
                return VK::read(r, value, budget - 1);
            }
            return skip_field(k->wire_type, k->number, r, budget - 1);
        });
        if (!res) return res;
        member<P>(m).insert_or_assign(std::move(key), std::move(value));
        return {};
    }
    static std::size_t entry_len(const Key& k, const Value& v) {
        std::size_t n = 0;
        if (!KK::is_default(k)) n += key_size(1) + KK::size(k);
        if (!VK::is_default(v)) n += key_size(2) + VK::size(v);
        return n;
    }
    static std::size_t size(const Field& f, const void* m) {
        std::size_t n = 0;
        for (const auto& [k, v] : member<P>(m)) {
            const std::size_t e = entry_len(k, v);
            n += key_size(f.number) + varint_size(e) + e;
        }
        return n;
    }
    static void encode(const Field& f, const void* m, Writer& w) {
        for (const auto& [k, v] : member<P>(m)) {
            w.key(f.number, WireType::LengthDelimited);
            w.varint(entry_len(k, v));
            if (!KK::is_default(k)) {
                w.key(1, KK::wire);
                KK::write(w, k);
            }
            if (!VK::is_default(v)) {
                w.key(2, VK::wire);
                VK::write(w, v);
            }
        }
    }
    static void print(const Field& f, const void* m, std::string& out) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : member<P>(m)) {
            if (!first) out += ", ";
            first = false;
            KK::print(out, k);
            out += ": ";
            if (f.flags & kSecret) print_redacted(out);
            else VK::print(out, v);
        }
        out += '}';
    }
};

template <std::size_t N>
struct FixedString {
    char text[N];
    constexpr FixedString(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace detail

// One member of a oneof: its field number, its member name (for the readable
// form), optionally its kind and flags.
template <std::uint32_t Number, detail::FixedString Name, class K = kind::Auto, unsigned Flags = 0>
struct Alt {
    static constexpr std::uint32_t number = Number;
    static constexpr std::string_view name = Name.view();
    using kind_type = K;
    static constexpr unsigned flags = Flags;
};

namespace detail {

// A oneof held as std::variant<std::monostate, A1, ..., An>: member i of the
// declaration is alternative i + 1. A member arriving while it is set merges
// into it (a message field by field; a scalar or string is replaced); another
// member is read into a fresh value that replaces the set one only once read.
template <auto P, class... Alts>
struct OneofField {
    using Variant = member_type<P>;
    static_assert(is_variant<Variant>, "a oneof member is a std::variant");
    static_assert(std::variant_size_v<Variant> == sizeof...(Alts) + 1, "one alternative per member, after std::monostate");
    static_assert(std::is_same_v<std::variant_alternative_t<0, Variant>, std::monostate>);

    static constexpr std::uint32_t numbers[sizeof...(Alts)] = {Alts::number...};
    static constexpr std::uint32_t lowest = std::min({Alts::number...});

    template <std::size_t I>
    using AltAt = std::tuple_element_t<I, std::tuple<Alts...>>;
    template <std::size_t I>
    using KindAt = resolve_kind<typename AltAt<I>::kind_type, std::variant_alternative_t<I + 1, Variant>>;

    template <std::size_t I>
    static DecodeStatus merge_member(Variant& v, WireType wt, Reader& in, int budget) {
        using K = KindAt<I>;
        if (wt != K::wire) return unexpected(wrong(wt, K::wire));
        if (v.index() == I + 1) return K::read(in, std::get<I + 1>(v), budget);
        typename K::value_type fresh{};
        auto res = K::read(in, fresh, budget);
        if (!res) return res;
        v.template emplace<I + 1>(std::move(fresh));
        return {};
    }

    template <std::size_t... I>
    static DecodeStatus merge_at(std::index_sequence<I...>, Variant& v, std::uint32_t number, WireType wt, Reader& in,
                                 int budget) {
        DecodeStatus res;
        (void)((AltAt<I>::number == number ? (res = merge_member<I>(v, wt, in, budget), true) : false) || ...);
        return res;
    }

    static DecodeStatus merge(const Field&, void* m, std::uint32_t number, WireType wt, Reader& in, int budget) {
        return merge_at(std::index_sequence_for<Alts...>{}, member<P>(m), number, wt, in, budget);
    }

    // Calls fn.template operator()<I>() for the set member, if any.
    template <class Fn, std::size_t... I>
    static void visit_set(std::index_sequence<I...>, const Variant& v, Fn&& fn) {
        (void)((v.index() == I + 1 ? (fn.template operator()<I>(), true) : false) || ...);
    }

    static std::size_t size(const Field&, const void* m) {
        const auto& v = member<P>(m);
        std::size_t n = 0;
        visit_set(std::index_sequence_for<Alts...>{}, v, [&]<std::size_t I>() {
            n = key_size(AltAt<I>::number) + KindAt<I>::size(std::get<I + 1>(v));
        });
        return n;
    }
    static void encode(const Field&, const void* m, Writer& w) {
        const auto& v = member<P>(m);
        visit_set(std::index_sequence_for<Alts...>{}, v, [&]<std::size_t I>() {
            w.key(AltAt<I>::number, KindAt<I>::wire);
            KindAt<I>::write(w, std::get<I + 1>(v));
        });
    }
    static void print(const Field&, const void* m, std::string& out) {
        const auto& v = member<P>(m);
        if (v.index() == 0) {
            out += "None";
            return;
        }
        visit_set(std::index_sequence_for<Alts...>{}, v, [&]<std::size_t I>() {
            out += "Some(";
            out += AltAt<I>::name;
            out += '(';
            if (AltAt<I>::flags & kSecret) print_redacted(out);
            else KindAt<I>::print(out, std::get<I + 1>(v));
            out += "))";
        });
    }
};

template <class S>
constexpr Field make_field(std::uint32_t number, std::string_view name, unsigned flags,
                           std::span<const std::uint32_t> oneof_numbers = {}) {
    return Field{number, name, flags, oneof_numbers, &S::merge, &S::size, &S::encode, &S::print};
}

}  // namespace detail

// A field of any shape but oneof; K names the element kind when it cannot be
// deduced (kind::SInt32, kind::Fixed64, ..., or kind::MapOf<KeyKind, ValueKind>).
template <auto P, class K = kind::Auto>
constexpr Field field(std::uint32_t number, std::string_view name, unsigned flags = 0) {
    using T = detail::member_type<P>;
    static_assert(!detail::is_variant<T>, "declare a oneof with oneof<>");
    if constexpr (detail::is_optional<T>) {
        using EK = detail::resolve_kind<K, typename T::value_type>;
        return detail::make_field<detail::OptionalField<P, EK>>(number, name, flags);
    } else if constexpr (detail::is_vector<T>) {
        using EK = detail::resolve_kind<K, typename T::value_type>;
        return detail::make_field<detail::RepeatedField<P, EK>>(number, name, flags);
    } else if constexpr (detail::is_map<T>) {
        if constexpr (std::is_same_v<K, kind::Auto>) {
            using KK = typename detail::AutoKind<typename T::key_type>::type;
            using VK = typename detail::AutoKind<typename T::mapped_type>::type;
            return detail::make_field<detail::MapField<P, KK, VK>>(number, name, flags);
        } else {
            return [&]<class KK, class VK>(kind::MapOf<KK, VK>*) {
                return detail::make_field<detail::MapField<P, KK, VK>>(number, name, flags);
            }(static_cast<K*>(nullptr));
        }
    } else {
        using EK = detail::resolve_kind<K, T>;
        static_assert(!detail::is_msg_kind<EK>, "an embedded message field is a std::optional");
        return detail::make_field<detail::PlainField<P, EK>>(number, name, flags);
    }
}

// A oneof named `name` over the variant member P.
template <auto P, class... Alts>
constexpr Field oneof(std::string_view name, unsigned flags = 0) {
    using S = detail::OneofField<P, Alts...>;
    return detail::make_field<S>(S::lowest, name, flags, S::numbers);
}

template <std::size_t N>
constexpr MessageInfo message_info(std::string_view name, const Field (&fields)[N]) {
    return MessageInfo{name, fields, N};
}

}  // namespace torvex_proto
