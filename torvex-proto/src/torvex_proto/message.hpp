#pragma once
// Decoding and encoding of whole messages. Every message type is a plain
// struct that names its field table through `static const MessageInfo&
// proto_info()`; one engine reads and writes all of them from their tables
// (table.hpp describes how a table is written).

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "torvex_proto/wire.hpp"

namespace torvex_proto {

struct Field;

// The table of one message type: its name (used in decode errors and the
// readable form) and its fields in field-number order, a oneof at the place of
// its lowest member number.
struct MessageInfo {
    std::string_view name;
    const Field* fields;
    std::size_t field_count;

    std::span<const Field> field_list() const;  // defined where Field is complete
};

template <class T>
concept Message = std::default_initializable<T> && requires {
    { T::proto_info() } -> std::same_as<const MessageInfo&>;
};

// The type-erased engine; `msg` points at an object of the table's type.
// Reads fields until the reader is empty (a top-level payload).
DecodeStatus merge_fields(const MessageInfo& info, void* msg, Reader& in, int budget);
// Reads one embedded occurrence: checks the introducing wire type, spends one
// level of the budget and reads up to the declared end.
DecodeStatus merge_embedded(const MessageInfo& info, void* msg, WireType type, Reader& in, int budget);
// The same without the wire-type check (the caller has made it).
DecodeStatus merge_nested(const MessageInfo& info, void* msg, Reader& in, int budget);
std::size_t encoded_len(const MessageInfo& info, const void* msg);
void encode_fields(const MessageInfo& info, const void* msg, Writer& out);
Bytes encode(const MessageInfo& info, const void* msg);
void append_readable(const MessageInfo& info, const void* msg, std::string& out);

// Decodes a whole payload (no length prefix) with the top-level budget. The
// first error ends decoding and nothing of the partial message is returned.
template <Message T>
DecodeResult<T> decode(std::span<const std::uint8_t> payload) {
    T msg{};
    Reader in(payload);
    auto r = merge_fields(T::proto_info(), &msg, in, kRecursionLimit);
    if (!r) return torvex_base::unexpected(std::move(r).error());
    return msg;
}

template <Message T>
DecodeResult<T> decode(std::string_view payload) {
    return decode<T>(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Merges one embedded occurrence into `target` (the merge routine of T).
template <Message T>
DecodeStatus merge(WireType type, T& target, Reader& in, int budget) {
    return merge_embedded(T::proto_info(), &target, type, in, budget);
}

// Exact size of the encoding of `msg`.
template <Message T>
std::size_t encoded_len(const T& msg) {
    return encoded_len(T::proto_info(), &msg);
}

// Fields in field-number order, defaults of plain fields left out; the output
// is allocated once with its exact size. Encoding cannot fail.
template <Message T>
Bytes encode(const T& msg) {
    return encode(T::proto_info(), &msg);
}

// The readable structural form for logs: `Name { field: value, ... }`, a set
// oneof member by its member name, an absent optional as None, an enumeration
// value by name (by number when it has none). Secret fields read [redacted].
template <Message T>
std::string readable(const T& msg) {
    std::string out;
    append_readable(T::proto_info(), &msg, out);
    return out;
}

}  // namespace torvex_proto
