#pragma once
// The platform's answers to enrollment and recovery, the credential bundle
// they carry (the session refresh returns the same bundle), how they are read
// and the two checks applied before anything is stored.
//
// Reading is strict: exactly one JSON value with white space around it; a
// record is an object with exactly its own keys (an unknown or repeated key
// fails) or an array of its values in declaration order; integers are JSON
// integers within the field's range; null only where it means "none".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_compute_core/identity/proof.hpp"

namespace torvex_compute_core {

struct CredentialBundle {
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string session_id;
    Secret<std::string> api_access_token;
    std::int64_t api_access_expires_at_unix_ms = 0;
    Secret<std::string> nats_user_jwt;
    std::int64_t nats_expires_at_unix_ms = 0;
    std::vector<std::string> nats_servers;
    std::uint64_t connection_epoch = 0;
    std::uint64_t inventory_revision = 0;
    std::uint32_t control_protocol_version = 0;

    bool operator==(const CredentialBundle&) const = default;
};

// The answer of "/api/compute/enrollments" and of "/api/compute/recoveries".
struct IdentityResponse {
    std::uint32_t protocol_version = 0;
    std::optional<CredentialBundle> credentials;
    std::string owner_user_id;  // "" means no owner

    bool operator==(const IdentityResponse&) const = default;
};
using EnrollmentResponse = IdentityResponse;
using RecoveryResponse = IdentityResponse;

// The error texts name the offending key; they are for logs and tests, not
// for people (the flows report a decode failure without them).
torvex_base::Result<IdentityResponse> decode_identity_response(std::string_view body);
torvex_base::Result<CredentialBundle> decode_credential_bundle(std::string_view body);

// The answer's version, the bundle's presence, its control protocol and its
// public key against the machine's.
Result<CredentialBundle, MachineIdentityError> check_credential_bundle(const ProofKind& kind,
                                                                      std::uint32_t protocol_version,
                                                                      std::optional<CredentialBundle> bundle,
                                                                      const NKeyPair& key);

// The owner rule: an owner exactly when the flow had an owner token (even an
// empty one). Gives the owner, or none.
Result<std::optional<std::string>, MachineIdentityError> check_owner_consistency(std::string_view kind_word,
                                                                                bool owner_token_given,
                                                                                std::string_view owner_user_id);

// Copies the bundle's identifiers, key, servers, revision, epoch and control
// protocol into the state; whether anything changed. Never the tokens.
bool update_persisted_state(PersistedComputeState& state, const CredentialBundle& bundle);

}  // namespace torvex_compute_core
