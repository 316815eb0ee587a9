#pragma once
// The machine key's proofs: the signed enrollment and recovery proofs sent
// with a workspace grant, the checks on the platform's session-refresh
// challenge, the strict base64url form of every binary value on these
// routes, and the platform client the identity calls go through.
//
// A proof payload is an ASCII domain, one 0x00 byte, then fields each
// prefixed by their length as an unsigned 32-bit big-endian integer:
//   domain 0x00 | origin | legacy domain | grant (32) | public key text |
//   client nonce (32) | SHA-256 of the owner token (32, or 0 without one)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

using torvex_base::Bytes;
using torvex_base::ByteView;
using torvex_base::NKeyPair;
using torvex_client_core::PlatformClient;

// The constants of one identity flow.
struct ProofKind {
    std::string_view word;           // "enrollment" or "recovery", used in the flows' texts
    std::string_view domain;         // the payload's leading domain
    std::string_view legacy_domain;  // the payload's second field
    std::uint32_t protocol_version;  // sent, and required back
};

inline constexpr ProofKind kEnrollmentProof{"enrollment", "torvex-compute-enrollment-v2", "torvex-compute-enrollment", 1};
inline constexpr ProofKind kRecoveryProof{"recovery", "torvex-compute-recovery-v2", "torvex-compute-recovery", 1};

inline constexpr std::size_t kProofFieldBytes = 32;
inline constexpr std::size_t kBase64urlMaxChars = 4096;

// A signed proof; the grant and owner token stay with the caller.
struct IdentityProof {
    std::string public_nkey;   // 56 characters
    std::string client_nonce;  // 32 random bytes, base64url (43 characters)
    std::string signature;     // 64 bytes, base64url (86 characters)
};

// Only canonical unpadded base64url of 1 to 4096 characters; anything else
// is the protocol error "{name} must use unpadded canonical base64url".
Result<Bytes, MachineIdentityError> decode_base64url_strict(std::string_view text, std::string_view name);
// The same, and exactly 32 bytes ("{name} must be 32 bytes of unpadded
// canonical base64url").
Result<std::array<std::uint8_t, kProofFieldBytes>, MachineIdentityError> decode_proof_field(std::string_view text,
                                                                                          std::string_view name);

// The Ed25519 signature of `payload` by the machine key, as base64url.
Result<std::string, MachineIdentityError> sign_proof(const NKeyPair& key, ByteView payload);

// The payload an enrollment or recovery proof signs. An owner token that is
// absent or empty adds a zero length and nothing else.
Result<Bytes, MachineIdentityError> identity_proof_payload(std::string_view api_origin, const ProofKind& kind,
                                                          ByteView grant, std::string_view public_nkey,
                                                          ByteView client_nonce,
                                                          const std::optional<Secret<std::string>>& owner_token);

// A fresh nonce, the payload over it and the signature. `api_origin` is the
// platform client's origin text.
Result<IdentityProof, MachineIdentityError> build_identity_proof(std::string_view api_origin, const NKeyPair& key,
                                                                const ProofKind& kind, const Secret<std::string>& grant,
                                                                const std::optional<Secret<std::string>>& owner_token);

// ---------------------------------------------------------------------------
// The session-refresh challenge

inline constexpr std::string_view kChallengeDomain = "torvex-compute-session-refresh-v1";
inline constexpr std::string_view kChallengeContext = "torvex-compute-session";

// What the machine asked for, and where it stands.
struct ChallengeRequest {
    std::string api_origin;
    std::string compute_id;
    std::string session_id;
    bool rotate_connection_epoch = false;
    std::int64_t machine_epoch = 0;
};

// The platform's challenge.
struct ChallengeAnswer {
    std::uint32_t protocol_version = 0;
    std::string challenge_id;
    std::string proof_payload;  // base64url
};

struct AcceptedChallenge {
    Bytes payload;  // exactly as decoded: what gets signed
    std::int64_t epoch = 0;
};

// Checks the challenge against the request; nothing is signed on failure.
Result<AcceptedChallenge, MachineIdentityError> check_challenge(const ChallengeRequest& request,
                                                               const ChallengeAnswer& answer);

// ---------------------------------------------------------------------------
// The platform client of the identity calls

// Checks the origin exactly as given and builds its HTTP client (10 s to
// connect, 30 s per request unless `settings` say otherwise). A refused
// origin is the protocol error "{origin} is not a usable API origin: {reason}",
// a client that cannot be built a transport error.
Result<PlatformClient, MachineIdentityError> identity_platform_client(
    std::string api_origin, const boost::asio::any_io_executor& executor,
    const torvex_client_core::HttpClientSettings& settings = {});

}  // namespace torvex_compute_core
