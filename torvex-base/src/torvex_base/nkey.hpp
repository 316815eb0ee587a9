#pragma once
// NKeys: Ed25519 keys in the text encoding of the NATS ecosystem.
//
// A public key text is base32 (RFC 4648 alphabet, no padding) of one type
// prefix byte, the 32-byte public key and a CRC-16/XMODEM of those 33 bytes
// appended little-endian: 56 characters whose first letter names the type.
// A seed text packs the seed prefix and the type prefix into two bytes, then
// the 32-byte Ed25519 seed and the CRC: 58 characters starting "S" and the
// type letter ("SU" for a user). Decoding is strict: exact length, upper-case
// base32 with zero trailing bits, a known type and a matching checksum.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/crypto.hpp"
#include "torvex_base/result.hpp"

namespace torvex_base {

enum class NKeyError {
    InvalidEncoding,
    InvalidChecksum,
    InvalidPrefix,
    NoSeed,
};
std::string_view error_text(NKeyError e);

enum class NKeyType {
    Operator,  // "O"
    Account,   // "A"
    Server,    // "N"
    User,      // "U"
};

// The letter that starts a public key text of the type.
char nkey_type_letter(NKeyType type);

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection), the
// check value of NKey texts.
std::uint16_t nkey_crc16(ByteView data);

std::string encode_nkey_public_key(NKeyType type, const Ed25519PublicKey& key);
// `seed` must be 32 bytes. The text is as secret as the seed.
Result<std::string> encode_nkey_seed(NKeyType type, ByteView seed);

struct NKeyPublicKey {
    NKeyType type;
    Ed25519PublicKey key;
};
Result<NKeyPublicKey> decode_nkey_public_key(std::string_view text);

// An NKey: its type and public key, and its seed when it was made from one.
// Only a key pair with a seed can sign or give its seed text. The seed is
// wiped from memory when the key pair is destroyed.
class NKeyPair {
public:
    // A new key pair from a fresh random seed.
    static Result<NKeyPair> generate(NKeyType type);
    static Result<NKeyPair> from_seed(std::string_view seed_text);
    // A key pair without a seed, for verifying.
    static Result<NKeyPair> from_public_key(std::string_view public_key_text);

    NKeyType type() const { return type_; }
    // The 56-character public key text.
    const std::string& public_key() const { return public_text_; }
    const Ed25519PublicKey& public_key_bytes() const { return public_key_; }

    bool has_seed() const { return pair_.has_value(); }
    // The 58-character seed text; fails with NoSeed without a seed.
    Result<std::string> seed() const;

    // The Ed25519 signature of `data` (a server's nonce, for one); fails with
    // NoSeed without a seed.
    Result<Ed25519Signature> sign(ByteView data) const;
    bool verify(ByteView data, ByteView signature) const;

private:
    NKeyPair(NKeyType type, const Ed25519PublicKey& public_key, std::optional<Ed25519KeyPair> pair);

    NKeyType type_;
    Ed25519PublicKey public_key_;
    std::string public_text_;
    std::optional<Ed25519KeyPair> pair_;
};

}  // namespace torvex_base
