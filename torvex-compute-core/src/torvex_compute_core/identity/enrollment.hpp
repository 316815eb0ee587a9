#pragma once
// Enrollment and recovery, the identity side: the signed request to the
// platform, the reading and checking of its answer, and the new persisted
// identity. The supervisor runs these under its daemon slot lock, after the
// keyring probe, and starts the compute daemon with the state they return.
//
// Grants, owner tokens, seeds and proofs are never logged and never part of
// an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/proof.hpp"
#include "torvex_compute_core/identity/state_store.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kEnrollmentRoute = "/api/compute/enrollments";
inline constexpr std::string_view kRecoveryRoute = "/api/compute/recoveries";

// The request body: compact, its six keys always present in this order.
Result<std::string, MachineIdentityError> encode_identity_request(const Secret<std::string>& grant,
                                                                  const IdentityProof& proof,
                                                                  const std::optional<Secret<std::string>>& owner_token);

// The status line's reason phrase of a code ("<unknown status code>" for
// codes without one).
std::string_view http_reason_phrase(int status);

// The answer of a call of the machine-identity protocol: the body of a 2xx;
// 429 rate limited, 404 and other 4xx denied, a missing answer and any other
// status a transport error; a 2xx whose body did not arrive a protocol error.
Result<std::string, MachineIdentityError> read_identity_answer(Result<torvex_base::http::Response>&& answer);

// POSTs the request to the client's origin followed by `route` and reads the
// answer: 2xx as the identity answer, 429 rate limited, 404 and other 4xx
// denied, anything else a transport error. Nothing is retried.
boost::asio::awaitable<Result<IdentityResponse, MachineIdentityError>> exchange_identity(PlatformClient client,
                                                                                        std::string_view route,
                                                                                        std::string body);

// What the identity calls need to build their platform client.
struct IdentityClientSettings {
    boost::asio::any_io_executor executor;
    torvex_client_core::HttpClientSettings http;
};

// With the daemon slot held: refuses an existing state, makes a new key,
// proves it with the enrollment grant, checks the answer and saves the new
// identity. A failure saves nothing.
boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> enroll_identity(
    ComputeStateStore& store, IdentityClientSettings settings, std::string api_origin, Secret<std::string> grant,
    std::optional<Secret<std::string>> owner_token);

// With the daemon slot held and the daemon stopped: proves the stored key
// (or a fresh one when the keyring lost it, or without a state) with the
// recovery grant against the stored origin, checks the answer and replaces
// the stored identity. Without a state the origin is the given one, else
// the production API.
boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> recover_identity(
    ComputeStateStore& store, IdentityClientSettings settings, std::optional<std::string> api_origin,
    Secret<std::string> grant, std::optional<Secret<std::string>> owner_token);

}  // namespace torvex_compute_core
