#include "torvex_base/encoding.hpp"

#include <array>

namespace torvex_base {

namespace {

constexpr std::string_view base64_standard_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64_url_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view base32_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view hex_chars = "0123456789abcdef";

constexpr std::int8_t invalid = -1;
using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable t{};
    for (auto& v : t) v = invalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr DecodeTable base64_standard_table = make_table(base64_standard_chars);
constexpr DecodeTable base64_url_table = make_table(base64_url_chars);
constexpr DecodeTable base32_table = make_table(base32_chars);
constexpr DecodeTable hex_table = make_table(hex_chars);

// One radix-2^bits encoding: `bits` bits per character, `block` characters per
// padded block.
struct Codec {
    std::string_view name;
    std::string_view alphabet;
    const DecodeTable& table;
    unsigned bits;
    std::size_t block;
};

Error encoding_error(EncodingError code, std::string_view name, std::string_view what) {
    std::string text(name);
    text += ' ';
    text += what;
    return Error(code, std::move(text));
}

std::string encode_bits(ByteView bytes, const Codec& c, Padding padding) {
    std::string out;
    out.reserve((bytes.size() * 8 + c.bits - 1) / c.bits + c.block);
    const unsigned mask = (1u << c.bits) - 1;
    std::uint32_t acc = 0;
    unsigned nbits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        nbits += 8;
        while (nbits >= c.bits) {
            nbits -= c.bits;
            out += c.alphabet[(acc >> nbits) & mask];
        }
    }
    if (nbits > 0) out += c.alphabet[(acc << (c.bits - nbits)) & mask];
    if (padding == Padding::Padded)
        while (out.size() % c.block != 0) out += '=';
    return out;
}

Result<Bytes> decode_bits(std::string_view text, const Codec& c, Padding padding) {
    std::string_view data = text;
    if (padding == Padding::Padded) {
        if (text.size() % c.block != 0) return unexpected(encoding_error(EncodingError::InvalidLength, c.name, "text has an invalid length"));
        std::size_t pads = 0;
        while (pads < data.size() && data[data.size() - 1 - pads] == '=') ++pads;
        // A whole block of padding carries nothing and is not a form the encoder writes.
        if (pads >= c.block) return unexpected(encoding_error(EncodingError::InvalidPadding, c.name, "text has invalid padding"));
        data.remove_suffix(pads);
    }
    if (data.find('=') != std::string_view::npos)
        return unexpected(encoding_error(EncodingError::InvalidPadding, c.name, "text has invalid padding"));

    Bytes out;
    out.reserve(data.size() * c.bits / 8);
    std::uint32_t acc = 0;
    unsigned nbits = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::int8_t v = c.table[static_cast<unsigned char>(data[i])];
        if (v == invalid)
            return unexpected(encoding_error(EncodingError::InvalidCharacter, c.name,
                                             "text has an invalid character at offset " + std::to_string(i)));
        acc = (acc << c.bits) | static_cast<std::uint32_t>(v);
        nbits += c.bits;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> nbits));
        }
        acc &= (1u << nbits) - 1;
    }
    // A whole character left over means a length no byte count encodes to; the
    // padded form with the same data has the wrong amount of padding.
    if (nbits >= c.bits) {
        if (padding == Padding::Padded)
            return unexpected(encoding_error(EncodingError::InvalidPadding, c.name, "text has invalid padding"));
        return unexpected(encoding_error(EncodingError::InvalidLength, c.name, "text has an invalid length"));
    }
    if (acc != 0)
        return unexpected(encoding_error(EncodingError::NonCanonical, c.name, "text has non-zero trailing bits"));
    return out;
}

const Codec& base64_codec(Base64Alphabet alphabet) {
    static const Codec standard{"base64", base64_standard_chars, base64_standard_table, 6, 4};
    static const Codec url{"base64url", base64_url_chars, base64_url_table, 6, 4};
    return alphabet == Base64Alphabet::Url ? url : standard;
}

const Codec base32_codec{"base32", base32_chars, base32_table, 5, 8};

}  // namespace

std::string_view error_text(EncodingError e) {
    switch (e) {
        case EncodingError::InvalidCharacter: return "invalid character";
        case EncodingError::InvalidLength: return "invalid length";
        case EncodingError::InvalidPadding: return "invalid padding";
        case EncodingError::NonCanonical: return "non-zero trailing bits";
    }
    return "invalid encoding";
}

std::string encode_base64(ByteView bytes, Base64Alphabet alphabet, Padding padding) {
    return encode_bits(bytes, base64_codec(alphabet), padding);
}

Result<Bytes> decode_base64(std::string_view text, Base64Alphabet alphabet, Padding padding) {
    return decode_bits(text, base64_codec(alphabet), padding);
}

std::string encode_base32(ByteView bytes, Padding padding) { return encode_bits(bytes, base32_codec, padding); }

Result<Bytes> decode_base32(std::string_view text, Padding padding) {
    return decode_bits(text, base32_codec, padding);
}

std::string encode_hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += hex_chars[b >> 4];
        out += hex_chars[b & 0x0f];
    }
    return out;
}

Result<Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return unexpected(encoding_error(EncodingError::InvalidLength, "hex", "text has an odd length"));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::int8_t hi = hex_table[static_cast<unsigned char>(text[i])];
        const std::int8_t lo = hex_table[static_cast<unsigned char>(text[i + 1])];
        if (hi == invalid || lo == invalid) {
            const std::size_t at = hi == invalid ? i : i + 1;
            return unexpected(encoding_error(EncodingError::InvalidCharacter, "hex",
                                             "text has an invalid character at offset " + std::to_string(at)));
        }
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    out += '%';
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 0x0f];
}

std::string percent_encode(std::string_view bytes, const PercentEncodeSet& set, PercentSpace space) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && space == PercentSpace::plus && set.contains(c)) {
            out += '+';
        } else if (set.contains(c)) {
            append_percent_encoded(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace torvex_base
