/*
 * Turns protocol-buffer primitives into bytes and back, and builds the text of decode errors.
 * Decoding moves one shared Reader forward: a key is read first, and its wire type then decides
 * whether the field goes to a typed reader or is skipped. The varint decoder lies beneath keys,
 * lengths and varint fields, so its limits apply to each of them. Failures come back as
 * DecodeError values, and bytes consumed before a failure are not given back.
 */
#include "torvex_proto/wire.hpp"

#include <limits>

#include "torvex_base/text.hpp"

namespace torvex_proto {

using torvex_base::unexpected;

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    // Reached only when an integer outside 0 to 5 was cast to WireType.
    return "Unknown";
}

std::string_view error_text(DecodeErrorKind kind) {
    switch (kind) {
        case DecodeErrorKind::InvalidVarint: return "invalid varint";
        case DecodeErrorKind::InvalidKeyValue: return "invalid key value";
        case DecodeErrorKind::InvalidWireTypeValue: return "invalid wire type value";
        case DecodeErrorKind::InvalidTag: return "invalid tag value: 0";
        case DecodeErrorKind::WrongWireType: return "invalid wire type";
        case DecodeErrorKind::BufferUnderflow: return "buffer underflow";
        case DecodeErrorKind::DelimitedLengthExceeded: return "delimited length exceeded";
        case DecodeErrorKind::UnexpectedEndGroup: return "unexpected end group tag";
        case DecodeErrorKind::RecursionLimitReached: return "recursion limit reached";
        case DecodeErrorKind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
        case DecodeErrorKind::LengthTooLarge: return "length delimiter exceeds maximum usize value";
    }
    return "invalid protocol-buffer data";
}

// The meaning of first_ and second_ depends on kind_: a raw key, a raw wire type, or the actual
// and expected wire types. Kinds that carry no values fall through to the fixed text.
std::string DecodeError::description() const {
    switch (kind_) {
        case DecodeErrorKind::InvalidKeyValue: return "invalid key value: " + std::to_string(first_);
        case DecodeErrorKind::InvalidWireTypeValue: return "invalid wire type value: " + std::to_string(first_);
        case DecodeErrorKind::WrongWireType: {
            std::string text = "invalid wire type: ";
            text += wire_type_name(static_cast<WireType>(first_));
            text += " (expected ";
            text += wire_type_name(static_cast<WireType>(second_));
            text += ')';
            return text;
        }
        default: return std::string(error_text(kind_));
    }
}

std::string DecodeError::to_string() const {
    std::string out = "failed to decode Protobuf message: ";
    // context_ is in push order, so the innermost field is printed first and the description comes
    // last.
    for (const auto& [message, field] : context_) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description();
    return out;
}

torvex_base::Error DecodeError::to_error() const { return torvex_base::Error(kind_, to_string()); }

// Emits seven bits per byte, lowest group first, with the high bit set on all but the last byte.
// 300 becomes 0xAC 0x02. There is no check against end_, so the buffer must already have room, as
// varint_size computes it.
void Writer::varint(std::uint64_t value) {
    while (value >= 0x80) {
        *pos_++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *pos_++ = static_cast<std::uint8_t>(value);
}

// Shifting out the low byte first gives little-endian output whatever the host's byte order.
void Writer::fixed32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) *pos_++ = static_cast<std::uint8_t>(value >> (8 * i));
}

void Writer::fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) *pos_++ = static_cast<std::uint8_t>(value >> (8 * i));
}

// Same encoding as Writer::varint, but appends to a growing vector, so no size has to be computed
// beforehand.
void encode_varint(std::uint64_t value, Bytes& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Inverse of encode_varint: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Padded forms such as 0x80 0x00
// are accepted and yield 0. Input that ends in mid-varint reports an invalid varint, not a buffer
// underflow.
DecodeResult<std::uint64_t> decode_varint(Reader& in) {
    std::uint64_t value = 0;
    for (int count = 0; count < 10; ++count) {
        if (in.empty()) return unexpected(DecodeError::invalid_varint());
        const std::uint8_t b = in.take_byte();
        value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * count);
        if (b < 0x80) {
            // The tenth byte holds only the 64th bit.
            if (count == 9 && b >= 0x02) return unexpected(DecodeError::invalid_varint());
            return value;
        }
    }
    // Ten bytes were read and the last still had its continuation bit set.
    return unexpected(DecodeError::invalid_varint());
}

DecodeResult<Key> decode_key(Reader& in) {
    auto key = decode_varint(in);
    if (!key) return unexpected(std::move(key).error());
    if (*key > std::numeric_limits<std::uint32_t>::max()) return unexpected(DecodeError::invalid_key_value(*key));
    // The low three bits are the wire type and the rest is the field number: key 18 is field 2,
    // LengthDelimited. Since the key fits 32 bits, the number is at most 2^29 - 1.
    const std::uint64_t wire = *key & 0x07;
    if (wire > 5) return unexpected(DecodeError::invalid_wire_type_value(wire));
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    if (number == 0) return unexpected(DecodeError::invalid_tag());
    return Key{number, static_cast<WireType>(wire)};
}

DecodeResult<std::uint32_t> decode_fixed32(Reader& in) {
    if (in.remaining() < 4) return unexpected(DecodeError::buffer_underflow());
    std::uint32_t v = 0;
    // Widening before the shift keeps the top byte out of the sign bit of int.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in.take_byte()} << (8 * i);
    return v;
}

DecodeResult<std::uint64_t> decode_fixed64(Reader& in) {
    if (in.remaining() < 8) return unexpected(DecodeError::buffer_underflow());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in.take_byte()} << (8 * i);
    return v;
}

DecodeResult<std::size_t> decode_length(Reader& in) {
    auto len = decode_varint(in);
    if (!len) return unexpected(std::move(len).error());
    // Needed only where size_t is narrower than 64 bits; elsewhere the comparison could never be
    // true.
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        if (*len > std::numeric_limits<std::size_t>::max()) return unexpected(DecodeError::length_too_large());
    }
    // remaining() is taken after the prefix was consumed, so it counts payload bytes only. Callers
    // may therefore advance by the result without another check.
    if (*len > in.remaining()) return unexpected(DecodeError::buffer_underflow());
    return static_cast<std::size_t>(*len);
}

// Fixed-size and length-delimited fields only set len, and the shared tail checks and skips it.
// Varints and groups consume their own bytes and reach the tail with len 0.
DecodeStatus skip_field(WireType type, std::uint32_t number, Reader& in, int budget) {
    // A budget of 1 can skip a scalar or an empty group, but a field inside a group needs at least
    // 2.
    if (budget <= 0) return unexpected(DecodeError::recursion_limit_reached());
    std::uint64_t len = 0;
    switch (type) {
        case WireType::Varint: {
            auto v = decode_varint(in);
            if (!v) return unexpected(std::move(v).error());
            break;
        }
        case WireType::SixtyFourBit: len = 8; break;
        case WireType::ThirtyTwoBit: len = 4; break;
        case WireType::LengthDelimited: {
            auto v = decode_varint(in);
            if (!v) return unexpected(std::move(v).error());
            len = *v;
            break;
        }
        case WireType::StartGroup:
            // A group has no length prefix, so its fields are skipped one by one until an end key
            // with the same number appears. Input that runs out first fails in decode_key.
            for (;;) {
                auto key = decode_key(in);
                if (!key) return unexpected(std::move(key).error());
                if (key->wire_type == WireType::EndGroup) {
                    if (key->number != number) return unexpected(DecodeError::unexpected_end_group());
                    break;
                }
                auto inner = skip_field(key->wire_type, key->number, in, budget - 1);
                if (!inner) return inner;
            }
            break;
        case WireType::EndGroup: return unexpected(DecodeError::unexpected_end_group());
    }
    // Compared as 64-bit values, before the cast, so a huge length cannot be truncated into one
    // that seems to fit.
    if (len > in.remaining()) return unexpected(DecodeError::buffer_underflow());
    in.advance(static_cast<std::size_t>(len));
    return {};
}

DecodeStatus merge_string(WireType type, std::string& target, Reader& in) {
    if (type != WireType::LengthDelimited) {
        target.clear();
        return unexpected(DecodeError::wrong_wire_type(type, WireType::LengthDelimited));
    }
    target.clear();
    auto len = decode_length(in);
    if (!len) return unexpected(std::move(len).error());
    target.assign(reinterpret_cast<const char*>(in.position()), *len);
    in.advance(*len);
    // The check runs after the copy and the advance, so on invalid text the target is emptied
    // while the reader already stands past the field.
    if (!torvex_base::is_utf8(target)) {
        target.clear();
        return unexpected(DecodeError::invalid_utf8());
    }
    return {};
}

DecodeStatus merge_bytes(WireType type, Bytes& target, Reader& in) {
    // Clearing before any check leaves the target empty on every error return.
    target.clear();
    if (type != WireType::LengthDelimited)
        return unexpected(DecodeError::wrong_wire_type(type, WireType::LengthDelimited));
    auto len = decode_length(in);
    if (!len) return unexpected(std::move(len).error());
    target.assign(in.position(), in.position() + *len);
    in.advance(*len);
    return {};
}

}  // namespace torvex_proto
