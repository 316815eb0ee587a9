/*
 * Turns Ed25519 public keys and seeds into checksummed base32 text and back, and builds key pairs
 * that can verify and, when they hold a seed, sign. Encoding lays out prefix, key material and CRC
 * before applying base32. Decoding goes the other way, checking length, base32, checksum and then
 * prefix, so the first check to fail decides the error. The key pair factories all end in one
 * private constructor, which derives the public text from the type and key.
 */
#include "torvex_base/nkey.hpp"

#include <array>

namespace torvex_base {

namespace {

// Prefix bytes are the base32 value of the type letter shifted into the top
// five bits, so that the letter leads the text.
constexpr std::uint8_t prefix_of_letter(char letter) { return static_cast<std::uint8_t>((letter - 'A') << 3); }

constexpr std::uint8_t seed_prefix = prefix_of_letter('S');
constexpr std::size_t public_raw_size = 1 + ed25519_public_key_size + 2;  // 35 bytes
constexpr std::size_t seed_raw_size = 2 + ed25519_seed_size + 2;          // 36 bytes
// 35 bytes are 280 bits, exactly 56 characters of five bits; the 288 bits of a seed need 58
// characters, with two bits to spare.
constexpr std::size_t public_text_size = 56;
constexpr std::size_t seed_text_size = 58;

// Decoding recognises only the types listed here, so a new type must be added both here and in
// nkey_type_letter.
constexpr NKeyType all_types[] = {NKeyType::Operator, NKeyType::Account, NKeyType::Server, NKeyType::User};

std::uint8_t type_prefix(NKeyType type) { return prefix_of_letter(nkey_type_letter(type)); }

// Compares the whole byte, so stray low bits are refused: 0xa0 is a user, while 0xa1 gives
// nullopt.
std::optional<NKeyType> type_of_prefix(std::uint8_t prefix) {
    for (NKeyType t : all_types)
        if (type_prefix(t) == prefix) return t;
    return std::nullopt;
}

// The CRC covers what is in the buffer so far, so this must be the last step before base32. A CRC
// of 0x1234 is appended as 0x34, 0x12.
void append_crc(Bytes& raw) {
    const std::uint16_t crc = nkey_crc16(raw);
    raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// Needs at least two bytes, or the subtraction wraps around; callers get that from the exact text
// length decode_raw demands.
bool crc_matches(const Bytes& raw) {
    const std::size_t n = raw.size() - 2;
    const std::uint16_t stored = static_cast<std::uint16_t>(raw[n] | (raw[n + 1] << 8));
    return nkey_crc16(ByteView(raw).first(n)) == stored;
}

// Holds decoded seed bytes and wipes them on every way out.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { secure_wipe(bytes); }
};

Result<Bytes> decode_raw(std::string_view text, std::size_t text_size, std::string_view what) {
    if (text.size() != text_size)
        return unexpected(Error(NKeyError::InvalidEncoding, "NKey " + std::string(what) + " must be " +
                                                               std::to_string(text_size) + " characters"));
    auto raw = decode_base32(text, Padding::Unpadded);
    if (!raw) return unexpected(Error(NKeyError::InvalidEncoding, "NKey " + std::string(what) + " is not valid base32"));
    return std::move(*raw);
}

}  // namespace

std::string_view error_text(NKeyError e) {
    switch (e) {
        case NKeyError::InvalidEncoding: return "NKey text is malformed";
        case NKeyError::InvalidChecksum: return "NKey checksum does not match";
        case NKeyError::InvalidPrefix: return "NKey has an unknown type prefix";
        case NKeyError::NoSeed: return "the NKey key pair holds no seed";
    }
    return "invalid NKey";
}

char nkey_type_letter(NKeyType type) {
    switch (type) {
        case NKeyType::Operator: return 'O';
        case NKeyType::Account: return 'A';
        case NKeyType::Server: return 'N';
        case NKeyType::User: return 'U';
    }
    return 'U';
}

std::uint16_t nkey_crc16(ByteView data) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data) {
        // Each byte enters at the top of the register and is shifted out bit by bit. The single
        // byte 0x01 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves
        // 0x1021.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::string encode_nkey_public_key(NKeyType type, const Ed25519PublicKey& key) {
    Bytes raw;
    raw.reserve(public_raw_size);
    raw.push_back(type_prefix(type));
    raw.insert(raw.end(), key.begin(), key.end());
    append_crc(raw);
    return encode_base32(raw, Padding::Unpadded);
}

Result<std::string> encode_nkey_seed(NKeyType type, ByteView seed) {
    if (seed.size() != ed25519_seed_size)
        return unexpected(Error(CryptoError::InvalidLength,
                                "Ed25519 seed must be 32 bytes, not " + std::to_string(seed.size())));
    const std::uint8_t prefix = type_prefix(type);
    WipedBytes raw;
    // Reserving the full size keeps the vector from reallocating, which would leave a copy of the
    // seed in freed memory that the wipe never reaches.
    raw.bytes.reserve(seed_raw_size);
    // The type's five bits straddle the two bytes, so that its letter becomes the second
    // character. For a server, prefix 0x68 gives 0x93 and 0x40, whose first ten bits read "SN".
    raw.bytes.push_back(static_cast<std::uint8_t>(seed_prefix | (prefix >> 5)));
    raw.bytes.push_back(static_cast<std::uint8_t>((prefix & 0x1f) << 3));
    raw.bytes.insert(raw.bytes.end(), seed.begin(), seed.end());
    append_crc(raw.bytes);
    return encode_base32(raw.bytes, Padding::Unpadded);
}

Result<NKeyPublicKey> decode_nkey_public_key(std::string_view text) {
    const Bytes raw = TORVEX_TRY(decode_raw(text, public_text_size, "public key"));
    // Checked before the prefix, so a mistyped first letter is reported as a checksum error.
    if (!crc_matches(raw)) return unexpected(Error(NKeyError::InvalidChecksum, "NKey public key checksum does not match"));
    const auto type = type_of_prefix(raw[0]);
    if (!type) return unexpected(Error(NKeyError::InvalidPrefix, "NKey public key has an unknown type prefix"));
    NKeyPublicKey out{*type, {}};
    // Skips the prefix byte and leaves off the two CRC bytes.
    std::copy(raw.begin() + 1, raw.begin() + 1 + ed25519_public_key_size, out.key.begin());
    return out;
}

NKeyPair::NKeyPair(NKeyType type, const Ed25519PublicKey& public_key, std::optional<Ed25519KeyPair> pair)
    : type_(type),
      public_key_(public_key),
      public_text_(encode_nkey_public_key(type, public_key)),
      pair_(std::move(pair)) {}

Result<NKeyPair> NKeyPair::generate(NKeyType type) {
    auto pair = TORVEX_TRY(Ed25519KeyPair::generate());
    // Copied out before the pair is moved from in the next statement.
    const Ed25519PublicKey pub = pair.public_key();
    return NKeyPair(type, pub, std::move(pair));
}

Result<NKeyPair> NKeyPair::from_seed(std::string_view seed_text) {
    WipedBytes raw;
    raw.bytes = TORVEX_TRY(decode_raw(seed_text, seed_text_size, "seed"));
    const auto& b = raw.bytes;
    if (!crc_matches(b)) return unexpected(Error(NKeyError::InvalidChecksum, "NKey seed checksum does not match"));
    // The low three bits of the second byte are always zero in an encoded seed.
    if ((b[0] & 0xf8) != seed_prefix || (b[1] & 0x07) != 0)
        return unexpected(Error(NKeyError::InvalidPrefix, "NKey seed does not have the seed prefix"));
    // Rejoins the split type prefix: 0x93 and 0x40 give 0x60 | 0x08, which is 0x68 again.
    const auto type = type_of_prefix(static_cast<std::uint8_t>(((b[0] & 0x07) << 5) | (b[1] >> 3)));
    if (!type) return unexpected(Error(NKeyError::InvalidPrefix, "NKey seed has an unknown type prefix"));
    auto pair = TORVEX_TRY(Ed25519KeyPair::from_seed(ByteView(b).subspan(2, ed25519_seed_size)));
    const Ed25519PublicKey pub = pair.public_key();
    return NKeyPair(*type, pub, std::move(pair));
}

Result<NKeyPair> NKeyPair::from_public_key(std::string_view public_key_text) {
    const NKeyPublicKey decoded = TORVEX_TRY(decode_nkey_public_key(public_key_text));
    return NKeyPair(decoded.type, decoded.key, std::nullopt);
}

Result<std::string> NKeyPair::seed() const {
    if (!pair_) return unexpected(Error(NKeyError::NoSeed));
    return encode_nkey_seed(type_, pair_->seed());
}

Result<Ed25519Signature> NKeyPair::sign(ByteView data) const {
    if (!pair_) return unexpected(Error(NKeyError::NoSeed));
    return pair_->sign(data);
}

// Uses only the public key, so it also works for a key pair without a seed.
bool NKeyPair::verify(ByteView data, ByteView signature) const {
    return ed25519_verify(public_key_, data, signature);
}

}  // namespace torvex_base
