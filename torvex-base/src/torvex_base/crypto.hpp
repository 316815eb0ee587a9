#pragma once
// Cryptographic primitives on OpenSSL: Ed25519 signatures, SHA-256,
// HMAC-SHA256, BLAKE2b-512, the system's secure random generator and
// constant-time comparison. Failures of the library are error values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "torvex_base/encoding.hpp"
#include "torvex_base/result.hpp"

struct evp_pkey_st;

namespace torvex_base {

enum class CryptoError {
    Backend,
    InvalidLength,
    Random,
};
std::string_view error_text(CryptoError e);

inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_size>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_size>;

// An Ed25519 key pair made from its 32-byte private seed (RFC 8032). The seed
// lives in one heap block that is wiped when the key pair is destroyed; moving
// a key pair moves that block. Signing is safe from several threads at once.
class Ed25519KeyPair {
public:
    // A key pair from a fresh seed of the secure random generator.
    static Result<Ed25519KeyPair> generate();
    // The key pair of a given seed (exactly 32 bytes).
    static Result<Ed25519KeyPair> from_seed(ByteView seed);

    Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
    Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
    Ed25519KeyPair(const Ed25519KeyPair&) = delete;
    Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
    ~Ed25519KeyPair();

    const Ed25519PublicKey& public_key() const { return public_key_; }
    // The private seed. A secret: keep copies of it short-lived.
    ByteView seed() const;

    Result<Ed25519Signature> sign(ByteView message) const;

private:
    struct Secret;
    Ed25519KeyPair(std::unique_ptr<Secret> secret, evp_pkey_st* key, const Ed25519PublicKey& public_key);
    void release() noexcept;

    std::unique_ptr<Secret> secret_;
    evp_pkey_st* key_ = nullptr;
    Ed25519PublicKey public_key_{};
};

// The public key of a 32-byte seed.
Result<Ed25519PublicKey> ed25519_public_key_from_seed(ByteView seed);

// Whether `signature` is a valid Ed25519 signature of `message` under
// `public_key`. Keys or signatures of the wrong size, keys that are not curve
// points and any library failure all count as not valid.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

Result<Sha256Digest> sha256(ByteView data);
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView message);
Result<Blake2b512Digest> blake2b_512(ByteView data);

// Fills `out` from the secure random generator.
Status random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

// Whether two byte strings are equal, in time that depends on their lengths
// only (the lengths themselves are not treated as secret).
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the compiler does not remove.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace torvex_base
