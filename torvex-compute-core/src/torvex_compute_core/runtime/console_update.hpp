#pragma once
// A console-requested agent update: the status exchange with the platform
// (PUT "/api/compute/software-update": "installing" claims a request before
// anything is installed, "failed" reports an installation that failed) and
// the state a daemon that can apply such updates keeps across passes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_client_core/update/self_update.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

// {"error":…,"protocolVersion":1,"requestId":…,"status":…}: keys in
// ascending byte order, error null unless given.
std::string software_update_status_body(std::string_view request_id, std::string_view status,
                                        const std::optional<std::string>& error);
// A bare JSON boolean with nothing but white space around it.
torvex_base::Result<bool> decode_update_answer(std::string_view body);

// Sends one status; the platform's boolean (for a claim: whether it is
// granted).
boost::asio::awaitable<torvex_base::Result<bool, MachineIdentityError>> claim_software_update(
    const torvex_client_core::PlatformClient& client, std::optional<torvex_base::Secret<std::string>> token,
    std::string request_id, std::string status, std::optional<std::string> error = std::nullopt);

// Whether `target` is a newer stable release than `own`: both parse as
// semantic versions, the target has neither pre-release nor build metadata,
// and it ranks above `own`.
bool is_newer_stable_release(std::string_view target, std::string_view own);

// Kept by a daemon that can apply console updates, for its whole run.
struct ConsoleUpdateState {
    // The running build (its `version` is the agent's own version) and how
    // the installer reaches its releases.
    std::shared_ptr<const torvex_client_core::update::AgentReleaseInfo> release;
    torvex_client_core::update::UpdateOptions options;
    // Raised by the installer once an update is in place.
    std::shared_ptr<const torvex_base::rt::WatchSender<bool>> restart_pending;

    std::mutex installer_mutex;
    std::optional<torvex_base::rt::JoinHandle<void>> installer_task;
    std::mutex ignored_mutex;
    std::optional<std::string> last_ignored_request;
};

}  // namespace torvex_compute_core
