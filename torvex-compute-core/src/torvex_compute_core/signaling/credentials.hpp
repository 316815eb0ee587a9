#pragma once
// The signalling credentials of host access: what the platform hands a
// machine so that it can receive its viewers' signalling on the NATS server
// that carries it.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core::signaling {

inline constexpr std::string_view kSignalingCredentialsRoute = "/api/compute/signaling-credentials";

struct TargetSignalingCredentials {
    std::string nats_url;
    torvex_base::Secret<std::string> nats_user_jwt;
    std::int64_t nats_expires_at_unix_ms = 0;
    // The first half of every subject token of the host.
    std::string compute_id;
};

// One JSON object with the four keys (others are skipped); values are taken
// as they come.
torvex_base::Result<TargetSignalingCredentials> decode_signaling_credentials(std::string_view body);

// POST with no body and "Bearer {token}" (sent even when the token is empty).
boost::asio::awaitable<torvex_base::Result<TargetSignalingCredentials, MachineIdentityError>>
fetch_signaling_credentials(torvex_client_core::PlatformClient platform, torvex_base::Secret<std::string> token);

}  // namespace torvex_compute_core::signaling
