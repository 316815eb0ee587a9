#pragma once
// minisign public keys and signatures in their published text forms, and the
// check of a release binary against the pinned updater key. The check accepts
// only prehashed ("ED", BLAKE2b-512) signatures and always verifies the
// trusted comment's global signature.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/result.hpp"

namespace torvex_client_core::update {

using torvex_base::ByteView;
using torvex_base::Result;
using torvex_base::Status;

enum class MinisignError {
    invalid_encoding,
    unsupported_algorithm,
    different_key,
    unexpected_algorithm,
    verification_failed,
};
std::string_view error_text(MinisignError e);

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    torvex_base::Ed25519PublicKey key{};

    // The two-line key file: a comment line, then the base64 of the 42-byte
    // blob ("Ed", key id, Ed25519 key).
    static Result<MinisignPublicKey> parse(std::string_view text);
};

struct MinisignSignature {
    // Over the BLAKE2b-512 digest of the content ("ED"), or the content itself ("Ed").
    bool prehashed = true;
    MinisignKeyId key_id{};
    torvex_base::Ed25519Signature signature{};
    std::string trusted_comment;
    torvex_base::Ed25519Signature global_signature{};

    // The four-line signature file.
    static Result<MinisignSignature> parse(std::string_view text);
};

// Verifies `content` against a parsed signature; legacy signatures are refused
// (after the key id is compared, so another key's legacy signature reports
// the different key).
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView content);

// The artifact check of the self-update: `public_key_text` and
// `signature_text` are each the standard base64 of a minisign document
// (white space around them is accepted).
Status verify_artifact_signature(std::string_view public_key_text, ByteView content,
                                 std::string_view signature_text);

}  // namespace torvex_client_core::update
