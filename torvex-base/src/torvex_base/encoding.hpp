#pragma once
// Binary-to-text encodings: base64 (standard and URL-safe alphabets, with or
// without padding), base32 (RFC 4648 alphabet), lower-case hex, and the
// percent-encoding of URLs and request paths.
//
// Every decoder is strict: it accepts exactly the texts that its encoder
// produces and nothing else, so that a value has one spelling only.
//  - Only the characters of the chosen alphabet; no white space, no characters
//    of the other base64 alphabet, no line breaks.
//  - Padded forms: the length is a multiple of the block size and the block
//    ends in exactly the number of "=" its data needs; "=" appears nowhere else.
//  - Unpadded forms: no "=" at all, and no length that no byte count encodes to
//    (a lone final base64 character, or 1, 3 or 6 final base32 characters).
//  - The unused low bits of the final character must be zero.
//  - Hex: an even number of the characters 0-9 and a-f (upper case is refused).
// The empty text decodes to no bytes in every form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for the byte-oriented interfaces.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text holding the given bytes unchanged.
inline std::string bytes_to_string(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

enum class EncodingError {
    InvalidCharacter,
    InvalidLength,
    InvalidPadding,
    NonCanonical,
};
std::string_view error_text(EncodingError e);

enum class Base64Alphabet { Standard, Url };
enum class Padding { Padded, Unpadded };

std::string encode_base64(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Padding padding = Padding::Padded);
Result<Bytes> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                            Padding padding = Padding::Padded);

// The URL-safe alphabet without padding, the form tokens and signatures use.
inline std::string encode_base64url(ByteView bytes) {
    return encode_base64(bytes, Base64Alphabet::Url, Padding::Unpadded);
}
inline Result<Bytes> decode_base64url(std::string_view text) {
    return decode_base64(text, Base64Alphabet::Url, Padding::Unpadded);
}

// RFC 4648 base32 (A-Z, 2-7), upper case only.
std::string encode_base32(ByteView bytes, Padding padding = Padding::Padded);
Result<Bytes> decode_base32(std::string_view text, Padding padding = Padding::Padded);

std::string encode_hex(ByteView bytes);
Result<Bytes> decode_hex(std::string_view text);

// The bytes that percent_encode writes as "%XX" (upper-case hex). Every set
// holds the C0 controls, DEL and every byte above 0x7E, so a set differs
// from another only in the printable ASCII characters it holds.
class PercentEncodeSet {
public:
    // Only the bytes every set holds (the URL Standard's C0 control set).
    static constexpr PercentEncodeSet c0_control() { return PercentEncodeSet(); }
    // Every byte but the unreserved characters of RFC 3986: A-Z a-z 0-9 - . _ ~
    static constexpr PercentEncodeSet all_but_unreserved() {
        PercentEncodeSet set;
        for (int c = 0x20; c <= 0x7E; ++c) {
            bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
            set.printable_[c - 0x20] = !unreserved;
        }
        return set;
    }

    // This set with the printable characters `chars` added, or taken out
    // (a byte outside printable ASCII stays in every set).
    constexpr PercentEncodeSet with(std::string_view chars) const { return changed(chars, true); }
    constexpr PercentEncodeSet without(std::string_view chars) const { return changed(chars, false); }

    constexpr bool contains(unsigned char c) const { return c < 0x20 || c > 0x7E || printable_[c - 0x20]; }

private:
    constexpr PercentEncodeSet() = default;
    constexpr PercentEncodeSet changed(std::string_view chars, bool in) const {
        PercentEncodeSet set = *this;
        for (char ch : chars) {
            auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c <= 0x7E) set.printable_[c - 0x20] = in;
        }
        return set;
    }

    std::array<bool, 0x7F - 0x20> printable_{};
};

// How percent_encode writes a space that is in the set: "%20", or "+" as
// application/x-www-form-urlencoded does.
enum class PercentSpace { encoded, plus };

// `bytes` with every byte of `set` written as "%XX"; the other bytes as they are.
std::string percent_encode(std::string_view bytes, const PercentEncodeSet& set,
                           PercentSpace space = PercentSpace::encoded);
// Appends "%XX" for one byte.
void append_percent_encoded(std::string& out, unsigned char byte);

}  // namespace torvex_base
