#pragma once
// The protocol-buffer binary wire format: keys, varints, fixed-size values,
// length-delimited data, skipping of unknown fields and the decode error every
// reader reports. Message-level decoding and encoding sit on top of this in
// message.hpp; nothing here knows about particular messages.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_proto {

using Bytes = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ...: the names decode errors use.
std::string_view wire_type_name(WireType type);

// The nesting budget of a top-level message; each embedded message and each
// group level being skipped spends one.
inline constexpr int kRecursionLimit = 100;

enum class DecodeErrorKind {
    InvalidVarint,
    InvalidKeyValue,
    InvalidWireTypeValue,
    InvalidTag,
    WrongWireType,
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroup,
    RecursionLimitReached,
    InvalidUtf8,
    LengthTooLarge,
};

// The fixed text of a kind; for kinds whose description carries values
// ("invalid key value: {}") the text up to the placeholder.
std::string_view error_text(DecodeErrorKind kind);

// Why a payload did not decode: a description and the (message, field) pairs
// the error left on its way out, innermost first. A oneof is named by the
// oneof, not by its member. The description is formatted only when asked for,
// so rejecting input costs no allocation.
class DecodeError {
public:
    using ContextEntry = std::pair<std::string_view, std::string_view>;

    DecodeError() = default;

    static DecodeError invalid_varint() { return DecodeError(DecodeErrorKind::InvalidVarint); }
    static DecodeError invalid_key_value(std::uint64_t key) { return DecodeError(DecodeErrorKind::InvalidKeyValue, key); }
    static DecodeError invalid_wire_type_value(std::uint64_t wire_type) {
        return DecodeError(DecodeErrorKind::InvalidWireTypeValue, wire_type);
    }
    static DecodeError invalid_tag() { return DecodeError(DecodeErrorKind::InvalidTag); }
    static DecodeError wrong_wire_type(WireType actual, WireType expected) {
        return DecodeError(DecodeErrorKind::WrongWireType, static_cast<std::uint64_t>(actual),
                           static_cast<std::uint64_t>(expected));
    }
    static DecodeError buffer_underflow() { return DecodeError(DecodeErrorKind::BufferUnderflow); }
    static DecodeError delimited_length_exceeded() { return DecodeError(DecodeErrorKind::DelimitedLengthExceeded); }
    static DecodeError unexpected_end_group() { return DecodeError(DecodeErrorKind::UnexpectedEndGroup); }
    static DecodeError recursion_limit_reached() { return DecodeError(DecodeErrorKind::RecursionLimitReached); }
    static DecodeError invalid_utf8() { return DecodeError(DecodeErrorKind::InvalidUtf8); }
    static DecodeError length_too_large() { return DecodeError(DecodeErrorKind::LengthTooLarge); }

    DecodeErrorKind kind() const { return kind_; }
    // "invalid wire type: Varint (expected LengthDelimited)", ...
    std::string description() const;
    const std::vector<ContextEntry>& context() const { return context_; }

    // Records that the error left the reader of `field` in `message`. Both
    // texts must outlive the error (they come from static message tables).
    void push(std::string_view message, std::string_view field) { context_.emplace_back(message, field); }

    // "failed to decode Protobuf message: Inner.field: Outer.field: description".
    std::string to_string() const;
    // The same text as a project error value carrying the kind as its code.
    torvex_base::Error to_error() const;

private:
    explicit DecodeError(DecodeErrorKind kind, std::uint64_t first = 0, std::uint64_t second = 0)
        : kind_(kind), first_(first), second_(second) {}

    DecodeErrorKind kind_ = DecodeErrorKind::InvalidVarint;
    std::uint64_t first_ = 0;   // the key or wire type value; the actual wire type
    std::uint64_t second_ = 0;  // the expected wire type
    std::vector<ContextEntry> context_;
};

template <class T>
using DecodeResult = torvex_base::Result<T, DecodeError>;
using DecodeStatus = torvex_base::Result<void, DecodeError>;

// A read position over one whole payload. Embedded messages do not get a
// reader of their own: their fields are read from the same payload and the
// caller checks afterwards that they ended exactly at the declared end, so a
// field that overruns its message is reported as "delimited length exceeded"
// while one that overruns the payload is a "buffer underflow".
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : pos_(data.data()), end_(data.data() + data.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
    bool empty() const { return pos_ == end_; }
    const std::uint8_t* position() const { return pos_; }

    // Callers check remaining() first.
    std::uint8_t take_byte() { return *pos_++; }
    void advance(std::size_t n) { pos_ += n; }

private:
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// Fills a buffer whose exact size was computed beforehand.
class Writer {
public:
    Writer(std::uint8_t* begin, std::uint8_t* end) : pos_(begin), end_(end) {}

    void byte(std::uint8_t b) { *pos_++ = b; }
    void varint(std::uint64_t value);
    void key(std::uint32_t number, WireType type) { varint((std::uint64_t{number} << 3) | static_cast<std::uint8_t>(type)); }
    void fixed32(std::uint32_t value);
    void fixed64(std::uint64_t value);
    void raw(const void* data, std::size_t size) {
        if (size != 0) std::memcpy(pos_, data, size);
        pos_ += size;
    }

    std::uint8_t* position() const { return pos_; }
    std::uint8_t* end() const { return end_; }

private:
    std::uint8_t* pos_;
    std::uint8_t* end_;
};

// Number of bytes of the varint of `value` (1 to 10).
constexpr std::size_t varint_size(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

constexpr std::size_t key_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }

void encode_varint(std::uint64_t value, Bytes& out);

// One little-endian base-128 varint of at most 10 bytes; in the tenth byte only
// 0 and 1 are allowed.
DecodeResult<std::uint64_t> decode_varint(Reader& in);

struct Key {
    std::uint32_t number;
    WireType wire_type;
};

// A key with its three checks, in this order: the value fits 32 bits, the wire
// type is at most 5, the field number is not 0.
DecodeResult<Key> decode_key(Reader& in);

DecodeResult<std::uint32_t> decode_fixed32(Reader& in);
DecodeResult<std::uint64_t> decode_fixed64(Reader& in);

// A length prefix that fits in what remains of the payload; the declared bytes
// themselves are not touched, so a huge length never leads to an allocation.
DecodeResult<std::size_t> decode_length(Reader& in);

// Skips one unknown field whose key has just been read.
DecodeStatus skip_field(WireType type, std::uint32_t number, Reader& in, int budget);

// Reads one length-delimited string occurrence into `target`, replacing what
// it held; on any failure `target` is left empty.
DecodeStatus merge_string(WireType type, std::string& target, Reader& in);

// The same for a bytes field (no UTF-8 check).
DecodeStatus merge_bytes(WireType type, Bytes& target, Reader& in);

// Reads the fields of one length-delimited occurrence with `read_field`,
// which is called while the occurrence's declared end has not been reached.
// Fields that end beyond it make the whole occurrence fail.
template <class ReadField>
DecodeStatus read_delimited(Reader& in, ReadField&& read_field) {
    auto len = decode_length(in);
    if (!len) return torvex_base::unexpected(std::move(len).error());
    const std::size_t limit = in.remaining() - *len;
    while (in.remaining() > limit) {
        auto r = read_field(in);
        if (!r) return r;
    }
    if (in.remaining() != limit) return torvex_base::unexpected(DecodeError::delimited_length_exceeded());
    return {};
}

constexpr std::uint32_t zigzag_encode32(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t v) {
    return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
constexpr std::uint64_t zigzag_encode64(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode64(std::uint64_t v) {
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

}  // namespace torvex_proto
