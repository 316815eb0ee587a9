#pragma once
// The machine session refresh: the machine's enrolled identity turned into a
// fresh credential bundle through a signed challenge. The platform's
// challenge names the machine, the session and the connection epoch it
// means to issue; every field is checked before the machine signs it, and
// the bundle is checked again before it is used. Transient failures (no
// answer, 5xx, 429, 409 "challenge_in_progress") are retried without limit,
// 1 s doubling to 60 s, a Retry-After honoured up to 60 s; with rotation, a
// suspended organisation is reported once and waited out. Everything else
// ends the refresh as RefreshDenied. The caller stops it by cancelling it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"

namespace torvex_compute_core::net {

inline constexpr std::string_view kSessionChallengeRoute = "/api/compute/session-challenges";

// The refresh route of a session: the id goes in as one path segment.
std::string session_refresh_route(std::string_view session_id);

// Sets the supervisor's status: with a refusal, failed as that refusal maps;
// with none, back to running when it showed a suspension.
using DaemonStatusHook = std::function<void(const std::optional<MachineIdentityError>& refusal)>;

// The wait between attempts; tests give one that only records.
using RefreshSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The platform's challenge answer; all four keys required, no other allowed.
struct SessionChallengeResponse {
    std::uint32_t protocol_version = 0;
    std::string challenge_id;
    std::string proof_payload;
    std::int64_t expires_at_unix_ms = 0;
    bool operator==(const SessionChallengeResponse&) const = default;
};
torvex_base::Result<SessionChallengeResponse> decode_session_challenge_response(std::string_view body);

// The request bodies, compact, keys in the wire order.
std::string encode_session_challenge_request(const PersistedComputeState& state, std::string_view public_nkey,
                                             bool rotate);
std::string encode_session_refresh_request(std::string_view challenge_id, std::string_view signature,
                                           std::string_view proof_payload);

// One attempt: challenge, checks, signature, refresh, bundle checks. The
// persisted epoch must already be known to fit a signed 64-bit integer.
boost::asio::awaitable<Result<CredentialBundle, MachineIdentityError>> refresh_attempt(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, bool rotate);

// The bundle's control protocol, identity and epoch against what the machine
// asked and the challenge named (`epoch`).
Result<CredentialBundle, MachineIdentityError> check_refreshed_bundle(CredentialBundle bundle,
                                                                     const PersistedComputeState& state,
                                                                     std::string_view public_nkey, bool rotate,
                                                                     std::int64_t epoch);

// WARN with the refusal's user text, the executors told, the status set.
boost::asio::awaitable<void> report_suspension(const MachineIdentityError& refusal, InstanceExecutor& executor,
                                               const DaemonStatusHook& status);

// The whole refresh. Ends only with EpochOutOfRange or RefreshDenied.
// `paused`: the caller knows the organisation is suspended (the refresh
// starts with a 1 s wait and logs its retries at DEBUG). The references must
// outlive the call.
boost::asio::awaitable<Result<CredentialBundle, IdentityError>> refresh_machine_session(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, InstanceExecutor& executor, const DaemonStatusHook& status, bool rotate,
    bool paused, RefreshSleep sleep = {});

}  // namespace torvex_compute_core::net
