#pragma once
// The signalling link of host access: the one NATS connection on which every
// served instance receives its viewers' signalling. It is obtained with
// credentials from the platform, authenticated with the machine's NKey, moved
// under the served instances' endpoints, and replaced before its credentials
// expire or at once when its connection has ended for good.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_desktop_core/host_access/state.hpp"

namespace torvex_desktop_core::host_access {

// The wall clock in Unix milliseconds: 0 before 1970, saturating.
std::int64_t unix_now_ms();

// The machine's answer to the server's nonce during a handshake.
torvex_base::Result<std::vector<std::uint8_t>> sign_server_nonce(const torvex_base::NKeyPair& machine_key,
                                                                 std::span<const std::uint8_t> nonce);

// Fetches signalling credentials with `access_token` and connects a client
// with them; changes nothing stored.
torvex_compute_core::Async<torvex_compute_core::ExecResult<SignalingLink>> connect_signaling(
    torvex_client_core::PlatformClient platform, torvex_base::Secret<std::string> access_token,
    std::shared_ptr<const torvex_base::NKeyPair> machine_key);

struct ServedEndpoint {
    std::string instance_id;
    std::shared_ptr<torvex_server::session::SessionController> controller;
};

// Restarts every endpoint on the link's client with its subject token
// "{compute id}.{instance id}", all at once, and waits for all of them.
torvex_compute_core::Async<void> move_endpoints(std::vector<ServedEndpoint> endpoints, const SignalingLink& link);

// What the credential refresh works on: the stored link, read and replaced
// under the serving lock.
class LinkKeeper {
public:
    virtual ~LinkKeeper() = default;
    struct Seen {
        torvex_base::rt::CancellationToken ended;
        std::int64_t expires_at_unix_ms = 0;
    };
    // The stored link's `ended` and expiry; nothing when no link is stored.
    virtual torvex_compute_core::Async<std::optional<Seen>> current_link() = 0;
    virtual torvex_compute_core::Async<torvex_compute_core::ExecResult<SignalingLink>> connect() = 0;
    // Takes the serving lock (giving up, false, once `token` is cancelled)
    // and installs the link under it.
    virtual torvex_compute_core::Async<bool> install(SignalingLink link, torvex_base::rt::CancellationToken token) = 0;
};

// How long the refresh waits, from a link expiring at `expires_at_unix_ms`:
// until 120 s before the expiry, and never less than 30 s; a wait beyond the
// monotonic clock's range is its longest.
torvex_base::rt::Clock::duration refresh_wait(std::int64_t expires_at_unix_ms, std::int64_t now_unix_ms);

// Replaces the link before its credentials expire, and at once when its
// connection ends; up to three attempts, 2, 4 and 6 s apart, then 30 s more.
// Ends when `token` is cancelled or no link is stored.
torvex_compute_core::Async<void> refresh_signaling_credentials(torvex_base::rt::CancellationToken token,
                                                               std::shared_ptr<LinkKeeper> keeper);

}  // namespace torvex_desktop_core::host_access
