/*
 * Builds payloads by appending to one byte buffer; each append returns the builder, so a chain of
 * calls reads in wire order. The field helpers write a key before their value, while bare keys and
 * raw bytes go in unchecked, so a payload can stop short or contradict itself at a chosen spot.
 * The free functions then run a payload through decode and give back an error text or the message,
 * or print bytes for a failed assertion.
 */
#pragma once
// Builds protocol-buffer payloads byte by byte for tests, including malformed ones.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "torvex_proto/message.hpp"

namespace torvex_proto::test {

class Wire {
public:
    Wire() = default;

    Wire& raw(std::initializer_list<std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Wire& raw(std::string_view bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Wire& raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Wire& varint(std::uint64_t v) {
        encode_varint(v, bytes_);
        return *this;
    }
    Wire& key(std::uint32_t number, WireType type) {
        // Widened to 64 bits before the shift so a large field number keeps its top bits. Number 9
        // with LengthDelimited (2) gives 9 * 8 + 2 = 74, the byte 0x4a.
        return varint((std::uint64_t{number} << 3) | static_cast<std::uint8_t>(type));
    }
    // A varint field.
    Wire& vi(std::uint32_t number, std::uint64_t v) { return key(number, WireType::Varint).varint(v); }
    // A length-delimited field with these contents.
    Wire& ld(std::uint32_t number, std::string_view contents) {
        return key(number, WireType::LengthDelimited).varint(contents.size()).raw(contents);
    }
    Wire& ld(std::uint32_t number, const Wire& inner) {
        return key(number, WireType::LengthDelimited).varint(inner.bytes_.size()).raw(inner.bytes_);
    }
    Wire& fixed32(std::uint32_t number, std::uint32_t v) {
        key(number, WireType::ThirtyTwoBit);
        // Lowest byte first, as the wire format wants: 0xdeadbeef is appended as ef be ad de.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Wire& fixed64(std::uint32_t number, std::uint64_t v) {
        key(number, WireType::SixtyFourBit);
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }

    const Bytes& bytes() const { return bytes_; }
    // A view into this builder's own buffer, valid while the builder lives and until the next
    // append, which may move the bytes.
    operator std::span<const std::uint8_t>() const { return bytes_; }

private:
    Bytes bytes_;
};

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The space goes before each byte but the first, so 0x0a 0x80 gives "0a 80" and an empty
        // input gives an empty text.
        if (i) out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// The full text of the decode error, or "ok" when the payload decodes.
template <Message T>
std::string decode_error_text(std::span<const std::uint8_t> payload) {
    auto r = decode<T>(payload);
    return r ? std::string("ok") : r.error().to_string();
}

template <Message T>
T decode_ok(std::span<const std::uint8_t> payload) {
    auto r = decode<T>(payload);
    if (!r) throw std::runtime_error("unexpected decode failure: " + r.error().to_string());
    return std::move(r).value();
}

inline constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

}  // namespace torvex_proto::test
