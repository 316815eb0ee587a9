#pragma once
// The compute daemon: the long-lived task of an enrolled machine, and its
// reading of the platform's refusals.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"

namespace torvex_compute_core {

// True only for a refusal with HTTP status 403 whose JSON body carries the code
// "organization_suspended", at its top level or in its "error" object.
bool is_organization_suspended(const MachineIdentityError& e);

// A refusal's status and the string "code" at the top of its JSON body.
struct ApiErrorStatus {
    std::uint16_t status = 0;
    std::string code;
};
std::optional<ApiErrorStatus> api_error_status(const MachineIdentityError& e);

// The daemon task of an enrolled machine. For now it holds the machine's
// identity until `stop` is cancelled, then ends with success; its connection
// epochs join it later.
boost::asio::awaitable<Result<void, IdentityError>> run_compute_daemon(PersistedComputeState state,
                                                                       torvex_base::rt::CancellationToken stop);

}  // namespace torvex_compute_core
