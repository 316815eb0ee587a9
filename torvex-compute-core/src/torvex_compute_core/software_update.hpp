#pragma once
// The installer task of a console-requested agent update: runs the self-update
// from the release catalog for the requested version, raises the restart flag
// once the new binary is in place, and otherwise reports the failure to the
// platform. It never restarts the process itself.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_watch.hpp"
#include "torvex_client_core/update/self_update.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kSoftwareUpdateTarget = "torvex_compute_core::software_update";

// Sends the "failed" status for a request with its detail (the platform's
// software-update exchange); its error is only logged.
using UpdateFailureReport =
    std::function<boost::asio::awaitable<torvex_base::Status>(std::string request_id, std::string detail)>;

struct SoftwareUpdateTask {
    std::string request_id;
    std::string target_version;
    torvex_client_core::update::AgentReleaseInfo info;
    UpdateFailureReport report_failure;
    std::shared_ptr<const torvex_base::rt::WatchSender<bool>> restart_pending;
    torvex_client_core::update::UpdateOptions options{};
};

// The failure report carries at most this many characters of the error chain.
inline constexpr std::size_t kUpdateFailureDetailChars = 240;

boost::asio::awaitable<void> install_software_update(SoftwareUpdateTask task);

}  // namespace torvex_compute_core
