#pragma once
// ComputeStatus: what the person at the machine sees of its compute side
// (the setup wizard, the home page or the failure screen), with its JSON form
// for the status event and the compute_status command, and the fixed tables
// that turn a failure of the state store or of the daemon into a status.

#include <optional>
#include <string>
#include <variant>

#include "torvex_base/rt_watch.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_desktop_core/ui_error.hpp"

namespace torvex_desktop_core {

// The identity a running daemon serves; `api_origin` is the persisted
// "api_public_origin".
struct ComputeIdentity {
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string api_origin;
    bool operator==(const ComputeIdentity&) const = default;
};
ComputeIdentity identity_of(const torvex_compute_core::PersistedComputeState& state);

struct ComputeStatus {
    struct NotEnrolled {
        bool operator==(const NotEnrolled&) const = default;
    };
    struct Running {
        ComputeIdentity identity;
        bool operator==(const Running&) const = default;
    };
    struct Failed {
        UiError failure;
        // Only a recovery grant can repair the identity.
        bool needs_recovery = false;
        bool operator==(const Failed&) const = default;
    };
    std::variant<NotEnrolled, Running, Failed> value;
    bool operator==(const ComputeStatus&) const = default;

    static ComputeStatus not_enrolled() { return ComputeStatus{NotEnrolled{}}; }
    static ComputeStatus running(ComputeIdentity identity) { return ComputeStatus{Running{std::move(identity)}}; }
    static ComputeStatus failed(UiError failure, bool needs_recovery) {
        return ComputeStatus{Failed{std::move(failure), needs_recovery}};
    }
};

using StatusWatch = torvex_base::rt::WatchSender<ComputeStatus>;

// {"state":"not_enrolled"}, {"state":"running","identity":{...}} or
// {"state":"failed","failure":{...},"needs_recovery":b}, compact.
std::string serialize_compute_status(const ComputeStatus& status);

// The code of a state-store failure (load at start, clear at sign-out).
UiErrorCode state_error_code(const torvex_compute_core::ComputeStateError& e);
// The status a failed load at start publishes: only a missing machine key
// asks for recovery.
ComputeStatus status_after_failed_load(const torvex_compute_core::ComputeStateError& e);

// Whether a daemon that ended with `e` can only be repaired by recovery: an
// unusable seed, or a refused refresh other than a suspended organisation.
bool daemon_error_needs_recovery(const torvex_compute_core::IdentityError& e);

// The status hook the daemon's session refresh reports through: a refusal
// publishes Failed as it maps (recovery asked unless the organisation is
// suspended); a later success while the status shows a suspension publishes
// Running with `identity` again; anything else leaves the status alone.
void apply_refresh_outcome(const StatusWatch& status, const ComputeIdentity& identity,
                           const std::optional<torvex_compute_core::MachineIdentityError>& refusal);

}  // namespace torvex_desktop_core
